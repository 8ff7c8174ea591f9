// The transfer module's dispatcher, timer and shutdown over sessions whose
// threads the test holds: replies are read at the offsets of their layouts.
#include "agent/filetransfer/transfer_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/filetransfer/transfer_test_util.h"

namespace ctxtest {

using fttx::asString;
using fttx::Engine;
using fttx::Request;
using fttx::small;

// FTXSENDQ: name, then ah_idnr 16, msl_no 36, msl_dist 40, msl_len 44, text.
struct SendQuit {
  std::string name;
  std::int64_t id, number, dist, length;
  std::string text;
};
SendQuit readSendQuit(const std::vector<std::uint8_t>& m) {
  EXPECT_GE(m.size(), 48u);
  SendQuit q{asString(m, 0, 8),    fttest::le(m, 16, 4), fttest::le(m, 36, 4),
             fttest::le(m, 40, 4), fttest::le(m, 44, 4), ""};
  q.text = asString(m, static_cast<std::size_t>(q.dist), static_cast<std::size_t>(q.length));
  return q;
}

// QUITT: "OK"/"NK" at 16, the answered name at 20, the number at 36.
struct Quitt {
  std::string name, ok, answered;
  std::int64_t number;
  std::string text;
};
Quitt readQuitt(const std::vector<std::uint8_t>& m) {
  EXPECT_EQ(m.size(), 304u);
  std::string text = asString(m, 40, 256);
  text.erase(text.find_last_not_of(' ') + 1);
  return {asString(m, 0, 8), asString(m, 16, 2), asString(m, 20, 8), fttest::le(m, 36, 4), text};
}

}  // namespace ctxtest

using ctxtest::readQuitt;
using ctxtest::readSendQuit;
using fttx::asString;
using fttx::Engine;
using fttx::Request;
using fttx::small;

TEST(TransferContext, ARunningIdIsRefusedAndADeletedOneMayComeAgain) {
  Engine e;
  Request r;
  EXPECT_TRUE(e.dispatch(r.bytes()).empty());
  ASSERT_EQ(e.module.sessions().size(), 1u);
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  EXPECT_TRUE(e.module.isBusy());

  const auto refused = readSendQuit(e.dispatch(r.bytes()));
  EXPECT_EQ(refused.name, "FTXSENDQ");
  EXPECT_EQ(refused.id, 1000);
  EXPECT_EQ(refused.number, 63048);
  EXPECT_EQ(refused.dist, 48);
  EXPECT_EQ(refused.text, "1000|");
  EXPECT_EQ(e.module.sessions().size(), 1u);
  // The reply goes back to the requesting module.
  EXPECT_EQ(std::string(e.last.receiver.module, 8), "JPEXEC_R");
  EXPECT_EQ(e.last.receiver.conversation, 42);
  EXPECT_TRUE(e.logged("U00063048 1000|"));

  // FTXDEL marks the running session; a new FTXSEND of the id is then taken.
  EXPECT_TRUE(e.dispatch(small("FTXDEL", 1000)).empty());
  ft::TransferSession* first = e.module.sessions().front();
  EXPECT_TRUE(first->markedForDelete.load());
  EXPECT_EQ(e.module.findSession(1000), nullptr);
  EXPECT_TRUE(e.dispatch(r.bytes()).empty());
  EXPECT_EQ(e.module.sessions().size(), 2u);
  EXPECT_EQ(e.links.connects, 2);
}

