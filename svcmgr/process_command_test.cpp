#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/clock.h"
#include "jxcore.h"
#include "platform/profile.h"
#include "svcmgr/main_loop.h"
#include "svcmgr/process_control.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/fixed_clock.h"

namespace {

using svcmgr::Channel;
using svcmgr::RequestContext;

// RC4 written from its definition, independent of the manager's cipher.
std::string referenceRc4(const std::string& key, std::string data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  int i = 0, j = 0;
  for (char& c : data) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    c = static_cast<char>(c ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return data;
}

// A field of `width` bytes holding the text, enciphered when asked.
std::string fieldOf(const std::string& text, std::size_t width, bool enciphered) {
  std::string f = text;
  f.resize(width, '\0');
  return enciphered ? referenceRc4(svcmgr::kDefaultRequestKey, f) : f;
}

class FixedClock : public sys::Clock {
 public:
  std::int64_t now() const override { return seconds; }
  std::int64_t seconds = 1700000000;  // 2023-11-14 22:13:20 UTC
};

// "YYYYMMDD\x01hhmmss" of seconds since 1970, UTC.
std::string stampOf(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d\x01%H%M%S", &u);
  return text;
}

enum class Peer { kRootPipe, kOtherPipe, kTcp, kUdp, kTlsClient };

// The replies of a request, one record each, as a connection takes them.
class Replies : public svcmgr::ReplySink {
 public:
  bool queue(const void* data, std::size_t length) override {
    records.emplace_back(static_cast<const char*>(data), length);
    return true;
  }
  std::vector<std::string> records;
};

class RequestTest : public svctest::ManagerTest {
 protected:
  RequestTest() {
    m_.settings.definitionFile = dir_.file("JX7.smd");
    m_.settings.startListFile = dir_.file("JX7.smc");
    previous_ = sys::installClock(&clock_);
  }
  ~RequestTest() override { sys::installClock(previous_); }

  RequestContext context(Peer peer) const {
    RequestContext ctx;
    ctx.reply = peer == Peer::kUdp ? nullptr : &replies_;
    bool remote = peer == Peer::kTcp || peer == Peer::kUdp || peer == Peer::kTlsClient;
    ctx.channel = peer == Peer::kUdp ? Channel::kUdp : remote ? Channel::kTcp : Channel::kPipe;
    ctx.peerUid = peer == Peer::kRootPipe ? 0 : remote ? static_cast<uid_t>(-1) : 12345;
    ctx.peerPid = remote ? 0 : peerPid_;
    ctx.localPeer = !remote;
    ctx.tlsOn = ctx.tls = ctx.clientCertificate = peer == Peer::kTlsClient;
    ctx.peerName = remote ? "192.0.2.7" : "local uid";
    return ctx;
  }
  void configurePassword(const std::string& password) {
    m_.settings.password = password;
    m_.settings.passwordConfigured = !password.empty();
    m_.settings.passwordUsable = true;
  }
  // A request of `size` bytes with its length and type.
  static std::string request(std::uint16_t type, std::size_t size) {
    std::string r(size, '\0');
    r[0] = static_cast<char>(size & 0xFF);
    r[1] = static_cast<char>(size >> 8);
    r[2] = static_cast<char>(type & 0xFF);
    r[3] = static_cast<char>(type >> 8);
    return r;
  }
  static void put(std::string& r, std::size_t at, const std::string& bytes) {
    r.replace(at, bytes.size(), bytes);
  }
  // Serves the request and returns the replies, one record each.
  std::vector<std::string> serve(const std::string& r, Peer peer = Peer::kRootPipe) {
    RequestContext ctx = context(peer);
    replies_.records.clear();
    svcmgr::ProcessCommand(m_, ctx, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
    return replies_.records;
  }
  svcmgr::SvcProcessEntry& running(const std::string& name) {
    svcmgr::SvcProcessEntry& e =
        define(name, svctest::child() + " ignore-term " + dir_.file(name + ".out"));
    EXPECT_TRUE(svcmgr::StartManagedProcess(m_, e, 0, nullptr));
    return e;
  }
  static std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
  }
  static std::uint32_t u32(const std::string& s, std::size_t at) {
    return u16(s, at) | (static_cast<std::uint32_t>(u16(s, at + 2)) << 16);
  }
  static std::string text(const std::string& s, std::size_t at) { return s.c_str() + at; }
  static std::string errorRecord(std::uint32_t code) {
    std::string e(264, '\0');
    e[0] = 8, e[1] = 1, e[2] = e[3] = '\xFF';
    e[4] = static_cast<char>(code);
    return e;
  }

  mutable Replies replies_;
  pid_t peerPid_ = 0;  // the Unix socket's peer process
  FixedClock clock_;
  const sys::Clock* previous_ = nullptr;
};

TEST_F(RequestTest, CheckPasswordTakesPlainAndEncipheredEverywhereAndStampsOnlyWhenAuthenticated) {
  struct Case {
    const char* configured;
    const char* field;
    bool enciphered;
    std::int64_t stampAge;  // used when field is null
    Peer peer;
    bool granted;
  };
  const Case cases[] = {
      {"", "", false, 0, Peer::kTcp, true},
      {"", "x", false, 0, Peer::kRootPipe, false},
      {"secret", "secret", false, 0, Peer::kTcp, true},
      {"secret", "secret", true, 0, Peer::kTcp, true},
      {"secret", "secret", true, 0, Peer::kOtherPipe, true},
      {"secret", "Secret", false, 0, Peer::kRootPipe, false},
      {"secret", "", false, 0, Peer::kRootPipe, false},
      {"secret", nullptr, true, 600, Peer::kRootPipe, true},
      {"secret", nullptr, true, -600, Peer::kRootPipe, true},
      {"secret", nullptr, true, 601, Peer::kRootPipe, false},
      {"secret", nullptr, true, -601, Peer::kRootPipe, false},
      {"secret", nullptr, true, 0, Peer::kTcp, false},
      {"secret", nullptr, true, 0, Peer::kOtherPipe, false},
      {"", nullptr, true, 0, Peer::kRootPipe, true},
  };
  for (const Case& c : cases) {
    configurePassword(c.configured);
    std::string plain = c.field != nullptr ? c.field : stampOf(clock_.seconds - c.stampAge);
    std::string f = fieldOf(plain, 17, c.enciphered);
    RequestContext ctx = context(c.peer);
    EXPECT_EQ(svcmgr::CheckPassword(m_, ctx, reinterpret_cast<std::uint8_t*>(f.data())), c.granted)
        << c.configured << " / " << plain << " / " << static_cast<int>(c.peer);
  }
  // The manager's own user counts as the Unix socket's authenticated peer.
  RequestContext own = context(Peer::kOtherPipe);
  own.peerUid = geteuid();
  EXPECT_TRUE(svcmgr::IsAuthenticatedChannel(own));
  RequestContext tls = context(Peer::kTcp);
  tls.tlsOn = true;
  EXPECT_FALSE(svcmgr::IsAuthenticatedChannel(tls));
  tls.clientCertificate = true;
  EXPECT_TRUE(svcmgr::IsAuthenticatedChannel(tls));
}

// Each guarded type with a right password field, by configured password and
// peer: served, or the type's denial answer and a log line.
TEST_F(RequestTest, AccessTableByPasswordAndPeer) {
  struct Type {
    std::uint16_t type;
    std::size_t size, passwordAt;
    std::string denied;  // the denial answer; served answers differ from it
  };
  std::string deniedData(1232, '\0');
  deniedData[0] = static_cast<char>(1232 & 0xFF), deniedData[1] = static_cast<char>(1232 >> 8);
  deniedData[2] = 112;
  std::string deniedPassword("\x08\0\x0F\0\0\0\0\0", 8);
  const Type types[] = {
      {3, 250, 69, errorRecord(112)},  {4, 250, 85, errorRecord(112)},
      {7, 998, 976, errorRecord(112)}, {10, 100, 76, std::string("AD", 3)},
      {6, 100, 76, deniedData},        {15, 39, 4, deniedPassword},
  };
  for (const char* password : {"", "pw"}) {
    for (Peer peer : {Peer::kRootPipe, Peer::kOtherPipe, Peer::kTcp}) {
      for (const Type& t : types) {
        configurePassword(password);
        m_.list.entries.clear();
        define("A", "/bin/true");
        std::string r = request(t.type, t.size);
        put(r, 4, t.type == 15 ? fieldOf(password, 17, false) : t.type <= 4 ? "none" : "A");
        if (t.type != 15) put(r, t.passwordAt, fieldOf(password, 17, false));
        if (t.type == 15) put(r, 21, fieldOf(password, 17, false));
        bool served = peer == Peer::kRootPipe || *password != '\0';
        std::vector<std::string> replies = serve(r, peer);
        bool deniedSeen = replies.size() == 1 && replies[0] == t.denied;
        EXPECT_EQ(deniedSeen, !served)
            << "type " << t.type << " pw '" << password << "' peer " << static_cast<int>(peer);
      }
    }
  }
  EXPECT_NE(log().find("Request 3 refused: access denied to 192.0.2.7."), std::string::npos);
  EXPECT_NE(log().find("Request 10 refused: access denied to local uid."), std::string::npos);
  // STOP carries no password: refused off the authenticated channels.
  serve(request(1, 4), Peer::kTcp);
  EXPECT_NE(log().find("Request 1 refused: access denied to 192.0.2.7."), std::string::npos);
}

TEST_F(RequestTest, StartByNameAndPatternAndStopProcess) {
  svcmgr::SvcProcessEntry& a = running("A");
  svcmgr::SvcProcessEntry& b = define("B", svctest::child() + " ignore-term " + dir_.file("b"));
  define("C", "/bin/true");
  std::string r = request(3, 250);
  put(r, 4, "A");
  put(r, 86, "text|1\n");
  EXPECT_EQ(serve(r), std::vector<std::string>{errorRecord(146)});
  put(r, 4, "A*");  // matches only the running entry
  EXPECT_EQ(serve(r), std::vector<std::string>{errorRecord(147)});
  put(r, 4, std::string("*\0", 2));
  EXPECT_TRUE(serve(r).empty());
  EXPECT_TRUE(b.running());
  EXPECT_TRUE(logged(22019, "B|"));
  EXPECT_TRUE(logged(22031, "text 1 ||"));
  // A STOP-PROCESS of 69 bytes closes ('C'); none of it answers.
  std::string stop = request(4, 69);
  put(stop, 4, "A");
  EXPECT_TRUE(serve(stop).empty());
  EXPECT_TRUE(logged(22020, "A|"));
  EXPECT_TRUE(a.running());  // it ignores the close
}

TEST_F(RequestTest, DuplicateRenameMoveDeleteAndTheFiles) {
  define("A", "/bin/a").secondName = "";
  svcmgr::SvcProcessEntry& b = define("B", "/bin/b");
  b.secondName = "Bee";
  std::string dup = request(9, 100);
  put(dup, 4, "A");
  EXPECT_EQ(serve(dup), std::vector<std::string>{std::string("OKCopy of A", 12)});
  EXPECT_EQ(serve(dup), std::vector<std::string>{std::string("OKCopy (2) of A", 16)});
  ASSERT_EQ(m_.list.entries.size(), 4u);
  EXPECT_EQ(m_.list.entries[1]->name, "Copy (2) of A");  // right after the copied one
  EXPECT_EQ(m_.list.entries[2]->name, "Copy of A");
  std::string ren = request(11, 160);
  put(ren, 4, "A");
  put(ren, 70, "Bee");
  EXPECT_EQ(serve(ren), std::vector<std::string>{std::string("E1", 3)});
  put(ren, 70, std::string("Z\0\0", 3));
  EXPECT_EQ(serve(ren), std::vector<std::string>{std::string("OK", 3)});
  std::string up = request(13, 100);
  put(up, 4, "Z");
  EXPECT_TRUE(serve(up).empty());  // already the first
  std::string down = request(12, 100);
  put(down, 4, "Z");
  EXPECT_EQ(serve(down), std::vector<std::string>{std::string("OK", 3)});
  EXPECT_EQ(m_.list.entries[1]->name, "Z");
  std::string del = request(10, 100);
  put(del, 4, "Z");
  EXPECT_EQ(serve(del), std::vector<std::string>{std::string("OK", 3)});
  std::string file = jxtest::readFile(m_.settings.definitionFile);
  EXPECT_NE(file.find("! DEFINE Z"), std::string::npos) << file;
  EXPECT_NE(file.find("DEFINE Copy of A"), std::string::npos) << file;
}

TEST_F(RequestTest, ProcessDataHidesTheLogonPasswordAndSetKeepsItWithThePlaceholder) {
  svcmgr::SvcProcessEntry& e = define("A", "/bin/a");
  e.logonUser = "user";
  e.logonPassword = "hidden-pw";
  e.startVariants.push_back({"v1", "/bin/v1"});
  std::string get = request(19, 100);
  put(get, 4, "A");
  put(get, 69, "1");
  std::vector<std::string> replies = serve(get);
  ASSERT_EQ(replies.size(), 1u);
  const std::string& rec = replies[0];
  std::string pairs("v1\0/bin/v1\0", 11);
  ASSERT_EQ(rec.size(), 1248 + pairs.size());
  EXPECT_EQ(u16(rec, 0), rec.size());
  EXPECT_EQ(u16(rec, 2), 19);
  EXPECT_EQ(text(rec, 4), "A");
  EXPECT_EQ(text(rec, 72), "/bin/a");
  EXPECT_EQ(text(rec, 1104), "user");
  EXPECT_EQ(u16(rec, 1232), 1248);
  EXPECT_EQ(u16(rec, 1234), pairs.size());
  EXPECT_EQ(rec.substr(1248), pairs);
  std::string shown = referenceRc4(svcmgr::kDefaultRequestKey, rec.substr(1136, 32));
  EXPECT_EQ(rec.find("hidden-pw"), std::string::npos);
  EXPECT_EQ(shown.find("hidden-pw"), std::string::npos);

  // SET-PROCESS-DATA-V2 with the shown (enciphered) placeholder keeps the
  // password, takes the new command and replaces the variants.
  std::string newPairs("w\0/bin/w\0", 9);
  std::string set = request(20, 998 + newPairs.size());
  put(set, 4, "A");
  put(set, 72, "/bin/new");
  put(set, 840, std::string("\1\0\0\0\5\0", 6));
  put(set, 848, "user");
  put(set, 880, rec.substr(1136, 32));
  put(set, 944, "1");
  put(set, 994, std::string("\xE6\x03", 2));
  put(set, 996, std::string(1, static_cast<char>(newPairs.size())) + '\0');
  put(set, 998, newPairs);
  EXPECT_TRUE(serve(set).empty());
  EXPECT_EQ(e.commandLine, "/bin/new");
  EXPECT_EQ(e.logonPassword, "hidden-pw");
  EXPECT_TRUE(e.autostart);
  EXPECT_EQ(e.waitSeconds, 5);
  ASSERT_EQ(e.startVariants.size(), 1u);
  EXPECT_EQ(e.startVariants[0].variantName, "w");
  EXPECT_TRUE(logged(22015, m_.settings.startListFile + "|"));
  EXPECT_NE(jxtest::readFile(m_.settings.definitionFile).find("/bin/new"), std::string::npos);

  // A variant list outside the request changes nothing.
  put(set, 996, std::string("\xFF\0", 2));
  put(set, 72, "/bin/other");
  EXPECT_TRUE(serve(set).empty());
  EXPECT_EQ(e.commandLine, "/bin/new");
}

TEST_F(RequestTest, ListRecordsSetPasswordAndSecondName) {
  svcmgr::SvcProcessEntry& a = running("A");
  svcmgr::SvcProcessEntry& b = define("B", "C:\\x\\jxserver2.exe -a");
  b.iniFile = "b.ini";
  b.startVariants.push_back({"v", "/bin/v"});
  // Type 16 names A by its process id (root's request).
  std::string second = request(16, 12);
  put(second, 4, std::string(reinterpret_cast<const char*>(&a.pid), 4));
  put(second, 8, "ab");
  serve(second, Peer::kRootPipe);
  EXPECT_EQ(a.secondName, "ab");

  std::vector<std::string> list = serve(request(17, 4), Peer::kTcp);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size(), 208u);
  EXPECT_EQ(text(list[0], 4), "A");
  EXPECT_EQ(text(list[0], 69), "ab");
  EXPECT_EQ(list[0][134], 'R');
  EXPECT_EQ(u32(list[0], 136), static_cast<std::uint32_t>(a.pid));
  EXPECT_EQ(u16(list[0], 140), a.startTime.year);
  EXPECT_EQ(list[1].size(), 210u);
  EXPECT_EQ(list[1][134], 'S');
  EXPECT_EQ(u16(list[1], 190), 0xC000);
  EXPECT_EQ(u16(list[1], 192), 208);
  EXPECT_EQ(list[1].substr(208), std::string("v\0", 2));

  // Set password: the DES text form in the ini file; then the new one passes.
  std::string pw = request(15, 39);
  put(pw, 21, fieldOf("n3w", 17, true));
  put(pw, 38, "1");
  std::vector<std::string> reply = serve(pw);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(u32(reply[0], 4), 1u);
  std::string stored = platform::getProfileString(m_.iniPath, "GLOBAL", "password", "");
  char plain[64] = {};
  EXPECT_EQ(ZUSTRNG_DeVorel(plain, stored.c_str()), 0);
  EXPECT_STREQ(plain, "n3w");
  EXPECT_EQ(m_.settings.password, "n3w");
}

// Any local user may send requests without end: each is served, but what
// another user's requests write into the log is capped (20 at once, then one
// a second), and one line says how many were not logged. Root's are not.
TEST_F(RequestTest, AnotherUsersRequestFloodWritesABoundedLog) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  std::string line = request(14, 292);
  put(line, 4, "client");
  put(line, 37, "a line for the log");
  const std::string logged = msg(22018, "client|a line for the log|");
  auto count = [this, &logged] {
    std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(logged, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 20000; ++i) {
    serve(line, Peer::kOtherPipe);
    // Requests with answers still get them.
    if (i % 5000 == 0) {
      EXPECT_EQ(serve(request(5, 4), Peer::kOtherPipe).size(), 1u) << i;
    }
  }
  EXPECT_EQ(count(), svcmgr::RequestLogBudget::kBurst);
  EXPECT_LT(log().size(), 8000u);
  // A second later one more is logged, after the line on those that were not.
  clock.elapse(1000);
  serve(line, Peer::kOtherPipe);
  EXPECT_EQ(count(), svcmgr::RequestLogBudget::kBurst + 1);
  EXPECT_NE(log().find(" - 19980 requests of uid 12345 wrote nothing into the log: over 20 at "
                       "once, or more than one a second.\r\n"),
            std::string::npos);
  // Root's requests are logged, however many.
  for (int i = 0; i < 100; ++i) serve(line, Peer::kRootPipe);
  EXPECT_EQ(count(), svcmgr::RequestLogBudget::kBurst + 1 + 100);
}

// A second name comes from root, the manager's user, an authenticated TLS
// client or the named process itself, never from another local user, plain
// TCP or UDP; and it never takes another entry's own name.
TEST_F(RequestTest, ASecondNameIsTakenOnlyFromThoseWhoMayGiveIt) {
  svcmgr::SvcProcessEntry& agent = running("AGENT");
  svcmgr::SvcProcessEntry& other = running("OTHER");
  auto nameOther = [&](Peer peer, pid_t peerPid, const std::string& name) {
    std::string r = request(16, 8 + name.size() + 1);
    put(r, 4, std::string(reinterpret_cast<const char*>(&other.pid), 4));
    put(r, 8, name);
    peerPid_ = peerPid;
    EXPECT_TRUE(serve(r, peer).empty());  // never a reply
    return other.secondName;
  };
  struct Case {
    Peer peer;
    bool itself;  // the peer process is OTHER's
    const char* name;
    const char* held;  // OTHER's second name afterwards
  };
  const Case cases[] = {
      {Peer::kOtherPipe, false, "AGENT", ""},  // another user's process
      {Peer::kOtherPipe, false, "x", ""},
      {Peer::kTcp, false, "x", ""},
      {Peer::kUdp, false, "x", ""},
      {Peer::kUdp, false, "y", ""},
      {Peer::kOtherPipe, true, "AGENT", ""},  // itself, but another entry's name
      {Peer::kOtherPipe, true, "other-2", "other-2"},
      {Peer::kRootPipe, false, "AGENT", "other-2"},  // not even root takes a name
      {Peer::kRootPipe, false, "by-root", "by-root"},
      {Peer::kTlsClient, false, "by-tls", "by-tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from peer " + std::to_string(static_cast<int>(c.peer)));
    EXPECT_EQ(nameOther(c.peer, c.itself ? other.pid : getpid(), c.name), c.held);
  }
  std::string text = log();
  EXPECT_NE(text.find("Second name AGENT for process " + std::to_string(other.pid) +
                      " refused: local uid (process " + std::to_string(getpid()) +
                      ") is neither root, the service manager's user nor that process."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Second name AGENT for OTHER refused: it is the name of another entry."),
            std::string::npos);
  // UDP proves no sender: one line for the run.
  std::size_t udp = text.find("over UDP, which proves no sender");
  ASSERT_NE(udp, std::string::npos);
  EXPECT_EQ(text.find("over UDP", udp + 1), std::string::npos);

  // A second name held from before never shadows an entry's own name: a
  // stop of AGENT stops AGENT, and starts and patterns find names first.
  other.secondName = "AGENT";
  EXPECT_EQ(svcmgr::FindProcessByName(m_, "AGENT"), &agent);
  EXPECT_EQ(svcmgr::FindProcessByName(m_, "by-tls"), nullptr);
  std::string stop = request(4, 70);
  put(stop, 4, "AGENT");
  put(stop, 69, "A");
  serve(stop);
  EXPECT_EQ(svctest::waitForEnd(agent), svcmgr::kTerminatedExitCode);
  EXPECT_TRUE(other.running());
  svcmgr::SvcProcessEntry& idleA = define("B1", "/bin/b");
  svcmgr::SvcProcessEntry& idleB = define("B2", "/bin/b");
  idleA.secondName = "B2";
  EXPECT_EQ(svcmgr::FindProcessByPattern(m_, "B2"), &idleB);
  EXPECT_EQ(svcmgr::FindProcessByPattern(m_, "B?"), &idleA);  // file order among names
}

// A trace at cmd level 2 shows requests and answers without any password.
TEST_F(RequestTest, TheCommandTraceHoldsNeitherTheAccessNorALogonPassword) {
  m_.trace = ZUTRACE_Open(dir_.file("cmd.trc").c_str());
  ASSERT_NE(m_.trace, 0);
  m_.settings.traceCmd = '2';
  configurePassword("acc3ss");
  svcmgr::SvcProcessEntry& e = define("A", "/bin/a");
  e.logonPassword = "l0gonpw";
  std::string start = request(3, 250);
  put(start, 4, "none");
  put(start, 69, fieldOf("acc3ss", 17, false));
  serve(start, Peer::kTcp);
  std::string set = request(7, 998);
  put(set, 4, "A");
  put(set, 880, fieldOf("l0gonpw", 32, false));
  put(set, 976, fieldOf("acc3ss", 17, false));
  serve(set, Peer::kTcp);
  std::string get = request(6, 100);
  put(get, 4, "A");
  put(get, 76, fieldOf("acc3ss", 17, false));
  EXPECT_EQ(serve(get, Peer::kTcp).size(), 1u);
  ZUTRACE_Close(m_.trace);
  m_.trace = 0;
  std::string trace = jxtest::readFile(dir_.file("cmd.trc"));
  EXPECT_NE(trace.find("Command: START-PROCESS"), std::string::npos) << trace;
  EXPECT_NE(trace.find("ANSWER"), std::string::npos) << trace;
  for (const char* secret : {"acc3ss", "l0gonpw"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

// Every request cut at every length reads nothing past its data: served
// from exactly its bytes, and again with other bytes behind them, it gets
// the same replies (ASan sees a read past the exact copy).
TEST_F(RequestTest, CutRequestsReadNothingPastTheirData) {
  define("A", "/bin/a");
  std::size_t served = 0;
  for (std::uint16_t type = 0; type <= 21; ++type) {
    std::string full = request(type, 1100);
    for (std::size_t i = 4; i < full.size(); ++i) full[i] = 'A';  // no NUL in any field
    for (std::size_t cut = 4; cut <= full.size(); cut += (cut < 260 ? 1 : 37)) {
      SCOPED_TRACE(std::to_string(type) + " cut at " + std::to_string(cut));
      std::vector<std::uint8_t> exact(full.begin(), full.begin() + static_cast<long>(cut));
      exact[0] = static_cast<std::uint8_t>(cut & 0xFF);
      exact[1] = static_cast<std::uint8_t>(cut >> 8);
      std::vector<std::uint8_t> followed(exact);
      followed.resize(exact.size() + 200, 'B');
      RequestContext ctx = context(Peer::kRootPipe);
      replies_.records.clear();
      svcmgr::ProcessCommand(m_, ctx, exact.data(), exact.size());
      std::vector<std::string> fromExact = replies_.records;
      // The entry list as it was: a served duplicate, rename or delete
      // changed it.
      m_.list.entries.clear();
      define("A", "/bin/a");
      replies_.records.clear();
      svcmgr::ProcessCommand(m_, ctx, followed.data(), exact.size());
      ASSERT_EQ(replies_.records, fromExact);
      served += fromExact.empty() ? 0 : 1;
      m_.list.entries.clear();
      define("A", "/bin/a");
    }
  }
  EXPECT_GT(served, 0u);  // some cuts were answered, so the comparison saw replies
}

}  // namespace
