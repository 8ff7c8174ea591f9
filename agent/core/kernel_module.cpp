#include "agent/core/kernel_module.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/inet_address.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/process.h"
#include "agent/base/quitt.h"
#include "agent/base/record_buffer.h"
#include "agent/base/socket.h"
#include "agent/base/system_info.h"
#include "agent/base/version.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/function_trace.h"
#include "agent/core/kernel_values.h"
#include "agent/core/partner_link.h"
#include "agent/core/settings.h"
#include "agent/protocol/packet.h"
#include "platform/event_loop.h"
#include "platform/profile.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {
namespace {

constexpr char kServerModule[] = "JXVAREXR";
constexpr char kReportModule[] = "JXREPRTR";
constexpr char kKernelName[] = "JXEXVAR ";
constexpr std::int64_t kIdleKeepAlive = 36000000;  // 10 hours
constexpr std::uint16_t kForwardBlockSize = 8192;
constexpr std::size_t kWriteHeader = 60;
constexpr std::size_t kExInfoSize = 1228;
constexpr std::size_t kExQuerySize = 256;
constexpr std::size_t kChgLogQuSize = 80;
constexpr std::int64_t kMillis1601To1970 = 11644473600000LL;
constexpr int kMaxReportsPerTick = 6;

AgentContext* agentContext() { return AgentContext::instance(); }

std::string agentNameText() {
  const AgentContext* agent = agentContext();
  return agent != nullptr ? std::string(agent->agentName.c_str()) : std::string();
}

// The kernel's trace lines show at this "tcp/ip" level or above.
bool kernelTracing(char level) { return traceAt(kTraceTcpIp, level); }

// Entry and exit lines and the function-name ring of a kernel operation.
class KernelScope {
 public:
  explicit KernelScope(const char* name) : scope_(name), name_(name) {
    if (kernelTracing('1')) agentTrace().trace("--> %s", name_);
  }
  ~KernelScope() {
    if (kernelTracing('1')) agentTrace().trace("<-- %s", name_);
  }
  KernelScope(const KernelScope&) = delete;
  KernelScope& operator=(const KernelScope&) = delete;