// A transfer that has ended (its thread done) keeps its session for the
// server's questions, but not its id: an FTXSEND of the id takes its place
// at once, as after FTXDEL (a failed run's store stays, a finished one's
// goes). Once the server asked for its information (FTXINF), the id stays
// taken until FTXDEL.
TEST(TransferContext, AnEndedTransferGivesItsIdToTheNextFtxSend) {
  for (const char state : {'E', 'F'}) {
    SCOPED_TRACE(state);
    Engine e;
    Request r;
    EXPECT_TRUE(e.dispatch(r.bytes()).empty());
    ASSERT_TRUE(e.gate.waitFor("running 1000"));
    ft::TransferSession* first = e.module.sessions().front();
    first->setState(state, 0, nullptr);
    first->runnable()->stop();
    first->thread().join(20000);
    ASSERT_TRUE(first->hasEnded());
    const std::string store = e.storePath(1000);
    ASSERT_EQ(::access(store.c_str(), F_OK), 0);
    e.gate.hold(1000);
    EXPECT_TRUE(e.dispatch(r.bytes()).empty());
    ASSERT_TRUE(e.gate.waitFor("held 1000"));
    EXPECT_FALSE(e.logged("U00063048 "));
    ASSERT_EQ(e.module.sessions().size(), 1u);
    // The new session, held at its logon (the ended one's thread is over).
    ASSERT_NE(e.module.sessions().front()->runnable(), nullptr);
    EXPECT_TRUE(e.module.sessions().front()->runnable()->isRunning());
    EXPECT_EQ(e.links.connects, 2);
    EXPECT_EQ(::access(store.c_str(), F_OK) == 0, state == 'E');
  }

  Engine e;
  Request r;
  EXPECT_TRUE(e.dispatch(r.bytes()).empty());
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  ft::TransferSession* first = e.module.sessions().front();
  // Asked while it runs: the id is free once it has ended.
  EXPECT_EQ(readQuitt(e.dispatch(small("FTXINF", 1000))).ok, "OK");
  EXPECT_FALSE(first->hasEnded());
  first->setState('E', 0, nullptr);
  first->runnable()->stop();
  first->thread().join(20000);
  ASSERT_TRUE(first->hasEnded());
  // Asked after its end: held.
  EXPECT_EQ(readQuitt(e.dispatch(small("FTXINF", 1000))).ok, "OK");
  EXPECT_FALSE(first->hasEnded());
  EXPECT_EQ(readSendQuit(e.dispatch(r.bytes())).number, 63048);
  EXPECT_EQ(e.module.sessions(), std::vector<ft::TransferSession*>{first});
  EXPECT_TRUE(e.dispatch(small("FTXDEL", 1000)).empty());
  EXPECT_TRUE(e.module.sessions().empty());
  e.gate.hold(1000);
  EXPECT_TRUE(e.dispatch(r.bytes()).empty());
  ASSERT_TRUE(e.gate.waitFor("held 1000"));
  EXPECT_EQ(e.module.sessions().size(), 1u);
}

TEST(TransferContext, FtxSendBitsAndWriteBacksReachTheKeptRequest) {
  Engine e;
  Request r;
  r.subdirstruct = 1;
  r.rest = "1=#JX_subdirstruct=N#";
  e.dispatch(r.bytes());
  ASSERT_EQ(e.module.sessions().size(), 1u);
  const auto& kept = e.module.sessions().front()->savedRequest();
  ASSERT_GE(kept.size(), 784u);
  // svc_list: bit 1 by the module, bit 0 from subdirstruct 1 (before the
  // side's attribute turned it off); can_continue 'Y'; src_fs_type 0.
  EXPECT_EQ(fttx::field(kept, 756, 2), 3);
  EXPECT_EQ(kept[759], 'Y');
  EXPECT_EQ(fttx::field(kept, 600, 4), 0);
  EXPECT_EQ(kept[760], 0);
  EXPECT_EQ(fttx::field(e.lastRequest, 756, 2), 3);
}

TEST(TransferContext, OnlyTheNamesOfTheModuleAndLiveIdsAreAnswered) {
  Engine e;
  for (const char* name : {"FTXDATA", "FTXQUIT", "EXQUERY", "FTXSTA"}) {
    EXPECT_TRUE(e.dispatch(small(name, 1000)).empty()) << name;
  }
  for (const char* name : {"FTXCANC", "FTXDEL", "FTXSENDQ"}) {
    EXPECT_TRUE(e.dispatch(small(name, 1234)).empty()) << name;
  }
  EXPECT_TRUE(e.dispatch(small("FTXREPG", 1234, 4096, 0, 32)).empty());
  EXPECT_TRUE(e.module.sessions().empty());
  EXPECT_FALSE(e.logged("U00011424"));
}

