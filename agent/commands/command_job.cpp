#include "agent/commands/command_job.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/line_reader.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/process.h"
#include "agent/base/process_builder.h"
#include "agent/base/quitt.h"
#include "agent/commands/command_module.h"
#include "agent/core/agent_clock.h"
#include "agent/core/agent_context.h"
#include "agent/core/function_trace.h"
#include "agent/core/user_logon.h"
#include "agent/protocol/packet.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace cmd {
namespace {

using jx7::agentLog;
using jx7::kTraceJcl;
using jx7::traceAt;

constexpr std::size_t kReportBufferSize = 8192;

// Counts the commands this agent started: every job object gets its own name.
std::atomic<std::uint32_t> startCounter{0};

void traceJcl(char level, const char* format, const char* text) {
  if (traceAt(kTraceJcl, level)) jx7::agentTrace().trace(format, text);
}

tstring trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return tstring();
  const std::size_t last = text.find_last_not_of(' ');
  return tstring(text.data() + first, last - first + 1);
}

tstring number(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  return tstring(text);
}

std::int64_t monotonicSeconds() { return jx7::monotonicMillis() / 1000; }

}  // namespace

CommandJob::CommandJob(JobContext& context) : context_(context) {
  std::memset(module_, ' ', jx7::kModuleNameSize);
}

CommandJob::~CommandJob() { report_.close(); }

tstring CommandJob::inserts(const tstring& middle) const {
  return number(id_) + "|" + middle + commandText_ + "|";
}

void CommandJob::setSender(const jx7::MessageContext& context) {
  conversation_ = context.sender.conversation;
  connection_ =
      trimmed(std::string_view(context.sender.connection, jx7::kConnectionNameSize)).c_str();
  std::memcpy(module_, context.sender.module, jx7::kModuleNameSize);
}

void CommandJob::prepare(const msg::View& request, const std::uint8_t* header) {
  jx7::FunctionTrace scope("CommandJob::prepare", kTraceJcl);
  std::memcpy(header_, header, sizeof header_);
  id_ = static_cast<std::int32_t>(request.getInt(msg::EXREQCMD::ah_idnr));
  maxRows_ = request.getInt(msg::EXREQCMD::max_rows);
  const std::span<const std::uint8_t> jcl = request.bytes(msg::EXREQCMD::jcl);
  commandLine_ = trimmed(std::string_view(reinterpret_cast<const char*>(jcl.data()), jcl.size()));
  commandText_ = tstring(commandLine_.c_str(), std::min(commandLine_.length(), kCommandTextSize));
  traceJcl('4', "Command: %s", commandText_.c_str());
  reportPath_ =
      sys::Path(tstring(std::string(request.text(msg::EXREQCMD::jobreport)).c_str())).getText();

  jx7::AgentContext* agent = jx7::AgentContext::instance();
  anonymous_ = agent != nullptr && !agent->logon && agent->environmentText("anonymous_job") == "Y";
  if (anonymous_) {
    traceJcl('4', "%s", "Anonymous job will be started.");
    return;
  }
  login_ = trimmed(request.text(msg::EXREQCMD::logininfo));
  if (login_.length() == 0) throw jx7::JXException(2000184, inserts(""));
  const std::span<const std::uint8_t> password = request.bytes(msg::EXREQCMD::password);
  password_ = tstring(reinterpret_cast<const char*>(password.data()), password.size());
  expires_ = password_.length() != 0;
}

void CommandJob::startWatcher() {
  watcher_ = std::make_unique<JobWatcher>(*this);
  thread_.setUncaughtExceptionHandler(&context_.exceptionHandler());
  thread_.start(watcher_.get());
  threadStarted_ = true;
}

unsigned int JobWatcher::run() {
  running_.store(true);
  job_.runWatcher();
  running_.store(false);
  return 0;
}