 private:
  FunctionTrace scope_;
  const char* name_;
};

std::span<const std::uint8_t> bytesOf(MessageBuffer input) {
  if (input.data == nullptr || input.length <= 0) return {};
  return {input.data, static_cast<std::size_t>(input.length)};
}

msg::View viewOf(MessageBuffer input) { return msg::View::message(bytesOf(input)); }

// A TIMESTAMP record (UTC calendar, ns 0) of a time in milliseconds since 1601.
void setTimestamp(msg::Writer record, std::int64_t millis1601) {
  const std::time_t seconds = static_cast<std::time_t>((millis1601 - kMillis1601To1970) / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  record.setInt(msg::TIMESTAMP::jjjj, utc.tm_year + 1900);
  record.setInt(msg::TIMESTAMP::mo, utc.tm_mon + 1);
  record.setInt(msg::TIMESTAMP::tt, utc.tm_mday);
  record.setInt(msg::TIMESTAMP::hh, utc.tm_hour);
  record.setInt(msg::TIMESTAMP::mi, utc.tm_min);
  record.setInt(msg::TIMESTAMP::ss, utc.tm_sec);
}

// The message's bytes at `size` with the header's version "01": every
// message the kernel builds carries that version.
std::vector<std::uint8_t> finish(msg::Builder& builder, std::size_t size) {
  std::vector<std::uint8_t> bytes = builder.take();
  bytes.resize(size, 0);
  bytes[8] = '0';
  bytes[9] = '1';
  return bytes;
}

// A packet with the message addressed to the server's module; with a
// conversation the kernel's name, the agent's and the id are the sender.
LogicalPacket* packetFor(const std::vector<std::uint8_t>& message, std::size_t length,
                         const char* receiver, Module& sender, std::int32_t conversation) {
  auto* packet = new LogicalPacket;
  packet->setByteContent(message.data(), length, false);
  sender.addressToServer(*packet, receiver, conversation);
  return packet;
}

void enqueue(LogicalPacket* packet) {
  if (AgentContext* agent = agentContext()) {
    agent->enqueuePacket(packet);
  } else {
    delete packet;
  }
}

// The reply in `output`; 0 when it does not fit.
int reply(MessageContext& context, MessageBuffer output, const std::vector<std::uint8_t>& message,
          std::size_t length) {
  if (output.data == nullptr || output.length < 0 ||
      static_cast<std::size_t>(output.length) < length) {
    agentLog().trace("Reply %.8s of %zu bytes does not fit the output area, discarded.",
                     reinterpret_cast<const char*>(message.data()), length);
    return 0;
  }
  std::memcpy(output.data, message.data(), length);
  exReplyToSender(context);
  return static_cast<int>(length);
}

// A QUITT answering `input`, routed back; its length (0 when it does not fit).
int quittReply(MessageContext& context, MessageBuffer input, MessageBuffer output, bool ok,
               std::int32_t number, const char* inserts, const QuittData& data = {}) {
  std::uint8_t header[kMessageHeaderSize];
  std::memset(header, ' ', kModuleNameSize);
  std::memset(header + kModuleNameSize, 0, kMessageHeaderSize - kModuleNameSize);
  if (input.data != nullptr && input.length > 0) {
    std::memcpy(header, input.data,
                std::min<std::size_t>(kMessageHeaderSize, static_cast<std::size_t>(input.length)));
  }
  const std::size_t room =
      output.data != nullptr && output.length > 0 ? static_cast<std::size_t>(output.length) : 0;
  if (room < kQuittSize + data.length) return 0;
  const std::size_t length = fillQuittReply(output.data, room, ok, number, inserts, data, header);
  exReplyToSender(context);
  return static_cast<int>(length);
}

// A text field of a message without the blanks around it.
std::string kernelTrimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// "name|minutes|seconds|" of an elapsed time in milliseconds (hours dropped).
std::string elapsedInserts(const char* name, std::int64_t millis) {
  const std::int64_t minutes = millis / 60000 - (millis / 3600000) * 60;
  const std::int64_t seconds = millis / 1000 - (millis / 60000) * 60;
  char text[96];
  std::snprintf(text, sizeof text, "%s|%lld|%lld|", name, static_cast<long long>(minutes),
                static_cast<long long>(seconds));
  return text;
}

// The text's value of a single key of the ini file (keys without regard to case).
std::string profileText(const char* section, const char* key, const char* fallback) {
  const AgentContext* agent = agentContext();
  if (agent == nullptr) return fallback;
  return platform::getProfileString(agent->iniPath.c_str(), section, key, fallback);
}

// The process id EXSTART2 reports: the agent's own, or with [GLOBAL]
// parent_pid the parent of that process (parent_pid itself when it does not run).
std::string reportedProcessId() {
  const AgentContext* agent = agentContext();
  const long long configured =
      agent != nullptr ? readSetting(std::string(agent->iniPath.c_str()), Setting::kParentPid).value
                       : 0;
  long pid = ::getpid();
  // Within 0 to INT32_MAX (agent_settings.def); 0: none.
  if (configured > 0) {
    pid = static_cast<long>(configured);
    const auto id = static_cast<std::uint32_t>(configured);
    if (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM) {
      try {
        const std::uint32_t parent = sys::Process::getParentProcessId(id);
        if (parent != 0) pid = static_cast<long>(parent);
      } catch (sys::IOException&) {
        // The table cannot be read: parent_pid stands.
      }
    }
  }
  return std::to_string(pid);
}

// The agent's address text for EXSTART2: [VARIABLES] JX_EX_IP_ADDR, else the
// local address of the CP link with a loopback address replaced by this
// host's (found at start-up).
std::string agentAddressText() {
  std::string configured = profileText("VARIABLES", "JX_EX_IP_ADDR", "");
  if (!configured.empty()) return configured;
  CrsFrame* frame = mainWindow();
  CExSocket* link = frame != nullptr ? frame->serverLink() : nullptr;
  if (link == nullptr || link->descriptor() < 0) {
    agentLog().trace("Unable to determine outgoing socket of server connection.");
    return std::string();
  }
  try {
    net::InetAddress local = sys::getLocalAddress(link->descriptor());
    if (local.isLoopbackAddress(0)) {
      const AgentContext* agent = agentContext();
      if (agent != nullptr && agent->hostAddress.getFamily() != 0) local = agent->hostAddress;
    }
    return local.toStringAsIpAddress().c_str();
  } catch (sys::IOException& e) {
    agentLog().trace("Unable get local host address, reason: '%s'.", e.what());
    return std::string();
  }
}

// The variables block of EXSTART2: entries of key NUL value NUL behind the
// fixed part, which must end strictly below the message's room.
class VariableWriter {
 public:
  // Appends the entry when it fits; the first that does not is logged and
  // stops every later one.
  void add(const std::string& key, const std::string& value) {
    if (full_) return;
    if (kExStart2VarDist + block_.size() + key.size() + value.size() + 2 >= kExStart2Size) {
      agentLog().trace("Unable to send all variables, no more space for %s=%s.", key.c_str(),
                       value.c_str());
      full_ = true;
      return;
    }
    block_.insert(block_.end(), key.begin(), key.end());
    block_.push_back(0);
    block_.insert(block_.end(), value.begin(), value.end());
    block_.push_back(0);
    ++count_;
  }
  const std::vector<std::uint8_t>& block() const noexcept { return block_; }
  std::int32_t count() const noexcept { return count_; }

 private:
  std::vector<std::uint8_t> block_;
  std::int32_t count_ = 0;
  bool full_ = false;
};

// A field of the environment (the kept EXSTRTQ2) that the kernel replaces.
std::span<std::uint8_t> environmentField(AgentContext& agent, msg::Field field) {
  const msg::View view = msg::View::message(
      std::span<const std::uint8_t>(agent.environment, kEnvironmentSize), msg::EXSTRTQ2::kRow);
  const std::optional<std::size_t> at = view.offset(field);
  const std::size_t width = view.bytes(field).size();
  if (!at || *at + width > kEnvironmentSize) return {};
  return {agent.environment + *at, width};
}

void setEnvironmentId(AgentContext& agent, std::int64_t id) {
  const std::span<std::uint8_t> field = environmentField(agent, msg::EXSTRTQ2::ah_idnr);
  const auto value = static_cast<std::int32_t>(id);
  if (field.size() == sizeof value) std::memcpy(field.data(), &value, sizeof value);
}

// The 8 bytes of the environment's rep_type.
std::span<const std::uint8_t> reportType(AgentContext& agent) {
  return environmentField(agent, msg::EXSTRTQ2::rep_type);
}

// A directory variable's value: created when missing, absolute, with '/' at its end.
std::string directoryValue(AgentContext& agent, const std::string& value) {
  std::string path = agent.createDirectory(value.c_str()).c_str();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

bool isOneOf(const std::string& key, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return key == n; });
}

}  // namespace

