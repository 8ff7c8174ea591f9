// Principals without root: names and their domains, account identifiers,
// home directories, and the logon's handling of what the authenticator says.
#include "agent/base/principal.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/io_error_test_util.h"
#include "agent/base/security_identifier.h"
#include "agent/base/window_station.h"
#include "platform/logon.h"
#include "platform/trace_hook.h"

namespace {

using jxtest::ioErrorOf;

std::string computer() { return sys::getComputerName().c_str(); }

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SecurityIdentifier, TextsOfWellKnownAndMappedIdentifiers) {
  EXPECT_STREQ(win::SecurityIdentifier::everyone().toString().c_str(), "S-1-1-0");
  EXPECT_STREQ(win::SecurityIdentifier::forAccountName("Everyone").toString().c_str(), "S-1-1-0");
  EXPECT_STREQ(win::SecurityIdentifier::forUser(1000).toString().c_str(), "S-1-22-1-1000");
  EXPECT_STREQ(win::SecurityIdentifier::forGroup(4294967294u).toString().c_str(),
               "S-1-22-2-4294967294");
  EXPECT_STREQ(win::SecurityIdentifier::forAccountName("root").toString().c_str(), "S-1-22-1-0");
  std::uint8_t wide[6] = {1, 2, 3, 4, 5, 6};
  std::uint32_t subs[2] = {21, 4294967295u};
  EXPECT_STREQ(win::SecurityIdentifier(wide, subs, 2).toString().c_str(),
               "S-1-0x010203040506-21-4294967295");
  std::uint8_t big[6] = {0, 0, 1, 0, 0, 0};
  EXPECT_STREQ(win::SecurityIdentifier(big, subs, 0).toString().c_str(), "S-1-16777216");
  EXPECT_EQ(ioErrorOf([] { win::SecurityIdentifier::forAccountName("jx7-nobody-here"); }), 1332);
}

TEST(SecurityIdentifier, GroupNamesMapToGroupIdentifiers) {
  // A group with no user of that name: Debian's "adm" or "disk".
  for (const char* name : {"adm", "disk", "tty"}) {
    if (getpwnam(name) != nullptr) continue;
    gid_t gid = 0;
    ASSERT_TRUE(platform::findGroup(name, gid));
    gid_t back = 0;
    EXPECT_TRUE(win::SecurityIdentifier::forAccountName(name).toGid(back));
    EXPECT_EQ(back, gid);
    return;
  }
  GTEST_SKIP() << "no group without a user of its name";
}

