// A stand-in libmvpki.so that records the calls of its loader's protocol and
// fails on demand: it fills the companion loaders and unloaders, the
// lifecycle functions and a few others, each writing one line into the
// record. PKI_RECORDER_FAIL names what fails, comma-separated: "interface"
// (mvpki_lib_get_interface answers 7), "crypto", "ssl", "thread" (their
// loaders answer -1), "init" (zrpkiex_lib_init_ex answers -1).
#include <cstdlib>
#include <cstring>
#include <string>

#include "mvpki_interface.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string g_calls;

void record(const std::string& line) { g_calls += line + "\n"; }

bool failing(const char* what) {
  const char* list = std::getenv("PKI_RECORDER_FAIL");
  if (list == nullptr) return false;
  std::string text = std::string(",") + list + ",";
  return text.find(std::string(",") + what + ",") != std::string::npos;
}

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

int cryptoLoad(int version, const char* dir, Zrpki_NameCallback) {
  record("crypto_load " + std::to_string(version) + " " + text(dir));
  return failing("crypto") ? -1 : 0;
}
int sslLoad(int version, const char* dir, Zrpki_NameCallback) {
  record("ssl_load " + std::to_string(version) + " " + text(dir));
  return failing("ssl") ? -1 : 0;
}
int threadLoad(int version, const char* dir, Zrpki_NameCallback) {
  record("thread_load " + std::to_string(version) + " " + text(dir));
  return failing("thread") ? -1 : 0;
}
void cryptoUnload(int version) { record("crypto_unload " + std::to_string(version)); }
void sslUnload(int version) { record("ssl_unload " + std::to_string(version)); }
void threadUnload(int version) { record("thread_unload " + std::to_string(version)); }

int libInit(int version) {
  record("lib_init " + std::to_string(version));
  return 0;
}
int libInitEx(int version, int fips, const char* dir) {
  record("lib_init_ex " + std::to_string(version) + " " + std::to_string(fips) + " " + text(dir));
  return failing("init") ? -1 : 0;
}
int libCleanup(int version) {
  record("lib_cleanup " + std::to_string(version));
  return 0;
}
int setHome(int version, const char* home) {
  record("set_home " + std::to_string(version) + " " + text(home));
  return 0;
}
void certRelease(int version, Zrpki_Cert* cert) {
  record("cert_release " + std::to_string(version) + (cert != nullptr ? " cert" : " null"));
}
int64_t ssockRead(int version, uint64_t sock, void*, size_t size) {
  record("ssock_read " + std::to_string(version) + " " + std::to_string(sock) + " " +
         std::to_string(size));
  return static_cast<int64_t>(size);
}

template <typename Fn>
void fill(void** table, int version, int slot, Fn fn) {
  if (mvpki_slot_gate(slot) <= version) table[slot] = reinterpret_cast<void*>(fn);
}

}  // namespace

EXPORT int mvpki_lib_get_interface(int version, void** table) {
  record("get_interface " + std::to_string(version));
  if (table == nullptr || version > MVPKI_API_VERSION) return -1;
  if (failing("interface")) return 7;
  fill(table, version, MVPKI_SLOT_zrpkiex_thread_unload_functions,
       static_cast<mvpki_fn_zrpkiex_thread_unload_functions>(threadUnload));
  fill(table, version, MVPKI_SLOT_mvopenssl_crypto_unload_functions,
       static_cast<mvpki_fn_mvopenssl_crypto_unload_functions>(cryptoUnload));
  fill(table, version, MVPKI_SLOT_mvopenssl_ssl_unload_functions,
       static_cast<mvpki_fn_mvopenssl_ssl_unload_functions>(sslUnload));
  fill(table, version, MVPKI_SLOT_zrpkiex_thread_load_functions_ext,
       static_cast<mvpki_fn_zrpkiex_thread_load_functions_ext>(threadLoad));
  fill(table, version, MVPKI_SLOT_mvopenssl_crypto_load_functions_ext,
       static_cast<mvpki_fn_mvopenssl_crypto_load_functions_ext>(cryptoLoad));
  fill(table, version, MVPKI_SLOT_mvopenssl_ssl_load_functions_ext,
       static_cast<mvpki_fn_mvopenssl_ssl_load_functions_ext>(sslLoad));
  fill(table, version, MVPKI_SLOT_zrpkiex_lib_init,
       static_cast<mvpki_fn_zrpkiex_lib_init>(libInit));
  fill(table, version, MVPKI_SLOT_zrpkiex_lib_init_ex,
       static_cast<mvpki_fn_zrpkiex_lib_init_ex>(libInitEx));
  fill(table, version, MVPKI_SLOT_zrpkiex_lib_cleanup,
       static_cast<mvpki_fn_zrpkiex_lib_cleanup>(libCleanup));
  fill(table, version, MVPKI_SLOT_zrpkiex_lib_set_home,
       static_cast<mvpki_fn_zrpkiex_lib_set_home>(setHome));
  fill(table, version, MVPKI_SLOT_zrpkiex_cert_release,
       static_cast<mvpki_fn_zrpkiex_cert_release>(certRelease));
  fill(table, version, MVPKI_SLOT_zrpkiex_ssock_read,
       static_cast<mvpki_fn_zrpkiex_ssock_read>(ssockRead));
  return 0;
}

// The record so far, and a fresh one.
EXPORT const char* pki_recorder_calls() { return g_calls.c_str(); }
EXPORT void pki_recorder_reset() { g_calls.clear(); }
