#include "agent/reports/agent_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/fd_guard.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/private_directory.h"
#include "agent/core/secret_mask.h"
#include "agent/core/state_directory.h"
#include "agent/reports/shell_commands.h"

extern char** environ;

namespace rep {
namespace shell {
namespace {

// The help texts are the system's own documentation of the commands.
const Command kCommands[] = {
    {"GET_COMMANDS", "GET_COMMANDS - Display all available commands.", getCommands},
    {"GET_VERSION", "GET_VERSION - Returns Agent Version.", getVersion},
    {"GET_BUILD_INFO", "GET_BUILD_INFO  - Returns Build date and time.", getBuildInfo},
    {"GET_INI", "GET_INI - Returns full path to INI file with which was the Agent stared.", getIni},
    {"GET_HANDLES",
     "GET_HANDLES [ALL] [FILE] [DRECTORY] [THREAD] [JOB] [PROCESS] [EVENT] - Returns a list with "
     "specified handles used by the Agent. Specific handles can be also specified.  If all is "
     "specified, all process handles will be returned.",
     getHandles},
    {"GET_TCP_HANDLES", "GET_TCP_HANDLES - Returns a list of TCP endpoints available to the Agent.",
     getTcpHandles},
    {"GET_HANDLE_COUNT",
     "GET_HANDLE_COUNT - Retrieves the number of handles that belong to the agent process.",
     getHandleCount},
    {"GET_MEMORY",
     "GET_MEMORY [detail/wsinfo query/wsinfo clear/wsinfo watch-on/wsinfo watch-off] - Retrieves "
     "info about the mem usage of the agent process.",
     getMemory},
    {"GET_PERF_INFO", "GET_PERF_INFO - Retrieves div performance info about the agent process.",
     getPerfInfo},
    {"GET_ENV", "CMD_GET_ENV [var] - Dumps environment variables. If var is empty: all.", getEnv},
    {"GET_FTS", "GET_FTS - [detail] [id=ahidnr] - Returns info about all/specified FTs.", getFts},
    {"SET_FTX_PARAM",
     "SET_FTX_PARAM id=ftid var='value', can be used for setting specific FT values.", setFtxParam},
    {"CHK_MSG", "CHK_MSG [path to msg string]  Check a message dump on consistency.", chkMsg},
    {"GET_SSTORE", "GET_SSTORE [FT_ID or SStore path]  Displays Status Store content.", getSstore},
    {"GET_PID", "GET_PID - Retrieves the current Process Id number.", getPid},
    {"GO_CRASH_DUMP", "DUMP [address=] [len=] - Dumps specified program area.", goCrashDump},
    {"TRACE_FLUSH", "TRACE_FLUSH [path]  Flush current trace into new file if specified.",
     traceFlush},
    {"GET_TRACE_OPTIONS", "GET_TRACE_OPTIONS - Returns current trace settings.", getTraceOptions},
    {"PUT_BIN", "PUT_BIN client,storage_name,ressource_name,overwrite-Y/N,file_path", putBin},
    {"GET_PROPERTY",
     "GET_PROPERTY key, (section) - searches for the property with specified key in Agent "
     "settings\nWhen no key is specified then whole section is printed out\nWhen no section and "
     "no key is specified whole INI is printed out",
     getProperty},
    {"SET_PROPERTY",
     "SET_PROPERTY key=value, (section) - set the Agent's property value INI file remains "
     "unchanged",
     setProperty},
    {"SET_TCP_BLOCK",
     "SET_TCP_BLOCK timespan - All attempts to send TCP data will return EWOULDBLOCK for the "
     "specified timespan (miliseconds)",
     setTcpBlock},
    {"SIMULATE", "SIMULATE", simulate},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 23);

constexpr char kCrashText[] = "Agent will abort processing, exception - divide by zero!";

jx7::AgentContext* agent() { return jx7::AgentContext::instance(); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void ShellOutput::write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    done += static_cast<std::size_t>(io_write(file_, text.data() + done, text.size() - done));
  }
}

void ShellOutput::print(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    write(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  std::vector<char> large(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  write(std::string_view(large.data(), static_cast<std::size_t>(n)));
}

const Command* commandTable(std::size_t& count) noexcept {
  count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

std::string trimBlanks(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size() && isBlank(text[from])) ++from;
  std::size_t to = text.size();
  while (to > from && isBlank(text[to - 1])) --to;
  return std::string(text.substr(from, to - from));
}

std::string upper(std::string_view text) {
  std::string u(text);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

std::string maskedEntry(const std::string& entry) { return jx7::maskEnvironmentEntry(entry); }

std::int64_t leadingNumber(std::string_view text, std::int64_t cap) {
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > cap) n = cap;
  }
  return n;
}

void getCommands(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_commands");
  for (const Command& command : kCommands) {
    out.write(command.help);
    out.write("\n");
  }
}

void getVersion(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_version");
  out.write(jx7::kVersion);
}

void getBuildInfo(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_build_info");
  out.print("date=%s; time=%s;", jx7::buildDate().c_str(), jx7::buildTime().c_str());
}

void getIni(ShellOutput& out, const tstring*) {
  out.print("path=%s", agent() != nullptr ? agent()->iniPath.c_str() : "");
}

void getEnv(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_env");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.write(maskedEntry(*entry));
    out.write("\r\n");
  }
}

void getPid(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_pid");
  out.print("PID=%d", static_cast<int>(::getpid()));
}

void goCrashDump(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_go_crash_dump");
  out.write(kCrashText);
  jx7::agentLog().trace("%s", kCrashText);
  // The crash handler records a floating-point divide by zero (0xC000008E)
  // for this signal code, writes the crash log and ends the process.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = SIGFPE;
  info.si_code = FPE_FLTDIV;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGFPE, &info);
  // Reached only when the signal was blocked or ignored.
  ::signal(SIGFPE, SIG_DFL);
  ::raise(SIGFPE);
  std::_Exit(128 + SIGFPE);
}

void traceFlush(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_trace_flush");
  jx7::AgentContext* context = agent();
  if (context == nullptr || jx7::traceLevel(jx7::kTraceTcpIp) == '0') return;
  TraceLog& trace = context->trace;
  if (!trace.hasMemoryTrace()) {
    trace.flush();
    out.write("Trace was not opened for memory trace. Trace will be flushed onto disk.\n");
    return;
  }
  const std::string name = arguments != nullptr ? trimBlanks(arguments->c_str()) : std::string();
  tstring target;
  if (!name.empty()) {
    out.write(name);
    // Only a plain file name, written into the trace's own directory.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      out.print("Trace can't be saved into file '%s'.\n", name.c_str());
      return;
    }
    tstring directory = sys::Path(trace.getNamePattern()).getParent().getText();
    if (directory.empty()) directory = ".";
    target = directory;
    if (target.c_str()[target.length() - 1] != '/') target.append('/');
    target.append(name.c_str());
  } else {
    target = trace.timestampedFileName();
    out.print("%s\n", target.c_str());
  }
  if (!trace.flushMemoryTrace(target)) {
    out.print("Trace can't be saved into file '%s'.\n",
              name.empty() ? target.c_str() : name.c_str());
  }
}

