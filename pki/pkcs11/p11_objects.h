// libmvpki's PKCS#11 object chain: a loaded module (Zrpki_P11Lib) offers
// slots (Zrpki_P11Slot), a slot may hold a token (Zrpki_P11Token), and a
// token keeps a pool of open sessions (Zrpki_P11Session) through which every
// token operation runs. The zrpkiex_p11_ functions of the interface are
// declared in mvpki_interface.h; this header gives the records and the
// internal operations the token-store and token-key modules build on.
//
// Cryptoki is the standard Linux ABI (p11-kit's pkcs11.h): CK_ULONG is
// unsigned long and the structures are not packed.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "mvpki_interface.h"
#include "pki/base/error_stack.h"

extern "C" {

struct Zrpki_P11Slot;
struct Zrpki_P11Token;

// One per loaded module file, shared by every load of that file.
struct Zrpki_P11Lib {
  int64_t refs;    // callers, slot objects and iterators
  char* fullPath;  // realpath of the loaded file: the key of sharing
  void* handle;    // dlopen handle
  CK_FUNCTION_LIST* functions;
  int initialized;  // C_Initialize succeeded: release calls C_Finalize
  CK_INFO* info;    // read once at load
  char manufacturer[33];
  char description[33];
  int slotCount;  // slot ids read at load (token present or not)
  CK_SLOT_ID* slotIds;
  Zrpki_P11Slot** slots;  // one per slot id or null; no references
  void* slotLock;         // guards `slots` and the slots' last release
  int callbacksAccepted;  // 0: every call into the module under callLock
  void* callLock;
  Zrpki_P11Lib* next;  // the process-wide list of loaded modules
};

struct Zrpki_P11Slot {
  int64_t refs;
  Zrpki_P11Lib* lib;      // one reference
  Zrpki_P11Token* token;  // the live token object; no reference
  CK_SLOT_ID slotId;
  CK_SLOT_INFO* info;  // read on first need
  char description[65];
  char manufacturer[33];
  void* lock;  // guards info, token and the token's last release
};

struct Zrpki_P11Session {
  Zrpki_P11Token* token;  // no reference of its own
  CK_SESSION_HANDLE handle;
  int index;  // in the token's session and in-use arrays
};

struct Zrpki_P11Token {
  int64_t refs;         // callers, sessions in use, search results, token keys
  Zrpki_P11Slot* slot;  // one reference
  CK_TOKEN_INFO* info;  // read on first need, re-read by some getters
  char label[33];
  char manufacturer[33];
  char model[17];
  char serialNumber[17];
  char utcTime[17];
  void* poolLock;  // guards the pool
  void* poolCond;  // signalled when a session comes back
  int poolSize;
  Zrpki_P11Session** sessions;
  unsigned char* inUse;
  int inUseCount;
  int hint;        // index of the session given back last, -1 for none
  void* certDb;    // the token's certificate database, no reference
  void* infoLock;  // guards info and certDb
};

struct Zrpki_P11SlotIter {
  int64_t refs;
  Zrpki_P11Lib* lib;  // one reference
  int next;
};

struct Zrpki_P11TokenIter {
  int64_t refs;
  Zrpki_P11Lib* lib;  // one reference
  int count;
  CK_SLOT_ID* slotIds;
  int next;
};

// The standard name of a Cryptoki return value; vendor values as
// "CKR_VENDOR_DEFINED+<n>" in a per-thread buffer. Never null.
const char* zrpki_p11_rv_name(CK_RV rv);

// The slot object for `slotId` with a new reference, made on first use;
// null with an entry when the module did not list the id at load.
Zrpki_P11Slot* zrpki_p11_lib_get_slot(int version, Zrpki_P11Lib* lib, CK_SLOT_ID slotId);
// Read the information record when none is kept or `refresh` is set: 0 or -1.
int zrpki_p11_slot_fetch_info(int version, Zrpki_P11Slot* slot, int refresh);
int zrpki_p11_token_fetch_info(int version, Zrpki_P11Token* token, int refresh);

// A free pooled session (waiting while all are in use) with one more token
// reference for the caller; null on failure and for a null token.
Zrpki_P11Session* zrpki_p11_session_acquire(int version, Zrpki_P11Token* token);
// Gives the session back and drops that token reference; nothing for null.
void zrpki_p11_session_release(int version, Zrpki_P11Session* session);

// Closes the token's pool (C_CloseAllSessions) and forgets the logins made
// through it; the token's last release.
void zrpki_p11_token_close_pool(int version, Zrpki_P11Token* token);

// ---- Token asymmetric keys ----

// What an OpenSSL RSA or DSA object whose method runs on a token carries as
// its extra data item 0: the token and the key object on it.
struct Zrpki_P11KeyRecord {
  Zrpki_P11Token* token;    // one reference, dropped when the OpenSSL key goes
  CK_OBJECT_HANDLE handle;  // the key object
  int32_t isPrivate;        // 1 for a CKO_PRIVATE_KEY object
  int32_t version;          // the maker's API version (DSA); -1 for RSA
};

// ---- end of token asymmetric keys ----

}  // extern "C"

