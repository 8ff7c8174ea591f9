// The settings of a run: value forms, the opening of trace and log, the
// start messages with the masked copy of the ini file, and the paths of the
// process files.
#include "svcmgr/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/base/version.h"
#include "jxcore.h"
#include "platform/profile.h"
#include "tests/support/temp_dir.h"

namespace {

using svcmgr::Manager;

// Each value as the manager's settings read it: numbers by their leading
// digits, the port's range with or without its parentheses; `whole` false
// where text was left out or a number left its key's values (the start warns
// of it).
TEST(SettingValues, PortLanguageAndRestartLimit) {
  struct Port {
    const char* text;
    bool usable;
    int first, last;
    bool whole;
  };
  const Port ports[] = {{"(2300,2310)", true, 2300, 2310, true},
                        {"2300,2310", true, 2300, 2310, true},
                        {" ( 2300 , 2310 ) ", true, 2300, 2310, true},
                        {"2300", true, 2300, 2300, true},
                        {"(2300)", true, 2300, 2300, true},
                        {"65535", true, 65535, 65535, true},
                        {"2310,2300", true, 2310, 2310, true},
                        {"(2300,2310", true, 2300, 2310, true},  // cut at ")": none needed
                        {"0", true, 0, 0, true},
                        {"(0,0)", true, 0, 0, true},  // no port, as 0
                        {"0,x", true, 0, 0, false},
                        {"", true, 0, 0, true},
                        {"x", true, 0, 0, false},  // no digits: 0, no port
                        {"2300x", true, 2300, 2300, false},
                        {"22x", true, 22, 22, false},
                        {"(2300,2310)x", true, 2300, 2310, false},
                        {"2300,", true, 2300, 2300, false},
                        {"70000", false, 0, 0, true},
                        {"65536", false, 0, 0, true},
                        {"2300,70000", false, 0, 0, true},
                        {"-1", false, 0, 0, true},
                        {"0,5", false, 0, 0, true}};
  for (const Port& p : ports) {
    const svcmgr::PortSetting read = svcmgr::ReadPortSetting(p.text);
    EXPECT_EQ(read.usable, p.usable) << p.text;
    EXPECT_EQ(read.first, p.first) << p.text;
    EXPECT_EQ(read.last, p.last) << p.text;
    if (p.usable) {
      EXPECT_EQ(read.whole, p.whole) << p.text;
    }
  }
  struct Language {
    const char* text;
    char primary, secondary;
  };
  const Language languages[] = {
      {"( D , E )", 'D', 'E'}, {"D,E", 'D', 'E'}, {"(E,D)", 'E', 'D'}, {"\t(F)", 'F', 'F'}};
  for (const Language& l : languages) {
    char p = '?', s = '?';
    svcmgr::ParseLanguageSetting(l.text, p, s);
    EXPECT_EQ(p, l.primary) << l.text;
    EXPECT_EQ(s, l.secondary) << l.text;
  }
  struct Limit {
    const char* text;
    bool whole;
    int minutes, count;
  };
  const Limit limits[] = {{"10", true, 10, 3},
                          {"(0,3)", true, 0, 3},
                          {"(60,0)", true, 60, 0},
                          {"( 5 , 7 )", true, 5, 7},
                          {"(60,3)", true, 60, 3},
                          {"60,3", true, 60, 3},
                          {"(60,3", true, 60, 3},
                          {"(60,-1)", false, 60, 0},
                          {"(1048577,3)", false, 1048576, 3},
                          {"(1048576,1048576)", true, 1048576, 1048576},
                          {"(60,3)x", false, 60, 3},
                          {"60x", false, 60, 3},
                          {"(,3)", false, 0, 3}};
  for (const Limit& l : limits) {
    int minutes = -1, count = -1;
    EXPECT_EQ(svcmgr::ReadRestartLimitSetting(l.text, minutes, count), l.whole) << l.text;
    EXPECT_EQ(minutes, l.minutes) << l.text;
    EXPECT_EQ(count, l.count) << l.text;
  }
  struct Number {
    const char* text;
    bool whole;
    long value;
  };
  const Number numbers[] = {{"0", true, 0},      {" 60\t", true, 60},
                            {"+7", true, 7},     {"100", true, 100},
                            {"101", false, 100},  // within the key's bounds
                            {"-1", false, 0},    {"6O", false, 6},
                            {"60 s", false, 60}, {"", false, 0},
                            {"-", false, 0},     {"1e3", false, 1},
                            {"0x10", false, 0},  {"99999999999999999999", false, 100}};
  for (const Number& n : numbers) {
    long value = -1;
    EXPECT_EQ(svcmgr::ReadSettingNumber(n.text, 0, 100, value), n.whole) << n.text;
    EXPECT_EQ(value, n.value) << n.text;
  }
}

TEST(SettingValues, ExtensionsAndSecretLines) {
  EXPECT_EQ(svcmgr::replaceExtension("/opt/jx7/jxsvcmgr", "ini"), "/opt/jx7/jxsvcmgr.ini");
  EXPECT_EQ(svcmgr::replaceExtension("/opt/jx7.d/jxsvcmgr", "log"), "/opt/jx7.d/jxsvcmgr.log");
  EXPECT_EQ(svcmgr::replaceExtension("/opt/a.b.ini", "trc"), "/opt/a.b.trc");
  EXPECT_EQ(svcmgr::replaceExtension("m.ini", "smr"), "m.smr");

  for (const char* key : {"password", "Password ", "OLD_PASSWORD", "request_key", "Request_Key",
                          "\vrequest_key\f\r", "\x1frequest_key", "request\x01_key", "pass\x7fword",
                          "[password", "(request_key)", "[GLOBAL\x01request_key"}) {
    EXPECT_TRUE(svcmgr::IsSecretIniKey(key)) << key;
  }
  for (const char* key : {"port", "pass", "text", "request key", "requestkey", ""}) {
    EXPECT_FALSE(svcmgr::IsSecretIniKey(key)) << key;
  }
}

sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  if (strchr(text, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
  }
  return s;
}

TEST(SettingValues, TheHostAddressOfTheStartLine) {
  struct Case {
    std::vector<const char*> addresses;
    const char* chosen;
  };
  const Case cases[] = {
      {{"10.1.2.3"}, "::ffff:10.1.2.3"},
      {{"127.0.0.1", "2001:db8::1", "192.168.0.5"}, "::ffff:192.168.0.5"},
      {{"127.0.0.1", "FE80::1", "2001:db8::1"}, "2001:db8::1"},
      {{"fe80::1", "::1"}, "::1"},
      {{"fe80::1", "127.0.0.1", "fe80::2"}, "::ffff:127.0.0.1"},
      {{"fe80::1", "fe80::2"}, "fe80::2"},
      {{}, "?.?.?.?"},
  };
  for (const Case& c : cases) {
    std::vector<sockaddr_storage> list;
    for (const char* a : c.addresses) list.push_back(address(a));
    EXPECT_EQ(svcmgr::ChooseHostAddress(list), c.chosen);
  }
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    m_.ownDirectory = dir_.path();
    m_.iniPath = dir_.file("jxsvcmgr.ini");
  }
  ~SettingsTest() override {
    if (m_.log != 0) svcmgr::CloseSettingsAndLog(m_, false);
  }
  void writeIni(const std::string& text) { jxtest::writeFile(m_.iniPath, text); }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.file(name).c_str(), &st) == 0;
  }

  jxtest::TempDir dir_;
  Manager m_;
};