void CommandJob::runWatcher() {
  agentLog().log(2000175, (number(sys::currentThreadId()) + "|" + number(id_) + "|").c_str());
  std::int32_t failure = 0;
  tstring text;
  try {
    startCommand();
  } catch (jx7::JXException& e) {
    failure = e.code();
    text = e.text();
  } catch (sys::IOException& e) {
    failure = 2000170;
    text = inserts(tstring(e.what()) + "|");
  } catch (RuntimeException& e) {
    failure = 2000170;
    text = inserts(tstring(e.what()) + "|");
  } catch (std::exception& e) {
    failure = 2000170;
    text = inserts(tstring(e.what()) + "|");
  }
  if (failure != 0) {
    traceJcl('2', "Unable to start job, reason: %s", text.c_str());
    sendQuitt(failure, text);
  } else if (!jobStarted_) {
    // Cancelled before its process was started.
    sendQuitt(2001091, inserts(""));
  } else {
    awaitEnd();
  }
  removeReport();
  finish();
}

void CommandJob::startCommand() {
  jx7::FunctionTrace scope("CommandJob::start", kTraceJcl);
  if (!anonymous_) {
    traceJcl('4', "Validate user '%s'.", login_.c_str());
    jx7::LogonRequest request;
    request.login = login_;
    request.encryptedPassword = password_;
    request.keyId = static_cast<std::uint32_t>(id_);
    try {
      user_ = jx7::logonRequestUser(request);
    } catch (sys::IOException& e) {
      throw jx7::JXException(2001087, inserts(login_ + "|" + e.what() + "|"));
    }
    password_.clear();
  }
  const bool asUser = user_.hasToken();

  // The report is the command user's file, made under the user's identity;
  // the agent reads it later through this descriptor, never by name again.
  traceJcl('4', "Creating report file %s.", reportPath_.c_str());
  {
    std::optional<sys::Impersonation> identity;
    if (asUser) {
      try {
        identity.emplace(user_, nullptr, 0, nullptr);
      } catch (sys::IOException& e) {
        throw jx7::JXException(2001088, inserts(login_ + "|" + e.what() + "|"));
      }
    }
    try {
      report_ = sys::openFile(reportPath_,
                              sys::OPEN_READ | sys::OPEN_WRITE | sys::OPEN_CREATE_ALWAYS |
                                  sys::OPEN_NO_FOLLOW | sys::OPEN_TEMPORARY,
                              0600);
      reportCreated_ = true;
    } catch (sys::IOException& e) {
      throw jx7::JXException(
          2000174, reportPath_ + "|" + number(id_) + "|" + e.what() + "|" + commandText_ + "|");
    }
  }

  traceJcl('4', "%s", "Build process environment.");
  sys::ProcessBuilder builder;
  builder.setCommandLine(commandLine_);
  builder.setStandardOutput(report_.handle);
  builder.setStandardError(report_.handle);
  builder.setInheritEnvironment(false);
  if (context_.useDesktop) {
    builder.setOptions(tstring("desktop=") + context_.station + "\\" + context_.desktop);
  }

  char name[96];
  std::snprintf(name, sizeof name, "Global\\JX7_Cmd_%d_%u_%d", id_, ++startCounter,
                static_cast<int>(::getpid()));
  sys::JobObject job(name);
  {
    std::lock_guard<std::mutex> guard(jobLock_);
    if (cancelRequested_.load()) return;
    job_ = std::move(job);
  }
  traceJcl('4', "%s", asUser ? "Switch user and start process ..." : "Start process ...");
  sys::Process process;
  try {
    process = builder.start(job_, asUser ? &user_ : nullptr);
  } catch (sys::IOException&) {
    jx7::logLogonFailure();  // a session the account's rules refused
    throw;
  }
  pid_ = static_cast<int>(process.getId());
  if (expires_) startSeconds_.store(std::max<std::int64_t>(monotonicSeconds(), 1));
  {
    std::lock_guard<std::mutex> guard(jobLock_);
    jobStarted_ = true;
  }
  agentLog().log(2000169, inserts(number(pid_) + "|").c_str());
  if (context_.afterStart) context_.afterStart(*this);
  // A cancel that came while the process was being started found no process.
  if (cancelRequested_.load()) terminate();
}