void getTraceOptions(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_trace_options");
  jx7::AgentContext* context = agent();
  if (context == nullptr) return;
  TraceLog& trace = context->trace;
  // Megabytes of a 64-bit size: TraceMaxSize takes up to 2^63 - 1 bytes.
  out.print("%.16s,%s,%lld,%s,", context->traceLevels.text(),
            trace.hasMemoryTrace() ? "MEMORY" : "FILE", trace.getSize() / 1048576, "SIMPLE");
  out.write(trace.getTriggerString().c_str());
  out.write("\n");
}

void setTcpBlock(ShellOutput&, const tstring* arguments) {
  traceFunctionEntry("cmd_set_tcp_block");
  jx7::AgentContext* context = agent();
  if (context == nullptr || arguments == nullptr) return;
  const std::int64_t t = leadingNumber(trimBlanks(arguments->c_str()), kMaxTcpBlockMillis);
  if (t <= 0) return;
  // The 32-bit process clock of the send path; 0 stands for "no block".
  std::int32_t until = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(jx7::monotonicMillis() + t)));
  if (until == 0) until = 1;
  context->blockUntil.store(until);
}

void simulate(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_simulate");
  if (arguments == nullptr) return;
  const std::string text = arguments->c_str();
  constexpr std::string_view kKey = "LOGFILESIZE";
  std::size_t p = kKey.size();
  bool understood = upper(text.substr(0, kKey.size())) == kKey;
  if (understood) {
    while (p < text.size() && isBlank(text[p])) ++p;
    understood = p < text.size() && text[p] == '=';
    ++p;
    while (p < text.size() && isBlank(text[p])) ++p;
    understood = understood && p < text.size() && text[p] >= '0' && text[p] <= '9';
  }
  if (!understood) {
    out.print("ERROR: cannot interpret simulate %s\n", text.c_str());
    return;
  }
  const std::int64_t kb = leadingNumber(std::string_view(text).substr(p), kMaxLogSizeKb);
  jx7::agentLog().setSwitchSize(kb * 1024);
  out.print("log file size limit set to %lld kBytes\n", static_cast<long long>(kb));
}

}  // namespace shell

