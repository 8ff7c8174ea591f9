// The function-name ring and the crash log. Traced functions record their
// qualified name on entry (traceFunctionEntry) in a process-wide ring of the
// last 64 calls with the calling thread's id; the crash log prints that ring,
// newest first. Nothing is recorded before initCrashHandler. The job
// messenger uses the same code without an agent context.
//
// A crash is a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGABRT), a C++ exception that nobody caught, or the out-of-memory step.
// Its handler runs on the thread's alternate signal stack and writes
// "<directory>/<prefix>crash_<yyyy-mm-dd>_<hh-mm-ss>.<mmm>.log" (local time)
// with the exception code of the crash and, in the system's words, the
// signal, its si_code and its sender; the registers; the stack of the
// crashing thread (unwound through the signal frame) and the ring. It
// allocates nothing; besides calls safe in a signal handler it only unwinds
// (the unwinder is loaded at initialisation) and reads the loader's tables
// (dladdr1) to name each frame's file. Then the crash callbacks run, one line
// on standard error names the crash and its files ("<3>" in front under
// systemd, see journal.h; written without waiting), and the process ends by
// the signal's default action: with dumps on, the kernel writes its core dump
// in place of a minidump, where the crash files go when the kernel's core
// pattern is a relative name (into "<crash file without .log>.core/"), and
// the crash file names it (or the program a "|" pattern hands it to); with
// dumps off the core file size limit is 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries of the ring; a name is kept as a copy of at most 63 characters.
inline constexpr int kCallRingSize = 64;
inline constexpr std::size_t kCallNameSize = 64;

// Sets up the ring and the crash handling: crash files go to `directory`
// (null: "."), their names behind `prefix` (null: none; an agent of another
// ini file than its program's own gives "<ini name>_", so that agents of one
// installation tell their files apart); dumpOff leaves out the dump. Called
// once at start, before the program's threads; shutdownCrashHandler runs at
// program exit.
void initCrashHandler(const char* directory, bool dumpOff, const char* prefix = nullptr);
// 0 when the process can make files in the crash directory (or, while it is
// still to be made, in the nearest directory above it that is there), else
// the errno that says why not (EACCES, EROFS, ...): a crash then leaves
// neither a crash file nor a core dump. For the program's start to tell.
int crashDirectoryProblem();
// The crash directory initCrashHandler was given.
const char* crashDirectory();
// Stops recording and empties the ring.
void shutdownCrashHandler();

// Records `name` (a static text) for the calling thread; always 0. Cheap: a
// short lock and a copy of the name, no allocation.
int traceFunctionEntry(const char* name);

// How long the crash path waits for a lock that another thread holds.
inline constexpr int kCrashLockMillis = 2000;

// True while a crash log is written and the crash callbacks run: the trace
// logs then wait for their locks only a while, free nothing and take the
// local time without localtime_r.
bool crashInProgress() noexcept;

// Called without arguments after the crash log is written. Puts the callback
// into the first of four free places; false when all are taken.
using CrashCallback = void (*)();
bool addCrashCallback(CrashCallback callback);

// While the crash callbacks run: the open crash file, to which a callback
// adds what belongs there rather than in a log (memory dumps), and its path;
// otherwise -1 and nullptr.
int crashLogDescriptor() noexcept;
const char* crashLogPath() noexcept;

// Writes the stack protocol (the ring, newest first) to an open file.
// Async-signal-safe.
void writeStackProtocol(int fd);
