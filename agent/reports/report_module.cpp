#include "agent/reports/report_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "agent/base/agent_settings.h"
#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/core/agent_context.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/core/user_logon.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/packet.h"
#include "agent/reports/agent_shell.h"
#include "agent/reports/process_write.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace rep {
namespace {

using jx7::MessageBuffer;
using jx7::MessageContext;

constexpr std::size_t kRepDataSize = 72;
constexpr std::size_t kRepEndSize = 320;
constexpr std::size_t kInsertSize = 256;
constexpr char kTruncated[] = "JX7:global report truncated\r\n";
constexpr int kTruncatedLength = 29;
static_assert(sizeof kTruncated - 1 == kTruncatedLength);

// What REP_DATA and REP_END take over from the request they answer (a
// REP_GET or a REP_QUIT).
struct Request {
  std::uint8_t header[jx7::kMessageHeaderSize] = {};
  std::int32_t id = 0;  // ah_idnr
  std::int32_t repAhIdnr = 0;
  std::int32_t repRhIdnr = 0;
  std::string repType;
  std::int32_t repBlk = 0;
  std::int32_t msgnr = 0;                              // REP_QUIT only
  std::string insert = std::string(kInsertSize, ' ');  // REP_QUIT's msg_insert, as received
};

// The elements of the same names in REP_GET and REP_QUIT.
struct RequestFields {
  msg::Field id, repAhIdnr, repRhIdnr, repType, repBlk;
};

Request readRequest(const msg::View& v, const std::uint8_t* bytes, const RequestFields& f) {
  Request r;
  std::memcpy(r.header, bytes, sizeof r.header);
  r.id = static_cast<std::int32_t>(v.getInt(f.id));
  r.repAhIdnr = static_cast<std::int32_t>(v.getInt(f.repAhIdnr));
  r.repRhIdnr = static_cast<std::int32_t>(v.getInt(f.repRhIdnr));
  r.repType = std::string(v.text(f.repType));
  r.repBlk = static_cast<std::int32_t>(v.getInt(f.repBlk));
  return r;
}

Request readGet(const msg::View& v, const std::uint8_t* bytes) {
  namespace f = msg::REP_GET;
  return readRequest(v, bytes,
                     {f::ah_idnr, f::rep_ah_idnr, f::rep_rh_idnr, f::rep_type, f::rep_blk});
}

Request readQuit(const msg::View& v, const std::uint8_t* bytes) {
  namespace f = msg::REP_QUIT;
  Request r =
      readRequest(v, bytes, {f::ah_idnr, f::rep_ah_idnr, f::rep_rh_idnr, f::rep_type, f::rep_blk});
  r.msgnr = static_cast<std::int32_t>(v.getInt(f::msgnr));
  const std::span<const std::uint8_t> insert = v.bytes(f::msg_insert);
  // A field the request does not hold has no bytes (and no address).
  if (!insert.empty()) {
    std::memcpy(r.insert.data(), insert.data(), std::min(insert.size(), kInsertSize));
  }
  return r;
}

// The reply's header is the request's with the reply's name.
void takeHeader(std::vector<std::uint8_t>& bytes, const Request& r, const char* name) {
  std::memcpy(bytes.data(), r.header, jx7::kMessageHeaderSize);
  std::memcpy(bytes.data(), name, 8);
}

// The REP_DATA's fixed part in front of the n data bytes at output + 72.
std::size_t fillRepData(std::uint8_t* output, const Request& r, const ReportEntry& entry,
                        std::size_t n) {
  namespace f = msg::REP_DATA;
  msg::Builder b(f::kRow);
  b.setInt(f::ah_idnr, r.id);
  b.setInt(f::rep_ah_idnr, r.repAhIdnr);
  b.setInt(f::rep_rh_idnr, r.repRhIdnr);
  b.setText(f::rep_type, r.repType);
  b.setInt(f::rep_blk, r.repBlk);
  b.setInt(f::totalsize, entry.fileSize);
  b.setInt(f::transfered, entry.transferred);
  b.setInt(f::reccnt, entry.records);
  b.setInt(f::data_dist, static_cast<std::int64_t>(kRepDataSize));
  b.setInt(f::data_len, static_cast<std::int64_t>(n));
  std::vector<std::uint8_t> bytes = b.take();
  takeHeader(bytes, r, "REP_DATA");
  std::memcpy(output, bytes.data(), kRepDataSize);
  return kRepDataSize + n;
}

// A REP_END; `insert` null keeps the request's msg_insert (REP_QUIT) or blanks.
std::size_t fillRepEnd(std::uint8_t* output, const Request& r, const ReportEntry* entry,
                       std::int32_t number, const char* insert) {
  namespace f = msg::REP_END;
  msg::Builder b(f::kRow);
  b.setInt(f::ah_idnr, r.id);
  b.setInt(f::rep_ah_idnr, r.repAhIdnr);
  b.setText(f::rep_type, r.repType);
  b.setInt(f::rep_blk, r.repBlk);
  b.setInt(f::msgnr, number);
  if (insert != nullptr && insert[0] != '\0') {
    b.setText(f::msg_insert, std::string_view(insert, ::strnlen(insert, kInsertSize)));
  } else {
    b.setText(f::msg_insert, r.insert);
  }
  b.setInt(f::totalsize, entry != nullptr ? entry->fileSize : 0);
  b.setInt(f::transfered, entry != nullptr ? entry->transferred : 0);
  b.setInt(f::reccnt, entry != nullptr ? entry->records : 0);
  std::vector<std::uint8_t> bytes = b.take();
  takeHeader(bytes, r, "REP_END ");
  std::memcpy(output, bytes.data(), kRepEndSize);
  return kRepEndSize;
}

// The REP_END of a REP_QUIT: a number other than 0 is logged with the text.
std::size_t quitEnd(std::uint8_t* output, const Request& r, const ReportEntry* entry,
                    std::int32_t number, const std::string& text) {
  if (number != 0) {
    jx7::agentLog().log(static_cast<std::uint32_t>(number), text.empty() ? nullptr : text.c_str());
  }
  return fillRepEnd(output, r, entry, number, text.c_str());
}

void logNumber(std::uint32_t number, const std::string& insert) {
  jx7::agentLog().log(number, insert.c_str());
}

std::string fileError(const tstring& path, const sys::IOException& e) {
  char text[kInsertSize + 1];
  jx7::exFormatFileError(path.c_str(), text, static_cast<int>(kInsertSize),
                         static_cast<std::uint32_t>(e.code()));
  text[kInsertSize] = '\0';
  return text;
}

std::string idError(std::int32_t id, const sys::IOException& e) {
  char text[kInsertSize];
  jx7::exFormatErrorInsert(text, sizeof text, static_cast<std::uint32_t>(e.code()));
  return std::to_string(id) + "|" + text;
}

// A REP_END goes to the server's report handler and expects no answer.
void addressReply(MessageContext& context) {
  const std::int32_t conversation = context.sender.conversation;
  jx7::setMessageReceiver(context, "*SERVER", "JPEXEC_R", conversation);
  jx7::setMessageSender(context, nullptr, nullptr, 0);
}

// A REP_DATA's REP_QUIT comes back to this module.
void addressData(MessageContext& context) {
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  jx7::setMessageReceiver(context, "*SERVER", "JXREPRTR", context.receiver.conversation);
  jx7::setMessageSender(context, agent != nullptr ? agent->agentName.c_str() : "", "JXREPEX ", 0);
}

tstring trimmed(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size() && text[from] == ' ') ++from;
  std::size_t to = text.size();
  while (to > from && text[to - 1] == ' ') --to;
  return tstring(text.data() + from, to - from);
}