TEST(TransferContext, TransferRequestsOverAnUnprovenLinkAreRefusedBeforeAnySession) {
  Engine e;
  e.trusted = false;
  const auto send = readSendQuit(e.dispatch(Request().bytes()));
  EXPECT_EQ(send.number, 11413);
  Request recv;
  recv.name = "FTXRECV";
  const auto answer = e.dispatch(recv.bytes());
  ASSERT_GE(answer.size(), 36u);
  EXPECT_EQ(asString(answer, 0, 8), "FTXRECVQ");
  EXPECT_EQ(fttest::le(answer, 24, 4), 11413);
  EXPECT_EQ(answer[20], 'Y');
  EXPECT_TRUE(e.module.sessions().empty());
  EXPECT_EQ(e.links.connects + e.links.detaches, 0);
}

TEST(TransferContext, RefusedFtxRecvGoesBackOverTheDeliveringLink) {
  Engine e;
  Request recv;
  recv.name = "FTXRECV";
  recv.id = 77;
  const auto answer = e.dispatch(recv.bytes());
  ASSERT_GE(answer.size(), 36u);
  EXPECT_EQ(asString(answer, 0, 8), "FTXRECVQ");
  EXPECT_EQ(fttest::le(answer, 16, 4), 77);
  EXPECT_EQ(fttest::le(answer, 22, 2), 0);
  EXPECT_EQ(fttest::le(answer, 24, 4), 11413);
  EXPECT_EQ(fttest::le(answer, 28, 4), 36);
  EXPECT_EQ(std::string(e.last.receiver.connection, 6), "*RUN77");
  EXPECT_TRUE(e.module.sessions().empty());
}

TEST(TransferContext, CancelAndReportRequestsOfARunningSession) {
  Engine e;
  Request r;
  e.dispatch(r.bytes());
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  // The report: the opening line with the source specification. While the
  // transfer runs the first block waits for more lines (no reply); the next
  // request sends it.
  EXPECT_TRUE(e.dispatch(small("FTXREPG", 1000, 4096, 0, 32)).empty());
  const auto block = e.dispatch(small("FTXREPG", 1000, 4096, 0, 32));
  ASSERT_GE(block.size(), 32u);
  EXPECT_EQ(asString(block, 0, 8), "FTXWRITE");
  EXPECT_EQ(fttest::le(block, 10, 2), 7);
  EXPECT_EQ(fttest::le(block, 12, 4), 99);
  EXPECT_EQ(fttest::le(block, 16, 4), 1000);
  EXPECT_FALSE(fttest::blockLines(block).empty());
  EXPECT_EQ(e.module.sessions().front()->lastReportId(), 0);
  // Block size 0: nothing is produced, nothing answered.
  EXPECT_TRUE(e.dispatch(small("FTXREPG", 1000, 0, 5, 32)).empty());
  EXPECT_EQ(e.module.sessions().front()->lastReportId(), 5);

  EXPECT_TRUE(e.dispatch(small("FTXCANC", 1000)).empty());
  EXPECT_TRUE(e.gate.waitFor("stopped 1000"));
  EXPECT_TRUE(e.logged("U00011424 1000"));
  ft::TransferSession* s = e.module.sessions().front();
  EXPECT_EQ(s->getState(), 'C');
  // "stopped" is said just before the thread ends: a delete while it still
  // runs only marks the session.
  s->thread().join(20000);
  // A cancelled sender stays listed until it is deleted.
  e.module.reapSessions();
  EXPECT_EQ(e.module.sessions().size(), 1u);
  e.dispatch(small("FTXDEL", 1000));
  EXPECT_TRUE(e.module.sessions().empty());
  EXPECT_FALSE(e.module.isBusy());
}

