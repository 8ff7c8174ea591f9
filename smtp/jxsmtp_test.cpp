// libjxsmtp.so through dlopen, as the agent binds it: the exports end to end
// against the SMTP sink on port 25 in a private network namespace (root; the
// tests skip with a message where that is not allowed), the result text, the
// jxcore route, and MAPI name resolution against a stub libMAPI32.so.
#include "jxsmtp.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/base/trace_test_util.h"
#include "agent/protocol/mail_callbacks.h"
#include "jxcore.h"
#include "platform/errors.h"
#include "smtp/mapi.h"
#include "smtp/smtp_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using smtptest::Logged;
using smtptest::RecordingConfig;
using Lines = std::vector<std::string>;

// The library, loaded once per process and bound by name.
struct Library {
  void* handle = nullptr;
  jxsmtp_init_fn init = nullptr;
  jxsmtp_init_fn init2 = nullptr;
  jxsmtp_sendMail_fn sendMail = nullptr;
  jxsmtp_sendMail2_fn sendMail2 = nullptr;
  jxsmtp_sendMail3_fn sendMail3 = nullptr;
  jxsmtp_sendMail4_fn sendMail4 = nullptr;
  jxsmtp_check_fn check = nullptr;
  jxsmtp_cleanup_fn cleanup = nullptr;

  static Library& get() {
    static Library library = [] {
      Library l;
      l.handle = dlopen(JXSMTP_SO, RTLD_NOW | RTLD_LOCAL);
      if (l.handle == nullptr) return l;
      l.init = reinterpret_cast<jxsmtp_init_fn>(dlsym(l.handle, "jxsmtp_init"));
      l.init2 = reinterpret_cast<jxsmtp_init_fn>(dlsym(l.handle, "jxsmtp_init2"));
      l.sendMail = reinterpret_cast<jxsmtp_sendMail_fn>(dlsym(l.handle, "jxsmtp_sendMail"));
      l.sendMail2 = reinterpret_cast<jxsmtp_sendMail2_fn>(dlsym(l.handle, "jxsmtp_sendMail2"));
      l.sendMail3 = reinterpret_cast<jxsmtp_sendMail3_fn>(dlsym(l.handle, "jxsmtp_sendMail3"));
      l.sendMail4 = reinterpret_cast<jxsmtp_sendMail4_fn>(dlsym(l.handle, "jxsmtp_sendMail4"));
      l.check = reinterpret_cast<jxsmtp_check_fn>(dlsym(l.handle, "jxsmtp_check"));
      l.cleanup = reinterpret_cast<jxsmtp_cleanup_fn>(dlsym(l.handle, "jxsmtp_cleanup"));
      return l;
    }();
    return library;
  }
};

// The stub libMAPI32.so, loaded by its path before the library asks for it by
// name (the loader then finds it by its soname).
struct MapiStub {
  void* handle = nullptr;
  void (*reset)(int refuse) = nullptr;
  void (*add)(const char*, const char*, const char*) = nullptr;
  void (*calls)(int*, const char**, const char**, std::uint32_t*) = nullptr;

  static MapiStub& get() {
    static MapiStub stub = [] {
      MapiStub s;
      s.handle = dlopen(MAPI_STUB_SO, RTLD_NOW | RTLD_LOCAL);
      if (s.handle == nullptr) return s;
      s.reset = reinterpret_cast<decltype(s.reset)>(dlsym(s.handle, "mapi_stub_reset"));
      s.add = reinterpret_cast<decltype(s.add)>(dlsym(s.handle, "mapi_stub_add"));
      s.calls = reinterpret_cast<decltype(s.calls)>(dlsym(s.handle, "mapi_stub_calls"));
      return s;
    }();
    return stub;
  }
};

struct StubCalls {
  int logons, logoffs, resolves, frees;
  std::string profile;
  const char* password;  // null: none passed
  std::string passwordText;
  std::uint32_t flags;
};