// Serves a REP_GET: the first block, or the REP_END. `refused` is a logon
// that failed; `kept` receives the transfer that goes on.
// Runs the shell command of a "<AGENTSHELL>" name: true with its output
// file's path and its directory, held (`directory`, the caller's to close),
// or false with the REP_END in `output` (its length in `length`).
bool runShell(const tstring& name, const Request& r, std::uint8_t* output, tstring& path,
              int& directory, std::size_t& length) {
  AgentShell shell;
  try {
    shell.open(name, r.id);
    shell.execute();
    shell.close(false);
    path = shell.outputPath().getText();
    directory = shell.takeDirectory();
    return true;
  } catch (jx7::JXException& e) {
    length = fillRepEnd(output, r, nullptr, e.code(), e.what());
  } catch (sys::IOException& e) {
    const std::string insert = std::string("execRepGet|") + e.what() + "|";
    logNumber(2000142, insert);
    length = fillRepEnd(output, r, nullptr, 2000142, insert.c_str());
  }
  shell.close(true);
  jx7::exLogNumber(29002, r.id);
  return false;
}

std::size_t serveRepGet(MessageContext& context, const msg::View& view, const Request& r,
                        std::uint8_t* output, std::size_t capacity, const sys::UserPrincipal* user,
                        const sys::IOException* refused, std::unique_ptr<ReportEntry>& kept,
                        bool allowShell = false) {
  jx7::FunctionTrace trace("rep::ReportModule::execRepGet");
  addressReply(context);
  tstring fileName = trimmed(view.text(msg::REP_GET::filename));
  const std::string name(fileName.c_str(), fileName.length());
  logNumber(29000, std::to_string(r.id) + "|" + name + "|");
  // A shell command's output is served as the agent and removed at the end.
  const bool shell = allowShell && isShellRequest(fileName);
  int shellDirectory = -1;
  if (shell) {
    std::size_t length = 0;
    if (!runShell(fileName, r, output, fileName, shellDirectory, length)) return length;
  }
  auto entry = std::make_unique<ReportEntry>();
  // The shell's output is read and removed in its directory, held.
  if (shellDirectory >= 0) entry->holdDirectory(shellDirectory);
  try {
    if (refused != nullptr) throw *refused;
    entry->open(fileName, view, user);
    if (shell) entry->erase = true;
  } catch (sys::IOException& e) {
    const std::string insert = fileError(fileName, e);
    logNumber(29003, insert);
    jx7::exLogNumber(29002, r.id);
    return fillRepEnd(output, r, nullptr, 29003, insert.c_str());
  }
  if (capacity < kRepDataSize + static_cast<std::size_t>(entry->blockSize)) {
    entry->blockSize =
        static_cast<std::int32_t>(capacity > kRepDataSize ? capacity - kRepDataSize : 0);
  }
  int d = 0;
  try {
    // The request's block count (at least one read, whatever it says).
    for (int n = r.repBlk;; --n) {
      d = entry->readRepFile(output + kRepDataSize, entry->blockSize, n);
      if (d == 0 || n <= 1) break;
    }
  } catch (sys::IOException& e) {
    const std::string insert = idError(r.id, e);
    logNumber(29004, insert);
    jx7::exLogNumber(29002, r.id);
    return fillRepEnd(output, r, nullptr, 29004, insert.c_str());
  }
  if (d > 0) {
    addressData(context);
    entry->transferred = d;
    const std::size_t length = fillRepData(output, r, *entry, static_cast<std::size_t>(d));
    kept = std::move(entry);
    return length;
  }
  try {
    entry->close();
    entry->deleteFile();
  } catch (sys::IOException& e) {
    const std::string insert = idError(r.id, e);
    logNumber(29006, insert);
    jx7::exLogNumber(29002, r.id);
    return fillRepEnd(output, r, nullptr, 29006, insert.c_str());
  }
  jx7::exLogNumber(29001, r.id);
  return fillRepEnd(output, r, nullptr, 0, "");
}

