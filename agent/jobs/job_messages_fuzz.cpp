// Fuzz target of what the server and jxjobmsg send the job module, handed to
// the module as the loop hands a received message: EXAKTJ (parameters, code
// table, JCL, resource table), EXMLDJ2, EXMLDJ, JOB_CAN, JOB_DEL, JOB_INF and
// EXCHKJ. The first input byte picks the message (its low bits) and, for
// EXMLDJ2, the job it reports on (its high bits), and the link the message
// came by (its middle bits: none, as the agent's own post, or a link of root,
// of the agent's account, of the job's account, of another local user, of a
// local peer whose owner the kernel did not name, the server's link, a link
// from another host); the rest follows its name (the version first). The
// message lies in a buffer of its own exact size, so a field read past the
// received length shows. The process start is stubbed: the worker pool is
// stopped, so a start is refused before anything runs.
//
// Before each message the module has a job's record behind the messenger's
// reports: job 4711, which ended while no agent ran, taken over by JOB_INF
// from its report. An EXMLDJ2 goes to that job (its job number and client
// are set so), to job 4712, which the agent knows by its record in the job
// root alone (a job that still runs, before the server's JOB_INF: its
// report is kept for it, and the JOB_INF that follows takes it over), or,
// with the selector's top bit, to whatever job it names. What the module
// must keep is checked against a reading of the message of this file's own,
// from the message's layout: a report answered "OK" is in the job's record
// as the messenger's rules say (an output file added; a variable set, one of
// the same name keeping its type; the return code and the info text, "E"
// and "A" keeping the last restart point), one answered "NK" left the
// record as it was, and what the agent takes is exactly what is well formed
// and comes from no link, or from one whose owner may report on the job
// (root, the agent's account, the job's; the server; another host). A link
// whose report was refused ends after its answer; the server's never does.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/core/ex_socket.h"
#include "agent/core/message_context.h"
#include "agent/core/storages.h"
#include "agent/jobs/job_module.h"
#include "agent/protocol/packet.h"
#include "platform/event_loop.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fuzz_agent.h"

namespace job_messages_fuzz {

constexpr const char* kNames[] = {"EXAKTJ  ", "EXMLDJ2 ", "EXMLDJ  ", "JOB_CAN ",
                                  "JOB_DEL ", "JOB_INF ", "EXCHKJ  ", "EXSTAJQU"};
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
constexpr std::uint8_t kAsNamed = 0x80;   // the selector's bit: the job the message names
constexpr std::uint8_t kToKept = 0x40;    // the selector's bit: the job known by its record
constexpr std::int32_t kRecorded = 4711;  // ended, taken over from its report
constexpr std::int32_t kKept = 4712;      // runs, known by its record in the job root alone
constexpr std::uint16_t kClient = 7;
// The selector's bits of the link the message came by, and the links.
constexpr int kLinkShift = 3;
constexpr std::uint8_t kLinkBits = 0x38;
enum LinkChoice {
  kNoLink,       // the agent's own post
  kRootLink,     // a local peer of root
  kAgentLink,    // of the agent's account
  kJobUserLink,  // of the account of job 4712
  kOtherLink,    // of another local user
  kUnknownLink,  // a local peer whose owner the kernel did not name
  kServerLink,   // the server's link
  kRemoteLink,   // a link from another host
};
constexpr uid_t kJobUser = 4242;    // job 4712's account
constexpr uid_t kOtherUser = 4343;  // another local user

// The job messenger's end block for a job, as it writes it into the report.
std::string endBlock(std::int32_t number) {
  char job[80];
  std::snprintf(job, sizeof job, "** JOB %010d (ProcID:0000000880) ABEND AT 24.12.2018/13:45:10 **",
                number);
  return std::string(
             "JXMDJP: *********************************************************************\n"
             "JXMDJP: ") +
         job +
         "\n"
         "JXMDJP: **                                    UTC TIME 24.12.2018/12:45:10 **\n"
         "JXMDJP: ** --------------------------------------------------------------- **\n"
         "JXMDJP: **                                RET-CODE:          12            **\n"
         "JXMDJP: *********************************************************************\n";
}

std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

void put32(std::uint8_t* p, std::int32_t value) {
  for (int k = 0; k < 4; ++k)
    p[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * k));
}

