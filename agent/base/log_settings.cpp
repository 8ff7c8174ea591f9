#include "agent/base/log_settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/ini_file.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/path.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/trace_hook.h"

namespace jx7 {
namespace {

constexpr long long kMegabyte = 1048576;
constexpr std::uint32_t kDefaultMaxMemoryMegabytes = 512;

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

// The factor of a size's unit letter: K, M or G in either case; 1 for any other.
long long unitFactor(char unit) {
  switch (unit) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
    case 'm':
      return kMegabyte;
    case 'G':
    case 'g':
      return 1024 * kMegabyte;
    default:
      return 1;
  }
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

long long parseByteSize(const tstring& text) {
  const std::string_view value =
      platform::settingValue(std::string_view(text.c_str(), text.length()));
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  long long number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (number <= (LLONG_MAX - 9) / 10) number = number * 10 + (value[i] - '0');
  }
  if (negative || value.empty()) return 0;
  long long bytes;
  return __builtin_mul_overflow(number, unitFactor(value.back()), &bytes) ? LLONG_MAX : bytes;
}

bool readByteSize(std::string_view text, long long& bytes) {
  std::string_view value = platform::settingValue(text);
  const long long factor = value.empty() ? 1 : unitFactor(value.back());
  if (factor != 1) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (!value.empty() && value.front() == '-') return false;
  }
  long long number = 0;
  if (!platform::parseNumber(value, LLONG_MIN / factor, LLONG_MAX / factor, number)) return false;
  bytes = number < 0 ? 0 : number * factor;
  return true;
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

bool initTraceSettings(const IniFile& ini, const AgentLogging& agent) {
  const IniSection& section = ini.getSection("TRACE");
  const tstring file = sys::resolvePath(
      settingOrOwn(section, "file", agent.ownName, defaultTracePattern), agent.baseDirectory);
  const long long count = intSetting(section, "trccount", 0);
  const tstring& maxSize = valueOf(section, "TraceMaxSize");

  int options = TraceLog::kNumberedSet;
  long long size = 0;
  if (!maxSize.empty()) {
    size = parseByteSize(maxSize);
  } else {
    const long long memory = section.getInt("memory", 0);
    if (memory > 0) {
      options = TraceLog::kNumberedSet | TraceLog::kMemoryTrace;
      size = memory * kMegabyte;
    }
  }
  const long long maxMemory = section.getInt("MaxMemory", kDefaultMaxMemoryMegabytes);
  agent.trace->setMemoryTraceLimit(maxMemory * kMegabyte);

  if (!file.empty()) createParentDirectories(file);
  const int generations = count < 1 || count > INT_MAX ? 2 : static_cast<int>(count);
  const bool opened = agent.trace->open(file, options, size, generations, true, tstring());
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
  if (err != 0) {
    const tstring text = tstring("Unable to open Log file '") + logging +
                         "' ([GLOBAL] logging), reason: 'the directory '" + directory +
                         "' cannot be used: " + platform::describeErrno(err).c_str() + "'.";
    reportEventLog(text.c_str());
    return result(kLogNotOpened, text);
  }

  const long long count = intSetting(global, "logcount", 1);
  const int generations = count < 1 || count > INT_MAX ? 1 : static_cast<int>(count);
  const long long maxSize = parseByteSize(ini.findEntry("LogMaxSize").getValue());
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
  if (!opened) return result(kLogNotOpened, log.openFailure());
  return messageFileFailure.empty() ? 0 : result(kMessageFileNotLoaded, messageFileFailure);
}

}  // namespace jx7