KernelHooks& kernelHooks() {
  static KernelHooks hooks;
  return hooks;
}

KernelModule::KernelModule() : Module("JXEXVAR", "") {}

KernelModule::~KernelModule() {
  Logger& log = agentLog();
  log.setSwitchObserver(nullptr);
  if (forwardBuffer_ != nullptr) detachForwardBuffer();
}

bool KernelModule::open() {
  KernelScope scope("jx7::KernelModule::open");
  const std::int64_t now = wallMillis1601();
  keepAliveInterval_ = kIdleKeepAlive;
  keepAliveCheckTime_ = lastReportTime_ = now;
  setTimerInterval(1000);
  attachForwardBuffer();
  const KernelHooks& hooks = kernelHooks();
  mailBound_ = hooks.bindMail ? hooks.bindMail() : false;
  return true;
}

void KernelModule::attachForwardBuffer() {
  Logger& log = agentLog();
  auto fresh = std::make_unique<RecordBuffer>(kForwardBlockSize);
  log.setForwardBuffer(fresh.get());
  // The old buffer is the log's no more; it goes after the swap.
  forwardBuffer_ = std::move(fresh);
}

void KernelModule::detachForwardBuffer() {
  Logger& log = agentLog();
  RecordBuffer* taken = log.takeForwardBuffer();
  if (taken != nullptr && taken != forwardBuffer_.get()) {
    // Not ours: the log had another one set; it goes back untouched.
    log.setForwardBuffer(taken);
  }
  forwardBuffer_.reset();
}

void KernelModule::onConnect() {
  AgentContext* agent = agentContext();
  if (agent == nullptr) return;
  reportInterval_ = agent->environmentInt("report") * 1000;
  keepAliveInterval_ = agent->environmentInt("keep_alive") * 1000;
  // A keep-alive of 0 would close the CP link at the second timer call.
  if (keepAliveInterval_ <= 0) keepAliveInterval_ = kIdleKeepAlive;
  const bool logToDb = agent->environmentText("log_to_db") == "Y";
  if (logToDb && !forwardingLog_) {
    attachForwardBuffer();
  } else if (!logToDb && forwardingLog_) {
    detachForwardBuffer();
  }
  forwardingLog_ = logToDb;
  agent->connected = true;
  const std::int64_t period = std::min(reportInterval_, keepAliveInterval_) / 1000;
  setTimerInterval(period < 0 ? kNoTimer : period);
}

void KernelModule::onDisconnect() {
  keepAliveInterval_ = kIdleKeepAlive;
  if (AgentContext* agent = agentContext()) agent->connected = false;
}

