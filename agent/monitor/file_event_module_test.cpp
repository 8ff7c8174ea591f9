// The file-event module: dispatch, the engine's stand-in, the refused names,
// FH_DEL, the version-2 threads (stopped by close, before or while they
// count; an exception escaping one) and the loop that stays free while the
// work of FH_PINF, FH_DEL and FSCAN is held at a gate.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/base/exceptions.h"
#include "agent/base/message_file.h"
#include "agent/core/agent_modules.h"
#include "agent/core/kernel_module.h"
#include "agent/monitor/file_event_engine.h"
#include "agent/monitor/monitor_test_util.h"

namespace femoduletest {

using montest::Aquit;
using montest::Bytes;

TEST(FileEventModuleTest, IsTheModuleListsFileEventModule) {
  const auto modules = jx7::agentModules();
  ASSERT_GE(modules.size(), 2u);
  std::unique_ptr<jx7::Module> m(jx7::makeModule(modules[1]));
  EXPECT_NE(dynamic_cast<fe::FileEventModule*>(m.get()), nullptr);
  EXPECT_EQ(std::string(m->getName()), "JXFHEX  ");
  EXPECT_EQ(std::string(m->getDescription().c_str()), "File Event");
}

TEST(FileEventModuleTest, OpenListsTheRefusedNamesAndTheTimer) {
  montest::ModuleFixture f;
  for (const char* name : {"FH_PINF ", "FH_CHK  ", "FH_CONT ", "FSCAN   "}) {
    EXPECT_TRUE(f.module.isRefused(reinterpret_cast<const std::uint8_t*>(name), 8)) << name;
  }
  for (const char* name : {"FH_WADEL", "FH_DEL  "}) {
    EXPECT_FALSE(f.module.isRefused(reinterpret_cast<const std::uint8_t*>(name), 8)) << name;
  }
  EXPECT_EQ(f.module.getTimerInterval(), 30000);
  // The logon answer's figures reach the engine.
  EXPECT_EQ(fe::fsh_settings().fileCountLimit, 500);
  EXPECT_EQ(fe::fsh_settings().checkInterval, 60);
}

// FH_CHK, FH_CONT and FH_WADEL go to the engine: nothing is answered at
// once; the engine answers FH_CHK through the queue and logs the others.
TEST(FileEventModuleTest, EngineRequestsHaveNoImmediateAnswer) {
  montest::ModuleFixture f;
  Bytes check = montest::header("FH_CHK", 568);
  montest::put32(check, 16, 5);
  // No password: the engine has nothing else to read.
  Bytes immediate;
  EXPECT_EQ(f.send(check, &immediate), 0);
  EXPECT_TRUE(immediate.empty());
  const montest::Sent sent = f.next();
  EXPECT_EQ(sent.name(), "QUITT");
  EXPECT_EQ(sent.module, "JXSRVTST");
  EXPECT_EQ(montest::text(sent.bytes, 20, 8), "FH_CHK");
  for (const auto& [name, number] :
       {std::pair{"FH_CONT", "U02000164 6|"}, std::pair{"FH_WADEL", "U02000165 6|"}}) {
    Bytes request = montest::header(name, 24);
    montest::put32(request, 16, 6);
    EXPECT_EQ(f.send(request, &immediate), 0) << name;
    EXPECT_TRUE(f.agent.logged(number)) << f.agent.logText();
  }
  Bytes unknown = montest::header("FH_OTHER", 16);
  EXPECT_EQ(f.send(unknown, &immediate), 304);
  EXPECT_EQ(montest::text(immediate, 16, 2), "NK");
}

TEST(FileEventModuleTest, DeletesAsTheAgentWhenAllowed) {
  montest::ModuleFixture f;
  jxtest::TempDir dir;
  const std::string file = dir.file("victim.txt");
  jxtest::writeFile(file, "x");
  const std::string target = dir.file("target.txt");
  jxtest::writeFile(target, "keep");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string full = dir.file("full");
  ::mkdir(full.c_str(), 0755);
  jxtest::writeFile(full + "/inside", "x");
  const std::string empty = dir.file("empty");
  ::mkdir(empty.c_str(), 0755);
  // A directory reached through a link, even the agent's own: no deletion in it.
  const std::string linkedDirectory = dir.file("linked");
  ASSERT_EQ(::symlink(full.c_str(), linkedDirectory.c_str()), 0);

  const struct {
    std::string path;
    std::int32_t number;
  } cases[] = {
      {"  " + file + "  ", 0}, {link, 0},     {empty, 0}, {linkedDirectory + "/inside", 11702},
      {file, 11702},           {full, 11702},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const montest::Sent sent = f.ask(montest::fhDel(c.path, 21));
    const Aquit a = montest::aquit(sent.bytes);
    EXPECT_EQ(a.number, c.number);
    EXPECT_EQ(a.id, 21);
    EXPECT_EQ(a.messageType, "FH_DEL  ");
    EXPECT_EQ(sent.module, "JXSRVTST");
    if (c.number == 0) {
      EXPECT_EQ(a.insert, "");
      EXPECT_EQ(a.systemText, "");
    } else {
      EXPECT_EQ(a.insert, c.path + "|");
      EXPECT_NE(a.systemText, "");
    }
  }
  EXPECT_EQ(::access(file.c_str(), F_OK), -1);
  EXPECT_EQ(jxtest::readFile(target), "keep");  // the link went, not its target
  EXPECT_EQ(::access(full.c_str(), F_OK), 0);
  EXPECT_EQ(::access((full + "/inside").c_str(), F_OK), 0);
}

TEST(FileEventModuleTest, RequestsWithoutAUserNeedTheAnonymousRule) {
  jxtest::TempDir dir;
  const std::string file = dir.file("kept.txt");
  jxtest::writeFile(file, "x");
  // [GLOBAL] logon on, or anonymous_fe not "Y": a user is required.
  for (const auto& [ini, anonymous] :
       {std::pair{"[GLOBAL]\nlogon=1\n", true}, std::pair{"[GLOBAL]\nlogon=0\n", false}}) {
    montest::ModuleFixture f(ini, '2', anonymous);
    EXPECT_EQ(montest::aquit(f.ask(montest::fhDel(file, 22)).bytes).number, 2000096);
    EXPECT_EQ(montest::aquit(f.ask(montest::fhPinf(dir.path(), 23, false)).bytes).number, 2000096);
    const montest::Fscanqu q =
        montest::fscanqu(f.ask(montest::fscan(24, 'A', {{file, "x", 'C'}})).bytes);
    EXPECT_EQ(q.retcode, 2);
    EXPECT_EQ(q.number, 2000096);
  }
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  // The superuser is refused unless [USERID] names it.
  montest::ModuleFixture f("[GLOBAL]\nlogon=1\n", '2', false);
  const Aquit a = montest::aquit(f.ask(montest::fhDel(file, 25, "root", "")).bytes);
  EXPECT_EQ(a.number, 2001042);
  EXPECT_EQ(a.insert.rfind("root|", 0), 0u) << a.insert;
  EXPECT_EQ(montest::aquit(f.ask(montest::fhPinf(dir.path(), 26, false, "root")).bytes).number,
            2001042);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
}

// A version-2 count held at its first directory entry until close has
// stopped it: it answers 65009 and close waits for its thread.
TEST(FileEventModuleTest, CloseStopsACountAndJoinsItsThread) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "x");
  jxtest::writeFile(dir.file("b"), "x");
  auto f = std::make_unique<montest::ModuleFixture>();
  montest::Gate gate;
  montest::Seams seams({{}, [&gate](const char*) { gate.hold("FH_PINF "); }, {}});
  EXPECT_EQ(f->send(montest::fhPinf(dir.path(), 31, false)), 0);
  ASSERT_TRUE(gate.waitHeld(1));
  EXPECT_TRUE(f->module.isBusy());
  std::unique_ptr<jx7::Module::TaskIterator> tasks(f->module.newTaskIterator());
  ASSERT_TRUE(tasks->hasNext());
  EXPECT_EQ(tasks->next(), 31);
  std::thread closer([&f] { f->module.close(0); });
  // close has stopped the entry and waits for its thread.
  while (f->module.entryCount() > 0) std::this_thread::yield();
  gate.open();
  closer.join();
  const Aquit a = montest::aquit(f->next().bytes);
  EXPECT_EQ(a.number, 65009);
  EXPECT_EQ(a.insert.substr(a.insert.find('|')), "|31|");
  EXPECT_FALSE(f->module.isBusy());
}