namespace zrpki {

inline constexpr char kModPkcs11[] = "zrpki_pkcs11";
inline constexpr int32_t kModPkcs11Number = 9;

// Reasons of module 9.
enum P11Reason : int32_t {
  kP11Load = 1,
  kP11Param = 3,
  kP11Info = 4,
  kP11SlotIterCreate = 5,
  kP11SlotIterNext = 8,
  kP11TokenIterCreate = 9,
  kP11TokenIterNext = 12,
  kP11Slot = 13,
  kP11SlotToken = 16,
  kP11SlotInfo = 17,
  kP11CloseAll = 19,
  kP11TokenInfo = 20,
  kP11Login = 21,
  kP11NoSession = 22,
  kP11OpenSession = 23,
};

constexpr int32_t p11Code(int32_t reason) { return kModPkcs11Number << 16 | reason; }

// Holds the module's module-call lock over one call into the module when the
// module runs without the library's locking callbacks; nothing otherwise.
// ok() is false (with code 10 "locking mutex" pushed) when the lock failed.
class ModuleCall {
 public:
  ModuleCall(int version, Zrpki_P11Lib* lib);
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
  bool ok() const { return ok_; }

 private:
  int version_;
  void** lock_ = nullptr;
  bool ok_ = true;
};

// Calls `call(functions)` under the module-call lock when needed; a result
// other than CKR_OK pushes `code` with `failed`, whose "%s" names it.
// Whether the call succeeded. The entry names the caller's file and line.
template <typename Call>
bool p11Call(int version, Zrpki_P11Lib* lib, int32_t code, const char* failed, Call call,
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  ModuleCall guard(version, lib);
  if (!guard.ok()) return false;
  const CK_RV rv = call(lib->functions);
  if (rv != CKR_OK) {
    const char* slash = __builtin_strrchr(file, '/');
    pushFormatted(version, kModPkcs11, slash != nullptr ? slash + 1 : file, line, code, failed,
                  zrpki_p11_rv_name(rv));
  }
  return rv == CKR_OK;
}

// Copies a blank-padded Cryptoki text field into `out` (size + 1 bytes),
// terminated and without trailing white space.
void p11CopyTrimmed(char* out, const unsigned char* field, size_t size);

// Takes and gives back a library mutex made on first use: lock() pushes code
// 10 "locking mutex" on failure.
bool p11Lock(int version, void** mutex);
void p11Unlock(int version, void** mutex);
// Destroys a library mutex unless it was never made.
void p11DestroyLock(int version, void** mutex);

inline void* const kP11StaticLock = reinterpret_cast<void*>(-1);

}  // namespace zrpki