std::vector<std::uint8_t> KernelModule::buildExStart2() {
  AgentContext* agent = agentContext();
  if (agent == nullptr) return {};
  const std::string processor = sys::getSystemProperty(2).c_str();
  const std::string platformText = sys::getSystemProperty(1).c_str();
  msg::Builder b(msg::EXSTART2::kRow);
  b.setText(msg::EXSTART2::host, agent->agentName.c_str());
  b.setText(msg::EXSTART2::hw, processor);
  b.setText(msg::EXSTART2::sw, platformText);
  b.setText(msg::EXSTART2::sw_vers,
            profileText("GLOBAL", "sw_vers", sys::getSystemProperty(3).c_str()));
  if (startType_ != 'W') {
    agentLog().log(2000020, (processor + "|").c_str());
    agentLog().log(2000021, (std::string(sys::getSystemProperty(7).c_str()) + "|").c_str());
    agentLog().log(2000022, (std::string(sys::getSystemProperty(8).c_str()) + "|").c_str());
  }
  msg::Writer version = b.record(msg::EXSTART2::version);
  version.setInt(msg::VERS::major, 12);
  version.setInt(msg::VERS::minor, 2);
  version.setInt(msg::VERS::patch, 0);
  version.setText(msg::VERS::release_id, "+build.1034");
  version.setText(msg::VERS::remote_id, "");
  b.setText(msg::EXSTART2::starttype, std::string(1, startType_));
  b.setText(msg::EXSTART2::processid, reportedProcessId());
  const TimeZoneAt zone = timeZoneAt(static_cast<std::time_t>(agent->startTime));
  b.setText(msg::EXSTART2::daylight, zone.daylight ? "Y" : "N");
  b.setInt(msg::EXSTART2::ah_idnr, agent->environmentInt("ah_idnr"));
  b.setBytes(msg::EXSTART2::rep_type, reportType(*agent));
  b.setInt(msg::EXSTART2::service, mailBound_ ? kServiceMail : kServiceNoMail);
  setTimestamp(b.record(msg::EXSTART2::starttime), agent->startTime * 1000 + kMillis1601To1970);
  setTimestamp(b.record(msg::EXSTART2::acttime), wallMillis1601());
  msg::Writer zoneRecord = b.record(msg::EXSTART2::zeitzone);
  zoneRecord.setInt(msg::ZEITZONE_STR::zz_hh, zone.biasMinutes / 60);
  zoneRecord.setInt(msg::ZEITZONE_STR::zz_mi, zone.biasMinutes % 60);
  b.setText(msg::EXSTART2::ipadr, agentAddressText());
  long port = agent->port;
  if (port == 0) port = readHostPort(tstring(profileText("TCP/IP", "port", "").c_str())).port.port;
  b.setInt(msg::EXSTART2::ipport, port);
  b.setText(msg::EXSTART2::codename, profileText("VARIABLES", "JX_HOST_CODE", "JX_CODE"));
  b.setText(msg::EXSTART2::jclvar, profileText("VARIABLES", "JX_HOST_JCL_VAR", "UNIX"));
  b.setInt(msg::EXSTART2::vardist, static_cast<std::int64_t>(kExStart2VarDist));
  b.setInt(msg::EXSTART2::cpu_count, sys::getProcessorCount());
  b.setText(msg::EXSTART2::conn_id, "", '\0');

  VariableWriter vars;
  bool backupConfigured = false;
  bool cacheConfigured = false;
  std::string software = "UNIX";
  std::string hardware = "X64";
  std::string platformName = "UNIX";
  bool swConfigured = false;
  bool hwConfigured = false;
  bool platformConfigured = false;
  for (const IniEntry& entry : agent->ini.getSection("VARIABLES").entries()) {
    const std::string key = entry.getKey().c_str();
    const std::string value = entry.getValue().c_str();
    if (key.empty()) continue;
    if (isOneOf(key, {"JX_EX_IP_ADDR", "JX_HOST_CODE", "JX_HOST_JCL_VAR"})) continue;
    if (isOneOf(key, {"JX_EX_PATH_BIN", "JX_EX_PATH_TEMP", "JX_EX_PATH_JOBREPORT",
                      "JX_EX_PATH_BACKUP", "JX_EX_PATH_CACHE"})) {
      if (key == "JX_EX_PATH_BACKUP") backupConfigured = true;
      if (key == "JX_EX_PATH_CACHE") cacheConfigured = true;
      vars.add(key, directoryValue(*agent, value));
    } else if (key == "JX_EX_JOB_MD") {
      const std::string path = sys::Path(agent->resolvePath(value.c_str())).getText().c_str();
      vars.add(key, value.find(' ') != std::string::npos ? "\"" + path + "\"" : path);
    } else {
      if (key == "JX_AGENT_SW") software = value, swConfigured = true;
      if (key == "JX_AGENT_HW") hardware = value, hwConfigured = true;
      if (key == "JX_AGENT_PLATFORM") platformName = value, platformConfigured = true;
      vars.add(key, value);
    }
  }
  if (!backupConfigured) {
    vars.add("JX_EX_PATH_BACKUP", agent->createDirectory("../Backup/").c_str());
  }
  if (!cacheConfigured) {
    vars.add("JX_EX_PATH_CACHE", agent->createDirectory("../Resources/").c_str());
  }
  if (!swConfigured) vars.add("JX_AGENT_SW", software);
  if (!hwConfigured) vars.add("JX_AGENT_HW", hardware);
  if (!platformConfigured) vars.add("JX_AGENT_PLATFORM", platformName);
  if (swConfigured || hwConfigured || platformConfigured) {
    agentLog().log(2000252, (platformName + "|" + hardware + "|" + software + "|").c_str());
  }
  b.setInt(msg::EXSTART2::varanz, vars.count());
  // The four blanks behind erp_user5.
  const msg::View fixedView = b.view();
  const std::size_t filler =
      fixedView.offset(msg::EXSTART2::erp_user5).value_or(kExStart2VarDist - 60) + 4;
  std::vector<std::uint8_t> message = finish(b, kExStart2VarDist);
  std::memset(message.data() + filler, ' ', 4);
  message.insert(message.end(), vars.block().begin(), vars.block().end());
  return message;
}

void KernelModule::start() {
  KernelScope scope("jx7::KernelModule::start");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return;
  const std::vector<std::uint8_t> message = buildExStart2();
  logonPending_ = true;
  if (CrsFrame* frame = mainWindow()) frame->logonFlag = 1;
  enqueue(packetFor(message, message.size(), kServerModule, *this, 1));
  agent->connected = true;
}

void KernelModule::sendStop() {
  KernelScope scope("jx7::KernelModule::sendStop");
  msg::Builder b(msg::EXSTOP::kRow);
  b.setText(msg::EXSTOP::host, agentNameText());
  b.setText(msg::EXSTOP::conn_id, "", '\0');
  const std::vector<std::uint8_t> message = finish(b, 80);
  enqueue(packetFor(message, message.size(), kServerModule, *this, 0));
}

void KernelModule::close(int reason) {
  KernelScope scope("jx7::KernelModule::close");
  const KernelHooks& hooks = kernelHooks();
  if (mailBound_ && hooks.unbindMail) hooks.unbindMail();
  mailBound_ = false;
  const std::string name = agentNameText();
  agentLog().log(2000041, (name + "|").c_str());
  agentLog().log(reason == 0 ? 2000001 : 2000002, (name + "|" + kVersion + "|").c_str());
  flushForwardedLines();
  agentLog().setSwitchObserver(nullptr);
  if (forwardBuffer_ != nullptr) detachForwardBuffer();
  sendStop();
}

int KernelModule::process(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  if (input.data == nullptr || input.length < static_cast<std::int32_t>(kMessageHeaderSize)) {
    return unknownMessage(context, input, output);
  }
  const std::string_view name(reinterpret_cast<const char*>(input.data), kModuleNameSize);
  if (name == "EXSTRTQ2") return processExStrtQ2(context, input);
  if (name == "QUITT   ") return processQuitt(input);
  if (name == "BIN_DATA") return processBinData(context, input, output);
  if (name == "EXQUERY ") return processExQuery(context, input, output);
  if (name == "EXINFO  ") {
    KernelScope scope("jx7::KernelModule::process_exinfo");
    return 0;
  }
  if (name == "SRVINFO ") return processSrvInfo(context);
  if (name == "TRCGET  ") return processTrcGet(context, input, output);
  if (name == "TRCSET  ") return processTrcSet(context, input, output);
  if ((name == "SNDMAIL " && std::memcmp(input.data + 8, "02", 2) == 0) || name == "SNDMAIL2") {
    return processSendMail(context, input, output);
  }
  if (name == "CHGLOG  ") return processChgLog(context, input, output);
  if (name == "CONNECT ") return processConnect(context, input, output);
  if (name == "CHGLOGQU") return processChgLogQu(input);
  return unknownMessage(context, input, output);
}

