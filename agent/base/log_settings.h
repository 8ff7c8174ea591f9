// The agent's log and trace settings from its ini file. initLogSettings loads
// the message file and opens the log from [GLOBAL] while the agent context is
// created; initTraceSettings opens the trace from [TRACE] when a component
// traces. Start-up errors that can't go into a log go to the event log
// (reportEventLog).
#pragma once

#include "agent/base/tstring.h"

class IniFile;

namespace jx7 {

class Logger;
class MessageFile;
class TraceLevels;

// The agent context's objects that the settings set up; none is owned.
// Relative file names (log, trace, message file) are taken from
// baseDirectory (empty: the working directory). `ownName`, the name of the
// agent's ini file without its directory and extension, names the log and
// the trace that the ini file does not name (empty: none).
struct AgentLogging {
  Logger* log = nullptr;
  Logger* trace = nullptr;
  MessageFile* messageFile = nullptr;
  TraceLevels* levels = nullptr;
  tstring baseDirectory;
  tstring ownName;
};

// The log and the trace of an agent whose ini file has no [GLOBAL] logging
// or [TRACE] file key: "../Temp/<own name>_##.log" and "../Temp/<own
// name>_##.trc" (jxagent.ini: "../Temp/jxagent_##.log"), so that agents of
// one installation, each with an ini file of its own, keep separate files.
// A key that is there but empty still means no log (no trace).
tstring defaultLogPattern(const tstring& ownName);
tstring defaultTracePattern(const tstring& ownName);

// The name part of an ini file's path without its extension ("jxagent" of
// "/opt/jx7/bin/jxagent.ini").
tstring iniOwnName(const tstring& iniPath);

// The directory of a log file (pattern) when users other than the agent's
// own and root may change names there (platform::directoryOpenToOthers):
// its path, for the warning; empty otherwise.
tstring openLogDirectory(const tstring& fileName);

// initLogSettings' results that end the start: the agent's exit codes.
inline constexpr int kLogNotOpened = 66;
inline constexpr int kMessageFileNotLoaded = 1;

// [TRACE] file (defaultTracePattern without the key), trccount, TraceMaxSize or memory (MaxMemory:
// the memory trace's limit in megabytes, default 512). The result of TraceLog::open; a trace that
// did not open turns every component level into a blank. A trace directory that can't be created
// throws sys::IOException. The opened trace also takes the lines of the early trace hook
// (platform::trace).
bool initTraceSettings(const IniFile& ini, const AgentLogging& agent);

// [TRACE] MaxMemory in bytes: the limit of a memory trace, however it starts.
long long memoryTraceLimit(const IniFile& ini);

// [GLOBAL] logging (defaultLogPattern without the key), logcount, language, helplib, helpcache,
// show_tid and LogMaxSize (from the first section that has it). 0; kLogNotOpened when the log could
// not be opened (its directory is not made: a missing one is named, as a misspelt path should be);
// kMessageFileNotLoaded when the message file could not be read (its line is in the log, which
// stays open). `failure`, when given, receives the line naming what failed.
int initLogSettings(const IniFile& ini, const AgentLogging& agent, tstring* failure = nullptr);

// The text between the value's first double quote and the next one (or the
// end); the value itself when it holds no double quote.
tstring unquoteValue(const tstring& value);

// The message languages of a [GLOBAL] language value: its letters E, D and F
// in their order, at most three; "ED" when it has none.
tstring messageLanguages(const tstring& value);

// One error entry in the system's event log (event id 1000, category 0).
void reportEventLog(const char* text);

}  // namespace jx7
