// The users of a companion library's initialisation: the first start sets
// the library up, the last stop tears it down. Shared by the crypto and ssl
// companions.
#pragma once

#include <mutex>

namespace zrpki_companion {

class Users {
 public:
  // 1 once the caller counts as a user; 0 when the first user's set-up fails.
  template <typename SetUp>
  int start(SetUp setUp) {
    std::lock_guard<std::mutex> guard(lock_);
    if (users_ == 0 && !setUp()) return 0;
    ++users_;
    return 1;
  }

  // 1 when the last user has gone (after the tear-down), else 0.
  template <typename TearDown>
  int stop(TearDown tearDown) {
    std::lock_guard<std::mutex> guard(lock_);
    if (users_ == 0 || --users_ > 0) return 0;
    tearDown();
    return 1;
  }

 private:
  std::mutex lock_;
  int users_ = 0;  // guarded by lock_
};

}  // namespace zrpki_companion