TEST_F(SettingsTest, ReadsTheGlobalAndTheInstallationSettings) {
  const std::string ini =
      "[GLOBAL]\nport=(2300,2310)\nlanguage=( D , E )\nrestart_delay=0\nrestart_limit=10\n"
      "password=sixteen-chars-pw\njxprot=3\nlogging=" +
      dir_.file("global.log") + "\n[Destination A]\nlogging=" + dir_.file("a##.log") +
      "\nlogcount=2\n";
  writeIni(ini);
  jxtest::writeFile(dir_.file("a00.log"), "older\n");
  m_.installName = "A";
  svcmgr::OpenSettingsAndLog(m_);
  svcmgr::ReadProcessFileSettings(m_);
  const svcmgr::SvcSettings& s = m_.settings;
  EXPECT_EQ(s.portFirst, 2300);
  EXPECT_EQ(s.portLast, 2310);
  EXPECT_EQ(s.restartDelaySeconds, 1);
  EXPECT_EQ(s.restartWindowMinutes, 10);
  EXPECT_EQ(s.restartLimitCount, 3);
  EXPECT_TRUE(s.passwordConfigured);
  EXPECT_TRUE(s.passwordUsable);
  EXPECT_EQ(s.password, "sixteen-chars-pw");
  EXPECT_EQ(s.jxprot, 3);
  EXPECT_EQ(m_.library, 0);  // no JX.msl in the own directory
  EXPECT_NE(m_.log, 0);
  EXPECT_EQ(m_.trace, 0);  // no [TRACE]: no trace file
  EXPECT_FALSE(exists("jxsvcmgr.trc"));

  // The installation's log, its generations rotated.
  EXPECT_EQ(s.logging, dir_.file("a00.log"));
  EXPECT_EQ(jxtest::readFile(dir_.file("a01.log")), "older\n");
  EXPECT_FALSE(exists("global.log"));

  // Defaults of the process files beside the ini file, which stays as the
  // user wrote it.
  EXPECT_EQ(s.definitionFile, dir_.file("JX7.smd"));
  EXPECT_EQ(s.startListFile, dir_.file("JX7.smc"));
  EXPECT_EQ(s.restartStateFile, dir_.file("JX7.smr"));
  EXPECT_EQ(jxtest::readFile(m_.iniPath), ini);
  EXPECT_TRUE(m_.refusals.empty());
}