// Serves a REP_QUIT of the transfer `entry` (null: unknown): the next block
// or the REP_END. The entry stays in `entry` while the transfer goes on.
std::size_t serveRepQuit(MessageContext& context, const Request& r,
                         std::unique_ptr<ReportEntry>& entry, std::uint8_t* output) {
  jx7::FunctionTrace trace("rep::ReportModule::execRepQuit");
  addressReply(context);
  if (entry == nullptr) return quitEnd(output, r, nullptr, 29005, std::to_string(r.id) + "|");
  if (r.msgnr != 0) {
    const std::size_t length =
        quitEnd(output, r, entry.get(), r.msgnr, std::string(trimmed(r.insert).c_str()));
    jx7::exLogNumber(29002, entry->id);
    entry.reset();
    return length;
  }
  const std::string path(entry->path.c_str());
  bool deleting = false;
  try {
    if (entry->maxRecordsReached) {
      const std::size_t length = quitEnd(output, r, entry.get(), 29008,
                                         path + "|" + std::to_string(entry->maxRecords) + "|");
      entry->close();
      deleting = true;
      entry->deleteFile();
      entry.reset();
      return length;
    }
    std::uint8_t* data = output + kRepDataSize;
    const bool truncation = entry->maxBlock != 0 && r.repBlk >= entry->maxBlock;
    int b;
    if (truncation) {
      b = entry->readRepFileLast(data + kTruncatedLength, entry->blockSize - kTruncatedLength);
      if (b > 0) {
        entry->translateInto(data, kTruncated, kTruncatedLength);
        entry->close();
        b += kTruncatedLength;
      }
    } else {
      b = entry->readRepFile(data, entry->blockSize, 0);
    }
    if (b > 0) {
      addressData(context);
      entry->transferred += b;
      return fillRepData(output, r, *entry, static_cast<std::size_t>(b));
    }
    entry->close();
    std::size_t length;
    if (truncation) {
      length = quitEnd(
          output, r, entry.get(), 29015,
          path + "|" + std::to_string(entry->maxBlock) + "|" + std::to_string(r.repAhIdnr) + "|");
      jx7::exLogNumber(29002, entry->id);
    } else {
      deleting = true;
      entry->deleteFile();
      length = quitEnd(output, r, entry.get(), 0, std::string());
      jx7::exLogNumber(29001, entry->id);
    }
    entry.reset();
    return length;
  } catch (sys::IOException& e) {
    jx7::exLogNumber(29002, entry->id);
    const std::size_t length = quitEnd(output, r, entry.get(), deleting ? 29006 : 29004,
                                       fileError(entry->path.getText(), e));
    entry->close();
    entry.reset();
    return length;
  }
}

