// The program's command line, the unit file against a hand-written one, the
// install, removal and restart through a recording stand-in for systemctl,
// and the status datagrams sent to NOTIFY_SOCKET.
#include "svcmgr/service_program.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "svcmgr/svcmgr_test_util.h"

namespace {

using svcmgr::ServiceControl;

const char kExe[] = "/opt/jx7/bin/jxsvcmgr";
const char kUsage[] =
    "JX7.ServiceManager:\n\njxsvcmgr -command\n"
    "    -install [name] [-ifile]  Install the program as Service\n"
    "    -remove  [name]           Remove the program from the Service Manager\n"
    "    -console [name] [-ifile]  Run the service manager in this window (also -debug)\n"
    "    -restart [name] [file]    Stop and start the installed service, protocol into file\n"
    "    -help, -h, --help         Show this screen\n"
    "    -v, -version, --version   Show the version information\n";

struct ServiceRun {
  std::string name, ini;
  bool console = false;
  int calls = 0;
};
ServiceRun g_run;

void recordRun(const std::string& name, const std::string& ini, bool console) {
  g_run.name = name;
  g_run.ini = ini;
  g_run.console = console;
  ++g_run.calls;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    hooks_.control.unitDirectory = dir_.path();
    hooks_.control.systemctl = dir_.file("no-systemctl");
    hooks_.control.systemdRunning = false;
    hooks_.executable = kExe;
    hooks_.runService = recordRun;
    g_run = ServiceRun{};
  }
  ~ProgramTest() override { svcmgr::SetConsoleMode(false); }

  // Runs the program with the arguments; its exit code, `out_` and `err_`
  // its standard output and error.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "jxsvcmgr");
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    char* errBuf = nullptr;
    std::size_t errSize = 0;
    std::FILE* e = open_memstream(&errBuf, &errSize);
    int rc = svcmgr::ServiceProgramMain(args, hooks_, f, e);
    std::fclose(f);
    std::fclose(e);
    out_.assign(buf, size);
    err_.assign(errBuf, errSize);
    free(buf);
    free(errBuf);
    return rc;
  }
  // What install says without systemd.
  std::string notEnabled(const std::string& service) const {
    return "systemd is not running on this host: " + dir_.file(service + ".service") +
           " was written, not enabled.\n";
  }
  std::string unit(const std::string& service) const {
    return jxtest::readFile(dir_.file(service + ".service"));
  }
  // A stand-in for systemctl that records its arguments in "calls" and
  // answers the state queries: LoadState "loaded"; ActiveState "active"
  // once, "deactivating" twice, then "inactive".
  void useStandIn() {
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir_.file("calls") +
                         "'\ncase \"$*\" in\n"
                         "  \"show -p LoadState --value \"*) echo loaded ;;\n"
                         "  \"show -p ActiveState --value \"*)\n"
                         "    n=$(cat '" +
                         dir_.file("count") +
                         "' 2>/dev/null || echo 0)\n"
                         "    n=$((n+1)); echo $n > '" +
                         dir_.file("count") +
                         "'\n"
                         "    if [ $n -le 1 ]; then echo active; elif [ $n -le 3 ]; then echo "
                         "deactivating; else echo inactive; fi ;;\n"
                         "esac\nexit 0\n";
    std::string path = dir_.file("systemctl");
    jxtest::writeFile(path, script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    hooks_.control.systemctl = path;
    hooks_.control.systemdRunning = true;
  }
  std::string takeCalls() {
    std::string calls = access(dir_.file("calls").c_str(), F_OK) == 0
                            ? jxtest::readFile(dir_.file("calls"))
                            : std::string();
    unlink(dir_.file("calls").c_str());
    unlink(dir_.file("count").c_str());
    return calls;
  }

  jxtest::TempDir dir_;
  svcmgr::ProgramHooks hooks_;
  std::string out_, err_;
};