// Stopped before its body began: the thread answers 65009 at once.
TEST(FileEventModuleTest, AStopBeforeTheThreadRanIsHonoured) {
  jxtest::TempDir dir;
  auto f = std::make_unique<montest::ModuleFixture>();
  montest::Gate gate;
  montest::Seams seams({[&gate](const char* name) { gate.hold(name); }, {}, {}});
  EXPECT_EQ(f->send(montest::fhPinf(dir.path(), 32, false)), 0);
  ASSERT_TRUE(gate.waitHeld(1));
  std::thread closer([&f] { f->module.close(0); });
  while (f->module.entryCount() > 0) std::this_thread::yield();
  gate.open();
  closer.join();
  const Aquit a = montest::aquit(f->next().bytes);
  EXPECT_EQ(a.number, 65009);
  EXPECT_EQ(f->queued(), 0u);
  EXPECT_TRUE(f->agent.logged("U02000135 ")) << f->agent.logText();
}

TEST(FileEventModuleTest, AnExceptionEscapingAThreadIsLoggedAnsweredAndReaped) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("a"), "x");
  montest::ModuleFixture f;
  montest::Seams seams({{}, [](const char*) { throw RuntimeException("boom"); }, {}});
  const Aquit a = montest::aquit(f.ask(montest::fhPinf(dir.path(), 33, false)).bytes);
  EXPECT_EQ(a.number, 65010);
  EXPECT_EQ(a.insert, "33|boom|");
  EXPECT_TRUE(f.agent.logged("U00065010 33|boom|")) << f.agent.logText();
  const std::string log = f.agent.logText();
  const std::size_t at = log.find("U02000139 ");
  ASSERT_NE(at, std::string::npos) << log;
  // The thread id in eight upper-case hexadecimal digits, then the text.
  EXPECT_EQ(log.substr(at + 18, 6), "|boom|") << log.substr(at, 40);
  // The timer reaps it; no answer follows.
  for (int i = 0; i < 1000 && f.module.entryCount() > 0; ++i) {
    f.module.onTimer(0);
    std::this_thread::yield();
  }
  EXPECT_EQ(f.module.entryCount(), 0u);
  EXPECT_EQ(f.queued(), 0u);
}

