// FTModule taking FT_SEND and FT_RECV, watched from outside: each request goes
// to FTModule::process on an agent context, and the test writes down, in the
// order they happen, the numbered log lines, the "FT RESTFELD" dump, the
// reply left in the output area, what leaves for a link and what goes onto
// the send queue, up to the end of the piece that opens the file. Requests are
// built and answers read at offsets written out from the layouts.
#include "agent/filetransfer/ft_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/context_test_util.h"
#include "agent/core/crs_frame.h"
#include "agent/protocol/packet.h"
#include "platform/event_loop.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "tests/support/fixed_clock.h"

namespace ftmoduletest {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

void putLe(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::int64_t getLe32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) return -1;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}
void putText(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
  std::memset(b.data() + at, ' ', width);
  std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
}
std::string textAt(const Bytes& b, std::size_t at, std::size_t width) {
  if (at >= b.size()) return std::string();
  std::string s(reinterpret_cast<const char*>(b.data() + at), std::min(width, b.size() - at));
  s = s.substr(0, s.find('\0'));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// A restart record: length (2), position (8), the path, its NUL and a pad
// byte after a path of even length, records (8), temporary id (4), flags (4).
Bytes restartRecord(std::int64_t position, const std::string& path, std::int32_t flags) {
  const std::size_t nameField = (path.size() + 2) & ~std::size_t{1};
  Bytes r(2 + 8 + nameField + 16, 0);
  putLe(r, 0, r.size() - 2, 2);
  putLe(r, 2, static_cast<std::uint64_t>(position), 8);
  std::memcpy(r.data() + 10, path.data(), path.size());
  putLe(r, 10 + nameField + 8, 3, 4);
  putLe(r, 10 + nameField + 12, static_cast<std::uint32_t>(flags), 4);
  return r;
}

// FT_SEND/FT_RECV: the header, then ah_idnr 16, src_file 20 (255),
// src_logininfo 276 (200), dst_host 476 (32), dst_file 508 (255),
// dst_logininfo 764 (200), type 964, ov 965, erase 966, folder 967, compress
// 968, flag 1134; the variable parts' dist and len from 1152 on (rest,
// src_code, dst_code; at version 2 also cont, src_pwd, dst_pwd). Version 1
// ends at 1176.
struct Request {
  const char* name = "FT_SEND ";
  const char* version = "02";
  std::string srcFile = "@DIR@/src.txt";
  std::string dstFile = "@DIR@/out/dst.txt";
  char ov = '1';
  char flag = '0';
  std::string rest;  // empty: no rest part
  // The restart content: records (position, path, flags), the source's first.
  struct Record {
    std::int64_t position;
    std::string path;
    std::int32_t flags;
  };
  std::vector<Record> cont;
  bool brokenOwn = false;  // the first record's length field negative
  bool codeTables = false;
  // Placement of the restart content when not behind the fixed part.
  std::int64_t contDist = 0, contLen = 0;
  std::int64_t restDist = 0;
};

std::string expand(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

Bytes build(const Request& r, const std::string& dir) {
  const bool v2 = std::string(r.version) == "02";
  Bytes m(v2 ? 1200 : 1176, 0);
  std::memcpy(m.data(), r.name, 8);
  std::memcpy(m.data() + 8, r.version, 2);
  putLe(m, 10, 3, 2);  // client
  putLe(m, 16, 4711, 4);
  putText(m, 20, 255, expand(r.srcFile, dir));
  putText(m, 276, 200, "");
  putText(m, 476, 32, "PARTNER");
  putText(m, 508, 255, expand(r.dstFile, dir));
  putText(m, 764, 200, "");
  m[964] = 'B';
  m[965] = static_cast<std::uint8_t>(r.ov);
  m[966] = '0';
  m[967] = '1';
  m[968] = '0';
  m[1134] = static_cast<std::uint8_t>(r.flag);
  const auto append = [&m](std::size_t at, const Bytes& part) {
    if (part.empty()) return;
    putLe(m, at, m.size(), 4);
    putLe(m, at + 4, part.size(), 4);
    m.insert(m.end(), part.begin(), part.end());
  };
  append(1152, Bytes(r.rest.begin(), r.rest.end()));
  if (r.restDist != 0) putLe(m, 1152, static_cast<std::uint64_t>(r.restDist), 4);
  if (r.codeTables) {
    Bytes table(512, 0);
    for (int i = 0; i < 256; ++i) {
      table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
      table[256 + static_cast<std::size_t>(i)] = 1;
    }
    append(1160, table);
    append(1168, table);
  }
  if (v2) {
    Bytes cont;
    for (const Request::Record& record : r.cont) {
      const Bytes bytes = restartRecord(record.position, expand(record.path, dir), record.flags);
      cont.insert(cont.end(), bytes.begin(), bytes.end());
    }
    if (r.brokenOwn) putLe(cont, 0, 0xFFF0, 2);
    append(1176, cont);
    if (r.contLen != 0) {
      putLe(m, 1176, static_cast<std::uint64_t>(r.contDist), 4);
      putLe(m, 1180, static_cast<std::uint64_t>(r.contLen), 4);
    }
  }
  return m;
}

std::string idOf(const jx7::LinkId& link) {
  return std::to_string(link.slot) + ":" + std::to_string(link.serial);
}

std::string routeOf(const jx7::MessageRoute& r) {
  return textAt(Bytes(r.connection, r.connection + 32), 0, 32) + "/" +
         textAt(Bytes(r.module, r.module + 8), 0, 8) + "/" + std::to_string(r.conversation);
}

// The path of the restart record at `at`, with its position.
std::string recordAt(const Bytes& m, std::int64_t at, std::int64_t len) {
  if (at <= 0 || len <= 0 || static_cast<std::size_t>(at + len) > m.size()) return "-";
  std::int64_t position = 0;
  for (int i = 7; i >= 0; --i) position = (position << 8) | m[static_cast<std::size_t>(at + 2 + i)];
  return std::to_string(position) + ":" + textAt(m, static_cast<std::size_t>(at + 10), 1024) + "(" +
         std::to_string(len) + ")";
}

// One message as the test reads it: its name and the fields that tell the story.
std::string describe(const Bytes& m) {
  const std::string name = textAt(m, 0, 8);
  std::string out = name + " " + textAt(m, 8, 2);
  if (name == "FT_QUIT") {
    out += " id=" + std::to_string(getLe32(m, 16)) + " acv=" + std::to_string(getLe32(m, 20)) +
           " msgnr=" + std::to_string(getLe32(m, 56)) + " insert='" + textAt(m, 60, 256) +
           "' resume='" + textAt(m, 316, 1) +
           "' stp=" + recordAt(m, getLe32(m, 352), getLe32(m, 356));
  } else if (name == "FT_RECV") {
    out += " length=" + std::to_string(m.size()) + " id=" + std::to_string(getLe32(m, 16)) +
           " cont=" + recordAt(m, getLe32(m, 1176), getLe32(m, 1180));
  } else if (name == "FT_END") {
    out += " delim=" + textAt(m, 20, 1) + " rc=" + std::to_string(getLe32(m, 36)) +
           " stp=" + recordAt(m, getLe32(m, 296), getLe32(m, 300));
  }
  return out;
}

// The module on an agent context that allows anonymous transfers, with a
// main window for its data trace; the agent's log and trace go into one
// file, read back line by line between the events.
class Rig {
 public:
  Rig() : agent("[GLOBAL]\n") {
    // The agent's state (the records of what its transfers make) in the
    // test's own directory, never the working directory.
    std::filesystem::create_directory(agent.dir.file("tmp"));
    agent.context->tempPath = tstring(agent.dir.file("tmp").c_str());
    agent.context->workers.setPoster(loop.poster());
    agent.context->agentName = "AGENT1";
    agent.context->logon = false;
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    environment.setInt(msg::EXSTRTQ2::ft_con_timeout, 5);
    // Copied in, not set: setting it would resolve the host's name on the loop.
    const std::span<const std::uint8_t> bytes = environment.bytes();
    std::memcpy(agent.context->environment, bytes.data(),
                std::min(bytes.size(), sizeof agent.context->environment));
    EXPECT_TRUE(log.open(tstring(agent.dir.file("events.txt").c_str()), TraceLog::kNumberedSet, 0,
                         1, false, tstring()));
    previousLog = jx7::setAgentLog(&log);
    previousTrace = jx7::setAgentTrace(&log);
    levels.set(jx7::kTraceTcpIp, '1');
    previousLevels = jx7::setAgentTraceLevels(&levels);
    std::filesystem::create_directory(agent.dir.file("out"));
    jxtest::writeFile(agent.dir.file("src.txt"), "0123456789abcdef");
  }
  ~Rig() {
    module.reset();
    agent.context->workers.stop();
    while (jx7::LogicalPacket* p = agent.context->sendQueue.take()) delete p;
    jx7::setAgentTraceLevels(previousLevels);
    jx7::setAgentTrace(previousTrace);
    jx7::setAgentLog(previousLog);
    log.close();
  }

  // `linked`: whether a link takes what goes to the partner (tests may change it).
  void open(bool linkedNow) {
    linked = linkedNow;
    module = std::make_unique<jx7::FTModule>();
    ASSERT_TRUE(module->open());
    module->onConnect();
    module->sendToLink = [this](jx7::MessageContext& c, std::vector<std::uint8_t>& m,
                                jx7::LinkId* link) {
      readLog();
      events.push_back("link " + routeOf(c.receiver) + " from " + routeOf(c.sender) + ": " +
                       describe(m) + (link != nullptr && *link ? " over " + idOf(*link) : ""));
      if (link != nullptr && !*link && linked) *link = partnerLink;
      return linked;
    };
    module->enqueue = [this](jx7::LogicalPacket* packet) {
      std::unique_ptr<jx7::LogicalPacket> owned(packet);
      readLog();
      const jx7::LogicalContent content = packet->getContent();
      events.push_back("queue " +
                       textAt(Bytes(packet->serverName, packet->serverName + 32), 0, 32) + "/" +
                       std::to_string(packet->conversationAddr) + ": " +
                       describe(Bytes(content.data, content.data + content.length)));
    };
  }

  // The request over `link`, from `sender`; then `pieces` completions run.
  void deliver(const Bytes& request, const char* link, const char* sender, int pieces,
               std::int32_t conversation = 0) {
    module->arrivalLink = [link] { return std::string(link); };
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "AGENT1", "JXFTEX", conversation);
    jx7::setMessageSender(context, sender, "JXFTEX", 31);
    Bytes input = request;
    Bytes output(32768, 0);
    const int n = module->process(
        context, jx7::MessageBuffer{static_cast<std::int32_t>(input.size()), input.data()},
        jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
    readLog();
    if (n > 0) {
      output.resize(static_cast<std::size_t>(n));
      events.push_back("reply " + routeOf(context.receiver) + ": " + describe(output));
    }
    for (int i = 0; i < pieces; ++i) {
      loop.run(1);
      readLog();
    }
  }

  // The numbered lines, the start's line and data dumps written since the
  // last look.
  void readLog() {
    log.flush();
    const std::string text = jxtest::readFile(agent.dir.file("events.txt"));
    std::size_t at = consumed;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::string line = text.substr(at, end - at);
      if (line.size() < 20) continue;
      line = line.substr(20);
      if (line.starts_with("- U")) {
        events.push_back("log " + line.substr(3));
      } else if (line.ends_with(" has begun.")) {
        // The start, a plain line: no number calls it an error.
        events.push_back("begun " + line.substr(line.find("Transfer ")));
      } else if (line.starts_with("DUMP: ")) {
        // The title, then "- 0x<address>, <length>".
        const std::size_t length = line.rfind(", ");
        events.push_back("dump " + textAt(Bytes(line.begin() + 6, line.end()), 0, 20) + " " +
                         std::to_string(std::stoul(line.substr(length + 2))));
      }
    }
    consumed = at;
    // The directory differs from run to run.
    for (std::string& e : events) {
      for (std::size_t d; (d = e.find(agent.dir.path())) != std::string::npos;) {
        e.replace(d, agent.dir.path().size(), "@DIR@");
      }
    }
  }

  jxtest::AgentContextFixture agent;
  jxtest::TestLoop loop;
  platform::EventLoop eventLoop;
  jx7::CrsFrame frame{eventLoop, jx7::StartupSeams{}};
  jx7::Logger log;
  jx7::TraceLevels levels;
  std::unique_ptr<jx7::FTModule> module;
  Events events;
  bool linked = true;
  // The link a message to the partner leaves by when none is bound yet
  // (none: the tests that do not ask which link).
  jx7::LinkId partnerLink;

 private:
  std::size_t consumed = 0;
  jx7::Logger* previousLog = nullptr;
  ITrace* previousTrace = nullptr;
  jx7::TraceLevels* previousLevels = nullptr;
};

struct Case {
  const char* what;
  Request request;
  bool linked;
  int pieces;
  Events expected;
};

// The destination's FT_QUIT (version 02, 360 bytes): the header, ah_idnr
// 16, acv 20, msgnr 56, msg_insert 60 (256), flagResume 316, stp's dist and
// len 352 (none).
Bytes ftQuit(std::int32_t acv) {
  Bytes m(360, 0);
  std::memcpy(m.data(), "FT_QUIT 02", 10);
  putLe(m, 10, 3, 2);
  putLe(m, 16, 4711, 4);
  putLe(m, 20, static_cast<std::uint32_t>(acv), 4);
  putText(m, 60, 256, "");
  return m;
}

// FT_DATA (the header, i4transid 16, the data from 24) and FT_END of
// version 02 (i4transid 16, cRecDelim 20, i4retcode 36, crettext 40 (256),
// stp's dist and len 296: none).
Bytes ftData(const std::string& data) {
  Bytes m(24, 0);
  std::memcpy(m.data(), "FT_DATA 02", 10);
  putLe(m, 10, 3, 2);
  putLe(m, 16, 4711, 4);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

Bytes ftEnd() {
  Bytes m(304, 0);
  std::memcpy(m.data(), "FT_END  02", 10);
  putLe(m, 10, 3, 2);
  putLe(m, 16, 4711, 4);
  m[20] = '1';
  putText(m, 40, 256, "");
  return m;
}

}  // namespace ftmoduletest

namespace {

// [GLOBAL] ft_compress_strong and ft_temp_file as the start's check reads them.
TEST(FtModuleTest, SettingsActAsTheyRead) {
  const struct {
    const char* global;
    std::int32_t compressStrongMB;
    bool tempFile;
  } cases[] = {
      {"", 10, true},
      {"ft_compress_strong=\"20\" ; MB\nft_temp_file=off ; in place\n", 20, false},
      // No number of at least 1: the default, as the compression reads 0.
      {"ft_compress_strong=abc\nft_temp_file=2\n", 10, true},
      {"ft_compress_strong=-5\n", 10, true},
      {"ft_compress_strong=5MB\nft_temp_file=\"no\"\n", 5, false},
  };
  for (const auto& c : cases) {
    jxtest::AgentContextFixture agent(std::string("[GLOBAL]\n") + c.global);
    jx7::FTModule module;
    ASSERT_TRUE(module.open()) << c.global;
    EXPECT_EQ(module.settings().compressStrongMB, c.compressStrongMB) << c.global;
    EXPECT_EQ(module.settings().tempFile, c.tempFile) << c.global;
    module.close(0);
    agent.context->workers.stop();
  }
}

TEST(FtModuleTest, RequestsAnswerAndLogInTheirOrder) {
  using R = ftmoduletest::Request;
  const std::string src = "@DIR@/src.txt", dst = "@DIR@/out/dst.txt";
  const std::string bothSides = "1x|reclen=80|2x/nl=lf/";
  const auto request = [](const char* name, auto&& change) {
    R r;
    r.name = name;
    change(r);
    return r;
  };
  const auto send = [&](auto&& change) { return request("FT_SEND ", change); };
  const auto recv = [&](auto&& change) { return request("FT_RECV ", change); };
  const ftmoduletest::Case cases[] = {
      {"send: options of the rest part, code tables",
       send([&](R& r) {
         r.rest = bothSides;
         r.codeTables = true;
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "dump FT RESTFELD 22",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_RECV 02 length=2246 id=4711 cont=-",
       }},
      {"FT_SEND2: the name's option",
       request("FT_SEND2", [&](R& r) { r.srcFile = src + ";reclen=80"; }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_RECV 02 length=1200 id=4711 cont=-",
       }},
      {"send: a rest part outside keeps the name's option",
       send([&](R& r) {
         r.srcFile = src + ";reclen=80";
         r.rest = bothSides;
         r.restDist = 5000;
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "dump FT RESTFELD 0",
           "log 00011410 4711|@DIR@/src.txt;reclen=80|",
           "log 00011402 @DIR@/src.txt;reclen=80|2|ENOENT: No such file or directory|",
           "queue *SERVER/31: FT_QUIT 02 id=4711 acv=0 msgnr=11402 "
           "insert='@DIR@/src.txt;reclen=80|2|ENOENT: No such file or directory|' "
           "resume='' stp=-",
       }},
      {"send: restart content outside",
       send([&](R& r) {
         r.flag = '1';
         r.contDist = 1200;
         r.contLen = 5000;
       }),
       true,
       0,
       {
           "log 02000084 FT_SEND|CP001|STP|",
           "reply *SERVER/JXFTEX/31: FT_QUIT 02 id=4711 acv=0 msgnr=2000084 "
           "insert='FT_SEND|CP001|STP|' resume='' stp=-",
       }},
      {"send: restart content below 64",
       send([&](R& r) {
         r.contDist = 10;
         r.contLen = 20;
       }),
       true,
       0,
       {
           "log 02000084 FT_SEND|CP001|STP|",
           "reply *SERVER/JXFTEX/31: FT_QUIT 02 id=4711 acv=0 msgnr=2000084 "
           "insert='FT_SEND|CP001|STP|' resume='' stp=-",
       }},
      {"send: own record unreadable",
       send([&](R& r) {
         r.cont = {{4, src, 0}, {8, dst, 0}};
         r.brokenOwn = true;
       }),
       true,
       0,
       {
           "log 02000084 FT_SEND|CP001|STP|",
           "reply *SERVER/JXFTEX/31: FT_QUIT 02 id=4711 acv=0 msgnr=2000084 "
           "insert='FT_SEND|CP001|STP|' resume='' stp=-",
       }},
      {"send: version 01 keeps no records",
       send([&](R& r) {
         r.version = "01";
         r.flag = '1';
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_RECV 01 length=1176 id=4711 cont=-",
       }},
      {"send: resume",
       send([&](R& r) {
         r.flag = '1';
         r.cont = {{4, src, 0}, {8, dst, 0}};
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_RECV 02 length=1312 id=4711 "
           "cont=8:@DIR@/out/dst.txt(58)",
       }},
      {"send: only the final move left",
       send([&](R& r) {
         r.flag = '1';
         r.cont = {{16, src, 1}, {32, dst, 5}};
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_END 02 delim=1 rc=0 "
           "stp=32:@DIR@/out/dst.txt(58)",
       }},
      {"send: destination not linked",
       send([](R&) {}),
       false,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/src.txt|",
           "link PARTNER/JXFTEX/0 from AGENT1/JXFTEX/1: FT_RECV 02 length=1200 id=4711 cont=-",
           "queue *SERVER/31: FT_QUIT 02 id=4711 acv=0 msgnr=11413 insert='PARTNER' resume='' "
           "stp=-",
           "log 00011413 PARTNER                         ",
           "log 00011409 4711|",
       }},
      {"send: no source",
       send([&](R& r) { r.srcFile = "@DIR@/none.txt"; }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner PARTNER has begun.",
           "log 00011410 4711|@DIR@/none.txt|",
           "log 00011402 @DIR@/none.txt|2|ENOENT: No such file or directory|",
           "queue *SERVER/31: FT_QUIT 02 id=4711 acv=0 msgnr=11402 "
           "insert='@DIR@/none.txt|2|ENOENT: No "
           "such file or directory|' resume='' stp=-",
       }},
      {"recv: options of the rest part, code tables",
       recv([&](R& r) {
         r.rest = bothSides;
         r.codeTables = true;
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner SOURCE has begun.",
           "dump FT RESTFELD 22",
           "log 00011411 4711|@DIR@/out/dst.txt|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' resume='' "
           "stp=-",
       }},
      {"FT-RECV2: the name's option",
       request("FT-RECV2", [&](R& r) { r.dstFile = dst + ";nl=lf"; }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner SOURCE has begun.",
           "log 00011411 4711|@DIR@/out/dst.txt|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' resume='' "
           "stp=-",
       }},
      {"recv: restart content outside",
       recv([&](R& r) {
         r.contDist = 1200;
         r.contLen = 5000;
       }),
       true,
       0,
       {
           "log 02000084 FT_RECV|SOURCE|STP|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=2000084 "
           "insert='FT_RECV|SOURCE|STP|' resume='' stp=-",
       }},
      {"recv: own record unreadable",
       recv([&](R& r) {
         r.cont = {{8, dst, 0}};
         r.brokenOwn = true;
       }),
       true,
       0,
       {
           "log 02000084 FT_RECV|SOURCE|STP|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=2000084 "
           "insert='FT_RECV|SOURCE|STP|' resume='' stp=-",
       }},
      {"recv: records wanted",
       recv([&](R& r) { r.flag = '1'; }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner SOURCE has begun.",
           "log 00011411 4711|@DIR@/out/dst.txt|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' resume='1' "
           "stp=0:@DIR@/out/dst.txt(58)",
       }},
      // The agent of agent.ini names its temporary files behind "agent_".
      {"recv: resume a file that is not there",
       recv([&](R& r) {
         r.flag = '1';
         r.cont = {{17, dst, 4}};
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner SOURCE has begun.",
           "log 00011411 4711|@DIR@/out/dst.txt|",
           "log 00011402 @DIR@/out/agent_TAAAAAAD|2|ENOENT: No such file or directory|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=11402 "
           "insert='@DIR@/out/agent_TAAAAAAD|2|ENOENT: No such file or directory|' resume='' "
           "stp=-",
       }},
      {"recv: a new file that exists",
       recv([&](R& r) {
         r.dstFile = src;
         r.ov = '0';
       }),
       true,
       1,
       {
           "begun Transfer 4711 with the partner SOURCE has begun.",
           "log 00011411 4711|@DIR@/src.txt|",
           "log 00011402 @DIR@/src.txt|80|EEXIST: File exists|",
           "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=11402 "
           "insert='@DIR@/src.txt|80|EEXIST: File exists|' resume='' stp=-",
       }},
  };
  for (const ftmoduletest::Case& c : cases) {
    SCOPED_TRACE(c.what);
    ftmoduletest::Rig rig;
    rig.open(c.linked);
    const bool send = std::string(c.request.name).starts_with("FT_SEND");
    rig.deliver(ftmoduletest::build(c.request, rig.agent.dir.path()), send ? "CP001" : "SOURCE",
                send ? "*SERVER" : "SOURCE", c.pieces);
    std::string lines;  // as the table writes them
    for (const std::string& e : rig.events) lines += "\"" + e + "\",\n";
    EXPECT_EQ(rig.events, c.expected) << lines;
  }
}

TEST(FtModuleTest, ASideThatCannotReachOrHearItsPartnerEndsWith63025) {
  using ftmoduletest::Events;
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed{clock};
  ftmoduletest::Request send, recv;
  recv.name = "FT_RECV ";
  const Events answered = {
      "begun Transfer 4711 with the partner SOURCE has begun.",
      "log 00011411 4711|@DIR@/out/dst.txt|",
      "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' resume='' "
      "stp=-",
  };
  const auto lines = [](const Events& events) {
    std::string out;  // as the expectations write them
    for (const std::string& e : events) out += "\"" + e + "\",\n";
    return out;
  };
  {
    SCOPED_TRACE("the destination's answer finds no link: what it wrote goes");
    ftmoduletest::Rig rig;
    rig.open(false);
    rig.deliver(ftmoduletest::build(recv, rig.agent.dir.path()), "SOURCE", "SOURCE", 2);
    Events expected = answered;
    expected.insert(expected.end(), {"log 00063025 4711|SOURCE|", "log 00011409 4711|"});
    EXPECT_EQ(rig.events, expected) << lines(rig.events);
    EXPECT_TRUE(std::filesystem::is_empty(rig.agent.dir.file("out")));
    EXPECT_EQ(rig.module->transfers(), 0u);
  }
  {
    SCOPED_TRACE("the source is silent for ft_con_timeout seconds");
    ftmoduletest::Rig rig;
    rig.open(true);
    rig.deliver(ftmoduletest::build(recv, rig.agent.dir.path()), "SOURCE", "SOURCE", 1);
    EXPECT_EQ(rig.events, answered) << lines(rig.events);
    EXPECT_FALSE(std::filesystem::is_empty(rig.agent.dir.file("out")));  // its temporary file
    rig.events.clear();
    clock.elapse(4999);
    rig.module->onTimer(0);
    rig.readLog();
    EXPECT_EQ(rig.events, Events{});
    clock.elapse(1);
    rig.module->onTimer(0);
    rig.loop.run(1);
    rig.readLog();
    EXPECT_EQ(rig.events, (Events{"log 00063025 4711|SOURCE|", "log 00011409 4711|"}))
        << lines(rig.events);
    EXPECT_TRUE(std::filesystem::is_empty(rig.agent.dir.file("out")));
    EXPECT_EQ(rig.module->transfers(), 0u);
  }
  const std::string quitToRequester =
      "queue *SERVER/31: FT_QUIT 02 id=4711 acv=0 msgnr=63025 insert='4711|PARTNER|' resume='' "
      "stp=-";
  {
    SCOPED_TRACE("the destination is silent for ft_con_timeout seconds");
    ftmoduletest::Rig rig;
    rig.open(true);
    rig.deliver(ftmoduletest::build(send, rig.agent.dir.path()), "CP001", "*SERVER", 1);
    rig.events.clear();
    clock.elapse(4999);
    rig.module->onTimer(0);
    EXPECT_EQ(rig.module->transfers(), 1u);
    clock.elapse(1);
    rig.module->onTimer(0);
    rig.loop.run(1);
    rig.readLog();
    EXPECT_EQ(rig.events,
              (Events{"log 00063025 4711|PARTNER|", "log 00011409 4711|", quitToRequester}))
        << lines(rig.events);
    EXPECT_EQ(rig.module->transfers(), 0u);
  }
  {
    SCOPED_TRACE("the source's next block finds no link");
    ftmoduletest::Rig rig;
    rig.open(true);
    rig.deliver(ftmoduletest::build(send, rig.agent.dir.path()), "CP001", "*SERVER", 1);
    rig.events.clear();
    rig.linked = false;
    rig.deliver(ftmoduletest::ftQuit(9), "PARTNER", "PARTNER", 2, 1);
    ASSERT_GE(rig.events.size(), 4u) << lines(rig.events);
    const Events last(rig.events.end() - 4, rig.events.end());
    EXPECT_EQ(last, (Events{"link PARTNER/JXFTEX/9 from AGENT1/JXFTEX/1: FT_DATA 02",
                            "log 00063025 4711|PARTNER|", "log 00011409 4711|", quitToRequester}))
        << lines(rig.events);
    EXPECT_EQ(rig.module->transfers(), 0u);
  }
}

// A transfer belongs to the link it runs on, by the link's identity: what
// another link sends for it (FT_DATA, FT_END, an FT_RECV that would start it
// over), whatever name that link claims, matches no transfer and is answered
// over that link only; a flood of them logs its first and then how many
// more. The partner's own link goes on as if nothing had come.
TEST(FtModuleTest, ATransferTakesItsPartnersMessagesOnlyFromItsLink) {
  using ftmoduletest::Events;
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed{clock};
  ftmoduletest::Rig rig;
  rig.open(true);
  const jx7::LinkId source{5, 50}, other{6, 60};
  rig.partnerLink = source;
  jx7::LinkId arrival = source;
  bool sourceStands = true;
  rig.module->arrivalLinkId = [&arrival] { return arrival; };
  rig.module->linkStands = [&](jx7::LinkId link) { return link == source && sourceStands; };
  ftmoduletest::Request recv;
  recv.name = "FT_RECV ";
  const ftmoduletest::Bytes request = ftmoduletest::build(recv, rig.agent.dir.path());
  const auto lines = [](const Events& events) {
    std::string out;  // as the expectations write them
    for (const std::string& e : events) out += "\"" + e + "\",\n";
    return out;
  };
  rig.deliver(request, "SOURCE", "SOURCE", 1);
  ASSERT_EQ(rig.events.back(),
            "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' "
            "resume='' stp=- over 5:50")
      << lines(rig.events);
  rig.events.clear();

  arrival = other;
  rig.deliver(ftmoduletest::ftData("the impostor's"), "SOURCE", "SOURCE", 0, 1);
  rig.deliver(ftmoduletest::ftEnd(), "SOURCE", "SOURCE", 0, 1);
  rig.deliver(request, "SOURCE", "SOURCE", 0);
  const std::string refused =
      "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=2000095 insert='";
  EXPECT_EQ(rig.events, (Events{
                            "log 02000095 FT_DATA|SOURCE|",
                            refused + "FT_DATA|SOURCE|' resume='' stp=- over 6:60",
                            refused + "FT_END|SOURCE|' resume='' stp=- over 6:60",
                            refused + "FT_RECV|SOURCE|' resume='' stp=- over 6:60",
                        }))
      << lines(rig.events);
  EXPECT_EQ(rig.module->transfers(), 1u);
  rig.events.clear();

  arrival = source;
  rig.deliver(ftmoduletest::ftData("the partner's"), "SOURCE", "SOURCE", 1, 1);
  rig.deliver(ftmoduletest::ftEnd(), "SOURCE", "SOURCE", 1, 1);
  clock.elapse(1000);
  rig.module->onTimer(0);
  rig.readLog();
  EXPECT_EQ(rig.events,
            (Events{
                "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=1 msgnr=0 insert='' "
                "resume='' stp=- over 5:50",
                "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=0 msgnr=0 insert='' "
                "resume='' stp=- over 5:50",
                "log 00011408 4711|",
                "log 02000097 2|",
            }))
      << lines(rig.events);
  EXPECT_EQ(jxtest::readFile(rig.agent.dir.file("out/dst.txt")), "the partner's");
  EXPECT_EQ(rig.module->transfers(), 0u);

  // A source that comes back on a new link (after a crash) starts its
  // transfer over once the old link has gone, not before.
  rig.deliver(request, "SOURCE", "SOURCE", 1);
  rig.events.clear();
  arrival = other;
  rig.deliver(request, "SOURCE", "SOURCE", 0);
  EXPECT_EQ(rig.events, (Events{"log 02000095 FT_RECV|SOURCE|",
                                refused + "FT_RECV|SOURCE|' resume='' stp=- over 6:60"}))
      << lines(rig.events);
  rig.events.clear();
  sourceStands = false;
  // (Elsewhere: the first one's temporary file stays where it was.)
  recv.dstFile = "@DIR@/again.txt";
  rig.deliver(ftmoduletest::build(recv, rig.agent.dir.path()), "SOURCE", "SOURCE", 1);
  EXPECT_EQ(rig.events,
            (Events{
                "begun Transfer 4711 with the partner SOURCE has begun.",
                "log 00011411 4711|@DIR@/again.txt|",
                "link SOURCE/JXFTEX/31 from //0: FT_QUIT 02 id=4711 acv=2 msgnr=0 insert='' "
                "resume='' stp=- over 6:60",
            }))
      << lines(rig.events);
  EXPECT_EQ(rig.module->transfers(), 1u);
}

}  // namespace