int KernelModule::processExStrtQ2(MessageContext& context, MessageBuffer input) {
  (void)context;
  KernelScope scope("jx7::KernelModule::process_exstrtq2");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  startType_ = 'W';
  chgLogPending_ = false;
  logonPending_ = false;
  const msg::View view = viewOf(input);
  reportInterval_ = view.getInt(msg::EXSTRTQ2::report);
  keepAliveInterval_ = view.getInt(msg::EXSTRTQ2::keep_alive);
  keepAliveCheckTime_ = wallMillis1601();
  agentLog().setSwitchObserver(this);
  const std::int64_t previous = agent->environmentInt("ah_idnr");
  const bool changed = previous > 0 && previous != view.getInt(msg::EXSTRTQ2::ah_idnr);
  agent->setEnvironment(input.data, static_cast<std::size_t>(input.length));
  if (changed) sendChgLogR();
  return 0;
}

int KernelModule::processQuitt(MessageBuffer input) {
  KernelScope scope("jx7::KernelModule::process_quitt");
  const msg::View view = viewOf(input);
  std::string text(view.text(msg::QUITT::msg_insert));
  text = kernelTrimmed(text);
  const std::int64_t number = view.getInt(msg::QUITT::msgnr);
  agentLog().log(static_cast<std::uint32_t>(number), (text + "|").c_str());
  if (!logonPending_) return 0;
  // Only the answer to the logon (or a QUITT that names no message) refuses it.
  const std::string answered = kernelTrimmed(view.text(msg::QUITT::msg));
  if (!answered.empty() && answered != "EXSTART2") return 0;
  // The exit code is 68 (an 8-bit code cannot carry the number, which the log has).
  reportRunFailure("The server refused the agent's logon: " +
                   numberedText(static_cast<std::uint32_t>(number), text + "|"));
  if (AgentContext* agent = agentContext()) agent->shutdown(kExitLogonRefused);
  return 0;
}

int KernelModule::processBinData(MessageContext& context, MessageBuffer input,
                                 MessageBuffer output) {
  const KernelHooks& hooks = kernelHooks();
  if (hooks.binData) return hooks.binData(context, input, output);
  agentLog().trace("BIN_DATA for conversation %d dropped: no resource cache.",
                   static_cast<int>(context.receiver.conversation));
  return 0;
}

int KernelModule::processSendMail(MessageContext& context, MessageBuffer input,
                                  MessageBuffer output) {
  const KernelHooks& hooks = kernelHooks();
  if (mailBound_ && hooks.sendMail) return hooks.sendMail(context, input, output);
  // No mail library: refused as a library that is not bound.
  agentLog().trace("Mail request %.8s refused: the mail library is not bound.",
                   reinterpret_cast<const char*>(input.data));
  return quittReply(context, input, output, false, 7, nullptr);
}

int KernelModule::processExQuery(MessageContext& context, MessageBuffer input,
                                 MessageBuffer output) {
  KernelScope scope("jx7::KernelModule::process_exquery");
  const msg::View query = viewOf(input);
  const std::int64_t now = wallMillis1601();
  msg::Builder b(msg::EXINFO::kRow);
  setTimestamp(b.record(msg::EXINFO::extime), now);
  b.setInt(msg::EXINFO::ping1, query.getInt(msg::EXQUERY::ping1));
  b.setInt(msg::EXINFO::ping2, query.getInt(msg::EXQUERY::ping2));
  b.setInt(msg::EXINFO::sysflag, 1);
  b.setInt(msg::EXINFO::pcount, sys::getProcessorCount());
  b.setText(msg::EXINFO::msg_insert, "", '\0');
  std::vector<std::uint8_t> message = finish(b, kExInfoSize);
  // The server's time comes back as it was sent.
  const std::optional<std::size_t> to = msg::View::message(message).offset(msg::EXINFO::srvtime);
  const std::span<const std::uint8_t> from = query.bytes(msg::EXQUERY::srvtime);
  if (to && !from.empty() && *to + from.size() <= message.size()) {
    std::memcpy(message.data() + *to, from.data(), from.size());
  }
  keepAliveCheckTime_ = now;
  return reply(context, output, message, kExInfoSize);
}

int KernelModule::processSrvInfo(MessageContext& context) {
  KernelScope scope("jx7::KernelModule::process_srvinfo");
  std::string name(context.receiver.connection, kConnectionNameSize);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  CrsFrame* frame = mainWindow();
  if (name.empty() || frame == nullptr) return 0;
  // The link the answer came on, else the first CP link of that name (the
  // pings go to CP links only; no other link may take a CP's name).
  CExSocket* link = frame->currentReceivingSocket;
  if (link == nullptr || name != link->partnerName) {
    link = nullptr;
    for (CExSocket* s : frame->sockets) {
      if (s != nullptr && s->kind == kLinkCp && name == s->partnerName) {
        link = s;
        break;
      }
    }
  }
  if (link == nullptr) return 0;
  const std::int64_t elapsed = link->pingTime != 0 ? wallMillis1601() - link->pingTime : 0;
  agentLog().log(2000035, elapsedInserts(name.c_str(), elapsed).c_str());
  link->pingTime = 0;
  return 0;
}