// EXMLDJ2 read from its layout (offsets of the message with its name, as
// the messenger writes it): what the agent must do with it.
struct Reading {
  bool taken = false;
  std::int32_t number = 0;
  std::uint16_t client = 0;
  char status = ' ';
  std::int32_t retCode = 0;
  char infoText[32] = {};
  std::string file;
  std::uint8_t login = 0;
  bool variable = false;
  std::string name, value;
  char type = ' ';
};

// Up to the first NUL of `size` bytes; false when there is none.
bool terminatedText(const std::uint8_t* p, std::size_t size, std::string& out) {
  const void* nul = std::memchr(p, 0, size);
  if (nul == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(p), static_cast<const std::uint8_t*>(nul) - p);
  return true;
}

Reading read(const std::vector<std::uint8_t>& m) {
  Reading r;
  // The whole fixed part, and the version the module reads.
  if (m.size() < 604) return r;
  r.number = le32(&m[16]);
  r.client = static_cast<std::uint16_t>(m[10] | m[11] << 8);
  if (static_cast<std::int16_t>(m[76] | m[77] << 8) != 12) return r;
  // Padded one-character fields: a NUL or a blank is none.
  const auto character = [](std::uint8_t c) {
    return c == 0 || c == ' ' ? ' ' : static_cast<char>(c);
  };
  r.status = character(m[82]);
  r.retCode = le32(&m[20]);
  std::memcpy(r.infoText, &m[32], sizeof r.infoText);
  if (r.status == 'O') {
    if (!terminatedText(&m[84], 512, r.file)) r.file.clear();
    r.login = character(m[83]) != ' ' ? 1 : 0;
  }
  const std::int32_t at = le32(&m[596]), length = le32(&m[600]);
  if (r.status == 'V' && length != 0) {
    // 200 name, 1024 value, 1 type; wholly inside the message.
    if (at < 0 || length < 1225 || static_cast<std::uint64_t>(at) + 1225 > m.size()) return r;
    const std::uint8_t* v = &m[static_cast<std::size_t>(at)];
    if (!terminatedText(v, 200, r.name) || !terminatedText(v + 200, 1024, r.value)) return r;
    r.type = static_cast<char>(v[1224]);
    r.variable = true;
  }
  r.taken = true;
  return r;
}

// What the messenger's reports may change of a job's record.
struct Snapshot {
  std::vector<jp::OutFile> files;
  std::vector<jp::JobVariable> variables;
  std::int32_t retCode = 0;
  std::int32_t exitCode = 0;
  char infoText[32] = {};

  explicit Snapshot(const jp::JobRecord& r)
      : files(r.outFiles), variables(r.variables), retCode(r.retCode), exitCode(r.exitCode) {
    std::memcpy(infoText, r.infoText, sizeof infoText);
  }
  // The report applied by the rules of the messenger's reports.
  void apply(const Reading& m) {
    if (m.status == 'O') {
      files.push_back(jp::OutFile{m.file, m.login});
      return;
    }
    if (m.variable) {
      bool found = false;
      for (jp::JobVariable& v : variables) {
        if (v.name == m.name) {
          v.value = m.value;
          found = true;
        }
      }
      if (!found) variables.push_back(jp::JobVariable{m.name, m.value, m.type});
    }
    retCode = m.retCode;
    const std::size_t from = m.status == 'E' || m.status == 'A' ? 8 : 0;
    std::memcpy(infoText + from, m.infoText + from, sizeof infoText - from);
  }
  bool operator==(const Snapshot& o) const {
    if (files.size() != o.files.size() || variables.size() != o.variables.size()) return false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].name != o.files[i].name || files[i].login != o.files[i].login) return false;
    }
    for (std::size_t i = 0; i < variables.size(); ++i) {
      const jp::JobVariable &a = variables[i], &b = o.variables[i];
      if (a.name != b.name || a.value != b.value || a.type != b.type) return false;
    }
    return retCode == o.retCode && std::memcmp(infoText, o.infoText, sizeof infoText) == 0;
  }
};

