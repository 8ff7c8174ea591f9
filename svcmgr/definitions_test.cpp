// The definition file, the start list and the restart state: reading the
// Part's edge cases, writing them back, planned starts and re-attaching.
#include "svcmgr/definitions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/process.h"
#include "jxcore.h"
#include "platform/spawn.h"
#include "svcmgr/svcmgr_test_util.h"
#include "tests/support/fixed_clock.h"

namespace {

using svcmgr::SvcProcessEntry;

class DefinitionsTest : public svctest::ManagerTest {
 protected:
  DefinitionsTest() {
    m_.settings.definitionFile = dir_.file("JX7.smd");
    m_.settings.startListFile = dir_.file("JX7.smc");
    m_.settings.restartStateFile = dir_.file("JX7.smr");
    m_.settings.jxprot = 4;
  }
  // Writes the lines with CR LF.
  void writeLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    jxtest::writeFile(path, text);
  }
  const SvcProcessEntry& entry(const std::string& name) {
    const SvcProcessEntry* e = m_.list.find(name);
    EXPECT_NE(e, nullptr) << name;
    static const SvcProcessEntry none;
    return e != nullptr ? *e : none;
  }
};

TEST_F(DefinitionsTest, ReadsTheEdgeCasesOfDefinitions) {
  const std::string longName(65, 'n');
  const std::vector<std::string> lines = {
      "define Agent;cmd",                                        // 1
      "DEFINE Quoted;sh -c \"a;b\" x;/work dir/;INI=agent.ini",  // 2
      "VAR  BIN ;  C:\\A  ",                                     // 3
      "DEFINE Bin;*BIN\\x.exe -y;*BIN\\",                        // 4
      "DEFINE Logon;prog;;LOGON=(user1,plainpw,dom)",            // 5
      "DEFINE Title;prog;;WINTITLE=*JX7*;START1=(v&comma;1,run &lp;1&rp; *BIN);START2=(v2,two)",
      "DEFINE Tabs;a\tb;",                               // 7
      "UNKNOWN line",                                    // 8
      "DEFINE BadLogon;prog;;LOGON=(user,secretpw,dom",  // 9
      "VAR NOSEMI",                                      // 10
      "DEFINE NoSemi",                                   // 11
      "DEFINE " + longName + ";prog",                    // 12
      "! DEFINE Deleted;x",                              // 13
      "",                                                // 14
      "DEFINE Long;" + std::string(7200, 'x'),           // 15
      "DEFINE BadStart;p;;START1=(v,never",              // 16
      "DEFINE Own;*OWN/bin/agent;*OWN",                  // 17
      "DEFINE Empty;",                                   // 18
  };
  writeLines(m_.settings.definitionFile, lines);
  svcmgr::ReadDefinitionFile(m_);

  std::vector<std::string> names;
  for (const auto& e : m_.list.entries) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Agent", "Quoted", "Bin", "Logon", "Title", "Tabs",
                                             "Own", "Empty"}));

  const SvcProcessEntry& agent = entry("Agent");
  EXPECT_EQ(agent.commandLine, "cmd");
  EXPECT_EQ(agent.workingDirectory, "");
  EXPECT_EQ(agent.flags, 0);
  EXPECT_EQ(agent.captureLineLimit, 4);
  EXPECT_FALSE(agent.autostart);
  EXPECT_EQ(agent.startTick, 0);

  const SvcProcessEntry& quoted = entry("Quoted");
  EXPECT_EQ(quoted.commandLine, "sh -c \"a;b\" x");
  EXPECT_EQ(quoted.workingDirectory, "/work dir");
  EXPECT_EQ(quoted.iniFile, "agent.ini");

  const SvcProcessEntry& bin = entry("Bin");
  EXPECT_EQ(bin.commandLine, "C:\\A\\x.exe -y");
  EXPECT_EQ(bin.workingDirectory, "C:\\A");
  EXPECT_EQ(bin.flags, svcmgr::kCommandSubstituted | svcmgr::kDirectorySubstituted);

  const SvcProcessEntry& logon = entry("Logon");
  EXPECT_EQ(logon.logonUser, "user1");
  EXPECT_EQ(logon.logonPassword, "plainpw");
  EXPECT_EQ(logon.logonDomain, "dom");

  const SvcProcessEntry& title = entry("Title");
  EXPECT_EQ(title.windowTitlePattern, "*JX7*");
  ASSERT_EQ(title.startVariants.size(), 2u);
  EXPECT_EQ(title.startVariants[0].variantName, "v,1");
  EXPECT_EQ(title.startVariants[0].variantCommand, "run (1) C:\\A");
  EXPECT_EQ(title.startVariants[1].variantName, "v2");
  EXPECT_EQ(title.startVariants[1].variantCommand, "two");

  EXPECT_EQ(entry("Tabs").commandLine, "a;b");
  EXPECT_EQ(entry("Own").commandLine, dir_.path() + "/bin/agent");
  EXPECT_EQ(entry("Own").workingDirectory, dir_.path());
  EXPECT_EQ(entry("Empty").commandLine, "");

  ASSERT_EQ(m_.list.variables.size(), 1u);
  EXPECT_EQ(m_.list.variables[0].name, "BIN");
  EXPECT_EQ(m_.list.variables[0].value, "C:\\A");

  EXPECT_TRUE(logged(22025, m_.settings.definitionFile + "|"));
  for (const char* n : {"Agent", "Quoted", "Bin", "Logon", "Title", "Tabs", "Own", "Empty"}) {
    EXPECT_TRUE(logged(22027, std::string(n) + "|")) << n;
  }
  EXPECT_TRUE(logged(22009, "8|UNKNOWN line|"));
  EXPECT_TRUE(logged(22009, "9|DEFINE BadLogon;prog;;LOGON=(???|"));
  EXPECT_TRUE(logged(22003, "VAR|10|"));
  EXPECT_TRUE(logged(22003, "DEFINE|11|"));
  EXPECT_TRUE(logged(22009, "12|" + lines[11] + "|"));
  EXPECT_TRUE(logged(22009, "15|" + lines[14].substr(0, 511) + "|"));
  EXPECT_TRUE(logged(22009, "16|" + lines[15] + "|"));
  EXPECT_EQ(log().find("secretpw"), std::string::npos);
  EXPECT_EQ(log().find("plainpw"), std::string::npos);

  // Written back: the substitution collapsed again, the password enciphered.
  ASSERT_EQ(svcmgr::WriteDefinitionFile(m_), 1);
  std::string written = jxtest::readFile(m_.settings.definitionFile);
  EXPECT_NE(written.find("\r\nDEFINE Bin;*BIN\\x.exe -y;*BIN\r\n"), std::string::npos);
  EXPECT_NE(written.find("\r\nDEFINE Own;*OWN/bin/agent;*OWN\r\n"), std::string::npos);
  EXPECT_EQ(written.find("plainpw"), std::string::npos);
}