void CommandJob::awaitEnd() {
  int exitCode = -1;
  try {
    job_.waitForCompletion();
    exitCode = job_.getExitCode();
  } catch (sys::IOException& e) {
    agentLog().log(2000182, (number(id_) + "|" + e.what() + "|").c_str());
  }
  if (exitCode == 0) agentLog().log(2000171, inserts("").c_str());
  if (context_.afterEnd) context_.afterEnd(*this);
  answer(exitCode);
}

void CommandJob::answer(int exitCode) {
  if (exitCode == kCancelExitCode) {
    sendQuitt(2001091, inserts(""));
    return;
  }
  std::string collected;
  try {
    traceJcl('2', "Command job report to be read. Opening command job report '%s', opening reader.",
             reportPath_.c_str());
    readReport(collected);
  } catch (sys::IOException& e) {
    sendQuitt(2000183, reportPath_ + "|" + commandText_ + "|" + number(id_) + "|" + e.what() + "|");
    return;
  }
  if (exitCode == 0) {
    sendExResCmd(collected);
  } else {
    sendQuitt(2000172, inserts(number(exitCode) + "|"));
  }
}

bool CommandJob::readReport(std::string& out) {
  report_.seek(0, sys::FILE_BEGIN);
  LineNumberReader reader;
  reader.attach(report_, kReportBufferSize);
  std::int64_t lines = 0;
  bool cut = false;
  std::size_t lineStart = 0;
  for (;;) {
    if (lines >= maxRows_) {
      cut = true;
      break;
    }
    const LineSegment segment = reader.nextLine(nullptr);
    if (segment.reader == nullptr) break;
    if (out.size() + static_cast<std::size_t>(segment.length) + 2 > context_.reportByteLimit) {
      out.resize(lineStart);  // whole lines only
      cut = true;
      break;
    }
    out.append(segment.data, static_cast<std::size_t>(segment.length));
    if (segment.complete) {
      out.append("\r\n");
      ++lines;
      lineStart = out.size();
    }
  }
  if (!cut && out.size() > lineStart) {
    out.append("\r\n");  // a last line without its line end
    ++lines;
  }
  reader.close();
  if (cut) agentLog().log(2000181, inserts(number(lines) + "|").c_str());
  if (traceAt(kTraceJcl, '2')) {
    jx7::agentTrace().trace(
        "Command job report has been completely read, file %s, %d records, %d bytes read.",
        reportPath_.c_str(), static_cast<int>(lines), static_cast<int>(out.size()));
  }
  return cut;
}

void CommandJob::sendQuitt(std::int32_t number, const tstring& inserts) {
  agentLog().log(static_cast<std::uint32_t>(number), inserts.c_str());
  std::uint8_t record[kQuittSize];
  std::uint8_t request[jx7::kMessageHeaderSize];
  std::memcpy(request, header_, sizeof request);
  std::memcpy(request, "EXREQCMD", 8);
  fillQuittReply(record, sizeof record, false, number, inserts.c_str(), QuittData{}, request);
  std::memcpy(record + kQuittVersion, "01", 2);
  enqueue(record, sizeof record);
}

void CommandJob::sendExResCmd(const std::string& report) {
  // The request's two numeric header fields come back in the answer.
  const auto client = static_cast<std::uint16_t>(header_[10] | (header_[11] << 8));
  const auto userId = static_cast<std::int32_t>(static_cast<std::uint32_t>(header_[12]) |
                                                (static_cast<std::uint32_t>(header_[13]) << 8) |
                                                (static_cast<std::uint32_t>(header_[14]) << 16) |
                                                (static_cast<std::uint32_t>(header_[15]) << 24));
  msg::Builder message(msg::EXRESCMD::kRow, 1, client, userId);
  message.setInt(msg::EXRESCMD::ah_idnr, id_);
  message.setInt(msg::EXRESCMD::rep_dist, static_cast<std::int64_t>(message.bytes().size()));
  message.setInt(msg::EXRESCMD::rep_len, 0);
  if (!report.empty()) {
    message.append(msg::EXRESCMD::report,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(report.data()), report.size()));
  }
  const std::span<const std::uint8_t> bytes = message.bytes();
  enqueue(bytes.data(), bytes.size());
}