// What a remove of a unit that is not there says.
std::string notInstalled(const std::string& service, const std::string& file) {
  return "The service \"" + service + "\" is not installed: its unit file " + file +
         " does not exist (No such file or directory).\n";
}

TEST_F(ProgramTest, ActionWordsInAnyCaseAndTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out, err;
  };
  const std::string installed = "\"JX7.ServiceManager\" install as Service ...\n" +
                                notEnabled("JX7.ServiceManager") +
                                "\"INSTALL\" successful done !\n";
  const std::string version = "jxsvcmgr version 12.2.0+build.1197\n";
  // An option it does not know is named on standard error, with the usage.
  const auto unknown = [](const std::string& option) {
    return "jxsvcmgr: unknown option '" + option + "'\n" + kUsage +
           "\nPlease enter correct command.\n";
  };
  const Case cases[] = {
      {{"-INSTALL"}, 0, installed, ""},
      {{"/Install"}, 0, installed, ""},
      {{"-install"}, 0, installed, ""},
      // A mistyped -install is no ini file.
      {{"-inst"}, 64, "", unknown("-inst")},
      {{"-In"}, 64, "", unknown("-In")},
      {{"-v"}, 0, version, ""},
      {{"/VERSION"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      // Help asked for is no error.
      {{"-?"}, 0, kUsage, ""},
      {{"/help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"-"}, 64, "", unknown("-")},
      {{"--"}, 64, "", unknown("--")},
      {{"--install"}, 64, "", unknown("--install")},
      {{"--bogus", "-iX"}, 64, "", unknown("--bogus")},
      {{"/iX"}, 64, "", unknown("/iX")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(run(c.args), c.rc);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    unlink(dir_.file("JX7.ServiceManager.service").c_str());
  }
  EXPECT_EQ(g_run.calls, 0);
}

TEST_F(ProgramTest, InstallTakesTheLastNameAndIniAndQuotesABlank) {
  // A relative ini file is made absolute: systemd starts the service in "/".
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string y = std::string(cwd) + "/Y";
  EXPECT_EQ(run({"-install", "A", "-iX", "-iY", "B"}), 0);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [B]\" install as Service ...\n" +
                      notEnabled("JX7.ServiceManager.B") + "\"INSTALL\" successful done !\n");
  EXPECT_EQ(err_, "");
  std::string b = unit("JX7.ServiceManager.B");
  EXPECT_EQ(b, svcmgr::UnitFileText(kExe, "B", y, ""));
  EXPECT_NE(b.find("\nExecStart=/opt/jx7/bin/jxsvcmgr B -i" + y + "\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\nType=notify\n"), std::string::npos);

  // The default installation: its ini file is the first argument (an empty
  // one before it would reach the manager as an empty word).
  EXPECT_EQ(run({"-install", "-i/tmp/My Dir/m.ini"}), 0);
  EXPECT_NE(unit("JX7.ServiceManager")
                .find("\nExecStart=/opt/jx7/bin/jxsvcmgr \"-i/tmp/My Dir/m.ini\"\n"),
            std::string::npos)
      << unit("JX7.ServiceManager");

  // A second install of the same name fails as the service exists, and
  // leaves the unit as it was.
  const std::string before = unit("JX7.ServiceManager.B");
  EXPECT_EQ(run({"-install", "B", "-iZ"}), 1);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [B]\" install as Service ...\n");
  EXPECT_EQ(err_, "The unit file " + dir_.file("JX7.ServiceManager.B.service") +
                      " exists already (File exists): the service \"JX7.ServiceManager.B\" is "
                      "installed. Remove it first (jxsvcmgr -remove B), then install it again.\n");
  EXPECT_EQ(unit("JX7.ServiceManager.B"), before);

  // Without systemd, remove deletes the unit file install wrote; then
  // there is nothing to remove, which is an error.
  // Named as systemctl shows it: the installation B.
  EXPECT_EQ(run({"-remove", "JX7.ServiceManager.B.service"}), 0);
  EXPECT_EQ(out_,
            "\"JX7.ServiceManager [B]\" remove from Service Manager ...\n"
            "systemd is not running on this host: " +
                dir_.file("JX7.ServiceManager.B.service") +
                " was deleted.\n\"REMOVE\" successful done !\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(run({"-remove", "B"}), 1);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [B]\" remove from Service Manager ...\n");
  EXPECT_EQ(err_, notInstalled("JX7.ServiceManager.B", dir_.file("JX7.ServiceManager.B.service")));
}

TEST_F(ProgramTest, NamesTooLongOrWithoutUnitCharactersAreRefused) {
  const std::string longName = "ABCDEFGHIJKLMNOPQ";  // 17
  EXPECT_EQ(run({"-install", longName}), 1);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [" + longName + "]\" install as Service ...\n");
  EXPECT_EQ(err_, "The Phrase \"" + longName + "\" is longer than 16 characters.\n");
  EXPECT_EQ(run({"-remove", longName}), 1);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [" + longName + "]\" remove from Service Manager ...\n");
  EXPECT_EQ(err_, "The Phrase \"" + longName + "\" is longer than 16 characters.\n");
  for (const char* bad : {"a b", "x/y", "n@1", "q\"z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run({"-install", bad}), 1);
    EXPECT_NE(err_.find("holds characters a service name cannot have"), std::string::npos);
  }
  // restart takes a name of any length (here without systemd, so it fails).
  std::string protocol = dir_.file("SMgr_Restart.txt");
  EXPECT_EQ(run({"-restart", longName, protocol}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "The service \"JX7.ServiceManager." + longName +
                      "\" cannot be restarted: systemd is not running on this host.\n");
  std::string text = jxtest::readFile(protocol);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\d{8}/\d{6}\.\d{3} - OpenSCManager error 1065\.\n)")))
      << text;
  EXPECT_EQ(access(dir_.file("JX7.ServiceManager.service").c_str(), F_OK), -1);
}

// A restart that does not start the service again fails as install and
// remove do: exit code 1 and why on standard error (with or without a
// protocol file), after the protocol's line of the step that failed.
TEST_F(ProgramTest, ARestartThatDoesNotStartTheServiceAgainExitsWith1) {
  struct Case {
    const char* what;
    std::string load;  // what LoadState answers
    int showCode, stopCode, stateCode, startCode;
    std::string calls;        // after "show -p LoadState"
    std::string protocolEnd;  // the protocol's last line
    std::string err;          // after "The service "JX7.ServiceManager.B" "
  };
  const std::string u = "JX7.ServiceManager.B.service";
  const std::string state = "show -p ActiveState --value " + u + "\n";
  const std::string opened = "OpenSCManager done.\nOpen Service 'JX7.ServiceManager.B' done.\n";
  const Case cases[] = {
      {"restarted", "loaded", 0, 0, 0, 0,
       "stop --no-block " + u + "\n" + state + "start " + u + "\n",
       opened + "Service_Control_Stop done.\n"
                "Service_Control_Start done.\n",
       ""},
      {"no such unit", "not-found", 0, 0, 0, 0, "",
       "OpenSCManager done.\nOpenService "
       "'JX7.ServiceManager.B' error 1060.\n",
       "is not installed: systemd has no unit " + u + " (LoadState not-found).\n"},
      {"show fails", "", 1, 0, 0, 0, "",
       "OpenSCManager done.\nOpenService "
       "'JX7.ServiceManager.B' error 1060.\n",
       "cannot be restarted: systemctl show ended with "
       "exit code 1.\n"},
      {"stop fails", "loaded", 0, 5, 0, 0, "stop --no-block " + u + "\n",
       opened + "Service_Control_Stop error 5.\n",
       "could not be stopped: systemctl stop ended with exit "
       "code 5.\n"},
      {"state unknown", "loaded", 0, 0, 1, 0, "stop --no-block " + u + "\n" + state,
       opened + "Service_Control_Stop done.\n",
       "was asked to stop, but its state cannot be read "
       "(systemctl show failed): it was not started again.\n"},
      {"start fails", "loaded", 0, 0, 0, 3,
       "stop --no-block " + u + "\n" + state + "start " + u + "\n",
       opened + "Service_Control_Stop done.\n"
                "Service_Control_Start error 3.\n",
       "was stopped but could not be started: systemctl "
       "start ended with exit code 3.\n"},
  };
  const std::string path = dir_.file("systemctl");
  hooks_.control.systemctl = path;
  hooks_.control.systemdRunning = true;
  const std::string protocol = dir_.file("SMgr_Restart.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto code = [](int n) { return "exit " + std::to_string(n) + " ;;\n"; };
    jxtest::writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + dir_.file("calls") +
                                "'\ncase \"$*\" in\n"
                                "  \"show -p LoadState --value \"*) echo " +
                                c.load + "; " + code(c.showCode) +
                                "  \"show -p ActiveState --value \"*) echo "
                                "inactive; " +
                                code(c.stateCode) + "  \"stop \"*) " + code(c.stopCode) +
                                "  \"start \"*) " + code(c.startCode) + "esac\nexit 0\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    for (bool withProtocol : {true, false}) {
      SCOPED_TRACE(withProtocol);
      unlink(protocol.c_str());
      const bool fails = !c.err.empty();
      EXPECT_EQ(withProtocol ? run({"-restart", "B", protocol}) : run({"-restart", "B"}),
                fails ? 1 : 0);
      EXPECT_EQ(out_, "");
      EXPECT_EQ(err_, fails ? "The service \"JX7.ServiceManager.B\" " + c.err : "");
      EXPECT_EQ(takeCalls(), "show -p LoadState --value " + u + "\n" + c.calls);
      if (withProtocol) {
        EXPECT_EQ(std::regex_replace(jxtest::readFile(protocol),
                                     std::regex(R"(\d{8}/\d{6}\.\d{3} - )"), ""),
                  c.protocolEnd);
      } else {
        EXPECT_NE(access(protocol.c_str(), F_OK), 0);
      }
    }
  }
  // The service's own name names its installation, not one of that name.
  jxtest::writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + dir_.file("calls") +
                              "'\ncase \"$*\" in\n"
                              "  \"show -p LoadState --value \"*) echo loaded ;;\n"
                              "  \"show -p ActiveState --value \"*) echo inactive ;;\n"
                              "esac\nexit 0\n");
  for (const auto& [word, service] : std::vector<std::pair<std::string, std::string>>{
           {"JX7.ServiceManager", "JX7.ServiceManager"},
           {"JX7.ServiceManager.service", "JX7.ServiceManager"},
           {"JX7.ServiceManager.B", "JX7.ServiceManager.B"},
           {"JX7.ServiceManager.B.service", "JX7.ServiceManager.B"},
           {"B", "JX7.ServiceManager.B"},
           {"JX7.ServiceManagerX", "JX7.ServiceManager.JX7.ServiceManagerX"}}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(run({"-restart", word}), 0);
    const std::string unitName = service + ".service";
    EXPECT_EQ(takeCalls(), "show -p LoadState --value " + unitName + "\nstop --no-block " +
                               unitName + "\nshow -p ActiveState --value " + unitName + "\nstart " +
                               unitName + "\n");
  }
  // systemctl that cannot be run.
  hooks_.control.systemctl = dir_.file("no-systemctl");
  EXPECT_EQ(run({"-restart", "B"}), 1);
  EXPECT_EQ(err_, "The service \"JX7.ServiceManager.B\" cannot be restarted: " +
                      dir_.file("no-systemctl") + " could not be run.\n");
}