StubCalls stubCalls() {
  int counts[4];
  const char* profile = nullptr;
  const char* password = nullptr;
  std::uint32_t flags = 0;
  MapiStub::get().calls(counts, &profile, &password, &flags);
  return {counts[0],
          counts[1],
          counts[2],
          counts[3],
          profile,
          password,
          password != nullptr ? password : "",
          flags};
}

// The caller's result text: its inserts, then blanks to the end (no NUL).
std::string resultInserts(const char (&result)[JXSMTP_RESULT_SIZE]) {
  const std::string text(result, JXSMTP_RESULT_SIZE);
  const std::size_t end = text.find_last_not_of(' ');
  EXPECT_EQ(text.find('\0'), std::string::npos);
  return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

// The sink's next message: its envelope and its data.
void expectMessage(jxtest::PeerProcess& sink, const std::string& from, const Lines& to,
                   const std::string& data) {
  const jxtest::PeerRecord message = jxtest::PeerRecord::next(sink, "message");
  ASSERT_EQ(message.event, "message");
  EXPECT_EQ(message.fields.at("from"), from);
  EXPECT_EQ(message.lists.at("to"), to);
  // The Date line first (composition_test.cpp checks it), then the rest.
  const std::string& received = message.fields.at("data");
  EXPECT_EQ(received.substr(0, 6), "Date: ");
  EXPECT_EQ(received.substr(std::min(received.find("\r\n"), received.size() - 2) + 2), data);
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.cleanup, nullptr);
    lib.cleanup();
  }
  void TearDown() override {
    if (lib.cleanup != nullptr) {
      EXPECT_EQ(lib.cleanup(), 0xFFFFFFFFu);
    }
  }
  void initialise(const char* profile = "", int newSession = 0) {
    std::strncpy(recorder.config.profile, profile, JXSMTP_PROFILE_SIZE - 1);
    recorder.config.new_session = newSession;
    char result[JXSMTP_RESULT_SIZE];
    ASSERT_EQ(lib.init2(&recorder.config, result), 0u);
    EXPECT_EQ(result[0], '\0');
  }

  Library& lib = Library::get();
  RecordingConfig recorder;
};

TEST_F(ExportsTest, CallsBeforeInitialisationLogNothing) {
  char result[JXSMTP_RESULT_SIZE];
  EXPECT_EQ(lib.check("127.0.0.1", "a@x", nullptr, nullptr, result), 50035u);
  EXPECT_EQ(resultInserts(result), "10093|WSA Not initialized|");
  const char* to[] = {"b@y", nullptr};
  EXPECT_EQ(
      lib.sendMail("127.0.0.1", "a@x", to, nullptr, "s", "b", nullptr, nullptr, nullptr, result),
      50035u);
  EXPECT_EQ(lib.init2(nullptr, result), 50035u);
  EXPECT_TRUE(recorder.logged.empty());
  EXPECT_TRUE(recorder.traced.empty());
}

TEST_F(ExportsTest, MissingServerOrSenderBeforeAnyConnection) {
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  const char* to[] = {"b@y", nullptr};
  EXPECT_EQ(lib.sendMail(nullptr, "a@x", to, nullptr, "s", "b", nullptr, nullptr, nullptr, result),
            50031u);
  EXPECT_EQ(resultInserts(result), "|10014|WSA parameter error|");
  EXPECT_EQ(lib.check("mail.test", nullptr, nullptr, nullptr, result), 50006u);
  EXPECT_EQ(resultInserts(result), "invalid address|mail.test|");
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50031, "|10014|WSA parameter error|"},
                                                  {50006, "invalid address|mail.test|"}}));
  EXPECT_TRUE(recorder.traced.empty());
}

