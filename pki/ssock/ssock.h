// The secure sockets ("zrpki_ssock", module number 17): TLS sessions on
// sockets the caller connected or accepted, kept in a process-wide table
// keyed by the socket's low 32 bits. A registration is plain (no policy),
// with a session on the socket, detached (the session talks to a buffer
// pair whose network half the caller carries over the network) or with
// prefetched bytes. The zrpkiex_ssock_ functions are declared in
// mvpki_interface.h; this header holds what the module's files share.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "mvpki_interface.h"

extern "C" {

struct Zrpki_SSockEntry {
  uint64_t socket;
  int32_t lastCode;
  SSL* session;
  Zrpki_Security* policy;  // no reference held
  void* appData;
  BIO* networkHalf;  // detached: the caller's side of the pair
  BIO* sessionHalf;  // detached: the session's side
  BIO* prefetch;     // plain prefetch: a read-only buffer over the copy
  void* prefetchCopy;
};

// Module start and stop, counted; the library's staged initialisation
// calls them. 0, or -1 when the first start fails.
int zrpki_libssock_init(int version, int fips_mode, const char* lib_dir);
int zrpki_libssock_cleanup(int version);

}  // extern "C"

namespace zrpki::ssock {

inline constexpr int32_t kNone = 0x110000;
inline constexpr int32_t kSysError = 0x110001;
inline constexpr int32_t kWantRead = 0x110002;
inline constexpr int32_t kWantWrite = 0x110003;
inline constexpr int32_t kWantConnect = 0x110004;
inline constexpr int32_t kClosed = 0x110005;
inline constexpr int32_t kNotRegistered = 0x110006;
inline constexpr int32_t kTlsFailure = 0x110007;
inline constexpr int32_t kNoSecurity = 0x110008;
inline constexpr int32_t kNotEstablished = 0x110009;
inline constexpr int32_t kNoPeerCert = 0x11000a;
inline constexpr int32_t kHandshakeFailed = 0x11000b;
inline constexpr int32_t kReadFailed = 0x11000c;
inline constexpr int32_t kWriteFailed = 0x11000d;
inline constexpr int32_t kWaitFailed = 0x11000e;
inline constexpr int32_t kWrongMode = 0x11000f;

// The operation whose failure is mapped (for a non-fatal socket error).
enum class Op { kRead, kWrite, kOther };

// The entry of a socket, or null (the lock guards the table only).
Zrpki_SSockEntry* lookUp(uint64_t sock);
// The entry, or null with "socket not registered" pushed.
Zrpki_SSockEntry* lookUpOrPush(int version, uint64_t sock);
// Takes the entry out of the table without freeing it.
void removeEntry(uint64_t sock);
void freeEntry(int version, Zrpki_SSockEntry* entry);
inline bool detached(const Zrpki_SSockEntry* entry) { return entry->networkHalf != nullptr; }

// 3, 1, 2 or 0 by the last code.
int waitCondition(int32_t code);
// Whether a last code means "wait and try again".
bool retryCode(int32_t code);
// The module code of an OpenSSL error code's reason.
int32_t codeOfReason(unsigned long error);
// Sets the last code after a session operation returned `result` <= 0.
void mapFailure(int version, Zrpki_SSockEntry* entry, int result, Op op);
// The system error mapping: the socket layer's last error gives 0x110005
// (the peer has gone) or 0x110001, pushed with its text.
void mapSystemError(int version, Zrpki_SSockEntry* entry);
// Pushes `message` with the module code (no trace).
void push(int version, int32_t code, const char* message);
// Waits for the entry's condition until the deadline: above 0 ready, 0
// timeout or nothing to wait for, -1 failed ("waiting on socket").
int waitEntry(int version, Zrpki_SSockEntry* entry, const Zrpki_Time* deadline);
// The network half's pending bytes in a new buffer (null and 0 for none);
// -1 on failure.
int64_t drainNetworkHalf(int version, Zrpki_SSockEntry* entry, unsigned char** buffer);

}  // namespace zrpki::ssock
