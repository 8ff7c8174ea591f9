#include "agent/base/crash_log.h"

#include <limits.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "agent/base/signal_safe_text.h"
#include "agent/base/thread.h"

namespace {

// The ring's lock. A spin flag with the owner's thread id rather than a
// mutex: the crash writer takes it in a signal handler, where it must see
// that the crashing thread holds it already, and may only wait for a while.
class RingLock {
 public:
  enum Result { kTaken, kHeldByCaller, kTimedOut };

  void lock(std::uint32_t tid) noexcept {
    std::uint32_t expected = 0;
    for (int spins = 0; !owner_.compare_exchange_weak(expected, tid, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
         ++spins) {
      expected = 0;
      if (spins >= kSpins) ::sched_yield();
    }
  }
  void unlock() noexcept { owner_.store(0, std::memory_order_release); }

  // For the crash path: gives up after `milliseconds`.
  Result lockFor(std::uint32_t tid, int milliseconds) noexcept {
    if (owner_.load(std::memory_order_relaxed) == tid) return kHeldByCaller;
    const std::int64_t deadline = nowMillis() + milliseconds;
    std::uint32_t expected = 0;
    while (!owner_.compare_exchange_weak(expected, tid, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      expected = 0;
      if (nowMillis() >= deadline) return kTimedOut;
      ::sched_yield();
    }
    return kTaken;
  }

 private:
  static constexpr int kSpins = 4000;
  static std::int64_t nowMillis() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  std::atomic<std::uint32_t> owner_{0};
};

struct CallRingEntry {
  const char* name;
  std::int32_t slot;  // -1: free
  std::uint32_t threadId;
  char copy[kCallNameSize];
};

constexpr std::uint32_t kMarker = 0x54422525u;
constexpr int kCallbackPlaces = 4;
// How long the crash path waits for a lock that another thread holds.
constexpr int kCrashLockMillis = 2000;

// The process-wide crash area. Static storage: nothing of it is allocated.
struct CrashArea {
  std::uint32_t marker;
  std::int32_t nextSlot;
  std::atomic<bool> initialised;
  bool dumpOff;
  RingLock lock;
  CallRingEntry ring[kCallRingSize];
  char directory[PATH_MAX];
  std::atomic<CrashCallback> callbacks[kCallbackPlaces];
};

CrashArea g_area;

// The kernel's id of the calling thread; safe in a signal handler.
std::uint32_t signalSafeThreadId() noexcept {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

void freeRing() noexcept {
  for (CallRingEntry& entry : g_area.ring) entry.slot = -1;
  g_area.nextSlot = 0;
}

void writeEntry(SignalSafeText& line, int fd, const CallRingEntry& entry) noexcept {
  line.text("\t0x").hex(entry.threadId, 8, false).text("\t");
  line.pointer(reinterpret_cast<std::uintptr_t>(entry.name)).text("\t").text(entry.copy);
  line.text("\r\n").flush(fd);
}

// The ring, newest first; the caller holds the lock.
void writeRing(SignalSafeText& line, int fd) noexcept {
  line.text("\r\nStack protocoll:\r\n").flush(fd);
  line.text("\r\n\t   Thread-ID\tAddress\t\tFunction\r\n").flush(fd);
  const int next = g_area.nextSlot;
  for (int i = next - 1; i >= 0; --i) {
    if (g_area.ring[i].slot != -1) writeEntry(line, fd, g_area.ring[i]);
  }
  if (next < kCallRingSize && g_area.ring[next].slot != -1) {
    line.text("\t ... old stack protocoll\r\n").flush(fd);
    for (int i = kCallRingSize - 1; i >= next; --i) {
      if (g_area.ring[i].slot != -1) writeEntry(line, fd, g_area.ring[i]);
    }
  }
  line.text("\r\n\r\n").flush(fd);
}

}  // namespace

void initCrashHandler(const char* directory, bool dumpOff) {
  g_area.initialised.store(false, std::memory_order_release);
  g_area.marker = kMarker;
  freeRing();
  for (auto& callback : g_area.callbacks) callback.store(nullptr);
  if (directory == nullptr || directory[0] == '\0') directory = ".";
  std::strncpy(g_area.directory, directory, sizeof g_area.directory - 1);
  g_area.directory[sizeof g_area.directory - 1] = '\0';
  g_area.dumpOff = dumpOff;
  g_area.initialised.store(true, std::memory_order_release);
  static const bool registered = std::atexit(shutdownCrashHandler) == 0;
  (void)registered;
}

void shutdownCrashHandler() {
  if (!g_area.initialised.exchange(false)) return;
  const std::uint32_t tid = sys::currentThreadId();
  g_area.lock.lock(tid);
  freeRing();
  g_area.lock.unlock();
}

int traceFunctionEntry(const char* name) {
  if (!g_area.initialised.load(std::memory_order_acquire)) return 0;
  const std::uint32_t tid = sys::currentThreadId();
  g_area.lock.lock(tid);
  if (g_area.nextSlot >= kCallRingSize) g_area.nextSlot = 0;
  CallRingEntry& entry = g_area.ring[g_area.nextSlot];
  entry.slot = g_area.nextSlot;
  entry.threadId = tid;
  entry.name = name;
  const std::size_t n = name != nullptr ? ::strnlen(name, kCallNameSize - 1) : 0;
  if (n > 0) std::memcpy(entry.copy, name, n);
  entry.copy[n] = '\0';
  ++g_area.nextSlot;
  g_area.lock.unlock();
  return 0;
}

bool addCrashCallback(CrashCallback callback) {
  for (auto& place : g_area.callbacks) {
    CrashCallback expected = nullptr;
    if (place.compare_exchange_strong(expected, callback)) return true;
  }
  return false;
}

void writeStackProtocol(int fd) {
  const RingLock::Result locked = g_area.lock.lockFor(signalSafeThreadId(), kCrashLockMillis);
  SignalSafeText line;
  writeRing(line, fd);
  if (locked == RingLock::kTaken) g_area.lock.unlock();
}
