// A process-wide hook through which low-level code traces before (or without)
// the agent's trace log: the trace log installs its sink here when it opens.
// Without a sink, lines are dropped. The sink may be called from any thread.
#pragma once

#include <cstddef>

namespace platform {

using TraceSink = void (*)(const char* text, std::size_t length);

// Installs a sink (nullptr removes it); returns the previous one.
TraceSink setTraceSink(TraceSink sink);

// Formats one line (at most 1023 bytes, no line end) and hands it to the sink.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when a sink is installed: lets callers skip costly formatting.
bool traceEnabled();

}  // namespace platform