TEST(UnitFile, EqualsTheHandWrittenUnit) {
  std::string expected =
      jxtest::readFile(jxtest::sourceDir() + "/svcmgr/testdata/JX7.ServiceManager.Prod.service");
  EXPECT_EQ(svcmgr::UnitFileText("/opt/jx7 100%/bin/jxsvcmgr", "Prod", "/etc/jx7/my \"svc\".ini",
                                 "jx7db; network-online.target;bad name;;JX7.ServiceManager.Other"),
            expected);
}

TEST_F(ProgramTest, InstallRemoveAndRestartCallSystemctl) {
  useStandIn();
  // The list in quotes, ';' inside them; a comment behind it (the list
  // unquoted reads the same: see the profile tests).
  jxtest::writeFile(dir_.file("svc.ini"), "[GLOBAL]\ndepend=\"jx7db;db2\" ; the databases\n");
  EXPECT_EQ(run({"-install", "B", "-i" + dir_.file("svc.ini")}), 0);
  EXPECT_EQ(takeCalls(), "daemon-reload\nenable JX7.ServiceManager.B.service\n");
  EXPECT_NE(unit("JX7.ServiceManager.B").find("\nRequires=jx7db.service db2.service\n"),
            std::string::npos);

  std::string protocol = dir_.file("SMgr_Restart.txt");
  EXPECT_EQ(run({"-restart", "B", protocol}), 0);
  const char* u = "JX7.ServiceManager.B.service";
  std::string show = std::string("show -p ActiveState --value ") + u + "\n";
  EXPECT_EQ(takeCalls(), std::string("show -p LoadState --value ") + u + "\nstop --no-block " + u +
                             "\n" + show + show + show + show + "start " + u + "\n");
  std::string lines;
  std::string text = jxtest::readFile(protocol);
  std::regex stamp(R"(\d{8}/\d{6}\.\d{3} - )");
  EXPECT_EQ(std::regex_replace(text, stamp, ""),
            "OpenSCManager done.\nOpen Service 'JX7.ServiceManager.B' done.\n"
            "Service_Control_Stop done.\nWait for service stop.\nWait for service stop.\n"
            "Wait for service stop.\nService_Control_Start done.\n");

  // Named as systemctl shows it: the installation B.
  EXPECT_EQ(run({"-remove", "JX7.ServiceManager.B.service"}), 0);
  EXPECT_EQ(out_,
            "\"JX7.ServiceManager [B]\" remove from Service Manager ...\n"
            "\"REMOVE\" successful done !\n");
  EXPECT_EQ(takeCalls(), show + "stop --no-block " + u + "\n" + show + show + show + "disable " +
                             u + "\ndaemon-reload\n");
  EXPECT_EQ(access(dir_.file(u).c_str(), F_OK), -1);

  // Once more: there is no such unit, in Linux's words, and systemd is not
  // asked.
  EXPECT_EQ(run({"-remove", "B"}), 1);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [B]\" remove from Service Manager ...\n");
  EXPECT_EQ(err_, notInstalled("JX7.ServiceManager.B", dir_.file(u)));
  EXPECT_EQ(takeCalls(), "");
  // A systemctl that cannot be run: install says so.
  hooks_.control.systemctl = dir_.file("no-systemctl");
  EXPECT_EQ(run({"-install", "C"}), 0);
  EXPECT_EQ(out_, "\"JX7.ServiceManager [C]\" install as Service ...\n" +
                      dir_.file("no-systemctl") +
                      " could not be started: \"JX7.ServiceManager.C\" is not enabled.\n"
                      "\"INSTALL\" successful done !\n");
}