int KernelModule::processTrcGet(MessageContext& context, MessageBuffer input,
                                MessageBuffer output) {
  KernelScope scope("jx7::KernelModule::process_trcget");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  std::string content = std::to_string(agent->trace.getSize() / 1048576);
  content.push_back('\0');
  content += agent->trace.hasMemoryTrace() ? "1" : "0";
  content.push_back('\0');
  content += "S";
  content.push_back('\0');
  content += agent->trace.getTriggerString().c_str();
  content.push_back('\0');
  const std::string levels(agent->traceLevels.text(), kTraceComponentCount);
  return quittReply(context, input, output, true, 0, levels.c_str(),
                    QuittData{static_cast<std::uint32_t>(content.size()), content.data()});
}

int KernelModule::processTrcSet(MessageContext& context, MessageBuffer input,
                                MessageBuffer output) {
  KernelScope scope("jx7::KernelModule::process_trcset");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  const msg::View view = viewOf(input);
  const bool memory = view.text(msg::TRCSET::mem_trace) == "1";
  const long long size = traceSizeBytes(view.getInt(msg::TRCSET::max_size), memory);
  const std::span<const std::uint8_t> triggerBytes = view.bytes(msg::TRCSET::trigger);
  const std::string trigger = traceTrigger(
      std::string_view(reinterpret_cast<const char*>(triggerBytes.data()), triggerBytes.size()));
  char levels[kTraceComponentCount];
  std::memset(levels, '0', sizeof levels);
  const std::span<const std::uint8_t> flags = view.bytes(msg::TRCSET::flags);
  // A message cut before its flags has none (and no bytes to copy from).
  if (!flags.empty()) std::memcpy(levels, flags.data(), std::min(flags.size(), sizeof levels));
  agent->setTraceOptions(levels, size, true, true, trigger.c_str());
  if (context.sender.module[0] == ' ') return 0;
  const int length =
      quittReply(context, input, output, true, 2000046, (agentNameText() + "|").c_str());
  if (Module* transfer = Modules::find("JXEXFT  ")) transfer->signal(0, nullptr);
  return length;
}

int KernelModule::processChgLog(MessageContext& context, MessageBuffer input,
                                MessageBuffer output) {
  KernelScope scope("jx7::KernelModule::process_chglog");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  switchingLog_ = true;
  agentLog().log(2000059);
  if (kernelTracing('2')) agentTrace().trace("Available logging must be sent to the server.");
  flushForwardedLines();
  detachForwardBuffer();
  if (kernelTracing('2')) agentTrace().trace("Available logging has been sent to the server.");
  const msg::View view = viewOf(input);
  const std::int64_t newId = view.getInt(msg::CHGLOG::ah_idnr);
  msg::Builder b(msg::CHGLOGQU::kRow);
  b.setInt(msg::CHGLOGQU::ah_idnr_old, agent->environmentInt("ah_idnr"));
  b.setInt(msg::CHGLOGQU::ah_idnr_new, newId);
  setTimestamp(b.record(msg::CHGLOGQU::timestamp), wallMillis1601());
  b.setText(msg::CHGLOGQU::wp_name, "", '\0');
  std::vector<std::uint8_t> message = finish(b, kChgLogQuSize);
  // The request's header, with the answer's name and version.
  std::memcpy(message.data() + 10, input.data + 10, kMessageHeaderSize - 10);
  // The environment's rep_type and ah_idnr become the new destination's.
  const std::span<const std::uint8_t> type = view.bytes(msg::CHGLOG::rtyp);
  const std::span<std::uint8_t> kept = environmentField(*agent, msg::EXSTRTQ2::rep_type);
  std::memset(kept.data(), ' ', kept.size());
  if (!type.empty()) std::memcpy(kept.data(), type.data(), std::min(type.size(), kept.size()));
  setEnvironmentId(*agent, newId);
  const int length = reply(context, output, message, kChgLogQuSize);
  switchLogFile();
  return length;
}

int KernelModule::processChgLogQu(MessageBuffer input) {
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  setEnvironmentId(*agent, viewOf(input).getInt(msg::CHGLOGQU::ah_idnr_new));
  chgLogPending_ = false;
  return 0;
}