// The link a message comes by, in a main window of its own (the loop never
// runs): a socket bound to loopback, so that it is open, with what the
// accept would have recorded of its peer.
class FuzzLink {
 public:
  FuzzLink(platform::EventLoop& loop, LinkChoice choice)
      : frame_(loop, jx7::StartupSeams::defaults()) {
    link = jx7::CExSocket::createSocket();
    int error = 0;
    if (link == nullptr ||
        !link->createBound(net::InetAddress(tstring("127.0.0.1"), 0), 0, false, &error)) {
      std::abort();
    }
    frame_.currentSocket = link;
    const bool remote = choice == kRemoteLink;
    link->partnerAddress = net::InetAddress(tstring(remote ? "192.0.2.7" : "127.0.0.1"), 4711);
    link->hostText = remote ? "192.0.2.7" : "127.0.0.1";
    if (choice == kServerLink) {
      link->kind = jx7::kLinkCp;
      return;
    }
    link->accepted = link->admitted = link->connected = true;
    link->localPeer = !remote;
    const uid_t owners[] = {0, 0, ::geteuid(), kJobUser, kOtherUser};
    if (choice >= kRootLink && choice <= kOtherLink) {
      link->hasPeerCredentials = true;
      link->peerCredentials.uid = owners[choice];
    }
  }
  jx7::CExSocket* link = nullptr;

 private:
  jx7::CrsFrame frame_;
};

// May a report on a job of `jobUid` come by the link? (No link: the agent's
// own post.)
bool mayReport(LinkChoice choice, uid_t jobUid) {
  switch (choice) {
    case kRootLink:
    case kAgentLink:
      return true;
    case kJobUserLink:
      return kJobUser == jobUid || kJobUser == ::geteuid();
    case kOtherLink:
      return kOtherUser == jobUid || kOtherUser == ::geteuid();
    case kUnknownLink:
      return false;
    default:
      return true;
  }
}

// Hands one message to the module; the answer's "OK" or "NK" ("" without one).
std::string hand(jp::JobModule& module, std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> reply(32768);
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "CPSERVER", "JXEXJOB", 0);
  jx7::setMessageSender(context, "CPSERVER", "JXJOBR", 9);
  context.inputLength = static_cast<std::int32_t>(message.size());
  const int n = module.process(context, {static_cast<std::int32_t>(message.size()), message.data()},
                               {static_cast<std::int32_t>(reply.size()), reply.data()});
  if (n > static_cast<int>(reply.size())) std::abort();
  if (n < 304 || std::memcmp(reply.data(), "QUITT   ", 8) != 0) return "";
  return std::string(reinterpret_cast<const char*>(reply.data()) + 16, 2);
}

// JOB_INF for a job that ended while no agent ran: its restart information
// names no process, and the report that holds its end.
std::vector<std::uint8_t> jobInf(std::int32_t number, const std::string& report) {
  jp::RestartInfoWriter blob;
  blob.addInt("pid", 0);
  blob.addInt("id", number);
  blob.addText("name", tstring("FUZZJOB"));
  blob.addText("repf", tstring(report.c_str()));
  const std::vector<std::uint8_t>& restart = blob.finish();
  msg::Builder b(msg::JOB_INF::kRow, 1, kClient, 99);
  b.setInt(msg::JOB_INF::ah_idnr, number);
  b.setText(msg::JOB_INF::status, "R");
  b.append(msg::JOB_INF::restart, restart);
  return b.take();
}

