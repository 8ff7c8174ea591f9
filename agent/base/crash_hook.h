// The base library's link to the crash handling of the agent. The crash log
// installs its writer here; the out-of-memory step calls it before it ends the
// process, so that an allocation failure is recorded like any other crash.
#pragma once

namespace sys {

// Windows exception code that stands for an allocation failure.
inline constexpr unsigned int kStatusNoMemory = 0xC0000017u;

// Writes the crash information for an unrecoverable failure: its exception
// code and a one-line description. Called on the failing thread; it must not
// allocate on the heap that just failed.
using CrashInfoWriter = void (*)(unsigned int exceptionCode, const char* description);

// Installs the writer (nullptr removes it) and returns the previous one.
CrashInfoWriter setCrashInfoWriter(CrashInfoWriter writer);

// Runs last before the process ends by the crash (async-signal-safe; the
// crash log moves into the directory where a core dump goes); nullptr
// removes it. Returns the previous one.
using CrashEndAction = void (*)();
CrashEndAction setCrashEndAction(CrashEndAction action);

// Ends the process after writing the crash information when a writer is
// installed. The process dies by SIGABRT with its default action, so a core
// dump is written when dumps are enabled.
[[noreturn]] void crash(unsigned int exceptionCode, const char* description);

}  // namespace sys
