// The service manager's use of jxcore from start to end: rotate the trace and
// log generations, open the trace, the message library and the log, write
// messages, free lines and dumps, attach the console, close everything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/trace_test_support.h"
#include "jxcore.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::crlf;
using jxtest::kStamp;

using jxtest::stamped;

TEST(ServiceManagerScenario, StartWriteAttachAndClose) {
  jxtest::TempDir dir;
  jxtest::FixedStamp stamp;
  jxtest::writeFile(dir.file("jx.msl"), jxtest::messageLibrary());
  jxtest::writeFile(dir.file("trc00.txt"), "old trace\r\n");
  jxtest::writeFile(dir.file("log00.txt"), "newest log\r\n");
  jxtest::writeFile(dir.file("log01.txt"), "older log\r\n");

  // Start-up, in the manager's order: message library, trace, log.
  int32_t library = ZUHELP_Open(dir.file("jx.msl").c_str(), ZUHELP_KEEP_ALL);
  ASSERT_NE(library, 0);
  ZUHELP_SetLang(library, 'e', 'f');
  std::string traceName = dir.file("trc##.txt");
  ASSERT_EQ(ZULOGG_Reorg(traceName.data(), 2), 1);
  int32_t trace = ZUTRACE_Open(traceName.c_str());
  ASSERT_NE(trace, 0);
  std::string logName = dir.file("log##.txt");
  ASSERT_EQ(ZULOGG_Reorg(logName.data(), 5), 1);
  EXPECT_EQ(logName, dir.file("log00.txt"));
  int32_t log = ZULOGG_Open(logName.c_str(), trace, library);
  ASSERT_NE(log, 0);

  // Lines from the manager's threads, one at a time.
  std::vector<unsigned char> request(20, 'R');
  std::thread worker([&] {
    EXPECT_EQ(ZULOGG_Msg(log, 100, -1, "jxsvcmgr|"), 1);
    EXPECT_EQ(ZULOGG_Text(log, std::string(10, '-').c_str(), -1), 1);
    EXPECT_EQ(ZUTRACE_Trace2(trace, "request", request.data(), 20), 1);
  });
  worker.join();
  // The console: every later line also goes there.
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  EXPECT_EQ(ZULOGG_Attach2(log, console[1]), 1);
  EXPECT_EQ(ZULOGG_Msg(log, 1234, -1, "done"), 1);

  EXPECT_EQ(ZULOGG_Close(log), 1);
  EXPECT_EQ(ZUTRACE_Close(trace), 1);
  EXPECT_EQ(ZUHELP_Close(library), 1);
  close(console[1]);
  char buffer[256];
  ssize_t n = read(console[0], buffer, sizeof buffer);
  close(console[0]);

  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            crlf({stamped("U00001234 twelve thirty four done")}));
  EXPECT_EQ(jxtest::readFile(dir.file("log00.txt")),
            crlf({stamped("U00000100 Server jxsvcmgr started (E)"), stamped("----------"),
                  stamped("U00001234 twelve thirty four done")}));
  EXPECT_EQ(jxtest::readFile(dir.file("log01.txt")), "newest log\r\n");
  EXPECT_EQ(jxtest::readFile(dir.file("log02.txt")), "older log\r\n");
  EXPECT_EQ(jxtest::readFile(dir.file("trc01.txt")), "old trace\r\n");
  std::string traced = jxtest::maskAddress(jxtest::readFile(dir.file("trc00.txt")), request.data());
  EXPECT_EQ(traced,
            crlf({stamped("U00000100 Server jxsvcmgr started (E)"), stamped("----------"),
                  stamped("U00009909 TRACE: (request)" + std::string(85, ' ') + "<address> 000020"),
                  std::string(32, ' ') +
                      "00000000  52525252 52525252 52525252 52525252  >RRRRRRRRRRRRRRRR<",
                  std::string(32, ' ') + "00000010  52525252" + std::string(27, ' ') + "  >RRRR<",
                  stamped("U00001234 twelve thirty four done")}));
}

}  // namespace