// A report whose store is not mapped (a store whose remap failed keeps its
// report): FTXREPG has nothing to send and reschedules the report.
TEST(TransferContext, AReportRequestWithoutAMappedStoreReschedulesTheReport) {
  Engine e;
  e.gate.hold(1000);
  e.dispatch(Request().bytes());
  ASSERT_TRUE(e.gate.waitFor("held 1000"));
  ft::TransferSession* s = e.module.sessions().front();
  s->statusStore().report().open(*s);
  ASSERT_FALSE(s->statusStore().isMapped());
  ft::ReportTask* task = s->statusStore().report().task();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(e.dispatch(small("FTXREPG", 1000, 4096, 0, 32)).empty());
  EXPECT_EQ(s->lastReportId(), 0);
  // Scheduled once: the module's timer holds it.
  EXPECT_TRUE(e.module.timer.cancel(task));
  e.dispatch(small("FTXDEL", 1000));
  ASSERT_TRUE(e.gate.waitFor("stopped before logon 1000"));
}

TEST(TransferContext, CloseWithoutWaitKeepsARunningSessionAndTheTimerReapsItLater) {
  Engine e;
  e.dispatch(Request().bytes());
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  ft::TransferSession* s = e.module.sessions().front();
  EXPECT_FALSE(s->close(0));
  EXPECT_NE(s->runnable(), nullptr);
  EXPECT_TRUE(s->statusStore().isMapped());
  e.dispatch(small("FTXDEL", 1000));
  EXPECT_TRUE(e.logged("U00063073") == false);
  ASSERT_TRUE(e.gate.waitFor("stopped 1000"));
  // The thread ends by itself; the timer's reap frees the session once.
  s->thread().join(20000);
  e.module.reapSessions();
  EXPECT_TRUE(e.module.sessions().empty());
}

// The end of a receiving transfer is logged when its thread ends, not at
// the timer's next call: the thread asks the loop to reap.
TEST(TransferContext, AnEndedSessionIsReapedAtOnceNotAtTheNextTimerCall) {
  Engine e;
  e.links.detachResult = true;
  Request recv;
  recv.name = "FTXRECV";
  e.dispatch(recv.bytes());
  ASSERT_TRUE(e.gate.waitFor("running 1000"));
  ft::TransferSession* s = e.module.sessions().front();
  ASSERT_TRUE(s->receiving);
  s->runnable()->stop();
  ASSERT_TRUE(e.gate.waitFor("stopped 1000"));
  s->thread().join(20000);
  EXPECT_FALSE(e.logged("U00011408 1000"));
  // No poster in this test: the loop's completion is held until it runs here.
  EXPECT_GE(e.context->workers.runHeldCompletions(), 1u);
  EXPECT_TRUE(e.logged("U00011408 1000"));
  EXPECT_TRUE(e.module.sessions().empty());
}