TEST_F(DefinitionsTest, WritesDefinitionsBackAndAgainIdentically) {
  writeLines(m_.settings.definitionFile,
             {"VAR BIN;/opt/jx7", "VAR DATA;/var/jx7", "!",
              "DEFINE Bin;*BIN/x -d *DATA\t--quiet;*DATA/", "DEFINE Plain;/opt/jx7/x;/var/jx7",
              "DEFINE Logon;prog;;LOGON=(user1,plainpw,dom);INI=a.ini;WINTITLE=t*",
              "DEFINE V;p;;START1=(a&comma;b,*BIN/run &lp;x&rp;)", "DEFINE Gone;p"});
  ASSERT_EQ(::chmod(m_.settings.definitionFile.c_str(), 0640), 0);
  svcmgr::ReadDefinitionFile(m_);
  m_.list.entries.back()->flags |= svcmgr::kDeleted;
  ASSERT_EQ(svcmgr::WriteDefinitionFile(m_), 1);
  std::string first = jxtest::readFile(m_.settings.definitionFile);

  std::vector<char> form(64, '\0');
  ZUSTRNG_EnVorel(form.data(), "plainpw");
  EXPECT_EQ(first,
            "VAR BIN;/opt/jx7\r\nVAR DATA;/var/jx7\r\n!\r\n"
            "DEFINE Bin;*BIN/x -d *DATA\t--quiet;*DATA\r\n"
            "DEFINE Plain;/opt/jx7/x;/var/jx7\r\n"
            "DEFINE Logon;prog;;LOGON=(user1," +
                std::string(form.data()) +
                ",dom);INI=a.ini;WINTITLE=t*\r\n"
                "DEFINE V;p;;START1=(a&comma;b,*BIN/run &lp;x&rp;)\r\n"
                "! DEFINE Gone;p;\r\n");
  struct stat st;
  ASSERT_EQ(::stat(m_.settings.definitionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode

  // Read and written again by a new run: the same bytes.
  svctest::ManagerFixture again;
  again.m_.settings = m_.settings;
  svcmgr::ReadDefinitionFile(again.m_);
  EXPECT_EQ(again.m_.list.find("Logon")->logonPassword, "plainpw");
  EXPECT_EQ(again.m_.list.find("Gone"), nullptr);
  ASSERT_EQ(svcmgr::WriteDefinitionFile(again.m_), 1);
  EXPECT_EQ(jxtest::readFile(m_.settings.definitionFile), first.substr(0, first.find("! DEFINE")));
}

TEST_F(DefinitionsTest, NewFilesArePrivateAndReadableLogonFilesAreReported) {
  auto e = std::make_unique<SvcProcessEntry>();
  e->name = "L";
  e->commandLine = "p";
  e->logonUser = "u";
  e->logonPassword = "pw";
  m_.list.add(std::move(e));
  ASSERT_EQ(svcmgr::WriteDefinitionFile(m_), 1);
  struct stat st;
  ASSERT_EQ(::stat(m_.settings.definitionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log().find("others may read it"), std::string::npos);
  ASSERT_EQ(::chmod(m_.settings.definitionFile.c_str(), 0644), 0);
  ASSERT_EQ(svcmgr::WriteDefinitionFile(m_), 1);
  ASSERT_EQ(::stat(m_.settings.definitionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(log().find("others may read it"), std::string::npos);

  // A directory in the way: nothing written, 0.
  m_.settings.definitionFile = dir_.path();
  EXPECT_EQ(svcmgr::WriteDefinitionFile(m_), 0);
}

TEST_F(DefinitionsTest, ReadsUtf16AndReportsMissingFiles) {
  std::u16string text = u"DEFINE Gr\u00fc\u00dfe;cmd \U0001D11E\r\nDEFINE X;y\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  jxtest::writeFile(m_.settings.definitionFile, bytes);
  svcmgr::ReadDefinitionFile(m_);
  ASSERT_EQ(m_.list.entries.size(), 2u);
  EXPECT_EQ(m_.list.entries[0]->name,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(m_.list.entries[0]->commandLine, "cmd \xF0\x9D\x84\x9E");
  EXPECT_EQ(svcmgr::utf16leToUtf8(std::string("\x00\xD8\x41\x00", 4)),
            "\xEF\xBF\xBD"
            "A");

  // A missing file counts as empty, and a line names it in Linux words.
  svcmgr::ReadStartList(m_, true);
  EXPECT_TRUE(logged(22026, m_.settings.startListFile + "|"));
  EXPECT_TRUE(logged(22028, m_.settings.startListFile + "|2|"));
  EXPECT_NE(log().find(" - The start list " + m_.settings.startListFile +
                       " is missing (No such file or directory): it counts as empty.\r\n"),
            std::string::npos);
  EXPECT_TRUE(m_.refusals.empty());
  // One that is there but cannot be read (a directory) stops the start.
  ASSERT_EQ(::mkdir(m_.settings.startListFile.c_str(), 0700), 0);
  svcmgr::ReadStartList(m_, true);
  EXPECT_TRUE(logged(2001301, "start list|" + m_.settings.startListFile + "|Is a directory|"));
  EXPECT_EQ(m_.refusals, std::vector<std::string>{"jxsvcmgr: cannot read the start list " +
                                                  m_.settings.startListFile +
                                                  ": Is a directory; the service manager does "
                                                  "not start."});
}

TEST_F(DefinitionsTest, TheStartListPlansTheStartsAfterTheirWaits) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  for (const char* n : {"A", "B", "C", "D"}) define(n, "p");
  writeLines(m_.settings.startListFile, {"WAIT 10", "CREATE A", "WAIT 5", "create B", "!REATE C",
                                         "WAIT 7", "CREATE Nobody", "CREATE D", "SLEEP 3"});
  svcmgr::ReadStartList(m_, true);
  const std::int64_t now = clock.monotonic;
  EXPECT_TRUE(entry("A").autostart);
  EXPECT_EQ(entry("A").waitSeconds, 10);
  EXPECT_EQ(entry("A").startTick, now + 10000);
  EXPECT_EQ(entry("B").startTick, now + 15000);
  EXPECT_FALSE(entry("C").autostart);
  EXPECT_EQ(entry("C").startTick, 0);
  // The wait before an unknown name is lost with it.
  EXPECT_EQ(entry("D").waitSeconds, 0);
  EXPECT_EQ(entry("D").startTick, now + 15000);
  EXPECT_TRUE(logged(22035, "A|10|"));
  EXPECT_TRUE(logged(22035, "B|15|"));
  EXPECT_TRUE(logged(22035, "D|15|"));
  EXPECT_TRUE(logged(22009, "9|SLEEP 3|"));
  EXPECT_NE(log().find(" - The start list " + m_.settings.startListFile +
                       " line 7 names the process Nobody, which the definition file does not "
                       "define: it is not started.\r\n"),
            std::string::npos);

  ASSERT_EQ(svcmgr::WriteStartList(m_), 1);
  EXPECT_EQ(jxtest::readFile(m_.settings.startListFile),
            "WAIT 10\r\nCREATE A\r\nWAIT 5\r\nCREATE B\r\n!AIT 0\r\n!REATE C\r\n"
            "!AIT 0\r\nCREATE D\r\n");

  // With a restart state the start list plans nothing.
  svctest::ManagerFixture other;
  other.m_.settings = m_.settings;
  other.define("A", "p");
  svcmgr::ReadStartList(other.m_, false);
  EXPECT_TRUE(other.m_.list.find("A")->autostart);
  EXPECT_EQ(other.m_.list.find("A")->startTick, 0);
}

TEST_F(DefinitionsTest, TheRestartStateReattachesRunningProcessesOnly) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  // A process that runs until its input closes.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  platform::SpawnRequest r;
  r.program = "/bin/cat";
  r.standardHandles[0] = input[0];
  platform::SpawnedProcess cat;
  ASSERT_EQ(platform::spawnProcess(r, cat).code, 0);
  ::close(input[0]);
  std::int64_t created = sys::Process::getStartTime(static_cast<std::uint32_t>(cat.pid));
  ASSERT_NE(created, 0);

  for (const char* n : {"A", "B", "C", "D"}) define(n, "p");
  writeLines(m_.settings.restartStateFile,
             {"RUNNING A;" + std::to_string(cat.pid) + ";" + std::to_string(created) +
                  ";0;20240305140709;second",
              "RUNNING B;" + std::to_string(getpid()) + ";" + std::to_string(created + 1) + ";0;;",
              "RUNNING Nobody;1;1;0;;", "RUNNING C", "CREATE D", "GARBAGE"});
  jxtest::writeFile(dir_.file("jxagent_old"), "x");
  jxtest::writeFile(dir_.file("target"), "kept");
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("link_old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("dir_old").c_str(), 0700), 0);
  jxtest::writeFile(dir_.file("old_kept"), "x");

  svcmgr::ReadRestartState(m_);
  SvcProcessEntry& a = *m_.list.find("A");
  EXPECT_TRUE(a.running());
  EXPECT_EQ(a.pid, cat.pid);
  EXPECT_EQ(a.creationTime, created);
  EXPECT_EQ(a.secondName, "second");
  EXPECT_EQ(a.startTime.year, 2024);
  EXPECT_EQ(a.startTime.second, 9);
  EXPECT_EQ(a.startTick, 0);
  EXPECT_TRUE(logged(22047, m_.settings.restartStateFile + "|"));
  EXPECT_TRUE(logged(22048, "A|" + std::to_string(cat.pid) + "|"));
  const std::int64_t now = clock.monotonic;
  EXPECT_FALSE(entry("B").running());
  EXPECT_EQ(entry("B").startTick, now + 2000);
  EXPECT_TRUE(logged(22035, "B|2|"));
  EXPECT_EQ(entry("C").startTick, 0);  // a line without ';' is ignored
  EXPECT_EQ(entry("D").startTick, now + 2000);
  EXPECT_TRUE(logged(22035, "D|2|"));

  auto present = [&](const char* name) {
    struct stat st;
    return ::lstat(dir_.file(name).c_str(), &st) == 0;
  };
  EXPECT_FALSE(present("JX7.smr"));
  EXPECT_FALSE(present("jxagent_old"));
  EXPECT_FALSE(present("link_old"));
  EXPECT_EQ(jxtest::readFile(dir_.file("target")), "kept");
  EXPECT_TRUE(present("dir_old"));
  EXPECT_TRUE(present("old_kept"));
  EXPECT_NE(log().find("          remove " + dir_.path() + "/jxagent_old"), std::string::npos);

  // Written again for the next run: the running entry alone.
  ASSERT_EQ(svcmgr::WriteRestartState(m_), 1);
  EXPECT_EQ(jxtest::readFile(m_.settings.restartStateFile), "RUNNING A;" + std::to_string(cat.pid) +
                                                                ";" + std::to_string(created) +
                                                                ";0;20240305140709;second\r\n");

  ::close(input[1]);
  EXPECT_EQ(svctest::waitForEnd(a), 0u);
  ::close(cat.pidfd);
}

}  // namespace
