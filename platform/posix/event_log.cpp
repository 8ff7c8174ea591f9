#include "platform/event_log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::atomic<EventSink> g_eventSink{nullptr};
// openlog keeps the ident and the sink may be called from any thread.
std::mutex g_syslogMutex;

int priorityOf(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

}  // namespace

EventSink setEventSink(EventSink sink) { return g_eventSink.exchange(sink); }

const char* programName() {
  static const char* const name = [] {
    static char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "unknown";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : static_cast<const char*>(path);
  }();
  return name;
}

void reportEvent(EventType type, int category, int eventId, const char* text) {
  const Event event{type, category, eventId, programName(), text != nullptr ? text : ""};
  if (EventSink sink = g_eventSink.load(std::memory_order_acquire)) {
    sink(event);
    return;
  }
  std::lock_guard<std::mutex> lock(g_syslogMutex);
  ::openlog(event.source, LOG_PID, LOG_DAEMON);
  ::syslog(priorityOf(type), "%s", event.text);
  ::closelog();
}

}  // namespace platform