TEST(SecurityIdentifier, BinaryFormRoundTrips) {
  win::SecurityIdentifier sid = win::SecurityIdentifier::forUser(4242);
  ASSERT_EQ(sid.length(), 16u);
  std::uint8_t bytes[16];
  sid.copyTo(bytes);
  // Revision 1, two sub-authorities, authority 22, then 1 and 4242 little-endian.
  const std::uint8_t expected[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0x92, 0x10, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  EXPECT_TRUE(win::SecurityIdentifier::fromBytes(bytes, 16) == sid);
  EXPECT_FALSE(win::SecurityIdentifier::fromBytes(bytes, 15).isValid());
  uid_t uid = 0;
  EXPECT_TRUE(sid.toUid(uid));
  EXPECT_EQ(uid, 4242u);
  gid_t gid = 0;
  EXPECT_FALSE(sid.toGid(gid));
}

TEST(UserPrincipal, SplittingNormalisesLocalNames) {
  struct Case {
    std::string name;
    bool local;
    std::string normalised;
    std::string domain;
  };
  std::string c = computer();
  std::vector<Case> cases = {
      {"joe", true, c + "\\joe", c},
      {"*own\\joe", true, c + "\\joe", c},
      {"*OWN\\joe  ", true, c + "\\joe", c},
      {" *OWN\\joe", false, " *OWN\\joe", " *OWN"},
      {"*OWNER\\joe", false, "*OWNER\\joe", "*OWNER"},
      {upperCase(c) + "\\joe", true, upperCase(c) + "\\joe", upperCase(c)},
      {lowerCase(c) + "\\joe", true, lowerCase(c) + "\\joe", lowerCase(c)},
      {"XYZ\\joe", false, "XYZ\\joe", "XYZ"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sys::UserPrincipal p(k.name.c_str());
    std::size_t position = 0;
    tstring domain;
    EXPECT_EQ(p.splitName(position, domain), k.local);
    EXPECT_STREQ(p.getName().c_str(), k.normalised.c_str());
    EXPECT_STREQ(domain.c_str(), k.domain.c_str());
    EXPECT_EQ(p.getName().c_str()[position], '\\');
  }
}

class Collect : public sys::ExceptionSuppressor {
 public:
  void suppress(const char* source, RuntimeException& e) override {
    sources.push_back(source);
    texts.push_back(e.what());
  }
  std::vector<std::string> sources, texts;
};

TEST(UserPrincipal, HomeDirectories) {
  passwd* pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  sys::UserPrincipal root(pw->pw_name);
  EXPECT_STREQ(root.getHomeDirectory().c_str(), pw->pw_dir);
  // The profile path of a local account is not looked up.
  tstring out("unchanged");
  root.lookupHomeDirectory(out, sys::kProfilePath, nullptr);
  EXPECT_STREQ(out.c_str(), "unchanged");

  sys::UserPrincipal stranger("XYZ\\joe");
  try {
    stranger.getHomeDirectory();
    ADD_FAILURE() << "no exception";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Could not find the domain controller for the domain 'XYZ'.");
  }
  Collect collect;
  stranger.lookupHomeDirectory(out, sys::kHomeDirectory, &collect);
  EXPECT_STREQ(out.c_str(), "unchanged");
  ASSERT_EQ(collect.sources.size(), 1u);
  EXPECT_EQ(collect.sources[0], "NetGetDCName");
  // A domain name never falls back to the local account of the same user.
  sys::UserPrincipal otherRoot(("OTHERDOMAIN\\" + std::string(pw->pw_name)).c_str());
  EXPECT_EQ(ioErrorOf([&] { otherRoot.getHomeDirectory(); }), -1);
}

TEST(UserPrincipal, CurrentThreadPrincipal) {
  sys::UserPrincipal me;
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(me.getName().c_str(), (computer() + "\\" + pw->pw_name).c_str());
  ASSERT_TRUE(me.hasToken());
  EXPECT_EQ(me.getToken()->uid, geteuid());
  EXPECT_TRUE(me.getSid() == win::SecurityIdentifier::forUser(geteuid()));
  EXPECT_STREQ(me.getLogonSid().toString().c_str(),
               ("S-1-5-5-0-" + std::to_string(geteuid())).c_str());
  me.release();
  EXPECT_FALSE(me.hasToken());
  EXPECT_FALSE(me.getSid().isValid());
}

// An authenticator that answers from a script and records the calls.
class ScriptedAuthenticator : public platform::Authenticator {
 public:
  explicit ScriptedAuthenticator(std::vector<int> answers) : answers_(std::move(answers)) {
    platform::setAuthenticator(this);
  }
  ~ScriptedAuthenticator() override { platform::setAuthenticator(nullptr); }
  int authenticate(const char* user, const char*, platform::LogonKind kind) override {
    calls.emplace_back(user, kind);
    return calls.size() <= answers_.size() ? answers_[calls.size() - 1] : 0;
  }
  std::vector<std::pair<std::string, platform::LogonKind>> calls;

 private:
  std::vector<int> answers_;
};

std::string rootName() { return getpwuid(0)->pw_name; }

struct Failure {
  int code;
  std::string source;
  std::string text;
};
Failure logonFailure(sys::UserPrincipal& p, const char* password) {
  try {
    p.logon(password, 0, nullptr);
  } catch (const sys::IOException& e) {
    return Failure{e.code(), e.source(), e.what()};
  }
  return Failure{0, "", ""};
}

TEST(Logon, AWrongPasswordFailsAtOnce) {
  ScriptedAuthenticator auth({1326});
  sys::UserPrincipal p(rootName().c_str());
  Failure f = logonFailure(p, "secret-pw");
  EXPECT_EQ(f.code, 1326);
  EXPECT_EQ(f.source, "LogonUser(BATCH)");
  EXPECT_EQ(f.text.find("secret-pw"), std::string::npos);
  ASSERT_EQ(auth.calls.size(), 1u);
  EXPECT_EQ(auth.calls[0].second, platform::LogonKind::kBatch);
  EXPECT_FALSE(p.hasToken());
}

TEST(Logon, ARefusedBatchLogonIsTriedInteractively) {
  ScriptedAuthenticator auth({1385, 0});
  sys::UserPrincipal p(rootName().c_str());
  p.logon("pw", 0, nullptr);
  ASSERT_EQ(auth.calls.size(), 2u);
  EXPECT_EQ(auth.calls[1].second, platform::LogonKind::kInteractive);
  ASSERT_TRUE(p.hasToken());
  EXPECT_EQ(p.getToken()->uid, 0u);
  EXPECT_FALSE(p.isProfileLoaded());
}

TEST(Logon, AFailedLogonKeepsThePreviousToken) {
  ScriptedAuthenticator auth({0, 1793, 1793});
  sys::UserPrincipal p(rootName().c_str());
  p.logon("pw", 0, nullptr);
  const platform::Account* before = p.getToken();
  Failure f = logonFailure(p, "pw");
  EXPECT_EQ(f.code, 1793);
  EXPECT_EQ(f.source, "LogonUser(INTERACTIVE)");
  EXPECT_EQ(p.getToken(), before);
}

TEST(Logon, AnUnknownUserFailsLikeAWrongPassword) {
  ScriptedAuthenticator auth({});
  sys::UserPrincipal p("jx7-nobody-here");
  Failure f = logonFailure(p, "pw");
  EXPECT_EQ(f.code, 1326);
  EXPECT_EQ(f.source, "LogonUser(BATCH)");
  EXPECT_TRUE(auth.calls.empty());
}

// An authenticator whose logons set an environment: a refused batch logon
// leaves none of its entries behind.
class EnvironmentAuthenticator : public ScriptedAuthenticator {
 public:
  EnvironmentAuthenticator() : ScriptedAuthenticator({1385, 0}) {}
  int logOn(const char* user, const char* password, platform::LogonKind kind,
            std::vector<std::string>& environment) override {
    environment.push_back(kind == platform::LogonKind::kBatch ? "FROM_BATCH=1" : "FROM_SESSION=2");
    return authenticate(user, password, kind);
  }
};

TEST(Logon, TheTokenKeepsTheEnvironmentOfTheLogonThatSucceeded) {
  EnvironmentAuthenticator auth;
  sys::UserPrincipal p(rootName().c_str());
  p.logon("pw", 0, nullptr);
  ASSERT_TRUE(p.hasToken());
  EXPECT_EQ(p.getToken()->environment, std::vector<std::string>{"FROM_SESSION=2"});
}

std::vector<std::string>* g_lines = nullptr;
void collectLine(const char* text, std::size_t length) { g_lines->emplace_back(text, length); }

TEST(Logon, ThePasswordIsNeverTraced) {
  std::vector<std::string> lines;
  g_lines = &lines;
  platform::TraceSink old = platform::setTraceSink(collectLine);
  ScriptedAuthenticator auth({0});
  sys::UserPrincipal p(("*OWN\\" + rootName()).c_str());
  p.logon("very-secret", sys::kLogonLoadProfile, nullptr);
  platform::setTraceSink(old);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find("very-secret"), std::string::npos);
  EXPECT_NE(lines[0].find("<password>"), std::string::npos);
  EXPECT_TRUE(p.isProfileLoaded());
}

TEST(WindowStation, ObjectsOpenAndGrantAsTracedNoOps) {
  std::vector<std::string> lines;
  g_lines = &lines;
  platform::TraceSink old = platform::setTraceSink(collectLine);
  win::WindowStation own;
  EXPECT_TRUE(own.isOwn());
  win::WindowStation station("WinSta0");
  win::Desktop desktop("Default");
  win::SecurityIdentifier sid = win::SecurityIdentifier::forUser(1000);
  win::setProcessWindowStation(station);
  win::addAceToWindowStation(station, sid);
  win::addAceToDesktop(desktop, sid);
  win::removeAceFromUserObject(station, sid);
  win::removeAceFromUserObject(desktop, sid);
  desktop.close();
  station.close();
  own.close();
  platform::setTraceSink(old);
  EXPECT_GE(lines.size(), 6u);
  EXPECT_NE(lines.back().find("S-1-22-1-1000"), std::string::npos);
}

}  // namespace