// An attachment that cannot be opened ends the send before it connects.
TEST_F(ExportsTest, MissingAttachmentBeforeConnecting) {
  initialise();
  jxtest::TempDir dir;
  char result[JXSMTP_RESULT_SIZE];
  const char* to[] = {"b@y", nullptr};
  const std::string entry = dir.file("missing") + std::string(2, '\0');
  const char* attachments[] = {entry.c_str(), nullptr};
  EXPECT_EQ(lib.sendMail("127.0.0.1", "a@x", to, nullptr, "s", "b", attachments, nullptr, nullptr,
                         result),
            50014u);
  EXPECT_EQ(resultInserts(result),
            dir.file("missing") + "|2|ENOENT: No such file or directory|");
  EXPECT_TRUE(recorder.traced.empty());
}

TEST(ProfileTest, Split) {
  const struct {
    const char* text;
    const char* name;
    const char* password;  // null: none
  } cases[] = {{"(prof,pw)", "prof", "pw"}, {"(prof)", "prof", nullptr},
               {"prof", "prof", nullptr},   {"(prof,pw,x)", "prof", "pw,x"},
               {"(prof,)", "prof", ""},     {"(prof", "prof", nullptr},
               {"(", "", nullptr},          {"prof,pw)", "prof,pw)", nullptr}};
  for (const auto& c : cases) {
    char profile[JXSMTP_PROFILE_SIZE] = {};
    std::strcpy(profile, c.text);
    char* name = nullptr;
    char* password = nullptr;
    smtp::splitProfile(profile, &name, &password);
    EXPECT_STREQ(name, c.name) << c.text;
    if (c.password == nullptr) {
      EXPECT_EQ(password, nullptr) << c.text;
    } else {
      EXPECT_STREQ(password, c.password) << c.text;
    }
  }
}

TEST_F(ExportsTest, MapiLogonAsTheProfileSays) {
  MapiStub& stub = MapiStub::get();
  ASSERT_NE(stub.reset, nullptr) << dlerror();
  const struct {
    const char* profile;
    int newSession;
    const char* name;
    const char* password;
  } cases[] = {
      {"(prof,pw)", 1, "prof", "pw"}, {"(prof)", 0, "prof", nullptr}, {"prof", 7, "prof", nullptr}};
  for (const auto& c : cases) {
    stub.reset(0);
    initialise(c.profile, c.newSession);
    StubCalls calls = stubCalls();
    EXPECT_EQ(calls.logons, 1) << c.profile;
    EXPECT_EQ(calls.profile, c.name) << c.profile;
    if (c.password == nullptr) {
      EXPECT_EQ(calls.password, nullptr) << c.profile;
    } else {
      EXPECT_EQ(calls.passwordText, c.password) << c.profile;
    }
    EXPECT_EQ(calls.flags, c.newSession != 0 ? 2u : 0u) << c.profile;
    lib.cleanup();
    EXPECT_EQ(stubCalls().logoffs, 1) << c.profile;
  }
  // No profile: MAPI is never loaded.
  stub.reset(0);
  initialise("");
  EXPECT_EQ(stubCalls().logons, 0);
  EXPECT_EQ(recorder.allText().find("pw"), std::string::npos);
}

// A private network namespace with its loopback up, entered once by the test
// process (one test per process under ctest); port 25 is then ours.
class NamespaceTest : public ExportsTest {
 protected:
  static void SetUpTestSuite() { entered() = enter(&reason()); }
  void SetUp() override {
    if (!entered()) GTEST_SKIP() << "no private network namespace: " << reason();
    ExportsTest::SetUp();
  }

  // The sink on 127.0.0.1:25 and [::1]:25.
  std::unique_ptr<jxtest::PeerProcess> startSink(Lines arguments = {}) {
    arguments.insert(arguments.end(), {"--listen", "127.0.0.1:25", "--listen", "[::1]:25"});
    auto sink = std::make_unique<jxtest::PeerProcess>("smtp_sink.py", arguments);
    const jxtest::PeerRecord ready = jxtest::PeerRecord::next(*sink, "ready");
    EXPECT_EQ(ready.lists.at("ports"), (Lines{"25", "25"}));
    return sink;
  }

