#include "core/trace_output.h"

#include <pwd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/zufile_io.h"
#include "platform/errors.h"

namespace jxcore {
namespace {

// The settings of initTraceUdp and the stamp clock: set once at start-up,
// read by whichever thread writes; atomic so that a reader never tears them.
std::atomic<ZUTRACE_SendCallback> gSend{nullptr};
std::atomic<ZUTRACE_FlushCallback> gFlush{nullptr};
std::atomic<bool> gNoLogFiles{false};
std::atomic<bool> gNoTraceFiles{false};
std::atomic<StampClock> gClock{nullptr};

constexpr std::size_t kWindow = 16 * 1024;

std::string userName() {
  char buffer[1024];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return {};
  }
  // The name field holds 32 characters; a longer name counts as unknown.
  std::string name = found->pw_name;
  return name.size() <= 32 ? name : std::string();
}

void replaceEach(std::string& text, std::string_view token, const std::string& value) {
  // Goes on behind each replacement, so a value holding the token ends.
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size()) {
    text.replace(at, token.size(), value);
  }
}

}  // namespace

bool writeBlock(int fd, const void* data, std::size_t length, OutputKind kind, int32_t* error) {
  if (ZUTRACE_SendCallback send = gSend.load(std::memory_order_acquire)) {
    send(static_cast<const char*>(data), static_cast<int32_t>(length), kind);
  }
  bool suppressed = (kind == kLogOutput ? gNoLogFiles : gNoTraceFiles).load();
  if (fd < 0 || suppressed) return true;
  int32_t code = writeAll(fd, data, length);
  if (code != 0 && error != nullptr) *error = code;
  return code == 0;
}

bool sendCallbackSet() { return gSend.load(std::memory_order_acquire) != nullptr; }

void flushOutputs(OutputKind kind) {
  if (ZUTRACE_FlushCallback flush = gFlush.load(std::memory_order_acquire)) flush(kind);
}

std::size_t lineStamp(char* out) {
  TIMESTAMP now{};
  if (StampClock clock = gClock.load(std::memory_order_acquire)) {
    clock(&now);
  } else {
    ZUDATZT_Now2(&now);
  }
  int n = std::snprintf(out, kStampSize, "%.4d%.2d%.2d/%.2d%.2d%.2d.%.3d - ", now.jjjj, now.mo,
                        now.tt, now.hh, now.mi, now.ss, now.ns);
  return std::min(static_cast<std::size_t>(n), kStampSize - 1);
}

StampClock setStampClock(StampClock clock) { return gClock.exchange(clock); }

std::string substitutePlaceholders(std::string_view name) {
  std::string out(name);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.find("*PID") != std::string::npos) {
    replaceEach(out, "*PID", std::to_string(static_cast<unsigned long>(getpid())));
  }
  if (out.find("*USR") != std::string::npos) replaceEach(out, "*USR", userName());
  return out;
}

std::string pointerText(const void* address) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(address));
  return text;
}

void CallerMemory::fill(std::size_t offset) {
  const std::size_t size = std::min(kWindow, length_ - offset);
  window_.assign(size, 0);
  windowReadable_.assign(size, true);
  windowStart_ = offset;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(base_) + offset;
  for (std::size_t done = 0; done < size;) {
    struct iovec local = {window_.data() + done, size - done};
    struct iovec remote = {reinterpret_cast<void*>(base + done), size - done};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EFAULT) {
      // Reading one's own memory this way is not allowed here: read it plainly.
      std::memcpy(window_.data() + done, reinterpret_cast<const void*>(base + done), size - done);
      return;
    }
    // The page at base + done can't be read: its bytes stay 0.
    const std::uintptr_t at = base + done;
    const std::size_t skip = std::min<std::size_t>(page - at % page, size - done);
    if (firstFault_ == nullptr) firstFault_ = reinterpret_cast<const void*>(at);
    for (std::size_t i = done; i < done + skip; ++i) windowReadable_[i] = false;
    done += skip;
  }
}

bool CallerMemory::read(std::size_t offset, std::size_t n, unsigned char* out, bool* readable) {
  if (window_.empty() || offset < windowStart_ || offset + n > windowStart_ + window_.size()) {
    fill(offset);
  }
  const std::size_t at = offset - windowStart_;
  std::memcpy(out, window_.data() + at, n);
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = windowReadable_[at + i];
    if (readable != nullptr) readable[i] = ok;
    all = all && ok;
  }
  return all;
}

}  // namespace jxcore

using namespace jxcore;

JXCORE_API void initTraceUdp(ZUTRACE_SendCallback send, ZUTRACE_FlushCallback flush,
                             uint8_t noLogFiles, uint8_t noTraceFiles) {
  gSend.store(send, std::memory_order_release);
  gFlush.store(flush, std::memory_order_release);
  gNoLogFiles.store(noLogFiles != 0);
  gNoTraceFiles.store(noTraceFiles != 0);
}
