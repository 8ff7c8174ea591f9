// The system's event log. On Linux an event goes to syslog with the program's
// name (the file name of /proc/self/exe) as the ident; the event id and the
// category have no place there and are kept for sinks that want them. Tests
// install a sink of their own.
#pragma once

namespace platform {

enum class EventType { kError, kWarning, kInformation };

struct Event {
  EventType type;
  int category;
  int eventId;
  const char* source;  // the program's name
  const char* text;
};

using EventSink = void (*)(const Event& event);

// Installs a sink (nullptr: syslog again) and returns the previous one.
EventSink setEventSink(EventSink sink);

// Reports one event; failures are ignored.
void reportEvent(EventType type, int category, int eventId, const char* text);

// The file name of the running program ("jxagent"); "unknown" when it can't be read.
const char* programName();

}  // namespace platform