// The packet of a reply built on a worker thread, addressed by its context.
jx7::LogicalPacket* packetOf(const MessageContext& context,
                             const std::vector<std::uint8_t>& bytes) {
  auto* packet = new jx7::LogicalPacket;
  packet->setByteContent(bytes.data(), bytes.size(), false);
  auto name = [](const char* field, std::size_t size) {
    std::size_t n = size;
    while (n > 0 && field[n - 1] == ' ') --n;
    return std::string(field, n);
  };
  packet->setServerName(name(context.receiver.connection, jx7::kConnectionNameSize).c_str());
  packet->setRoutineName(name(context.receiver.module, jx7::kModuleNameSize).c_str());
  packet->conversationAddr = static_cast<std::uint32_t>(context.receiver.conversation);
  const std::string from = name(context.sender.connection, jx7::kConnectionNameSize);
  const std::string module = name(context.sender.module, jx7::kModuleNameSize);
  if (!from.empty()) packet->setCallBackServerName(from.c_str());
  if (!module.empty()) packet->setCallBackRoutineName(module.c_str());
  packet->callBackConversationAddr = static_cast<std::uint32_t>(context.sender.conversation);
  return packet;
}

std::size_t roomOf(MessageBuffer output) {
  return output.data != nullptr && output.length > 0 ? static_cast<std::size_t>(output.length) : 0;
}

// Logs the request's user on (worker thread) and runs `serve` with the
// logged-on user, or with the failure when the logon failed.
template <class Serve>
std::size_t asUser(const tstring& login, std::span<const std::uint8_t> password, std::int64_t keyId,
                   Serve serve) {
  jx7::LogonRequest logon;
  logon.login = login;
  logon.encryptedPassword.assign(reinterpret_cast<const char*>(password.data()), password.size());
  logon.keyId = static_cast<std::uint32_t>(keyId);
  logon.checkUser = false;
  logon.flags = 0;
  try {
    sys::UserPrincipal user = jx7::logonRequestUser(logon);
    const std::size_t length = serve(&user, nullptr);
    user.release();
    return length;
  } catch (sys::IOException& e) {
    return serve(nullptr, &e);
  } catch (jx7::JXException& e) {
    const sys::IOException refused(e.code());
    return serve(nullptr, &refused);
  }
}

}  // namespace

struct ReportModule::Reply {
  MessageContext context;
  std::vector<std::uint8_t> bytes;    // empty: no reply
  std::unique_ptr<ReportEntry> keep;  // a transfer that goes on
};