 private:
  static bool& entered() {
    static bool value = false;
    return value;
  }
  static std::string& reason() {
    static std::string value;
    return value;
  }
  static bool enter(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (!up) *why = std::string("lo up: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return up;
  }
};

TEST_F(NamespaceTest, CheckLogsInWithPlain) {
  auto sink = startSink({"--user", "bob", "--password", "pw 1"});
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  std::memset(result, 'x', sizeof result);
  EXPECT_EQ(lib.check("127.0.0.1", "a@x", "bob", "pw 1", result), 0u) << result;
  EXPECT_EQ(result[0], '\0');
  const jxtest::PeerRecord auth = jxtest::PeerRecord::next(*sink, "auth");
  EXPECT_EQ(auth.fields.at("mechanism"), "PLAIN");
  EXPECT_EQ(auth.lists.at("responses"), (Lines{std::string("\0bob\0pw 1", 9)}));
  EXPECT_EQ(auth.fields.at("ok"), "1");
  EXPECT_TRUE(recorder.logged.empty());

  EXPECT_EQ(lib.check("127.0.0.1", "a@x", "bob", "pw 2", result), 50027u);
  EXPECT_EQ(resultInserts(result).substr(0, 4), "535 ");
  EXPECT_EQ(jxtest::PeerRecord::next(*sink, "auth").fields.at("ok"), "0");
  EXPECT_EQ(recorder.allText().find("pw "), std::string::npos);
}

TEST_F(NamespaceTest, CheckLogsInWithLogin) {
  auto sink = startSink({"--user", "bob", "--password", "pw 1", "--mechanisms", "LOGIN"});
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  EXPECT_EQ(lib.check("::1", "a@x", "bob", "pw 1", result), 0u);
  const jxtest::PeerRecord auth = jxtest::PeerRecord::next(*sink, "auth");
  EXPECT_EQ(auth.fields.at("mechanism"), "LOGIN");
  EXPECT_EQ(auth.lists.at("responses"), (Lines{"bob", "pw 1"}));
  EXPECT_EQ(auth.fields.at("ok"), "1");
}

TEST_F(NamespaceTest, LocalhostIsResolvedAndServed) {
  auto sink = startSink({"--refuse", "nobody"});
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  const char* to[] = {"b@y", "nobody@y", nullptr};
  const char* cc[] = {"c@y", nullptr};
  const char* replyTo[] = {"r@y", nullptr};
  EXPECT_EQ(lib.sendMail3("localhost", "a@x", replyTo, to, cc, "Subject", "line 1\nline 2", nullptr,
                          12345, nullptr, nullptr, nullptr, 5, result, nullptr),
            50007u);
  EXPECT_EQ(resultInserts(result), "550 5.1.1 <nobody@y> refused|localhost|");
  expectMessage(*sink, "a@x", {"b@y", "c@y"},
                "From: <a@x>\r\nTo: <b@y>,\r\n <nobody@y>\r\nCc: <c@y>\r\nReply-To: <r@y>\r\n"
                "Subject: Subject\r\n\r\nline 1\r\nline 2\r\n");
  EXPECT_EQ(recorder.numbered(50007),
            (std::vector<Logged>{{50007, "550 5.1.1 <nobody@y> refused|localhost|"}}));
}

TEST_F(NamespaceTest, HtmlContentTypeAndNullCallbacks) {
  auto sink = startSink();
  recorder.config.log_callback = nullptr;
  recorder.config.trace_callback = nullptr;
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  const char* to[] = {"b@y", nullptr};
  EXPECT_EQ(lib.sendMail4("127.0.0.1", "a@x", nullptr, to, nullptr, nullptr, "<p>hi</p>", nullptr,
                          0, nullptr, nullptr, nullptr, 5, result, nullptr, "html"),
            0u);
  const jxtest::PeerRecord message = jxtest::PeerRecord::next(*sink, "message");
  EXPECT_NE(message.fields.at("data").find("Content-Type: text/html; charset=iso-8859-1\r\n"),
            std::string::npos);
  EXPECT_EQ(lib.sendMail4("127.0.0.1", "a@x", nullptr, to, nullptr, nullptr, "<p>hi</p>", nullptr,
                          0, nullptr, nullptr, nullptr, 5, result, nullptr, "text/html"),
            0u);
  expectMessage(*sink, "a@x", {"b@y"}, "From: <a@x>\r\nTo: <b@y>\r\n\r\n<p>hi</p>\r\n");
  EXPECT_TRUE(recorder.logged.empty());
  EXPECT_TRUE(recorder.traced.empty());
}

TEST_F(NamespaceTest, UnresolvableNameCarriesTheResolversCode) {
  initialise();
  const char* name = "no-such-host.invalid";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &list);
  ASSERT_NE(rc, 0);
  const int code = platform::codeFromGaiError(rc);
  char result[JXSMTP_RESULT_SIZE];
  EXPECT_EQ(lib.check(name, "a@x", nullptr, nullptr, result), 50031u);
  const std::string inserts = resultInserts(result);
  EXPECT_EQ(inserts.substr(0, inserts.find('|', 21) + 1),
            std::string(name) + "|" + std::to_string(code) + "|");
  EXPECT_EQ(recorder.logged, (std::vector<Logged>{{50031, inserts}}));
}

