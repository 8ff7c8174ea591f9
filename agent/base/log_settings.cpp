#include "agent/base/log_settings.h"

#include <atomic>
#include <climits>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/ini_file.h"
#include "agent/base/logger.h"
#include "agent/base/message_file.h"
#include "agent/base/path.h"
#include "platform/event_log.h"
#include "platform/files.h"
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
  tstring value = text;
  value.toUpperCase();
  const char* p = value.c_str();
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (number <= (LLONG_MAX - 9) / 10) number = number * 10 + (*p - '0');
  }
  if (negative || value.empty()) return 0;
  long long factor = 1;
  switch (value.c_str()[value.length() - 1]) {
    case 'K':
      factor = 1024;
      break;
    case 'M':
      factor = kMegabyte;
      break;
    case 'G':
      factor = 1024 * kMegabyte;
      break;
    default:
      break;
  }
  long long bytes;
  return __builtin_mul_overflow(number, factor, &bytes) ? LLONG_MAX : bytes;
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
  const std::uint32_t count = section.getInt("trccount", 0);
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
  const int generations = count == 0 || count > INT_MAX ? 2 : static_cast<int>(count);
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

  const tstring directory = sys::Path(logging).getParent().getText();
  try {
    createParentDirectories(logging);
  } catch (sys::IOException& e) {
    const tstring text = tstring("Unable to create directory structure '") + directory +
                         "' for Log file, reason: '" + e.what() + "'.";
    reportEventLog(text.c_str());
    // The log cannot be opened there either.
    return result(kLogNotOpened, text);
  }

  const std::uint32_t count = global.getInt("logcount", 1);
  const int generations = count == 0 || count > INT_MAX ? 1 : static_cast<int>(count);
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