bool isShellRequest(const tstring& name) noexcept {
  return name.length() >= kShellPrefixLength &&
         std::memcmp(name.c_str(), kShellPrefix, kShellPrefixLength) == 0;
}

tstring outputDirectory(const tstring& tempPath) {
  tstring directory = tempPath.empty() ? tstring(".") : tempPath;
  if (directory.c_str()[directory.length() - 1] != '/') directory.append('/');
  return directory.append("agentshell");
}

AgentShell::~AgentShell() {
  close(false);
  if (directory_ >= 0) ::close(directory_);
}

void AgentShell::open(const tstring& text, std::int32_t reportId, const tstring& tempPath) {
  if (!isShellRequest(text)) return;
  const std::string command =
      shell::trimBlanks(std::string_view(text.c_str(), text.length()).substr(kShellPrefixLength));
  commandText_ = command.c_str();
  const std::size_t blank = command.find(' ');
  name_ = shell::upper(command.substr(0, blank)).c_str();
  hasArguments_ = blank != std::string::npos;
  arguments_ = hasArguments_ ? tstring(command.substr(blank + 1).c_str()) : tstring();

  const jx7::AgentContext* context = jx7::AgentContext::instance();
  const bool inState = tempPath.empty() && context != nullptr;
  const tstring directory = outputDirectory(inState ? jx7::stateDirectory() : tempPath);
  // Made 0700, the agent's own, in the state directory held: a name someone
  // else put there is refused.
  sys::FdGuard dir = inState ? jx7::openPrivateDirectory(jx7::openStateDirectory().get(),
                                                         "agentshell", "AgentShell::open")
                             : jx7::openPrivateDirectory(directory, "AgentShell::open");
  // Behind the agent's own prefix: the agents of an installation share its
  // temporary directory, and their servers may use the same report ids.
  tstring name = jx7::agentFilePrefix();
  name.append("A").append(tstring::valueOf(reportId, 26)).append(".out");
  tstring path = directory;
  path.append("/").append(name);
  outputPath_.assign(path);
  // A stale file of the name goes first; the new one is made, never opened,
  // in the directory just checked.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw sys::IOException(platform::codeFromErrno(errno), errno, "AgentShell::open");
  }
  const int fd =
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw sys::IOException(platform::codeFromErrno(errno), errno, "AgentShell::open");
  output_ = sys::fileDescriptor(fd);
  if (directory_ >= 0) ::close(directory_);
  directory_ = dir.release();
  outputName_.assign(name.c_str(), name.length());
}

int AgentShell::takeDirectory() noexcept {
  const int fd = directory_;
  directory_ = -1;
  return fd;
}

void AgentShell::execute() {
  traceFunctionEntry("AgentShell::execute");
  std::size_t count = 0;
  const shell::Command* table = shell::commandTable(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!name_.equals(table[i].name)) continue;
    try {
      shell::ShellOutput out(output_);
      table[i].handler(out, hasArguments_ ? &arguments_ : nullptr);
      output_.seek(0, sys::FILE_BEGIN);
    } catch (sys::IOException& e) {
      tstring insert = name_;
      insert.append("|").append(e.what()).append("|");
      throw jx7::JXException(kShellCommandFailed, insert);
    }
    return;
  }
}

void AgentShell::close(bool remove) {
  if (!output_.isClosed()) {
    try {
      output_.close();
    } catch (sys::IOException& e) {
      jx7::agentLog().trace("Unable to close shell file '%s', reason: %s.", outputPath_.c_str(),
                            e.what());
    }
  }
  if (remove && directory_ >= 0 && !outputName_.empty()) {
    ::unlinkat(directory_, outputName_.c_str(), 0);
  }
}

}  // namespace rep