// Version 1, FH_DEL and FSCAN wait at a gate on the worker threads: the
// module answers at once, the kernel answers EXQUERY meanwhile.
TEST(FileEventModuleTest, HeldWorkLeavesTheLoopFree) {
  jxtest::TempDir dir;
  jxtest::TempDir other;
  jxtest::writeFile(dir.file("text.txt"), "needle\n");
  jxtest::writeFile(dir.file("more.txt"), "no\n");
  jxtest::writeFile(other.file("gone.txt"), "x");
  montest::ModuleFixture f("[GLOBAL]\nlogon=0\n", '1');
  jx7::kernelHooks() = {};
  auto* kernel = new jx7::KernelModule();
  ASSERT_TRUE(kernel->open());
  ASSERT_TRUE(jx7::Modules::registerModule(kernel));
  montest::Gate gate;
  montest::Seams seams({[&gate](const char* name) { gate.hold(name); }, {}, {}});
  EXPECT_EQ(f.send(montest::fhPinf(dir.path(), 41, false)), 0);
  EXPECT_EQ(f.send(montest::fhDel(other.file("gone.txt"), 42)), 0);
  EXPECT_EQ(f.send(montest::fscan(43, 'O', {{dir.file("*.txt"), "needle", 'C'}})), 0);
  ASSERT_TRUE(gate.waitHeld(3));
  EXPECT_TRUE(f.module.isBusy());

  msg::Builder query(msg::EXQUERY::kRow);
  Bytes exquery = query.take();
  jx7::MessageContext context;
  jx7::setMessageReceiver(context, "AGENT1", "JXEXVAR", 0);
  jx7::setMessageSender(context, "CP1", "JXSRVTST", 9);
  Bytes output(32768, 0);
  const int n = jx7::Modules::dispatch(
      context, jx7::MessageBuffer{static_cast<std::int32_t>(exquery.size()), exquery.data()},
      jx7::MessageBuffer{static_cast<std::int32_t>(output.size()), output.data()});
  EXPECT_EQ(n, 1228);
  EXPECT_EQ(montest::text(output, 0, 8), "EXINFO");
  EXPECT_EQ(f.queued(), 0u);

  gate.open();
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const montest::Sent sent = f.next();
    names.insert(sent.name());
    if (sent.name() == "FSCANQU") {
      EXPECT_EQ(montest::fscanqu(sent.bytes).retcode, 1);
    } else if (sent.name() == "FH_APINF") {
      EXPECT_EQ(montest::apinf(sent.bytes).files, 2);
    } else {
      EXPECT_EQ(montest::aquit(sent.bytes).number, 0);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"FH_APINF", "FH_AQUIT", "FSCANQU"}));
  for (int i = 0; i < 1000 && f.module.isBusy(); ++i) std::this_thread::yield();
  EXPECT_FALSE(f.module.isBusy());
}