TEST(TransferContext, InformationReopensAnEarlierRunsStore) {
  Engine e;
  // An earlier run left its store in 'R'.
  {
    fttest::FakeSession earlier;
    earlier.id = 3000;
    earlier.store.open(tstring(e.storePath(3000).c_str()), earlier, true, false);
    earlier.setState('R', 0, nullptr);
    earlier.store.close(false);
    fttest::FakeSession done;
    done.id = 3001;
    done.store.open(tstring(e.storePath(3001).c_str()), done, true, false);
    done.setState('F', 0, nullptr);
    done.store.close(false);
  }
  e.takeQueued();
  const auto ok = readQuitt(e.dispatch(small("FTXINF", 3000)));
  EXPECT_EQ(ok.name, "QUITT   ");
  EXPECT_EQ(ok.ok, "OK");
  EXPECT_EQ(ok.answered, "FTXINF  ");
  auto queued = e.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(asString(queued[0], 0, 8), "FTXSTA  ");
  EXPECT_EQ(queued[0][40], 'E');

  EXPECT_EQ(readQuitt(e.dispatch(small("FTXINF", 3001))).ok, "OK");
  queued = e.takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0][40], 'F');
  // A listed id is answered without a second session.
  EXPECT_EQ(readQuitt(e.dispatch(small("FTXINF", 3001))).ok, "OK");
  EXPECT_TRUE(e.takeQueued().empty());
  EXPECT_EQ(e.module.sessions().size(), 2u);

  // No store: refused.
  const auto missing = readQuitt(e.dispatch(small("FTXINF", 3002)));
  EXPECT_EQ(missing.ok, "NK");
  EXPECT_EQ(missing.number, 63047);
  EXPECT_EQ(e.module.sessions().size(), 2u);

  // The server holds the transfer's information until FTXDEL: an FTXSEND of
  // its id meanwhile is refused, and taken after it.
  Request again;
  again.id = 3000;
  const auto refused = readSendQuit(e.dispatch(again.bytes()));
  EXPECT_EQ(refused.number, 63048);
  EXPECT_EQ(refused.text, "3000|");
  EXPECT_EQ(e.links.connects, 0);
  EXPECT_TRUE(e.dispatch(small("FTXDEL", 3000)).empty());
  EXPECT_EQ(e.module.sessions().size(), 1u);
  e.gate.hold(3000);
  EXPECT_TRUE(e.dispatch(again.bytes()).empty());
  ASSERT_TRUE(e.gate.waitFor("held 3000"));
  const std::string log = e.logText();
  EXPECT_EQ(log.find("U00063048 3000|", log.find("U00063048 3000|") + 1), std::string::npos);
  EXPECT_EQ(e.module.sessions().size(), 2u);
  EXPECT_NE(e.module.findSession(3000)->runnable(), nullptr);
}

TEST(TransferContext, PendingSendQuitIsForwardedOnceAndOnlyInItsSession) {
  Engine e;
  e.context->sessionId = 5;
  const jx7::LinkId handedOver{1, 1}, another{2, 2};
  e.module.putPendingSendQuitInfo(600, 5);
  e.module.putPendingSendQuitInfo(601, 4);
  std::vector<std::uint8_t> q = small("FTXSENDQ", 600, 0, 0, 48);
  fttx::put(q, 44, 5, 4);
  fttx::put(q, 40, 48, 4);
  q.insert(q.end(), {'a', 'b', 'c', 'd', 'e'});
  // Before the request has left, and over another link than it left by:
  // nothing is forwarded, and the answer that comes back its way still is.
  EXPECT_TRUE(e.dispatch(q).empty());
  e.module.bindPendingSendQuitInfo(600, handedOver);
  e.module.bindPendingSendQuitInfo(601, handedOver);
  e.delivering = another;
  EXPECT_TRUE(e.dispatch(q).empty());
  e.delivering = handedOver;
  const auto forwarded = e.dispatch(q);
  EXPECT_EQ(forwarded, q);
  EXPECT_TRUE(e.dispatch(q).empty());  // used once
  std::vector<std::uint8_t> other = small("FTXSENDQ", 601, 0, 0, 48);
  EXPECT_TRUE(e.dispatch(other).empty());  // the session changed
  EXPECT_FALSE(e.module.takePendingSendQuitInfo(601, handedOver).has_value());
  // A text longer than what came is not read past the message.
  e.module.putPendingSendQuitInfo(602, 5);
  e.module.bindPendingSendQuitInfo(602, handedOver);
  std::vector<std::uint8_t> cut = small("FTXSENDQ", 602, 0, 0, 48);
  fttx::put(cut, 44, 100000, 4);
  EXPECT_EQ(e.dispatch(cut).size(), 48u);
}