void CommandJob::enqueue(const void* message, std::size_t length) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return;
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(message, length, false);
  packet->setServerName(connection_.c_str());
  packet->setRoutineName(module_);
  packet->conversationAddr = static_cast<std::uint32_t>(conversation_);
  agent->enqueuePacket(packet);
}

void CommandJob::removeReport() {
  if (!reportCreated_) return;  // never a file the agent did not make
  report_.close();
  traceJcl('2', "Deleting command job report '%s'", reportPath_.c_str());
  try {
    // As the user who owns it: a directory swapped for a link leads nowhere
    // that user could not delete anyway.
    std::optional<sys::Impersonation> identity;
    if (user_.hasToken()) identity.emplace(user_, nullptr, 0, nullptr);
    const sys::Path path(reportPath_);
    if (path.exists()) path.remove();
  } catch (sys::IOException& e) {
    if (traceAt(kTraceJcl, '2')) {
      jx7::agentTrace().trace("Unable to remove command job report file '%s', reason '%s'.",
                              reportPath_.c_str(), e.what());
    }
  }
}

void CommandJob::finish() {
  agentLog().log(2000135, (number(sys::currentThreadId()) + "|").c_str());
  context_.jobFinished(*this);
}

void CommandJob::cancel() {
  agentLog().log(2000176, inserts("").c_str());
  cancelRequested_.store(true);
  bool started;
  {
    std::lock_guard<std::mutex> guard(jobLock_);
    started = jobStarted_;
  }
  // Not started yet: the watcher sees the request and starts nothing, or
  // ends what it has just started.
  if (started) terminate();
}

void CommandJob::terminate() {
  try {
    job_.terminate(kCancelExitCode);
    agentLog().log(2000177, inserts("").c_str());
  } catch (sys::IOException& e) {
    if (e.code() == kCancelExitCode) {
      agentLog().log(2000177, inserts("").c_str());
    } else {
      agentLog().log(2000179, inserts(tstring(e.what()) + "|").c_str());
    }
  }
}

bool CommandJob::isExpired(std::int64_t timeoutSeconds) {
  const std::int64_t start = startSeconds_.load();
  if (start == 0) return false;
  if (monotonicSeconds() - start < timeoutSeconds) return false;
  if (traceAt(kTraceJcl, '2')) jx7::agentTrace().trace("Command %d expired.", id_);
  return true;
}

bool CommandJob::destroy(int milliseconds) {
  if (threadStarted_) {
    try {
      thread_.join(milliseconds);
    } catch (sys::IOException& e) {
      agentLog().log(2000142, (tstring("CommandJob::destroy|") + e.what() + "|").c_str());
      return false;
    } catch (RuntimeException& e) {
      agentLog().log(2000142, (tstring("CommandJob::destroy|") + e.what() + "|").c_str());
      return false;
    }
    threadStarted_ = false;
  }
  watcher_.reset();
  std::lock_guard<std::mutex> guard(jobLock_);
  job_.close();
  user_.release();
  report_.close();
  return true;
}

void JobThreadExceptionHandler::uncaughtException(const sys::Thread& thread,
                                                  RuntimeException& exception) {
  char inserts[300];
  std::snprintf(inserts, sizeof inserts, "%08X|%s|", thread.getId(), exception.what());
  agentLog().log(2000139, inserts);
  context_.failJob(thread.getId(), exception.what());
}

}  // namespace cmd