TEST_F(ProgramTest, WithoutAnActionItRunsAsTheServiceAndConsoleRunsInPlace) {
  struct Case {
    std::vector<std::string> args;
    std::string name, ini;
    bool console;
  };
  const Case cases[] = {
      {{}, "", "", false},
      {{"B", "-iX"}, "B", "X", false},
      {{"A", "-iX", "B", "-iY"}, "A", "Y", false},  // the first argument names the service
      // The unit of the default installation with its ini file; that of an
      // earlier release gave an empty name first.
      {{"-i/a b/m.ini"}, "", "/a b/m.ini", false},
      {{"", "-i/a b/m.ini"}, "", "/a b/m.ini", false},
      {{"-IX", "B"}, "B", "X", false},
      {{"-console", "A", "-iX", "B"}, "B", "X", true},
      {{"/DEBUG"}, "", "", true},
  };
  hooks_.control.startedBySystemd = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
    g_run = ServiceRun{};
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(g_run.calls, 1);
    EXPECT_EQ(g_run.name, c.name);
    EXPECT_EQ(g_run.ini, c.ini);
    EXPECT_EQ(g_run.console, c.console);
  }
}

// Started by hand, not by systemd: the usage, and nothing runs (a console
// run is the action's business).
TEST_F(ProgramTest, OutsideSystemdWithoutAnActionOnlyTheUsageShows) {
  if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal: the key check waits";
  // The hint names the command lines that take the same name and ini file.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"B", "-iX"}, " B -iX"},
      {{"", "-i/etc/it's.ini"}, " '-i/etc/it'\\''s.ini'"},
  };
  for (const auto& [args, words] : cases) {
    SCOPED_TRACE(words);
    g_run = ServiceRun{};
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(g_run.calls, 0);
    EXPECT_EQ(out_, std::string(kUsage) +
                        "\nPlease enter correct command.\n\nNot started by systemd: the service "
                        "does not run here. Install it with jxsvcmgr -install" +
                        words + ", or try it in this window with jxsvcmgr -console" + words +
                        ".\n");
    EXPECT_EQ(err_, "");
  }
  // The service's own command line (the ini file first) typed by hand is
  // a usage error, as an option that is none: 64, the usage on standard
  // error, with the command lines that take the same ini file.
  g_run = ServiceRun{};
  EXPECT_EQ(run({"-i/etc/my jx7/a.ini"}), 64);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_,
            "jxsvcmgr: '-i/etc/my jx7/a.ini' is the service's command line, which systemd alone "
            "starts: try it in this window with jxsvcmgr -console '-i/etc/my jx7/a.ini', or "
            "install it with jxsvcmgr -install '-i/etc/my jx7/a.ini'.\n" +
                std::string(kUsage) + "\nPlease enter correct command.\n");
  EXPECT_EQ(g_run.calls, 0);
  EXPECT_EQ(run({"-console"}), 0);
  EXPECT_EQ(g_run.calls, 1);
}

TEST(ServiceStatus, StatesAreSentAsNotifyDatagramsExceptInConsoleMode) {
  jxtest::TempDir dir;
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract);
    std::string path =
        abstract ? "@jx7-notify-test-" + std::to_string(getpid()) : dir.file("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size());
    if (abstract) a.sun_path[0] = '\0';
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
              0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    auto next = [fd] {
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      return n < 0 ? std::string("(none)") : std::string(buf, static_cast<std::size_t>(n));
    };
    using S = svcmgr::ServiceState;
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kStartPending, 0, 3000));
    EXPECT_EQ(next(), "EXTEND_TIMEOUT_USEC=3000000");
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kRunning, 0, 0));
    EXPECT_EQ(next(), "READY=1");
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kStopPending, 0, 20400));
    EXPECT_EQ(next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=20400000");
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kStopped, 0, 0));
    EXPECT_EQ(next(), "STOPPING=1");
    svcmgr::SetConsoleMode(true);
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kRunning, 0, 0));
    EXPECT_EQ(next(), "(none)");
    svcmgr::SetConsoleMode(false);
    unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(svcmgr::ReportServiceStatus(S::kRunning, 0, 0));
    EXPECT_EQ(next(), "(none)");
    close(fd);
  }
}

}  // namespace
