// libmvpki's error stack: every failing operation leaves its details (module,
// source file and line, code, message) on the calling thread's stack and
// returns -1 or null. Each thread gets its own stack at its first push while
// the base module is initialised; before that, after its last cleanup and
// when a thread's stack cannot be made, one process-wide fallback stack
// (under a lock of its own) takes the entries. The zrpkiex_error_ functions
// of the interface are declared in mvpki_interface.h.
#pragma once

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

#define ZRPKI_ERROR_ENTRIES 32
#define ZRPKI_ERROR_MESSAGE_MAX 512

struct Zrpki_ErrorInfo {
  const char* module;  // the pusher's constant text, not copied
  const char* file;    // after its last '\', not copied
  int32_t line;
  int32_t code;  // module number << 16 | reason
  char message[ZRPKI_ERROR_MESSAGE_MAX + 1];
};

// Entries 0 (oldest) to count - 1 (newest).
struct Zrpki_ErrorStack {
  Zrpki_ErrorInfo entries[ZRPKI_ERROR_ENTRIES];
  int32_t count;
};

// Replaces the newest entry's code and, with a format, its message. Nothing
// on an empty stack; no trace.
void zrpki_error_printf(int version, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The base module's hooks: reset empties the stack the calling thread uses;
// init creates the error-stack lock and turns per-thread stacks on (0, or -1
// when the lock cannot be made); cleanup moves the calling thread's entries
// behind the fallback stack's, turns per-thread stacks off and destroys the
// lock. free is the destructor of a thread's stack.
void zrpki_error_stack_reset(int version);
int zrpki_error_stack_init(int version);
void zrpki_error_stack_cleanup(int version);
void zrpki_error_stack_free(int version, void* stack);

}  // extern "C"

namespace zrpki {

// Module names: the first argument of a push and the module of trace lines.
inline constexpr char kModBase[] = "zrpki_base";
inline constexpr char kModFrmwrk[] = "zrpki_frmwrk";
inline constexpr char kModUtils[] = "zrpki_utils";
inline constexpr char kModCrypto[] = "zrpki_crypto";
inline constexpr char kModCert[] = "zrpki_cert";
inline constexpr char kModCertDb[] = "zrpki_certdb";

// Reasons shared by every module (module number 0).
enum Reason : int32_t {
  kErrUnknown = 0,      // set right after with zrpki_error_printf
  kErrData = 1,         // data could not be read, converted or processed
  kErrMemory = 2,       // allocation failed
  kErrParameter = 3,    // invalid parameter
  kErrInUse = 6,        // object in use
  kErrNotFound = 7,     // item not found
  kErrFile = 8,         // file could not be opened
  kErrUnderlying = 10,  // an underlying operation failed
  kErrUnknownOid = 11,
};

// A module's own code: its number in the high 16 bits.
constexpr int32_t moduleCode(int32_t module, int32_t reason) { return module << 16 | reason; }

// Pushes code 0 without a message, then sets the code and the formatted
// message: the way to push an entry whose text needs values.
void pushFormatted(int version, const char* module, const char* file, int line, int code,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace zrpki

// Push an entry naming this source file and line.
#define ZRPKI_PUSH(version, module, code, message) \
  zrpkiex_error_push_msg((version), (module), __FILE_NAME__, __LINE__, (code), (message))
#define ZRPKI_PUSHF(version, module, code, ...) \
  ::zrpki::pushFormatted((version), (module), __FILE_NAME__, __LINE__, (code), __VA_ARGS__)