int KernelModule::processConnect(MessageContext& context, MessageBuffer input,
                                 MessageBuffer output) {
  static const char kName[] = "jx7::KernelModule::process_connect";
  FunctionTrace ring(kName);
  AgentContext* agent = agentContext();
  if (agent == nullptr) return 0;
  const msg::View view = viewOf(input);
  const std::string name = kernelTrimmed(view.text(msg::CONNECT::name));
  std::string ip = kernelTrimmed(view.text(msg::CONNECT::ipaddr));
  const int port = static_cast<int>(view.getInt(msg::CONNECT::port) & 0xFFFF);
  if (kernelTracing('1')) {
    agentTrace().trace(" --> %s( '%s', '%s', %d )", kName, name.c_str(), ip.c_str(), port);
  }

  // A delegated security context: accepted now, its credential kept for the
  // link. Without one no link is made or reused: a plain link proves nothing
  // of the peer, and whatever greets with a partner's name would receive
  // what is sent to it.
  gss_cred_id_t credential = nullptr;
  std::string securityError = "no security token";
  if (view.getInt(msg::CONNECT::gss_dist) != 0 && view.getInt(msg::CONNECT::gss_len) != 0) {
    try {
      credential = acceptDelegation(view.bytes(msg::CONNECT::gss_token));
    } catch (GSSException& e) {
      agentLog().trace("Unable to build credential or accept security context.");
      securityError = e.what();
    }
  }

  ip = partnerHost(name, ip, kTraceTcpIp);
  const std::string address = net::InetAddress::formatHostPort(ip.c_str(), port, 0).c_str();
  const auto refuse = [&](std::int32_t number, const std::string& inserts) {
    if (credential != nullptr) GSSContext::releaseCredential(&credential);
    agentLog().log(static_cast<std::uint32_t>(number), inserts.c_str());
    return quittReply(context, input, output, false, number, inserts.c_str());
  };
  if (name == agent->agentName.c_str()) return refuse(2000063, name + "|" + address + "|*SAME|");
  if (credential == nullptr) {
    return refuse(2000143, name + " (" + address + "): " + securityError + "|");
  }
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return refuse(2000063, name + "|" + address + "|");

  // The request as the link answers it once it is up or has failed.
  PendingRequest request;
  std::memcpy(request.senderModule, context.sender.module, kModuleNameSize);
  request.senderConversation = context.sender.conversation;
  std::memcpy(request.header, input.data, kMessageHeaderSize);

  // Only a link this agent opened for that partner is reused: once its
  // handshake has ended, or (still being made) by waiting for it.
  for (int i = frame->firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* s = frame->sockets[i];
    if (s == nullptr || s->kind != kLinkAgent || !s->outbound || s->transferSession != 0 ||
        name != s->partnerName) {
      continue;
    }
    if (s->gssState == kGssEstablished && s->connected && s->isOpen()) {
      GSSContext::releaseCredential(&credential);
      if (kernelTracing('1')) agentTrace().trace(" <-- %s, socket", kName);
      return quittReply(context, input, output, true, 0, nullptr);
    }
    if (!s->pendingRequests.empty()) {
      GSSContext::releaseCredential(&credential);
      s->pendingRequests.push_back(request);
      return 0;
    }
  }

  // A connect that cannot start answers every waiting request; the link
  // is dropped.
  const std::string inserts = name + "|" + address + "|";
  PartnerLinkSetup setup;
  setup.partner = name;
  setup.host = ip;
  setup.port = port;
  setup.pending.push_back(request);
  // The link's from here on (released without a slot).
  setup.credential = credential;
  credential = nullptr;
  CExSocket* link = openPartnerLink(std::move(setup), [inserts](CExSocket& failed) {
    failed.quitConnect(2000063, inserts.c_str());
  });
  if (link == nullptr) return refuse(2000063, inserts);
  agentLog().log(2000013, (name + "|").c_str());
  if (kernelTracing('1')) agentTrace().trace(" <-- %s, new socket", kName);
  return 0;
}

void KernelModule::onTimer(std::int64_t now) {
  AgentContext* agent = agentContext();
  if (agent == nullptr) return;
  if (switchNoted_.load()) runNotedSwitch();
  if (agent->connected.load() && now - lastReportTime_ >= reportInterval_) {
    for (int pass = 0; pass < kMaxReportsPerTick; ++pass) {
      if (sendServerReport(false) == 0) break;
    }
  }
  if (now - keepAliveCheckTime_ >= keepAliveInterval_) {
    checkAgentConnections();
    pingServer();
    keepAliveCheckTime_ = now;
  }
}

long long KernelModule::sendServerReport(bool force) {
  FunctionTrace ring("jx7::KernelModule::sendServerReport");
  AgentContext* agent = agentContext();
  if (agent == nullptr || !agent->connected.load() || forwardBuffer_ == nullptr) return 0;
  Logger& log = agentLog();
  const long long waiting = log.forwardedBytes();
  if (waiting <= 0) return 0;
  const std::int64_t id = agent->environmentInt("ah_idnr");
  const std::span<const std::uint8_t> type = reportType(*agent);
  if (id == 0 && (type.empty() || type[0] == ' ')) return 0;
  const std::int64_t now = wallMillis1601();
  const auto blockSize = static_cast<std::uint32_t>(agent->environmentInt("blksize"));
  if (!force && now - lastReportTime_ < reportInterval_ &&
      static_cast<unsigned long long>(waiting) < blockSize) {
    return 0;
  }
  if (chgLogPending_) return 0;
  lastReportTime_ = now;
  const std::size_t n = std::min<std::size_t>(blockSize, static_cast<std::size_t>(waiting));
  if (n == 0) return 0;
  msg::Builder b(msg::WRITE::kRow);
  b.setBytes(msg::WRITE::typ, type);
  b.setInt(msg::WRITE::ah_idnr, id);
  b.setInt(msg::WRITE::blksize, blockSize);
  b.setInt(msg::WRITE::inhalt_dist, static_cast<std::int64_t>(kWriteHeader));
  std::vector<std::uint8_t> message = finish(b, kWriteHeader + n);
  const long long taken =
      log.readForwardedLines(reinterpret_cast<char*>(message.data() + kWriteHeader), n);
  if (taken <= 0) return 0;
  const auto length = static_cast<std::int32_t>(taken);
  std::memcpy(message.data() + 56, &length, sizeof length);  // inhalt_len, in host layout
  enqueue(
      packetFor(message, kWriteHeader + static_cast<std::size_t>(taken), kReportModule, *this, 0));
  return taken;
}

