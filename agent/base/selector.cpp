#include "agent/base/selector.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "agent/base/exceptions.h"
#include "platform/errors.h"

namespace sys {
namespace {

constexpr std::uint32_t kReadLike = SelectionKey::OP_READ | SelectionKey::OP_ACCEPT;
constexpr std::uint32_t kWriteLike = SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT;
// Conditions that make a channel ready for whatever it waits for: the read or
// write that follows reports them.
constexpr short kTrouble = POLLHUP | POLLERR | POLLNVAL;

short pollEvents(std::uint32_t interest) {
  short events = 0;
  if ((interest & kReadLike) != 0) events |= POLLIN;
  if ((interest & kWriteLike) != 0) events |= POLLOUT;
  return events;
}

std::uint32_t readyOf(const pollfd& p) {
  std::uint32_t ready = 0;
  if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | kTrouble)) != 0) {
    ready |= SelectionKey::OP_READ;
  }
  if ((p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | kTrouble)) != 0) {
    ready |= SelectionKey::OP_WRITE;
  }
  return ready;
}

bool isValidHandle(std::int64_t handle) { return handle >= 0 && handle <= INT_MAX; }

[[noreturn]] void throwSocketErrno() {
  const int e = errno;
  throw IOException(platform::codeFromErrno(e, platform::ErrorContext::kSocket), e, nullptr);
}

std::int64_t monotonicMillis() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll with the selector's timeout rule; a signal does not end the wait early.
int pollFor(std::vector<pollfd>& set, int milliseconds) {
  int timeout = milliseconds == -1 ? -1 : milliseconds > 0 ? milliseconds : 0;
  const std::int64_t deadline = timeout > 0 ? monotonicMillis() + timeout : 0;
  for (;;) {
    const int n = ::poll(set.data(), set.size(), timeout);
    if (n >= 0) return n;
    if (errno != EINTR) throwSocketErrno();
    if (timeout > 0) {
      const std::int64_t left = deadline - monotonicMillis();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

struct Ready {
  int fd;
  std::uint32_t ops;
  bool operator<(const Ready& other) const { return fd < other.fd; }
};

}  // namespace

SelectionKey& SelectionKey::interestOps(std::uint32_t ops) {
  interest_ = ops;
  if (selector_ != nullptr) {
    selector_->updateRegistered(channel_.handle, [ops](SelectionKey& k) { k.interest_ = ops; });
  }
  return *this;
}

SelectionKey& SelectionKey::attach(std::uintptr_t word) {
  attachment_ = word;
  if (selector_ != nullptr) {
    selector_->updateRegistered(channel_.handle, [word](SelectionKey& k) { k.attachment_ = word; });
  }
  return *this;
}

template <class F>
void Selector::updateRegistered(std::int64_t handle, F change) {
  Lock lock(lock_);
  for (SelectionKey& k : registered_) {
    if (k.channel_.handle == handle) {
      change(k);
      return;
    }
  }
}

Selector::Selector() {
  wakeupFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeupFd_ < 0) throwSocketErrno();
}

Selector::~Selector() { close(); }

SelectionKey Selector::registerChannel(const descriptor& channel) {
  if (!isValidHandle(channel.handle)) throw RuntimeException("Unable to register invalid channel.");
  Lock lock(lock_);
  for (SelectionKey& k : registered_) {
    if (k.channel_.handle == channel.handle) {
      k.interest_ = SelectionKey::OP_READ;
      return k;
    }
  }
  SelectionKey key;
  key.interest_ = SelectionKey::OP_READ;
  key.channel_ = channel;
  key.selector_ = this;
  registered_.push_back(key);
  return key;
}

void Selector::unregister(const descriptor& channel) {
  Lock lock(lock_);
  auto same = [&](const SelectionKey& k) { return k.channel_.handle == channel.handle; };
  auto it = std::find_if(registered_.begin(), registered_.end(), same);
  if (it != registered_.end()) registered_.erase(it);
}

int Selector::select(int milliseconds) {
  pollSet_.clear();
  const bool withWakeup = wakeupFd_ >= 0;
  if (withWakeup) pollSet_.push_back({wakeupFd_, POLLIN, 0});
  {
    Lock lock(lock_);
    selected_.clear();
    for (const SelectionKey& k : registered_) {
      const short events = pollEvents(k.interest_);
      if (events != 0) pollSet_.push_back({static_cast<int>(k.channel_.handle), events, 0});
    }
  }

  const int n = pollFor(pollSet_, milliseconds);
  if (n == 0) return 0;
  std::size_t first = 0;
  if (withWakeup) {
    first = 1;
    if (pollSet_[0].revents != 0) {
      eventfd_t count;
      ::eventfd_read(wakeupFd_, &count);  // resets the counter; nothing to do on EAGAIN
      if (n == 1) return 0;
    }
  }

  std::vector<Ready> ready;
  for (std::size_t i = first; i < pollSet_.size(); ++i) {
    if (pollSet_[i].revents != 0) ready.push_back({pollSet_[i].fd, readyOf(pollSet_[i])});
  }
  std::sort(ready.begin(), ready.end());
  Lock lock(lock_);
  for (const SelectionKey& k : registered_) {
    const Ready probe{static_cast<int>(k.channel_.handle), 0};
    auto it = std::lower_bound(ready.begin(), ready.end(), probe);
    if (it == ready.end() || it->fd != probe.fd || it->ops == 0) continue;
    selected_.push_back(k);
    selected_.back().ready_ = it->ops;
  }
  return static_cast<int>(selected_.size());
}

std::uint32_t Selector::readyOps(const descriptor& channel) const noexcept {
  for (const SelectionKey& k : selected_) {
    if (k.channel_.handle == channel.handle) return k.ready_;
  }
  return 0;
}

void Selector::wakeup() noexcept {
  // A full counter means a wake-up is pending already.
  if (wakeupFd_ >= 0) ::eventfd_write(wakeupFd_, 1);
}

void Selector::close() noexcept {
  Lock lock(lock_);
  selected_.clear();
  registered_.clear();
  if (wakeupFd_ >= 0) {
    ::close(wakeupFd_);
    wakeupFd_ = -1;
  }
}

}  // namespace sys