class ReportModule::Iterator : public jx7::Module::TaskIterator {
 public:
  explicit Iterator(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
  bool hasNext() override { return next_ < ids_.size(); }
  std::int64_t next() override { return ids_.at(next_++); }

 private:
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

ReportModule::ReportModule() : jx7::Module("JXREPEX", "Report") {}

ReportModule::~ReportModule() = default;

bool ReportModule::open() {
  addMessageName("REP_GET ");
  addMessageName("PRCWRITE");
  const jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent != nullptr) {
    allowAgentShell_ = jx7::switchSetting(agent->ini, jx7::Setting::kAllowAgentShell);
  }
  if (allowAgentShell_) jx7::agentLog().log(63070, nullptr);
  return true;
}

int ReportModule::process(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  jx7::FunctionTrace trace("rep::ReportModule::process");
  if (input.data == nullptr || input.length < static_cast<std::int32_t>(jx7::kMessageHeaderSize)) {
    return unknownMessage(context, input, output);
  }
  int length;
  const char* name = reinterpret_cast<const char*>(input.data);
  if (std::memcmp(name, "REP_GET ", 8) == 0) {
    length = execRepGet(context, input, output);
  } else if (std::memcmp(name, "REP_QUIT", 8) == 0) {
    length = execRepQuit(context, input, output);
  } else if (std::memcmp(name, "REP_STOP", 8) == 0) {
    execRepStop();
    length = 0;
  } else if (std::memcmp(name, "PRCWRITE", 8) == 0) {
    jx7::swapMessageRoute(context);
    jx7::setMessageSender(context, nullptr, nullptr, 0);
    length = execProcessWrite(context, input, output);
  } else {
    return unknownMessage(context, input, output);
  }
  if (jx7::traceAt(jx7::kTraceTcpIp, '1')) {
    jx7::agentTrace().trace("<-- %s( ... ) = %d", "rep::ReportModule::process", length);
  }
  return length;
}

bool ReportModule::runOnWorker(std::function<void(Reply&)> work) {
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return false;
  auto reply = std::make_shared<Reply>();
  std::weak_ptr<Alive> alive = alive_;
  const std::uint64_t stops = stops_;
  const bool taken = agent->workers.submit(
      [reply, work = std::move(work)] {
        try {
          work(*reply);
        } catch (std::exception& e) {
          reply->bytes.clear();
          reply->keep.reset();
          jx7::agentLog().trace("Report request failed: %s", e.what());
        } catch (...) {
          reply->bytes.clear();
          reply->keep.reset();
          jx7::agentLog().trace("Report request failed.");
        }
      },
      [this, alive, reply, stops] {
        if (alive.expired()) return;
        --running_;
        finish(*reply, stops);
      });
  if (taken) ++running_;
  return taken;
}

void ReportModule::finish(Reply& reply, std::uint64_t stopsAtStart) {
  if (reply.keep != nullptr) {
    if (stops_ != stopsAtStart) {
      // Abandoned while it ran: no block goes out for it.
      reply.keep->close();
      jx7::exLogNumber(29002, reply.keep->id);
      return;
    }
    reports_.push_back(std::move(reply.keep));
  }
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (reply.bytes.empty() || agent == nullptr) return;
  agent->enqueuePacket(packetOf(reply.context, reply.bytes));
}

int ReportModule::execRepGet(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  const std::span<const std::uint8_t> bytes(input.data, static_cast<std::size_t>(input.length));
  const msg::View view = msg::View::message(bytes, msg::REP_GET::kRow);
  const tstring login = trimmed(view.text(msg::REP_GET::logininfo));
  // Shell commands run on the loop thread as the agent, whatever the user.
  const bool shell = allowAgentShell_ && isShellRequest(trimmed(view.text(msg::REP_GET::filename)));
  if (login.empty() || shell) {
    std::unique_ptr<ReportEntry> kept;
    const std::size_t length = serveRepGet(context, view, readGet(view, input.data), output.data,
                                           roomOf(output), nullptr, nullptr, kept, shell);
    if (kept != nullptr) reports_.push_back(std::move(kept));
    return static_cast<int>(length);
  }
  // The logon and the file work as the user run on a worker thread.
  auto request = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  const MessageContext routes = context;
  const bool taken = runOnWorker([request, routes, login](Reply& reply) {
    const msg::View v = msg::View::message(*request, msg::REP_GET::kRow);
    const Request r = readGet(v, request->data());
    reply.context = routes;
    reply.bytes.resize(kReplyRoom);
    const std::size_t length =
        asUser(login, v.bytes(msg::REP_GET::password), r.id,
               [&](const sys::UserPrincipal* user, const sys::IOException* refused) {
                 return serveRepGet(reply.context, v, r, reply.bytes.data(), reply.bytes.size(),
                                    user, refused, reply.keep);
               });
    reply.bytes.resize(length);
  });
  if (!taken)
    jx7::agentLog().trace("REP_GET %d not served: the agent is ending.",
                          static_cast<int>(view.getInt(msg::REP_GET::ah_idnr)));
  return 0;
}

int ReportModule::execRepQuit(MessageContext& context, MessageBuffer input, MessageBuffer output) {
  const std::span<const std::uint8_t> bytes(input.data, static_cast<std::size_t>(input.length));
  const msg::View view = msg::View::message(bytes, msg::REP_QUIT::kRow);
  const Request r = readQuit(view, input.data);
  auto at = std::find_if(reports_.begin(), reports_.end(),
                         [&](const std::unique_ptr<ReportEntry>& e) { return e->id == r.id; });
  if (at == reports_.end()) {
    std::unique_ptr<ReportEntry> none;
    return static_cast<int>(serveRepQuit(context, r, none, output.data));
  }
  if (!(*at)->impersonated) {
    const std::size_t length = serveRepQuit(context, r, *at, output.data);
    if (*at == nullptr) reports_.erase(at);
    return static_cast<int>(length);
  }
  // A user's transfer: its file work (the removal at its end) runs as the
  // user on a worker thread, the transfer out of the list meanwhile.
  auto owned = std::make_shared<std::unique_ptr<ReportEntry>>(std::move(*at));
  reports_.erase(at);
  const MessageContext routes = context;
  const bool taken = runOnWorker([owned, routes, r](Reply& reply) {
    reply.context = routes;
    reply.bytes.resize(kReplyRoom);
    reply.bytes.resize(serveRepQuit(reply.context, r, *owned, reply.bytes.data()));
    reply.keep = std::move(*owned);
  });
  if (!taken && *owned != nullptr) (*owned)->close();
  return 0;
}

void ReportModule::execRepStop() {
  jx7::FunctionTrace trace("rep::ReportModule::execRepStop");
  ++stops_;
  while (!reports_.empty()) {
    std::unique_ptr<ReportEntry> entry = std::move(reports_.front());
    reports_.pop_front();
    entry->close();
    jx7::exLogNumber(29002, entry->id);
  }
}

int ReportModule::execProcessWrite(MessageContext& context, MessageBuffer input,
                                   MessageBuffer output) {
  const std::span<const std::uint8_t> bytes(input.data, static_cast<std::size_t>(input.length));
  const msg::View view = msg::View::message(bytes, msg::PRCWRITE::kRow);
  const tstring login = trimmed(view.text(msg::PRCWRITE::logininfo));
  if (login.empty()) {
    return static_cast<int>(
        writeProcessFile(view, input.data, output.data, roomOf(output), nullptr, login, nullptr));
  }
  auto request = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  const MessageContext routes = context;
  const bool taken = runOnWorker([request, routes, login](Reply& reply) {
    const msg::View v = msg::View::message(*request, msg::PRCWRITE::kRow);
    reply.context = routes;
    reply.bytes.resize(304);
    const std::size_t length =
        asUser(login, v.bytes(msg::PRCWRITE::password), v.getInt(msg::PRCWRITE::ah_idnr),
               [&](const sys::UserPrincipal* user, const sys::IOException* refused) {
                 return writeProcessFile(v, request->data(), reply.bytes.data(), reply.bytes.size(),
                                         user, login, refused);
               });
    reply.bytes.resize(length);
  });
  if (!taken) jx7::agentLog().trace("PRCWRITE not served: the agent is ending.");
  return 0;
}

void ReportModule::onDisconnect() { execRepStop(); }

void ReportModule::close(int reason) {
  (void)reason;
  execRepStop();
}

bool ReportModule::isBusy() { return !reports_.empty() || running_ > 0; }

jx7::Module::TaskIterator* ReportModule::newTaskIterator() {
  std::vector<std::int64_t> ids;
  for (const auto& entry : reports_) ids.push_back(entry->id);
  return new Iterator(std::move(ids));
}

ReportEntry* ReportModule::findReportById(std::int32_t id) {
  for (const auto& entry : reports_) {
    if (entry->id == id) return entry.get();
  }
  return nullptr;
}

jx7::Module* newReportModule() { return new ReportModule; }

}  // namespace rep
