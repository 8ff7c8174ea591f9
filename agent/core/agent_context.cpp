#include "agent/core/agent_context.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/base/crash_log.h"
#include "agent/base/date_time.h"
#include "agent/base/ebcdic.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/input_stream.h"
#include "agent/base/journal.h"
#include "agent/base/log_settings.h"
#include "agent/base/path.h"
#include "agent/base/system_info.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"
#include "agent/core/module.h"
#include "agent/core/secret_mask.h"
#include "agent/core/settings.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"
#include "agent/protocol/packet.h"
#include "platform/descriptor_limit.h"
#include "platform/event_log.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "platform/trace_hook.h"

namespace jx7 {
namespace {

// The trace level settings of the named components, in component order.
constexpr Setting kTraceComponentSettings[kNamedTraceComponents] = {
    Setting::kTraceTcpIp,       Setting::kTraceFileTransfer, Setting::kTraceRfc,
    Setting::kTraceEvent,       Setting::kTraceMail,         Setting::kTraceJcl,
    Setting::kTraceDatabase,    Setting::kTraceCompress,     Setting::kTraceRfcListen,
    Setting::kTracePerformance, Setting::kTraceAgent};

std::atomic<AgentContext*> g_instance{nullptr};

constexpr char kDefaultPamService[] = "jx7agent";

// Letters a to z upper-cased, nothing else.
tstring upperAscii(const tstring& text) {
  tstring out = text;
  for (std::size_t i = 0; i < out.length(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

// A configured directory in its POSIX form ('\' becomes '/').
tstring posixPath(const tstring& text) {
  tstring out = text;
  for (std::size_t i = 0; i < out.length(); ++i) {
    if (out[i] == '\\') out[i] = '/';
  }
  return out;
}

// The function-name ring into a log, one line each.
void writeCallRing(TraceLog& target) {
  const int fd = ::memfd_create("jx7-call-ring", MFD_CLOEXEC);
  if (fd < 0) return;
  writeStackProtocol(fd);
  const off_t size = ::lseek(fd, 0, SEEK_CUR);
  tstring text;
  if (size > 0) {
    text.reserve(static_cast<std::size_t>(size) + 1);
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.length()) {
    std::int64_t end = text.find('\n', start);
    const std::size_t stop = end < 0 ? text.length() : static_cast<std::size_t>(end);
    std::size_t length = stop - start;
    if (length > 0 && text.c_str()[start + length - 1] == '\r') --length;
    target.trace("%.*s", static_cast<int>(length), text.c_str() + start);
    start = stop + 1;
  }
}

}  // namespace

void TraceFinalizer::onTraceClosed() {
  levels_.setAll('0');
  if (onClosed) onClosed();
}

AgentContext::AgentContext() : baseDirectory(sys::programDirectory().c_str()) {
  log.setPeerBudget(&peerBudget);
  std::memcpy(jobCodeTable, os400::identityTable(), kCodeMapSize);
  std::memcpy(reportCodeTable, os400::identityTable(), kCodeMapSize);
}

AgentContext::~AgentContext() {
  destroy();
  workers.stop();
  log.setPeerBudget(nullptr);
  if (&agentLog() == &log) setAgentLog(nullptr);
  if (&agentTrace() == &trace) setAgentTrace(nullptr);
  if (&agentTraceLevels() == &traceLevels) setAgentTraceLevels(nullptr);
  AgentContext* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

AgentContext* AgentContext::instance() noexcept { return g_instance.load(); }

void AgentContext::deleteInstance() { delete g_instance.exchange(nullptr); }

AgentContext* AgentContext::newInstance(const char* iniPath, StartFailure* failure) {
  traceFunctionEntry("jx7::AgentContext::newInstance");
  if (iniPath == nullptr) return g_instance.load();
  deleteInstance();
  auto* context = new AgentContext();
  context->iniPath = iniPath;
  const auto failed = [failure](int code, const tstring& text) -> AgentContext* {
    if (failure != nullptr) {
      failure->exitCode = code;
      failure->text = text.c_str();
    }
    return nullptr;
  };
  try {
    sys::FileInputStream in;
    in.open(context->iniPath);
    context->ini = IniFile(context->iniPath);
    context->ini.load(in);
  } catch (sys::IOException& e) {
    delete context;
    return failed(kExitIniFile, tstring("Unable to read INI File, path '") + iniPath +
                                    "', reason: '" + e.what() + "'.");
  }
  g_instance = context;
  setAgentLog(&context->log);
  setAgentTrace(&context->trace);
  setAgentTraceLevels(&context->traceLevels);
  context->applyPlatformSettings();
  tstring text;
  const int result = initLogSettings(context->ini, context->logging(), &text);
  if (result != 0) return failed(result, text);
  context->log.setJournal(&agentJournal());
  // A name no server takes ends the start before the job root is named after it.
  if (const std::string wrong = checkSettings(context->ini); !wrong.empty()) {
    return failed(kExitConfiguration, wrong.c_str());
  }
  try {
    context->applyJobRoot();
  } catch (sys::IOException& e) {
    return failed(kExitConfiguration,
                  tstring("Unable to get the Agent name, reason '") + e.what() + "'.");
  }
  return context;
}

AgentLogging AgentContext::logging() {
  return AgentLogging{&log, &trace, &messages, &traceLevels, baseDirectory, ownName()};
}

tstring AgentContext::ownName() const { return iniOwnName(iniPath); }

tstring AgentContext::ownFilePrefix() const {
  const tstring name = ownName();
  const char* program = platform::programName();
  return name.empty() || name == program ? tstring() : name + "_";
}

tstring agentFilePrefix() {
  const AgentContext* agent = AgentContext::instance();
  return agent != nullptr ? agent->ownFilePrefix() : tstring();
}

void AgentContext::applyPlatformSettings() {
  const IniSection& global = ini.getSection("GLOBAL");
  if (global.contains("cgroup_root")) {
    platform::setCgroupRoot(global.getEntry("cgroup_root").getValue().c_str());
  }
  const tstring& pam = global.getEntry("pam_service").getValue();
  platform::setPamService(pam.empty() ? kDefaultPamService : pam.c_str());
  keyStoreSettings.companyKeyFile =
      ini.getSection("AUTHORIZATION").getEntry("CompanyKeyFile").getValue();
}

void AgentContext::applyJobRoot() {
  // Agents of one host never share job records: without a setting, each has
  // a root named after it, where it finds its jobs again after a restart.
  const tstring& jobRoot = ini.getSection("GLOBAL").getEntry("job_root").getValue();
  if (jobRoot.empty()) {
    platform::setDefaultJobRoot(
        chooseAgentName(ini.getSection("GLOBAL").getEntry("name").getValue()).c_str());
  } else {
    platform::setJobRoot(jobRoot.c_str());
  }
}

void AgentContext::readTraceLevels() {
  const IniSection& section = ini.getSection("TRACE");
  if (ini.findSection("TRACE") == nullptr) return;
  bool any = false;
  for (int c = 0; c < kTraceComponentCount; ++c) {
    if (c >= kNamedTraceComponents || !section.contains(kTraceComponentKeys[c])) {
      traceLevels.set(c, '0');
      continue;
    }
    const long long v = numberSetting(ini, kTraceComponentSettings[c]);
    if (v == 0) continue;
    traceLevels.set(c, static_cast<char>('0' + v));
    any = true;
  }
  if (!any) return;
  try {
    initTraceSettings(ini, logging());
  } catch (sys::IOException& e) {
    log.trace("Unable to open the trace, reason '%s'.", e.what());
  }
}

bool AgentContext::start(StartFailure* failure) {
  return configure(failure) && openWorkFiles(failure);
}

bool AgentContext::configure(StartFailure* failure) {
  FunctionTrace scope("jx7::AgentContext::start");
  readTraceLevels();
  tcpNoDelay = ftTcpNoDelay = switchSetting(ini, Setting::kTcpNoDelay);
  // TcpKeepAliveTime is read when TcpKeepAlive is empty; so is
  // ft_check_disk_space for ft_check_free_disk_space.
  SettingReading keepAlive = readSetting(ini, Setting::kTcpKeepAlive);
  if (!keepAlive.given) keepAlive = readSetting(ini, Setting::kTcpKeepAliveTime);
  tcpKeepAlive = keepAlive.value != 0 ? 1 : 0;
  SettingReading diskSpace = readSetting(ini, Setting::kFtCheckFreeDiskSpace);
  if (!diskSpace.given) diskSpace = readSetting(ini, Setting::kFtCheckDiskSpace);
  checkFreeDiskSpace = diskSpace.value != 0;

  applyStackSettings(ini);
  trace.setMessageFile(&messages);

  const IniSection& global = ini.getSection("GLOBAL");
  logon = switchSetting(ini, Setting::kLogon);
  // 32768 when missing, at least 32768.
  recvBufferSize = static_cast<std::int32_t>(numberSetting(ini, Setting::kRecvBufferSize));
  sendBufferSize = static_cast<std::int32_t>(numberSetting(ini, Setting::kSendBufferSize));

  const bool checks = switchSetting(ini, Setting::kChkstr);
  msgconvInit(&conversion, traceLevels.text(), traceCallback, dumpCallback, logCallback,
              msgconvErrorAction, this, checks);

  setAgentName(global.getEntry("name").getValue());
  systemName = upperAscii(global.getEntry("system").getValue());

  const IniSection& variables = ini.getSection("VARIABLES");
  const auto path = [this, &variables](const char* key, const char* fallback) {
    return resolvePath(variables.contains(key) ? posixPath(variables.getEntry(key).getValue())
                                               : tstring(fallback));
  };
  binPath = path("JX_EX_PATH_BIN", ".");
  tempPath = path("JX_EX_PATH_TEMP", "../Temp/");
  backupPath = path("JX_EX_PATH_BACKUP", "../Backup/");

  std::memcpy(jobCodeTable, os400::ebcdicToAsciiTable(), kCodeMapSize);
  startTime = wallMillis1601() / 1000 - sys::kSecondsFrom1601To1970;
  // Every CP answers with its system's name, and the key packages are made
  // under it: without one no CP is ever taken.
  if (systemName.empty()) {
    if (failure != nullptr) {
      *failure = StartFailure{kExitConfiguration,
                              "Wrong configuration, [GLOBAL] system is not set: the name of the "
                              "scheduling system this agent belongs to is needed."};
    }
    return false;
  }
  return checkKeyStore(failure);
}

bool AgentContext::openWorkFiles(StartFailure* failure) {
  FunctionTrace scope("jx7::AgentContext::openWorkFiles");
  // The job root first: one that another user took ends the start here,
  // naming it, rather than every job later.
  const std::string root = platform::jobRoot();
  const bool rootExisted = ::access(root.c_str(), F_OK) == 0;
  std::string rootFailure;
  if (platform::prepareJobRoot(&rootFailure).code != 0) {
    if (failure != nullptr) {
      failure->exitCode = kExitConfiguration;
      failure->text = rootFailure;
    }
    return false;
  }
  // A file system that ignores modes shows every job's record to everyone
  // (where no entry can share them, the keeper leaves them root's alone).
  // The records hold no secret: the jobs run, and the start says so.
  std::string seen;
  if (!platform::jobRootKeepsRecordsPrivate(&seen)) {
    std::string named = root;
    std::replace(named.begin(), named.end(), '|', '/');  // a bar would cut the inserts
    reportStartupWarning(kMsgJobRootOpenToOthers, named + "|" + seen + "|");
  }
  const tstring file = keyStoreFile();
  const bool existed = ::access(file.c_str(), F_OK) == 0;
  StartFailure why;
  // A store the agent cannot select is logged and the agent runs on (the
  // server's handshake then fails with its reason); a package that cannot
  // be imported ends the start, and the store and the job root it made go again.
  if (!loadKeyStore(&why) && why.exitCode != 0) {
    keyStore.reset();
    if (!existed) ::unlink(file.c_str());
    if (!rootExisted) ::rmdir(root.c_str());
    if (failure != nullptr) *failure = why;
    return false;
  }
  createDirectory(tempPath);
  createDirectory(backupPath);
  return true;
}

tstring AgentContext::chooseAgentName(const tstring& name) {
  if (!name.empty()) {
    return upperAscii(name.length() > kMaxAgentName ? name.substring(0, kMaxAgentName) : name);
  }
  tstring host;
  try {
    host = net::getHostName();
  } catch (sys::IOException& e) {
    agentLog().trace(
        "No agent name defined. Cannot set agent name because error retrieving hostname.  "
        "Reason %s.",
        e.what());
    throw;
  }
  const std::int64_t dot = host.find('.');
  if (dot >= 0) host = host.substring(0, static_cast<std::size_t>(dot));
  return upperAscii(host.length() > kMaxAgentName ? host.substring(0, kMaxAgentName) : host);
}

void AgentContext::setAgentName(const tstring& name) {
  FunctionTrace scope("jx7::AgentContext::setAgentName");
  agentName = chooseAgentName(name);
  try {
    GSSContext::importName(&gssName, agentName.c_str());
  } catch (RuntimeException& e) {
    log.trace("Unable to import the agent name as security name, reason '%s'.", e.what());
  }
}

void AgentContext::determineBindAddress() {
  FunctionTrace scope("jx7::AgentContext::determineBindAddress");
  const ListenSettings settings = readListenSettings(ini);
  bindHost = settings.bindHost;
  port = settings.port;
  bindLocal = settings.bindLocal;
}

void AgentContext::logDescriptorLimit() {
  constexpr std::uint32_t kMsgDescriptors = 2001360;
  constexpr std::uint32_t kMsgNotRaised = 2001361;
  const platform::DescriptorLimit& limit = platform::raisedDescriptorLimit();
  const auto figure = [](std::uint64_t value) {
    return value == UINT64_MAX ? std::string("unlimited") : std::to_string(value);
  };
  log.log(kMsgDescriptors,
          (figure(limit.now) + "|" + figure(limit.given) + "|" + figure(limit.hard) + "|").c_str());
  if (limit.error != 0) {
    reportStartupWarning(kMsgNotRaised, figure(limit.now) + "|" + figure(limit.hard) + "|" +
                                            platform::describeErrno(limit.error) + "|");
  }
}

void AgentContext::logAgentStart() {
  FunctionTrace scope("jx7::AgentContext::logAgentStart");
  tstring inserts = agentName + "|" + kVersion + "|";
  inserts.appendInsert(buildEpoch());
  log.log(2000000, inserts.c_str());
  log.log(2000232, (buildDate() + "|" + buildTime() + "|").c_str());
  log.log(2000037, iniPath.c_str());
  try {
    logFileContent(log, iniPath);
  } catch (sys::IOException& e) {
    log.trace("Unable to put content of INI file '%s' into log, reason '%s'.", iniPath.c_str(),
              e.what());
  }
  log.log(2000071, sys::Path(".").toAbsolutePath().c_str());
  inserts = agentName + "|";
  inserts.appendInsert(static_cast<int>(::getpid()));
  log.log(2000360, inserts.c_str());
  logDescriptorLimit();
  try {
    const tstring host = net::getHostName();
    const net::InetAddress first = net::InetAddress::getByName(host, 0);
    hostAddress = first;
    log.log(2000066, (host + "|" + first.toStringAsIpAddress() + "|").c_str());
    const AddressList all = net::InetAddress::getAllByName(host);
    for (const net::InetAddress& a : all) {
      if (a.sameAddress(first)) continue;
      log.log(2000066, (host + "|" + a.toStringAsIpAddress() + "|").c_str());
    }
  } catch (sys::IOException& e) {
    log.trace("Unable to determine hostname: reason '%s'.", e.what());
    throw;
  }
  const net::StackState stacks = net::stackState();
  if (stacks.ipv4Available) log.log(2000350, "IPv4|");
  if (stacks.ipv6Available) log.log(2000350, "IPv6|");
}

void logMaskedFile(Logger& target, const tstring& path, std::size_t rulerWidth,
                   const char* prefix) {
  IniFile file(path);
  {
    sys::FileInputStream in;
    in.open(path);
    file.load(in);
  }
  const std::string ruler(rulerWidth, '-');
  target.trace("%s", ruler.c_str());
  // Only what the agent reads: the first section of a name and the first
  // entry of a key in it; no comments, secrets masked.
  SecretMasker masker;
  std::vector<std::string> sections;
  const auto sameName = [](const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
  };
  for (const IniSection& section : file.sections()) {
    const char* name = section.getName().c_str();
    if (std::any_of(sections.begin(), sections.end(),
                    [&](const std::string& seen) { return sameName(seen, name); })) {
      continue;
    }
    sections.emplace_back(name);
    std::string header = std::string("[") + name + "]";
    if (!masker.maskLine(header)) continue;
    // Entries before the first header have no section name: they show
    // without a header. A section without entries does not show.
    bool headed = *name == '\0';
    std::vector<std::string> keys;
    for (const IniEntry& entry : section.entries()) {
      const char* key = entry.getKey().c_str();
      if (*key == '\0' || std::any_of(keys.begin(), keys.end(), [&](const std::string& seen) {
            return sameName(seen, key);
          })) {
        continue;
      }
      keys.emplace_back(key);
      std::string line = std::string(key) + "=" + entry.getValue().c_str();
      if (!masker.maskLine(line)) continue;
      if (!headed) target.trace("%s%s", prefix, header.c_str());
      headed = true;
      target.trace("%s%s", prefix, line.c_str());
    }
  }
  target.trace("%s", ruler.c_str());
}

void AgentContext::logFileContent(Logger& target, const tstring& path) {
  logMaskedFile(target, path, 128, "");
}

tstring AgentContext::resolvePath(const tstring& path) const {
  try {
    return sys::resolvePath(path, baseDirectory);
  } catch (sys::IOException&) {
    return path;
  }
}

tstring AgentContext::createDirectory(const tstring& path) {
  const sys::Path directory(resolvePath(path));
  try {
    directory.createDirectories(true);
  } catch (sys::IOException& e) {
    log.trace("Unable to create directory '%s', reason '%s'.", path.c_str(), e.what());
  }
  return directory.toAbsolutePath().getText();
}

void AgentContext::destroy() {
  traceFunctionEntry("jx7::AgentContext::destroy");
  if (gssName != nullptr) gss_release_name(nullptr, &gssName);
  gssName = nullptr;
  // The queue owns what it still holds (a failed start's goodbye too).
  while (LogicalPacket* packet = sendQueue.take()) delete packet;
  if (startTime != 0) {
    pendingSend.resize(0);
    keyStore.reset();
    keystore::resetSelection();
    const gss_callbacks none;
    const unsigned char version[4] = {1, 0, 0, 0};
    gss_setCallbacks(&none, version);
  }
  workers.stop();
  // The early trace hook feeds the trace that is about to close.
  platform::setTraceSink(nullptr);
  log.setTraceLog(nullptr);
  log.close();
  if (trace.isOpen()) trace.close();
  startTime = 0;
}

void AgentContext::shutdown(int code) {
  traceFunctionEntry("jx7::AgentContext::shutdown");
  exitCode = code;
  if (requestShutdown) requestShutdown(code);
}

void AgentContext::traceCallback(void* user, const char* text) {
  static_cast<AgentContext*>(user)->trace.trace("%s", text);
}

void AgentContext::dumpCallback(void* user, const char* title, const void* data,
                                std::size_t length) {
  static_cast<AgentContext*>(user)->trace.dump(
      title, data, static_cast<unsigned>(length > UINT_MAX ? UINT_MAX : length));
}

void AgentContext::logCallback(void* user, std::int32_t number, const char* text) {
  Logger& log = static_cast<AgentContext*>(user)->log;
  if (number == -1) {
    log.trace("%s", text != nullptr ? text : "");
  } else if (number != 0) {
    log.log(static_cast<std::uint32_t>(number), text);
  }
}

int AgentContext::msgconvErrorAction(void* user, char* text, std::size_t limit) {
  traceFunctionEntry("jx7::AgentContext::msgconvErrorAction");
  auto* self = static_cast<AgentContext*>(user);
  tstring name = self->tempPath;
  if (!name.empty() && name.c_str()[name.length() - 1] != '/') name.append('/');
  // Named after the agent where its crash files are (Temp/ is the installation's).
  name.append(self->ownFilePrefix());
  name.append("trc_");
  name.append(tstring::valueOf(static_cast<long long>(wallMillis1601())));
  name.append(".txt");

  TraceLog forced;
  TraceLog* target = &forced;
  if (!forced.open(name, TraceLog::kNumberedSet, 0, 1, true, tstring())) {
    self->log.trace("Unable to create forced trace for file '%s'.", name.c_str());
    target = self->trace.isOpen() ? static_cast<TraceLog*>(&self->trace) : &self->log;
  }
  writeCallRing(*target);
  if (self->dumpMessageAreas) self->dumpMessageAreas(*target);
  if (target != &self->trace && self->trace.isOpen() && self->trace.hasMemoryTrace()) {
    self->trace.dumpMemoryTrace(target);
  } else {
    target->trace("No trace data available.");
  }
  if (target == &forced) {
    forced.close();
  } else {
    target->flush();
  }
  if (text == nullptr || limit == 0) return static_cast<int>(name.length());
  const std::size_t n = name.length() < limit - 1 ? name.length() : limit - 1;
  std::memcpy(text, name.c_str(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace jx7
