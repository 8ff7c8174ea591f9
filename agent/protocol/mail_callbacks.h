// The two callbacks that the agent hands the mail library (in its settings
// block, jxsmtp_config) so that the library's numbered messages go to the
// agent's log and its trace lines to the agent's trace.
#pragma once

#include <cstdint>

// A numbered message with its "|"-separated inserts (NUL-terminated; the
// library passes -1 as their length). The handle is not used. Returns the
// log's result (the line's length, 0 when the log is not open).
int smtpLogCallback(std::int32_t handle, std::int32_t number, std::int32_t insertsLength,
                    const char* inserts);
// The first `length` bytes of the text (length taken modulo 65536; the text
// need not end there) as one trace line, written literally ('%' is no
// directive). The caller's bytes are only read. Returns the trace's result.
int smtpTraceCallback(std::int32_t handle, const char* text, std::int32_t length);