// Acting as the agent, a user's link leads only into his own entries: ".."
// after it climbs nowhere else, and a listing below it enters no directory
// of another owner (5: not his directory). Each refused request works
// without the link.
TEST(FileEventModuleTest, AfterAUsersLinkTheAgentReachesOnlyHisEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user's link needs root to make";
  constexpr uid_t kUser = 65534;
  jxtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const char* d : {"spool", "spool/adir", "spool/adir/closed", "home"}) {
    ASSERT_EQ(::mkdir(dir.file(d).c_str(), 0755), 0) << d;
  }
  ::chmod(dir.file("spool/adir/closed").c_str(), 0700);
  jxtest::writeFile(dir.file("spool/secret.log"), "needle of root\n");
  ::chmod(dir.file("spool/secret.log").c_str(), 0600);
  jxtest::writeFile(dir.file("spool/victim.log"), "x");
  jxtest::writeFile(dir.file("spool/adir/his.log"), "needle of his\n");
  jxtest::writeFile(dir.file("spool/adir/closed/hidden.log"), "needle\n");
  for (const char* mine : {"spool/adir", "spool/adir/his.log", "home"}) {
    ASSERT_EQ(::chown(dir.file(mine).c_str(), kUser, kUser), 0) << mine;
  }
  const std::string l = dir.file("home/l");
  ASSERT_EQ(::symlink("../spool/adir", l.c_str()), 0);
  ASSERT_EQ(::lchown(l.c_str(), kUser, kUser), 0);

  // One agent context at a time: version 2's counts first.
  const auto counts = [&](montest::ModuleFixture& f) {
    EXPECT_EQ(montest::aquit(f.ask(montest::fhPinf(l + "/*", 32, true)).bytes).number, 11700);
    const montest::Apinf direct =
        montest::apinf(f.ask(montest::fhPinf(dir.file("spool/adir/*"), 33, true)).bytes);
    EXPECT_EQ(direct.files, 2);
    EXPECT_EQ(montest::apinf(f.ask(montest::fhPinf(l + "/his.log", 34, false)).bytes).usedSize, 14);
  };
  {
    SCOPED_TRACE("version 2");
    montest::ModuleFixture v2;
    counts(v2);
  }
  montest::ModuleFixture v1("[GLOBAL]\nlogon=0\n", '1');
  {
    SCOPED_TRACE("version 1");
    counts(v1);
  }
  const struct {
    std::string name;
    std::int32_t retcode, number;
  } scans[] = {
      {l + "/his.log", 1, 0},
      {l + "/../secret.log", 2, 2001052},
      {dir.file("spool/secret.log"), 1, 0},  // named as it is: the server's choice
      // Its listing would enter root's closed/ (and name what lies there).
      {l + "/hid*.log", 2, 2001050},
      {dir.file("spool/adir/hid*.log"), 1, 0},
  };
  for (const auto& c : scans) {
    SCOPED_TRACE(c.name);
    const montest::Fscanqu q =
        montest::fscanqu(v1.ask(montest::fscan(31, 'A', {{c.name, "needle", 'C'}})).bytes);
    EXPECT_EQ(q.retcode, c.retcode) << q.insert;
    EXPECT_EQ(q.number, c.number);
    if (c.number != 0) {
      EXPECT_NE(q.insert.find("5 - "), std::string::npos) << q.insert;
    }
  }

  const Aquit refused = montest::aquit(v1.ask(montest::fhDel(l + "/../victim.log", 35)).bytes);
  EXPECT_EQ(refused.number, 11702);
  EXPECT_NE(refused.systemText.find("5 - "), std::string::npos) << refused.systemText;
  EXPECT_EQ(jxtest::readFile(dir.file("spool/victim.log")), "x");
  EXPECT_EQ(montest::aquit(v1.ask(montest::fhDel(dir.file("spool/victim.log"), 36)).bytes).number,
            0);
  EXPECT_EQ(::access(dir.file("spool/victim.log").c_str(), F_OK), -1);
}

}  // namespace femoduletest

namespace femoduletest {

// The message library has a text for every number the module logs or answers.
TEST(FileEventModuleTest, MessageLibraryTexts) {
  jx7::MessageFile messages;
  messages.load((jxtest::sourceDir() + "/agent/core/JX.msl").c_str(), "E", jx7::MessageFile::kFull);
  for (std::uint32_t number :
       {11439u,   11700u,   11702u,   11707u,   65004u,   65005u,   65006u,   65008u,   65009u,
        65010u,   65011u,   65012u,   2000049u, 2000096u, 2000135u, 2000139u, 2000226u, 2000227u,
        2000234u, 2001040u, 2001042u, 2001050u, 2001052u, 2001053u, 2001054u, 2001060u, 2001061u,
        2001062u, 2001063u, 2000120u, 2000121u, 2000123u, 2000124u, 2000125u, 2000134u, 2000160u,
        2000161u, 2000162u, 2000163u, 2000164u, 2000165u, 2000166u, 2000207u}) {
    EXPECT_NE(messages.find(number).text, nullptr) << number;
  }
}

}  // namespace femoduletest