TEST_F(NamespaceTest, NoRouteMeansOneAttempt) {
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  const char* to[] = {"b@y", nullptr};
  EXPECT_EQ(lib.sendMail2("192.0.2.1", "a@x", nullptr, to, nullptr, "s", "b", nullptr, nullptr,
                          nullptr, nullptr, 5, result, nullptr),
            50029u);
  EXPECT_EQ(resultInserts(result), "192.0.2.1|10051|network unreachable|");
  EXPECT_EQ(recorder.logged.size(), 1u);
}

TEST_F(NamespaceTest, JxcoreLogAndTraceAfterInit) {
  auto sink = startSink();
  jxtest::TempDir dir;
  const std::string library = jxtest::sourceDir() + "/agent/core/JX.msl";
  const std::int32_t help = ZUHELP_Open(library.c_str(), ZUHELP_KEEP_ALL);
  const std::int32_t trace = ZUTRACE_Open(dir.file("trace.txt").c_str());
  const std::int32_t log = ZULOGG_Open(dir.file("log.txt").c_str(), 0, help);
  ASSERT_TRUE(help != 0 && trace != 0 && log != 0);
  const char level = '7';
  jxsmtp_config config{};
  config.log_handle = &log;
  config.trace_handle = &trace;
  config.trace_level = &level;
  char result[JXSMTP_RESULT_SIZE];
  ASSERT_EQ(lib.init(&config, result), 0u);
  EXPECT_EQ(lib.check("127.0.0.1", "a@x", nullptr, nullptr, result), 0u);
  EXPECT_EQ(lib.check("no-such-host.invalid", "a@x", nullptr, nullptr, result), 50031u);
  lib.cleanup();
  ZULOGG_Close(log);
  ZUTRACE_Close(trace);
  ZUHELP_Close(help);
  EXPECT_NE(jxtest::readFile(dir.file("log.txt"))
                .find("U00050031 The mail server no-such-host.invalid is no address"),
            std::string::npos);
  const std::string traced = jxtest::readFile(dir.file("trace.txt"));
  EXPECT_NE(traced.find(" - SMTP send: MAIL FROM:<a@x>\r\n"), std::string::npos) << traced;
  EXPECT_NE(traced.find(" - SMTP recv: 221 "), std::string::npos) << traced;
}

