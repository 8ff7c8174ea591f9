#include "pki/fake_companion.h"

#include <atomic>
#include <mutex>
#include <string>

#include "mvpki_types.h"

namespace {

std::atomic<int> g_mode{kFakeWorks};
std::atomic<int> g_counts[kFakeCounters];
std::mutex g_pathLock;
std::string g_lastPath;

void remember(const char* path) {
  std::lock_guard<std::mutex> guard(g_pathLock);
  g_lastPath = path != nullptr ? path : "(null)";
}

int start(int, const char* path, Zrpki_NameCallback) {
  remember(path);
  return g_mode == kFakeEntryFails ? -1 : 0;
}
void threadUnload(int) { ++g_counts[kFakeThreadUnload]; }
void sslUnload(int) { ++g_counts[kFakeSslUnload]; }
int succeeds(int, const char*) { return 1; }
int lastUserGone() { return 1; }

int fill(FakeCounter counter, void** table, int entrySlot, void* entry) {
  ++g_counts[counter];
  if (g_mode == kFakeRefusesTable) return 7;
  if (g_mode != kFakeLacksEntry) table[entrySlot] = entry;
  return 0;
}

}  // namespace

extern "C" {

int mvpki_threadlib_get_interface(int, void** table) {
  table[1] = reinterpret_cast<void*>(threadUnload);
  return fill(kFakeThreadInterface, table, 2, reinterpret_cast<void*>(start));
}

int mvopenssl_cryptolib_get_interface(int, void** table) {
  table[419] = reinterpret_cast<void*>(lastUserGone);
  return fill(kFakeCryptoInterface, table, 418, reinterpret_cast<void*>(succeeds));
}

int mvopenssl_ssllib_get_interface(int, void** table) {
  table[1] = reinterpret_cast<void*>(sslUnload);
  table[122] = reinterpret_cast<void*>(succeeds);
  table[123] = reinterpret_cast<void*>(lastUserGone);
  return fill(kFakeSslInterface, table, 204, reinterpret_cast<void*>(start));
}

void fake_companion_set_mode(int mode) { g_mode = mode; }

int fake_companion_count(int counter) { return g_counts[counter]; }

const char* fake_companion_last_path() {
  std::lock_guard<std::mutex> guard(g_pathLock);
  return g_lastPath.c_str();
}

void fake_companion_reset() {
  g_mode = kFakeWorks;
  for (auto& count : g_counts) count = 0;
  remember("");
}

}  // extern "C"