TEST_F(SettingsTest, AnEmptyInstallationLogFallsBackAndGivenPathsExpandOwn) {
  writeIni(
      "[GLOBAL]\nlogging=*OWN/g##.log\nlogcount=3\ndeffile=*OWN/defs.smd\n"
      "[Destination A]\nlogging=\ncmdfile=*OWN/x.list\n");
  jxtest::writeFile(dir_.file("g00.log"), "before\n");
  m_.installName = "A";
  svcmgr::OpenSettingsAndLog(m_);
  svcmgr::ReadProcessFileSettings(m_);
  EXPECT_EQ(m_.settings.logging, dir_.file("g00.log"));
  EXPECT_EQ(jxtest::readFile(dir_.file("g01.log")), "before\n");
  // deffile is read from the installation's section only.
  EXPECT_EQ(m_.settings.definitionFile, dir_.file("JX7.smd"));
  EXPECT_EQ(m_.settings.startListFile, dir_.file("x.list"));
  EXPECT_EQ(m_.settings.restartStateFile, dir_.file("x.smr"));
  EXPECT_EQ(m_.settings.portFirst, 0);
  EXPECT_EQ(m_.settings.restartDelaySeconds, 60);
  EXPECT_EQ(m_.settings.restartWindowMinutes, 60);
  EXPECT_EQ(m_.settings.restartLimitCount, 3);
  EXPECT_FALSE(m_.settings.passwordConfigured);
}

