#include "agent/base/log_settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/ini_file.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/path.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/trace_hook.h"

namespace jx7 {
namespace {

constexpr long long kMegabyte = 1048576;

// Megabytes in bytes; a count beyond 64 bits is the largest, one below 0 none.
long long megabytes(long long count) {
  if (count <= 0) return 0;
  return count > LLONG_MAX / kMegabyte ? LLONG_MAX : count * kMegabyte;
}

// The trace that the early trace hook feeds once it is open.
std::atomic<Logger*> g_hookTrace{nullptr};

void traceFromHook(const char* text, std::size_t length) {
  if (Logger* trace = g_hookTrace.load(std::memory_order_acquire)) {
    trace->trace("%.*s", static_cast<int>(length), text);
  }
}

const tstring& valueOf(const IniSection& section, const char* key) {
  return section.getEntry(key).getValue();
}

// Creates the missing directories above a log or trace file.
void createParentDirectories(const tstring& fileName) {
  const sys::Path parent = sys::Path(fileName).getParent();
  if (!parent.empty() && !parent.exists()) parent.createDirectories(true);
}

// The file a setting names, or the agent's own default when the key is missing.
tstring settingOrOwn(const IniSection& section, const char* key, const tstring& ownName,
                     tstring (*pattern)(const tstring&)) {
  if (!section.contains(key) && !ownName.empty()) return pattern(ownName);
  return unquoteValue(valueOf(section, key));
}

}  // namespace

tstring defaultLogPattern(const tstring& ownName) {
  return tstring("../Temp/") + ownName + "_##.log";
}

tstring defaultTracePattern(const tstring& ownName) {
  return tstring("../Temp/") + ownName + "_##.trc";
}

tstring iniOwnName(const tstring& iniPath) {
  const std::int64_t slash = iniPath.rfind('/');
  const tstring name = slash < 0 ? iniPath : iniPath.substring(static_cast<std::size_t>(slash) + 1);
  const std::int64_t dot = name.rfind('.');
  return dot > 0 ? name.substring(0, static_cast<std::size_t>(dot)) : name;
}

tstring openLogDirectory(const tstring& fileName) {
  if (fileName.empty()) return tstring();
  const sys::Path parent = sys::Path(fileName).toAbsolutePath().getParent();
  const tstring directory = parent.empty() ? tstring(".") : parent.getText();
  return platform::directoryOpenToOthers(directory.c_str()) ? directory : tstring();
}

tstring unquoteValue(const tstring& value) {
  const std::int64_t open = value.find('"');
  if (open < 0) return value;
  const auto begin = static_cast<std::size_t>(open) + 1;
  const std::int64_t close = value.find('"', begin);
  return value.substring(begin, close < 0 ? value.length() : static_cast<std::size_t>(close));
}

tstring messageLanguages(const tstring& text) {
  tstring value = text;
  value.toUpperCase();
  tstring languages;
  for (std::size_t i = 0; i < value.length() && languages.length() < 3; ++i) {
    const char c = value.c_str()[i];
    if (c == 'E' || c == 'D' || c == 'F') languages.append(c);
  }
  return languages.empty() ? tstring("ED") : languages;
}

void reportEventLog(const char* text) {
  platform::reportEvent(platform::EventType::kError, 0, 1000, text);
}

long long memoryTraceLimit(const IniFile& ini) {
  return megabytes(numberSetting(ini, Setting::kMaxMemory));
}

bool initTraceSettings(const IniFile& ini, const AgentLogging& agent) {
  const IniSection& section = ini.getSection("TRACE");
  const tstring file = sys::resolvePath(
      settingOrOwn(section, "file", agent.ownName, defaultTracePattern), agent.baseDirectory);
  const long long count = numberSetting(ini, Setting::kTrcCount);
  const SettingReading maxSize = readSetting(ini, Setting::kTraceMaxSize);

  int options = TraceLog::kNumberedSet;
  long long size = 0;
  if (maxSize.given) {
    size = maxSize.value;
  } else {
    const long long memory = numberSetting(ini, Setting::kMemory);
    if (memory > 0) {
      options = TraceLog::kNumberedSet | TraceLog::kMemoryTrace;
      size = megabytes(memory);
    }
  }
  agent.trace->setMemoryTraceLimit(memoryTraceLimit(ini));

  if (!file.empty()) createParentDirectories(file);
  const bool opened =
      agent.trace->open(file, options, size, static_cast<int>(count), true, tstring());
  if (!opened) {
    if (agent.levels != nullptr) agent.levels->setAll(' ');
    return false;
  }
  g_hookTrace.store(agent.trace, std::memory_order_release);
  platform::setTraceSink(traceFromHook);
  return true;
}

int initLogSettings(const IniFile& ini, const AgentLogging& agent, tstring* failure) {
  const IniSection& global = ini.getSection("GLOBAL");
  if (global.entries().empty()) return 0;
  const tstring logging = sys::resolvePath(
      settingOrOwn(global, "logging", agent.ownName, defaultLogPattern), agent.baseDirectory);
  const tstring languages = messageLanguages(valueOf(global, "language"));
  tstring messageFileName = unquoteValue(valueOf(global, "helplib"));
  if (messageFileName.empty()) messageFileName = "JX.msl";
  messageFileName = sys::resolvePath(messageFileName, agent.baseDirectory);
  const int cacheMode = valueOf(global, "helpcache").compareIgnoreCase("PARTIAL", 7) == 0
                            ? MessageFile::kPartial
                            : MessageFile::kFull;

  tstring messageFileFailure;
  try {
    agent.messageFile->load(messageFileName, languages.c_str(), cacheMode);
  } catch (sys::IOException& e) {
    messageFileFailure = tstring("Unable to open Message File '") + messageFileName +
                         "' ([GLOBAL] helplib), reason - '" + e.what() + "'.";
  }
  // Without texts every line of the log would be a bare number: the start ends.
  const auto result = [&](int code, const tstring& text) {
    if (failure != nullptr) *failure = text;
    return code;
  };
  if (logging.empty()) {
    return messageFileFailure.empty() ? 0 : result(kMessageFileNotLoaded, messageFileFailure);
  }

  // The log's directory must be there: a misspelt path ends the start naming
  // it, rather than making a tree of directories nobody looks into.
  const tstring directory = sys::Path(logging).getParent().getText();
  int err = 0;
  struct stat st;
  if (!directory.empty()) {
    if (::stat(directory.c_str(), &st) != 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
    }
  }
  // Where the name comes from: the key, or the default when it is missing.
  const tstring named = global.contains("logging") || agent.ownName.empty()
                            ? tstring("[GLOBAL] logging")
                            : tstring("the default log, [GLOBAL] logging not set");
  if (err != 0) {
    const tstring text = tstring("Unable to open Log file '") + logging + "' (" + named +
                         "), reason: 'the directory '" + directory +
                         "' cannot be used: " + platform::describeErrno(err).c_str() + "'.";
    reportEventLog(text.c_str());
    return result(kLogNotOpened, text);
  }

  const int generations = static_cast<int>(numberSetting(ini, Setting::kLogCount));
  const long long maxSize = numberSetting(ini, Setting::kLogMaxSize);
  const bool showThreadId = !valueOf(global, "show_tid").empty();
  Logger& log = *agent.log;
  const bool opened =
      log.open(logging, TraceLog::kNumberedSet, maxSize, generations, showThreadId, tstring());
  if (opened) {
    log.setTraceLog(agent.trace);
    // Partially loaded texts serve the log as well as the other readers.
    if (agent.messageFile->isLoaded()) log.setMessageFile(agent.messageFile);
  }
  if (!messageFileFailure.empty()) log.trace("%s", messageFileFailure.c_str());
  if (!opened) return result(kLogNotOpened, log.openFailure(named));
  return messageFileFailure.empty() ? 0 : result(kMessageFileNotLoaded, messageFileFailure);
}

}  // namespace jx7