// The record of a job taken over by JOB_INF, its end processed as the timer
// processes it; null when there is none.
std::shared_ptr<jp::JobRecord> takeOver(jp::JobModule& module, std::int32_t number,
                                        const std::string& report) {
  std::vector<std::uint8_t> inf = jobInf(number, report);
  if (hand(module, inf) != "OK") return nullptr;
  module.onTimer(0);
  return module.findEnded(number);
}

}  // namespace job_messages_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace job_messages_fuzz;
  if (size < 1 || size > 65536) return 0;
  static jxtest::FuzzAgent harness("job_messages_fuzz");
  // The jobs' reports, each with its job's end ("report<number>.txt").
  static const std::string reports = [] {
    for (std::int32_t number : {kRecorded, kKept}) {
      std::ofstream(harness.dir + "/report" + std::to_string(number) + ".txt") << "output\n"
                                                                               << endBlock(number);
    }
    // Job 4712's record in the job root (the private directory's, not the
    // default root the agent's settings chose): its keeper's status of a
    // job that runs. Job 4711's directory, which keeps the reports that
    // count for it.
    platform::setJobRoot(harness.dir + "/jobs");
    const std::string dir = harness.dir + "/jobs/Global%5CJX7_JobObject_4712";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(harness.dir + "/jobs/Global%5CJX7_JobObject_4711");
    std::ofstream(dir + "/status") << "state=running\nmain=1\nuid=" << kJobUser << "\n";
    return harness.dir + "/report";
  }();
  // No report carries over from the input before.
  for (std::int32_t number : {kRecorded, kKept}) {
    std::filesystem::remove(harness.dir + "/jobs/Global%5CJX7_JobObject_" + std::to_string(number) +
                            "/reports");
  }
  const std::uint8_t selector = data[0];
  const char* name = kNames[selector % kCount];
  std::vector<std::uint8_t> message(8 + size - 1);
  std::memcpy(message.data(), name, 8);
  if (size > 1) std::memcpy(message.data() + 8, data + 1, size - 1);

  // A module of its own for each input: nothing carries over.
  jp::JobModule module;
  if (!module.open()) std::abort();
  const std::shared_ptr<jp::JobRecord> record =
      takeOver(module, kRecorded, reports + std::to_string(kRecorded) + ".txt");
  if (record == nullptr) std::abort();  // the record behind the reports
  static platform::EventLoop loop;
  const auto choice = static_cast<LinkChoice>((selector & kLinkBits) >> kLinkShift);
  std::optional<FuzzLink> via;
  if (choice != kNoLink) via.emplace(loop, choice);
  const bool report2 = std::strcmp(name, "EXMLDJ2 ") == 0;
  const bool kept = report2 && (selector & (kAsNamed | kToKept)) == kToKept;
  if (report2 && (selector & kAsNamed) == 0 && message.size() >= 20) {
    put32(&message[16], kept ? kKept : kRecorded);
    message[10] = static_cast<std::uint8_t>(kClient);
    message[11] = 0;
  }
  const Snapshot before(*record);
  const std::string answer = hand(module, message);

  if (report2) {
    const Reading m = read(message);
    // Answered "OK" exactly when it is well formed and its job is there.
    const bool there = m.client == kClient && (m.number == kRecorded || m.number == kKept);
    const bool allowed = mayReport(choice, m.number == kKept ? kJobUser : record->uid);
    if ((answer == "OK") != (m.taken && there && allowed)) std::abort();
    if (answer != "OK" && answer != "NK") std::abort();
    Snapshot expected = before;
    if (answer == "OK" && m.number == kRecorded) expected.apply(m);
    if (!(Snapshot(*record) == expected)) std::abort();
    if (answer == "OK" && m.number == kKept) {
      // Kept until the server takes the job over: then in its record, whose
      // report ends as job 4711's.
      const std::shared_ptr<jp::JobRecord> taken =
          takeOver(module, kKept, reports + std::to_string(kKept) + ".txt");
      if (taken == nullptr) std::abort();
      Snapshot later = before;
      later.apply(m);
      // A kept report comes before the job's end is processed, which takes
      // the exit code for a return code of 0.
      if (m.status != 'O' && later.retCode == 0) later.retCode = before.exitCode;
      if (!(Snapshot(*taken) == later)) std::abort();
    }
  }
  // A refused report (EXMLDJ is always refused, answered or not) is the last
  // its link takes; a message shorter than its header (name, version, client,
  // user: 16 bytes) is none.
  const bool refused =
      message.size() >= 16 && (std::strcmp(name, "EXMLDJ  ") == 0 || (report2 && answer == "NK"));
  if (via && via->link->ending() != (refused && choice != kServerLink)) std::abort();
  module.close(0);
  via.reset();
  jx7::Storages::clear();
  jxtest::FuzzAgent::dropQueued();
  return 0;
}