TEST_F(SettingsTest, PasswordForms) {
  std::vector<char> form(64, '\0');
  ASSERT_EQ(ZUSTRNG_EnVorel(form.data(), "secret"), 0);
  struct Case {
    std::string value;
    bool usable;
    std::string password;
  };
  const Case cases[] = {
      {"sixteen-chars-pw", true, "sixteen-chars-pw"},
      {form.data(), true, "secret"},
      {"seventeen-chars-p", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    jxtest::TempDir dir;
    Manager m;
    m.ownDirectory = dir.path();
    m.iniPath = dir.file("m.ini");
    jxtest::writeFile(m.iniPath, "[GLOBAL]\npassword=" + c.value + "\n");
    svcmgr::OpenSettingsAndLog(m);
    EXPECT_TRUE(m.settings.passwordConfigured);
    EXPECT_EQ(m.settings.passwordUsable, c.usable);
    EXPECT_EQ(m.settings.password, c.password);
    svcmgr::CloseSettingsAndLog(m, false);
    std::string log = jxtest::readFile(dir.file("m.log"));
    EXPECT_EQ(log.find(c.value), std::string::npos);
    std::size_t warned = log.find("password is not usable");
    EXPECT_EQ(warned != std::string::npos, !c.usable);
    if (warned != std::string::npos) {
      EXPECT_EQ(log.find("password is not usable", warned + 1), std::string::npos);
    }
  }
}

TEST_F(SettingsTest, TheStartMessagesAndTheMaskedCopyOfTheIniFile) {
  std::string msl = jxtest::sourceDir() + "/agent/core/JX.msl";
  std::string ini = "[GLOBAL]\r\nhelplib=" + msl +
                    "\r\nlanguage=(E,D)\r\npassword=topsecret\r\nPassword = also-secret\r\n"
                    "Old_PASSWORD=%~\r\nrequest_key=key-text\r\nport=0\r\n[TRACE]\r\ncmd=1\r\n"
                    "file=" +
                    dir_.file("t.trc") + "\r\n";
  // As an editor may save it: the mark is read past, and no part of the copy.
  writeIni("\xEF\xBB\xBF" + ini);
  svcmgr::OpenSettingsAndLog(m_);
  EXPECT_NE(m_.library, 0);
  EXPECT_NE(m_.trace, 0);
  EXPECT_TRUE(exists("t.trc"));
  svcmgr::CloseSettingsAndLog(m_, true);
  std::string log = jxtest::readFile(dir_.file("jxsvcmgr.log"));
  // A short secret of characters no generated name (a temporary directory,
  // the host) holds, so that it cannot stand in the log by chance.
  for (const char* secret : {"topsecret", "also-secret", "%~", "key-text"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  auto has = [&](const std::string& text) { return log.find(text) != std::string::npos; };
  EXPECT_TRUE(has(" - U00022000 Service manager version 12.2.0+build.1197 (built " +
                  std::to_string(jx7::buildEpoch()) + ") started.\r\n"));
  EXPECT_TRUE(
      has(" - U00022045 Built on " + jx7::buildDate() + " at " + jx7::buildTime() + ".\r\n"));
  EXPECT_TRUE(has(" - U00022024 Settings file: " + m_.iniPath + "\r\n"));
  std::string rule = " - " + std::string(100, '-') + "\r\n";
  std::string copy = rule;
  const std::vector<std::string> masked = {
      "[GLOBAL]",     "helplib=" + msl,  "language=(E,D)", "password=???", "password=???",
      "password=???", "request_key=???", "port=0",         "[TRACE]",      "cmd=1"};
  for (const std::string& line : masked) copy += " - " + line + "\r\n";
  // Without the stamps the copy is the ini file, masked.
  std::string unstamped;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find("\r\n", at);
    std::string line = log.substr(at, end - at);
    unstamped += line.substr(19) + "\r\n";
    at = end + 2;
  }
  EXPECT_NE(unstamped.find(copy), std::string::npos) << unstamped;
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  EXPECT_TRUE(has(" - U00022046 Host " + std::string(host) + ", address "));
  EXPECT_TRUE(has(", service manager process id " + std::to_string(getpid()) + ".\r\n"));
  EXPECT_TRUE(has(" - U00022002 Service manager version 12.2.0+build.1197 ended without"));
  // The trace got the log's lines.
  EXPECT_NE(jxtest::readFile(dir_.file("t.trc")).find("U00022000"), std::string::npos);
}

// Control bytes before, after and within every secret key, and secret lines
// with each flaw the reader names: no secret reaches the log or standard
// error (the journal), whatever the reader makes of the line.
TEST_F(SettingsTest, NoSecretReachesTheLogOrTheJournalWhateverBytesStandAroundIt) {
  const std::string nul("\0", 1);
  const std::vector<std::string> lines = {
      "\x1frequest_key=Secret01",
      "request_key\x01=Secret02",
      "\x02request_key\x1e = Secret03\x03",
      "request\x04_key=Secret04",
      "\x1fpassword=Secret05",
      "pass\x05word\x06=Secret06",
      "Password\x0b=Secret07",
      ";\x01request_key=Secret08",
      "password=Secret09" + nul,
      nul + "request_key=Secret10",
      "Secret11" + nul,
      "[password=Secret12",
      "(request_key)=Secret13",
      "[GLOBAL\x01request_key=Secret14",
      "\x1f#password=Secret15",
  };
  std::string ini = "[GLOBAL]\nport=0\n";
  for (const std::string& line : lines) ini += line + "\n";
  ini += "[TRACE]\ncmd=0\n";
  writeIni(ini);
  m_.journal = true;
  int into = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(into, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(into, STDERR_FILENO);
  svcmgr::OpenSettingsAndLog(m_);
  svcmgr::CloseSettingsAndLog(m_, false);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(into);
  // The reader took the keys around which control bytes stood.
  EXPECT_EQ(m_.settings.requestKey, "Secret01");
  const std::string err = jxtest::readFile(dir_.file("stderr"));
  const std::string log = jxtest::readFile(dir_.file("jxsvcmgr.log"));
  for (const std::string& text : {err, log}) {
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
  }
  // Each unread line is named by its number and its flaw; a flawed entry by
  // what stands before its '='.
  EXPECT_NE(err.find("<4>jxsvcmgr: warning: Line 11 of the ini file " + m_.iniPath +
                     " holds a NUL byte and is not read.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Line 14 of the ini file " + m_.iniPath + ", '[password=...', is no section"),
            std::string::npos)
      << err;
  // The copy shows each line of the file, the secrets masked.
  for (const char* shown : {" - request_key=???\r\n", " - password=???\r\n", " - ???\r\n",
                            " - request?_key=???\r\n", " - pass?word=???\r\n"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << shown << log;
  }
}

TEST_F(SettingsTest, AMissingIniFileGivesTheDefaults) {
  m_.iniPath = dir_.file("missing.ini");
  svcmgr::OpenSettingsAndLog(m_);
  EXPECT_EQ(m_.settings.portFirst, 0);
  EXPECT_EQ(m_.settings.restartDelaySeconds, 60);
  svcmgr::CloseSettingsAndLog(m_, false);
  std::string log = jxtest::readFile(dir_.file("missing.log"));
  EXPECT_NE(log.find("U22028 ??? (" + m_.iniPath + "|2|)"), std::string::npos) << log;
  EXPECT_NE(log.find("No such file or directory"), std::string::npos);
  EXPECT_NE(log.find("U22001 ??? (12.2.0+build.1197|)"), std::string::npos);

  // A missing file is no unreadable one; its defaults make no file.
  EXPECT_TRUE(m_.refusals.empty());
  svcmgr::ReadProcessFileSettings(m_);
  EXPECT_EQ(m_.settings.definitionFile, dir_.file("JX7.smd"));
  EXPECT_FALSE(exists("missing.ini"));
}

// Only a port the manager cannot use gives no start; the log and the line
// for standard error name the section, key and value. A value used other
// than as written (read in part, a number beyond its key's values) is used as
// its one reading gives it, and a warning names it with that value and why.
TEST_F(SettingsTest, OnlyAPortThatCannotBeUsedIsRefusedAndOtherValuesAreNamed) {
  struct Case {
    const char* ini;
    const char* refusal;  // empty: none
    const char* warning;  // empty: none
    std::function<bool(const svcmgr::SvcSettings&)> read;
  };
  const auto any = [](const svcmgr::SvcSettings&) { return true; };
  const std::string part = "the key takes only what it can read of this text";
  const Case cases[] = {
      {"[GLOBAL]\nport=70000\n", "[GLOBAL] port=70000 is not 0, a port from 1 to 65535", "", any},
      {"[GLOBAL]\nport=(2300,70000)\n", "[GLOBAL] port=(2300,70000) is not 0,", "", any},
      {"[GLOBAL]\nport=-1\n", "[GLOBAL] port=-1 is not 0,", "", any},
      {"[GLOBAL]\nport=(0,5)\n", "[GLOBAL] port=(0,5) is not 0,", "", any},
      {"[GLOBAL]\nport=(0,0)\n", "", "",
       [](const svcmgr::SvcSettings& s) { return s.portFirst == 0 && s.portLast == 0; }},
      {"[GLOBAL]\nport=22x\n", "",
       "[GLOBAL] port='22x' is used as 22: the key takes only what it can read of this text",
       [](const svcmgr::SvcSettings& s) { return s.portFirst == 22 && s.portLast == 22; }},
      {"[GLOBAL]\nrestart_delay=60s\n", "",
       "[GLOBAL] restart_delay='60s' is used as 60: the key takes only what it can read of this "
       "text",
       [](const svcmgr::SvcSettings& s) { return s.restartDelaySeconds == 60; }},
      {"[GLOBAL]\nrestart_delay=\"60s\" ; seconds\n", "",
       "[GLOBAL] restart_delay='60s' is used as 60: the key takes only what it can read of this "
       "text",
       any},
      {"[GLOBAL]\nrestart_delay=-1\n", "",
       "[GLOBAL] restart_delay='-1' is used as 1: the key takes values from 1 to 1048576",
       [](const svcmgr::SvcSettings& s) { return s.restartDelaySeconds == 1; }},
      {"[GLOBAL]\nrestart_delay=99999999999999999999\n", "",
       "[GLOBAL] restart_delay='99999999999999999999' is used as 1048576: the key takes values "
       "from 1 to 1048576",
       [](const svcmgr::SvcSettings& s) { return s.restartDelaySeconds == 1048576; }},
      {"[GLOBAL]\nrestart_delay=soon\n", "",
       "[GLOBAL] restart_delay='soon' is used as 1: the key takes only what it can read of this "
       "text, and the key takes values from 1 to 1048576",
       [](const svcmgr::SvcSettings& s) { return s.restartDelaySeconds == 1; }},
      // A ';' after no blank is text: the count after it is not read, the default 3 stands.
      {"[GLOBAL]\nrestart_limit=(60;3)\n", "",
       "[GLOBAL] restart_limit='(60;3)' is used as (60,3): the key takes only what it can read "
       "of this text",
       [](const svcmgr::SvcSettings& s) {
         return s.restartWindowMinutes == 60 && s.restartLimitCount == 3;
       }},
      {"[GLOBAL]\nrestart_limit=(60,3)x\n", "",
       "[GLOBAL] restart_limit='(60,3)x' is used as (60,3): the key takes only what it can read "
       "of this text",
       any},
      {"[GLOBAL]\nrestart_limit=(60,-1)\n", "",
       "[GLOBAL] restart_limit='(60,-1)' is used as (60,0): the key takes numbers from 0 to "
       "1048576",
       [](const svcmgr::SvcSettings& s) { return s.restartLimitCount == 0; }},
      {"[GLOBAL]\njxprot=3 x ; lines\n", "",
       "[GLOBAL] jxprot='3 x' is used as 3: the key takes only what it can read of this text",
       [](const svcmgr::SvcSettings& s) { return s.jxprot == 3; }},
      {"[GLOBAL]\njxprot=70000\n", "",
       "[GLOBAL] jxprot='70000' is used as 65535: the key takes values from 0 to 65535",
       [](const svcmgr::SvcSettings& s) { return s.jxprot == 65535; }},
      {"[GLOBAL]\njxprot=-1\n", "",
       "[GLOBAL] jxprot='-1' is used as 0: the key takes values from 0 to 65535",
       [](const svcmgr::SvcSettings& s) { return s.jxprot == 0; }},
      {"[GLOBAL]\nlogcount=five\n", "",
       "[GLOBAL] logcount='five' is used as 0: the key takes only what it can read of this text",
       any},
      {"[GLOBAL]\nlogcount=-1\n", "",
       "[GLOBAL] logcount='-1' is used as 0: the key takes values from 0 to 999", any},
      {"[TRACE]\ncmd=yes\n", "",
       "[TRACE] cmd='yes' is used as y: the key takes only what it can read of this text",
       [](const svcmgr::SvcSettings& s) { return s.traceCmd == 'y'; }},
      {"[TRACE]\ntcp/ip=10\n", "",
       "[TRACE] tcp/ip='10' is used as 1: the key takes only what it can read of this text",
       [](const svcmgr::SvcSettings& s) { return s.traceTcp == '1'; }},
      {"[TRACE]\ncmd=1\ntrccount=2x\nfile=*OWN/t.trc\n", "",
       "[TRACE] trccount='2x' is used as 2: the key takes only what it can read of this text", any},
      // The installation's section gives logcount only with its own logging.
      {"[Destination A]\nlogcount=1000\n", "", "", any},
      {"[Destination A]\nlogging=*OWN/a.log\nlogcount=1000\n", "",
       "[Destination A] logcount='1000' is used as 999: the key takes values from 0 to 999", any},
      {"[GLOBAL]\nport=(2300,2310)\nrestart_delay=1\nrestart_limit=(0,0)\njxprot=65535\n"
       "logcount=999\n[TRACE]\ncmd=0\n",
       "", "", any},
      {"[GLOBAL]\nport=\nrestart_delay=\n", "", "",  // empty: the default
       [](const svcmgr::SvcSettings& s) {
         return s.portFirst == 0 && s.restartDelaySeconds == 60;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    jxtest::TempDir dir;
    Manager m;
    m.ownDirectory = dir.path();
    m.iniPath = dir.file("m.ini");
    m.installName = "A";
    jxtest::writeFile(m.iniPath, c.ini);
    svcmgr::OpenSettingsAndLog(m);
    svcmgr::CloseSettingsAndLog(m, true);
    EXPECT_TRUE(c.read(m.settings));
    std::string log = jxtest::readFile(
        dir.file(std::string(c.ini).find("a.log") != std::string::npos ? "a.log" : "m.log"));
    if (*c.warning != '\0') {
      EXPECT_NE(log.find(" - " + std::string(c.warning) + ".\r\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("is used as") == std::string::npos, *c.warning == '\0') << log;
    if (*c.refusal == '\0') {
      EXPECT_TRUE(m.refusals.empty()) << m.refusals.front();
      continue;
    }
    ASSERT_EQ(m.refusals.size(), 1u);
    EXPECT_EQ(m.refusals[0].rfind(std::string("jxsvcmgr: ") + c.refusal, 0), 0u) << m.refusals[0];
    EXPECT_NE(m.refusals[0].find("; the service manager does not start."), std::string::npos);
    EXPECT_NE(log.find(" - " + m.refusals[0].substr(10) + "\r\n"), std::string::npos) << log;
  }
}

// Values as the readers of the settings take them: in double quotes, with a
// "; comment" after them, and 0 where the ranges allow it.
TEST_F(SettingsTest, QuotedValuesCommentsAndZerosAreRead) {
  writeIni(
      "[GLOBAL]\nport=\"(2300,2310)\" ; the range\nrestart_delay=\"0\"\n"
      "restart_limit=10 ; minutes, 3 restarts\njxprot=\"3\" ; lines held\nlogging=" +
      dir_.file("run.log") +
      "\nlogcount=\"0\"\n[TRACE]\ncmd=\"1\" ; requests\ntcp/ip=0 ; off\ntrccount=0 ; none\n"
      "file=" +
      dir_.file("run.trc") + "\n[Destination A]\nlogcount=0 ; none\n");
  m_.installName = "A";
  svcmgr::OpenSettingsAndLog(m_);
  EXPECT_TRUE(m_.refusals.empty()) << m_.refusals.front();
  const svcmgr::SvcSettings& s = m_.settings;
  EXPECT_EQ(s.portFirst, 2300);
  EXPECT_EQ(s.portLast, 2310);
  EXPECT_EQ(s.restartDelaySeconds, 1);  // 0 is used as 1 (and named)
  EXPECT_EQ(s.restartWindowMinutes, 10);
  EXPECT_EQ(s.restartLimitCount, 3);
  EXPECT_EQ(s.jxprot, 3);
  EXPECT_EQ(s.traceCmd, '1');
  EXPECT_EQ(s.traceTcp, '0');
  EXPECT_NE(m_.trace, 0);
}

// As the agent does: once at start, every key the manager does not read.
TEST_F(SettingsTest, UnknownKeysAreNamedOnceInTheLogAndOnStandardError) {
  writeIni(
      "[GLOBAL]\nrestart_dealy=10\nport=0\nRESTART_DEALY=11\n[TRACE]\nrestart_delay=1\n"
      "cmd=0\n[MVPKI]\nTrusted_Cert_Folder=x\ncertificat=y\n[Destination A]\nlogging=\n"
      "port=5\n[Destination B]\nwhatever=1\n[VARIABLES]\nanything=1\n");
  m_.installName = "A";
  m_.journal = true;
  int into = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(into, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(into, STDERR_FILENO);
  svcmgr::OpenSettingsAndLog(m_);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(into);
  EXPECT_TRUE(m_.refusals.empty());
  const char* warned[] = {"restart_dealy in [GLOBAL]", "restart_delay in [TRACE]",
                          "certificat in [MVPKI]", "port in [Destination A]"};
  std::string err = jxtest::readFile(dir_.file("stderr"));
  std::string expected =
      "<6>jxsvcmgr: U22000 ??? (12.2.0+build.1197|" + jx7::buildTimeUtc() + "|)\n";
  for (const char* w : warned) {
    expected += std::string("<4>jxsvcmgr: warning: The key ") + w +
                " is not known to the service manager and is ignored.\n";
  }
  EXPECT_EQ(err, expected);
  svcmgr::CloseSettingsAndLog(m_, false);
  std::string log = jxtest::readFile(dir_.file("jxsvcmgr.log"));
  for (const char* w : warned) {
    std::string line = std::string(" - The key ") + w + " is not known";
    std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << w;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << w;
  }
  EXPECT_EQ(log.find("RESTART_DEALY in"), std::string::npos);
  EXPECT_EQ(log.find("whatever"), log.find("whatever=1"));  // copied, not warned of
}

// logrotate: rename, then SIGHUP. The name is opened anew; a name that now
// leads through a link, or to another user's file, is not.
TEST_F(SettingsTest, ReopenLogsOpensTheNameAnewOnlyWhenItLeadsElsewhere) {
  writeIni("[GLOBAL]\nlogging=" + dir_.file("run.log") +
           "\n[TRACE]\ncmd=1\nfile=" + dir_.file("run.trc") + "\n");
  svcmgr::OpenSettingsAndLog(m_);
  // Not renamed: the same file is written on, nothing is cut.
  svcmgr::ReopenLogs(m_);
  m_.logText("line one");
  std::string first = jxtest::readFile(dir_.file("run.log"));
  EXPECT_NE(first.find("U22000"), std::string::npos);
  EXPECT_NE(first.find("is still the one written"), std::string::npos);
  EXPECT_NE(first.find("line one"), std::string::npos);

  ASSERT_EQ(::rename(dir_.file("run.log").c_str(), dir_.file("run.log.1").c_str()), 0);
  ASSERT_EQ(::rename(dir_.file("run.trc").c_str(), dir_.file("run.trc.1").c_str()), 0);
  svcmgr::ReopenLogs(m_);
  m_.logText("line two");
  std::string fresh = jxtest::readFile(dir_.file("run.log"));
  EXPECT_NE(fresh.find("U2001284 ??? (" + dir_.file("run.log") + "|)"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("line two"), std::string::npos);
  EXPECT_EQ(fresh.find("line one"), std::string::npos);
  std::string older = jxtest::readFile(dir_.file("run.log.1"));
  EXPECT_NE(older.find("line one"), std::string::npos);
  EXPECT_EQ(older.find("line two"), std::string::npos);
  EXPECT_NE(older.find("U2001284 ??? (" + dir_.file("run.trc") + "|)"), std::string::npos);
  // The log's lines reach the new trace.
  EXPECT_NE(jxtest::readFile(dir_.file("run.trc")).find("line two"), std::string::npos);

  // A link in place of the renamed log: not followed, the old file goes on.
  jxtest::writeFile(dir_.file("target"), "not the log's\n");
  ASSERT_EQ(::rename(dir_.file("run.log").c_str(), dir_.file("run.log.2").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("run.log").c_str()), 0);
  svcmgr::ReopenLogs(m_);
  m_.logText("line three");
  EXPECT_EQ(jxtest::readFile(dir_.file("target")), "not the log's\n");
  std::string kept = jxtest::readFile(dir_.file("run.log.2"));
  EXPECT_NE(kept.find("The log file " + dir_.file("run.log") +
                      " was not opened anew (SIGHUP): it is a symbolic link; the log goes on "
                      "where it is."),
            std::string::npos)
      << kept;
  EXPECT_NE(kept.find("line three"), std::string::npos);
  if (::geteuid() == 0) {
    // Another user's file: not opened either.
    ASSERT_EQ(::unlink(dir_.file("run.log").c_str()), 0);
    jxtest::writeFile(dir_.file("run.log"), "another user's\n");
    ASSERT_EQ(::chown(dir_.file("run.log").c_str(), 65534, 65534), 0);
    svcmgr::ReopenLogs(m_);
    EXPECT_EQ(jxtest::readFile(dir_.file("run.log")), "another user's\n");
    EXPECT_NE(jxtest::readFile(dir_.file("run.log.2")).find("it is a file of uid 65534"),
              std::string::npos);
  }
}

// Whoever may write the log's directory flips the log's and the trace's names
// between nothing, a link to a file of the manager's user and a second name
// of it, while the manager starts and reopens its logs: that file is never
// emptied or written.
TEST_F(SettingsTest, ALogNameFlippedToAnotherFileNeverLeadsThere) {
  const std::string victim = dir_.file("victim.conf");
  jxtest::writeFile(victim, "secret=1\n");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);  // anyone may put names there
  writeIni("[GLOBAL]\nlogging=" + dir_.file("run.log") +
           "\n[TRACE]\ncmd=1\nfile=" + dir_.file("run.trc") + "\n");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string names[] = {dir_.file("run.log"), dir_.file("run.trc")};
    while (!stop) {
      for (const std::string& name : names) {
        (void)::symlink(victim.c_str(), name.c_str());
        ::unlink(name.c_str());
        (void)::link(victim.c_str(), name.c_str());
        ::unlink(name.c_str());
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    Manager m;
    m.ownDirectory = dir_.path();
    m.iniPath = m_.iniPath;
    svcmgr::OpenSettingsAndLog(m);
    m.logText("round " + std::to_string(round));
    svcmgr::ReopenLogs(m);
    m.logText("reopened");
    svcmgr::CloseSettingsAndLog(m, false);
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(jxtest::readFile(victim), "secret=1\n");
  // The admin hears of the open directory.
  Manager m;
  m.ownDirectory = dir_.path();
  m.iniPath = m_.iniPath;
  svcmgr::OpenSettingsAndLog(m);
  svcmgr::CloseSettingsAndLog(m, false);
  for (const char* what : {"log", "trace"}) {
    EXPECT_NE(jxtest::readFile(dir_.file("run.log"))
                  .find(std::string(" - The ") + what + " directory " + dir_.path() +
                        "/ may be written by others (mode 1777): the " + what +
                        " is opened only as a file of the service manager's own user, never "
                        "through a link.\r\n"),
              std::string::npos)
        << what;
  }
}

TEST_F(SettingsTest, InConsoleModeEveryLogLineAlsoGoesToTheConsole) {
  writeIni("[GLOBAL]\nlogging=" + dir_.file("run.log") + "\n");
  int console = ::open(dir_.file("console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(console, 0);
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(console, STDOUT_FILENO), STDOUT_FILENO);
  m_.consoleMode = true;
  svcmgr::OpenSettingsAndLog(m_);
  svcmgr::CloseSettingsAndLog(m_, false);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(console);
  std::string shown = jxtest::readFile(dir_.file("console"));
  EXPECT_EQ(shown, jxtest::readFile(dir_.file("run.log")));
  EXPECT_NE(shown.find("U22001"), std::string::npos);
}

}  // namespace