void KernelModule::flushForwardedLines() {
  while (sendServerReport(true) > 0) {
  }
}

void KernelModule::pingServer() {
  KernelScope scope("jx7::KernelModule::pingServer");
  CrsFrame* frame = mainWindow();
  if (frame == nullptr) return;
  const std::int64_t now = wallMillis1601();
  for (CExSocket* link : frame->sockets) {
    if (link == nullptr || link->kind != kLinkCp || !link->connected) continue;
    if (link->pingTime == 0) {
      msg::Builder b(msg::SRVQUERY::kRow);
      setTimestamp(b.record(msg::SRVQUERY::extime), now);
      const std::vector<std::uint8_t> message = finish(b, 40);
      link->pingTime = now;
      enqueue(packetFor(message, message.size(), kServerModule, *this, 1));
    } else if (now - link->pingTime >= keepAliveInterval_) {
      agentLog().log(2000036, elapsedInserts(link->nameOrUnknown(), now - link->pingTime).c_str());
      link->traceCall("CloseConnection");
      link->OnClose(0);
    }
  }
}

void KernelModule::checkAgentConnections() {
  FunctionTrace ring("jx7::KernelModule::checkAgentConnections");
  CrsFrame* frame = mainWindow();
  if (frame == nullptr || frame->outputMessage == nullptr) return;
  const std::int64_t now = wallMillis1601();
  const std::string self = agentNameText();
  for (int i = frame->firstLinkIndex; i < kSocketTableSize; ++i) {
    CExSocket* link = frame->sockets[i];
    if (link == nullptr || link->isListener() || link->kind == kLinkCp || !link->connected ||
        link->transferSession != 0) {
      continue;
    }
    if (link->queryFlag) {
      const std::int64_t silent = static_cast<std::uint32_t>(frameTick() - link->tick);
      agentLog().log(2000043, elapsedInserts(link->nameOrUnknown(), silent).c_str());
      link->traceCall("CloseConnection");
      link->OnClose(0);
      continue;
    }
    link->queryFlag = true;
    msg::Builder b(msg::EXQUERY::kRow);
    setTimestamp(b.record(msg::EXQUERY::srvtime), now);
    b.setInt(msg::EXQUERY::ping1, static_cast<std::uint32_t>(now));
    b.setText(msg::EXQUERY::connection, "", '\0');
    const std::vector<std::uint8_t> message = finish(b, kExQuerySize);
    std::memcpy(frame->outputMessage, message.data(), kExQuerySize);
    // Addressed by name, sent on this very link (names may be missing or shared).
    MessageContext context;
    setMessageReceiver(context, link->partnerName, kKernelName, 0);
    setMessageSender(context, self.c_str(), kKernelName, 0);
    context.replyLength = static_cast<std::int32_t>(kExQuerySize);
    link->Send(context, nullptr, 0);
  }
}

bool KernelModule::switchLogFile() {
  KernelScope scope("jx7::KernelModule::switchLogFile");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return false;
  if (kernelTracing('2')) {
    agentTrace().trace("The old LOGG-file will be closed.");
    agentTrace().trace("The new LOGG-file will be created.");
  }
  Logger& log = agent->log;
  const bool switched =
      log.isOpen() ? log.setOptions(TraceLog::kNumberedSet, 0, tstring()) : log.reopen();
  switchingLog_ = false;
  if (!switched) return false;
  if (agent->environmentText("log_to_db") == "Y") attachForwardBuffer();
  const std::string name = agentNameText();
  log.log(2000059);
  log.log(2000000, (name + "|" + kVersion + "|" + std::to_string(buildEpoch()) + "|").c_str());
  log.log(2000232, (buildDate() + "|" + buildTime() + "|").c_str());
  if (CrsFrame* frame = mainWindow()) {
    frame->logIniFile(agent->iniPath.c_str());
  } else {
    try {
      agent->logFileContent(log, agent->iniPath);
    } catch (sys::IOException& e) {
      log.trace("Unable to put content of INI file '%s' into log, reason '%s'.",
                agent->iniPath.c_str(), e.what());
    }
  }
  log.log(2000071, sys::Path(".").toAbsolutePath().c_str());
  return true;
}

void KernelModule::sendChgLogR() {
  KernelScope scope("jx7::KernelModule::sendChgLogR");
  AgentContext* agent = agentContext();
  if (agent == nullptr) return;
  switchingLog_ = true;
  agentLog().log(2000059);
  if (kernelTracing('2')) agentTrace().trace("Available logging must be sent to the server.");
  flushForwardedLines();
  detachForwardBuffer();
  switchLogFile();
  msg::Builder b(msg::CHGLOGR::kRow);
  b.setInt(msg::CHGLOGR::ah_idnr_old, agent->environmentInt("ah_idnr"));
  const std::vector<std::uint8_t> message = finish(b, 24);
  enqueue(packetFor(message, message.size(), kServerModule, *this, 0));
  chgLogPending_ = true;
}

void KernelModule::onLogSwitch() {
  // Any thread, under the log's lock: no log line and no wait here.
  if (switchingLog_.load() || switchNoted_.exchange(true)) return;
  if (CrsFrame* frame = mainWindow()) frame->post(frame->wmLogSwitch);
}

void KernelModule::runNotedSwitch() {
  if (!switchNoted_.exchange(false)) return;
  if (!switchingLog_.load()) sendChgLogR();
}

}  // namespace jx7
