#include "agent/monitor/file_event_seams.h"

#include <atomic>
#include <mutex>

namespace fe {
namespace {

std::mutex g_lock;
FileEventSeams g_seams;
UserSwitchSeam g_userSwitch;
// Counts step past the lock while no seam is set.
std::atomic<bool> g_set{false};
std::atomic<bool> g_userSwitchSet{false};

}  // namespace

FileEventSeams setFileEventSeams(FileEventSeams seams) {
  std::lock_guard<std::mutex> guard(g_lock);
  FileEventSeams previous = std::move(g_seams);
  g_seams = std::move(seams);
  g_set = static_cast<bool>(g_seams.beforeWork) || static_cast<bool>(g_seams.onEntry) ||
          static_cast<bool>(g_seams.onListing);
  return previous;
}

void seamBeforeWork(const char* request) {
  if (!g_set.load(std::memory_order_acquire)) return;
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    hook = g_seams.beforeWork;
  }
  if (hook) hook(request);
}

void seamOnEntry(const char* path) {
  if (!g_set.load(std::memory_order_acquire)) return;
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    hook = g_seams.onEntry;
  }
  if (hook) hook(path);
}

void seamOnListing(const char* path) {
  if (!g_set.load(std::memory_order_acquire)) return;
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    hook = g_seams.onListing;
  }
  if (hook) hook(path);
}

UserSwitchSeam setUserSwitchSeam(UserSwitchSeam seam) {
  std::lock_guard<std::mutex> guard(g_lock);
  UserSwitchSeam previous = std::move(g_userSwitch);
  g_userSwitch = std::move(seam);
  g_userSwitchSet = static_cast<bool>(g_userSwitch);
  return previous;
}

int seamUserSwitch(std::int32_t event) {
  if (!g_userSwitchSet.load(std::memory_order_acquire)) return 0;
  UserSwitchSeam hook;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    hook = g_userSwitch;
  }
  return hook ? hook(event) : 0;
}

}  // namespace fe