TEST(TransferContext, ShutdownStopsCancelsAndLeavesSessionsByTheirState) {
  Engine e;
  // 'S': held before its logon; 'R': running; 'C': cancelled.
  e.gate.hold(11);
  for (std::int32_t id : {11, 12, 13}) {
    Request r;
    r.id = id;
    e.dispatch(r.bytes());
  }
  ASSERT_TRUE(e.gate.waitFor("held 11"));
  ASSERT_TRUE(e.gate.waitFor("running 12"));
  ASSERT_TRUE(e.gate.waitFor("running 13"));
  e.dispatch(small("FTXCANC", 13));
  ASSERT_TRUE(e.gate.waitFor("stopped 13"));
  EXPECT_EQ(e.module.sessions()[0]->getState(), 'S');
  EXPECT_EQ(e.module.sessions()[1]->getState(), 'R');
  EXPECT_EQ(e.module.sessions()[2]->getState(), 'C');
  e.module.ftxClose();
  EXPECT_TRUE(e.module.sessions().empty());
  EXPECT_TRUE(e.gate.waitFor("stopped before logon 11"));
  EXPECT_TRUE(e.logged("U00063051 11"));
  EXPECT_TRUE(e.logged("U00063049 11"));  // it never had a state
  EXPECT_TRUE(e.logged("U00063051 12"));
  EXPECT_FALSE(e.logged("U00063051 13"));
  // The running one ended 'E' with 63049; both stores stay (not 'F').
  fttest::FakeSession reader;
  reader.id = 12;
  reader.store.open(tstring(e.storePath(12).c_str()), reader, false, true);
  EXPECT_EQ(reader.store.storedState(), 'E');
  reader.store.close(false);
  EXPECT_EQ(access(e.storePath(13).c_str(), F_OK), 0);
}

TEST(TransferContext, TheTaskIteratorWalksTheSessionsAsTheyWere) {
  Engine e;
  e.links.startSessions = false;
  for (std::int32_t id : {5, 6, 7}) {
    Request r;
    r.id = id;
    e.dispatch(r.bytes());
  }
  std::unique_ptr<jx7::Module::TaskIterator> it(e.module.newTaskIterator());
  e.dispatch(small("FTXDEL", 6));
  std::vector<std::int64_t> ids;
  while (it->hasNext()) ids.push_back(it->next());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(e.module.sessions().size(), 2u);
}

TEST(TransferContext, TheEnginesSettingsComeFromTheIni) {
  struct Case {
    const char* ini;
    std::int32_t textBuffer;
    bool tempFile, omitUserHome, suppressReport;
  };
  const Case cases[] = {
      {"[GLOBAL]\n", 32768, true, false, false},
      {"[GLOBAL]\nft_text_buffer=0\nft_temp_file=\n", 32768, true, false, false},
      {"[GLOBAL]\nft_text_buffer=-5\n", 32768, true, false, false},
      {"[GLOBAL]\nft_text_buffer=4096\nft_temp_file=0\nft_omit_user_home=1\n"
       "ft_suppress_report=1\n",
       4096, false, true, true},
      // Quoted, with a comment, read in part: as the start's check reads them.
      {"[GLOBAL]\nft_text_buffer=\"8192\" ; bytes\nft_temp_file=off ; in place\n"
       "ft_omit_user_home=on ; no home\nft_suppress_report=true ; none\n",
       8192, false, true, true},
      // A number with no unit behind it is no size: the default.
      {"[GLOBAL]\nft_text_buffer=64 lines\nft_temp_file=2\nft_omit_user_home=2\n", 32768, true,
       false, false},
      {"[GLOBAL]\nft_text_buffer=64K\n", 65536, true, false, false},  // a size, with its unit
      {"[X]\nft_text_buffer=4096\nft_temp_file=no\n[GLOBAL]\nft_omit_user_home=1\n", 4096, false,
       true, false},  // the first two from any section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    jxtest::AgentContextFixture agent(c.ini);
    {
      ft::TransferContext registered;
      ASSERT_TRUE(registered.open());
      const ft::TransferContext& engine = ft::TransferContext::getInstance();
      EXPECT_EQ(engine.textBuffer, c.textBuffer);
      EXPECT_EQ(engine.tempFile, c.tempFile);
      EXPECT_EQ(engine.omitUserHome, c.omitUserHome);
      EXPECT_EQ(engine.suppressReport.load(), c.suppressReport);
      registered.close(0);
    }
    EXPECT_EQ(ft::TransferContext::existingInstance(), nullptr);
  }
}