// The agent's own callbacks get the library's numbers, inserts and trace
// lines exactly.
TEST_F(NamespaceTest, AgentCallbacks) {
  auto sink = startSink({"--user", "bob", "--password", "pw"});
  jxtest::TempDir dir;
  jx7::Logger log;
  ASSERT_TRUE(log.open(tstring(dir.file("log.txt").c_str()), TraceLog::kNumberedSet, 0, 1, false,
                       tstring()));
  jx7::Logger* previousLog = jx7::setAgentLog(&log);
  jxtest::RecordingTrace trace;
  ITrace* previousTrace = jx7::setAgentTrace(&trace);
  recorder.config.log_callback = &smtpLogCallback;
  recorder.config.trace_callback = &smtpTraceCallback;
  initialise();
  char result[JXSMTP_RESULT_SIZE];
  EXPECT_EQ(lib.check("127.0.0.1", "a@x", "bob", "pw", result), 0u);
  EXPECT_EQ(lib.check("::1", "a\r\nb", nullptr, nullptr, result), 50006u);
  lib.cleanup();
  jx7::setAgentTrace(previousTrace);
  jx7::setAgentLog(previousLog);
  log.close();
  const std::string text = jxtest::readFile(dir.file("log.txt"));
  EXPECT_NE(text.find("- U00050006 invalid address|::1|\r\n"), std::string::npos) << text;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ASSERT_GE(trace.lines.size(), 6u);
  EXPECT_EQ(trace.lines[0].substr(0, 11), "SMTP recv: ");
  EXPECT_EQ(trace.lines[1], std::string("SMTP send: EHLO ") + host);
  EXPECT_NE(std::find(trace.lines.begin(), trace.lines.end(), "SMTP send: AUTH PLAIN"),
            trace.lines.end());
  EXPECT_NE(std::find(trace.lines.begin(), trace.lines.end(), "SMTP send: ***"), trace.lines.end());
  EXPECT_NE(std::find(trace.lines.begin(), trace.lines.end(), "SMTP send: MAIL FROM:<a@x>"),
            trace.lines.end());
  for (const std::string& line : trace.lines)
    EXPECT_EQ(line.find("AGJvYgBwdw=="), std::string::npos);
}

// A resolved name gets its display name in the header and its address in
// the envelope; a name MAPI does not know, and every name after a refused
// logon, is used as given.
TEST_F(NamespaceTest, MapiResolution) {
  auto sink = startSink();
  MapiStub& stub = MapiStub::get();
  ASSERT_NE(stub.reset, nullptr);
  const struct {
    int refuse;
    const char* profile;
    const char* from;
    Lines to;
    const char* data;
    int resolves, frees;
  } cases[] = {
      {0,
       "(prof,secret-pw)",
       "me@example.test",
       {"alice@example.test", "bob@y"},
       "From: Me Myself <me@example.test>\r\nTo: Alice Example <alice@example.test>,\r\n"
       " <bob@y>\r\nSubject: s\r\n\r\nb\r\n",
       3,
       2},
      {1,
       "(prof,secret-pw)",
       "me",
       {"alice", "bob@y"},
       "From: <me>\r\nTo: <alice>,\r\n <bob@y>\r\nSubject: s\r\n\r\nb\r\n",
       0,
       0},
  };
  for (const auto& c : cases) {
    lib.cleanup();
    stub.reset(c.refuse);
    stub.add("alice", "Alice Example", "alice@example.test");
    stub.add("me", "Me Myself", "me@example.test");
    initialise(c.profile, 1);
    char result[JXSMTP_RESULT_SIZE];
    const char* to[] = {"alice", "bob@y", nullptr};
    EXPECT_EQ(
        lib.sendMail("127.0.0.1", "me", to, nullptr, "s", "b", nullptr, nullptr, nullptr, result),
        0u);
    expectMessage(*sink, c.from, c.to, c.data);
    const StubCalls calls = stubCalls();
    EXPECT_EQ(calls.logons, 1);
    EXPECT_EQ(calls.resolves, c.resolves);
    EXPECT_EQ(calls.frees, c.frees);
  }
  EXPECT_TRUE(recorder.logged.empty());
  EXPECT_EQ(recorder.allText().find("secret-pw"), std::string::npos);
}

}  // namespace
