// GET_SSTORE over stores written here from the store's layout (offsets
// written out below), over damaged files, a FIFO and a link: the listing, or
// the failure line, and the file never changed, extended or followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "agent/core/context_test_util.h"
#include "agent/reports/agent_shell.h"
#include "platform/event_log.h"
#include "tests/support/temp_dir.h"

namespace shell_sstore_test {

std::string run(jxtest::AgentContextFixture& agent, const std::string& argument) {
  rep::AgentShell shell;
  shell.open(("<AGENTSHELL>GET_SSTORE " + argument).c_str(), 1, agent.dir.path().c_str());
  shell.execute();
  shell.close(false);
  const std::string output = jxtest::readFile(shell.outputPath().c_str());
  shell.close(true);
  return output;
}

void put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width, '\0');
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void putText(std::string& bytes, std::size_t at, const std::string& text) {
  if (bytes.size() < at + text.size()) bytes.resize(at + text.size(), '\0');
  bytes.replace(at, text.size(), text);
}

// Three records at indexes 0, 1, 2 with the OIDs 1, 0 and 5; names behind
// them, then a destination name and an insert.
std::string store() {
  std::string s(2208, '\0');
  put(s, 0, 0xCAFEBABE, 4);
  put(s, 4, 1000, 4);
  put(s, 8, 3, 2);
  put(s, 12, 2200, 4);
  put(s, 16, 2718, 4);
  put(s, 2200, 3, 4);
  const std::size_t r1 = 2208, r0 = 2368, r5 = 2528;
  s.resize(2688, '\0');
  // OID 1: a directory that failed, with an insert.
  put(s, r1, 1, 4);
  put(s, r1 + 128, 'D', 4);
  put(s, r1 + 132, 10, 4);
  put(s, r1 + 136, 2700, 4);
  put(s, r1 + 120, 63025, 4);
  put(s, r1 + 148, 6, 4);
  put(s, r1 + 152, 2728, 4);
  // OID 0: a file done, with restart point, sizes, times, destination.
  put(s, r0, 0, 4);
  put(s, r0 + 4, 'C', 4);
  put(s, r0 + 8, 24, 1);
  put(s, r0 + 16, 4096, 8);
  for (int i = 0; i < 16; ++i) put(s, r0 + 24 + i, static_cast<std::uint64_t>(i), 1);
  put(s, r0 + 88, 8192, 8);
  put(s, r0 + 96, 8192, 8);
  put(s, r0 + 104, 5, 8);
  put(s, r0 + 112, 1700000000, 4);
  put(s, r0 + 116, 1700000045, 4);
  put(s, r0 + 124, 1, 1);
  put(s, r0 + 128, 'F', 4);
  put(s, r0 + 132, 12, 4);
  put(s, r0 + 136, 2688, 4);
  put(s, r0 + 140, 10, 4);
  put(s, r0 + 144, 2718, 4);
  // OID 5.
  put(s, r5, 5, 4);
  put(s, r5 + 128, 'F', 4);
  put(s, r5 + 132, 8, 4);
  put(s, r5 + 136, 2710, 4);
  putText(s, 2688, std::string("/data/a.bin\0/data/sub\0/data/c\0", 30));
  putText(s, 2718, "/out/a.bin1|why|");
  return s;
}

const std::string kNoPoint = "0000000000-00000000000000000000000000000000";

std::string listing() {
  return "Header Dump:\nRun ID\t1000\nVersion\t3\nData offset\t2200\nData length\t2718\n"
         "Records\t3\n\nDumping records:\n"
         "                                                        Source                          "
         "                             Destination\n"
         "OID      Type Sts Closed Records  Src. Restartpoint                           Size       "
         "Timestamp  Dst. Restartpoint                           Size       Timestamp\n"
         "00000000  F    C    1    00000005 0000004096-000102030405060708090A0B0C0D0E0F "
         "0000008192 1700000000 " +
         kNoPoint +
         " 0000008192 1700000045 '/data/a.bin' -> '/out/a.bin' MSL '0-'\n"
         "00000001  D         0    00000000 " +
         kNoPoint + " 0000000000 0000000000 " + kNoPoint +
         " 0000000000 0000000000 '/data/sub' -> '' MSL '63025-1|why|'\n"
         "2 - NULL\n";
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ShellSstoreTest, ListsAStoreByPathAndById) {
  jxtest::AgentContextFixture agent;
  agent.context->tempPath = agent.dir.path().c_str();
  const std::string path = agent.dir.file("some.sts");
  jxtest::writeFile(path, store());
  EXPECT_EQ(run(agent, path), "Opening status store '" + path + "'\n" + listing());
  EXPECT_EQ(jxtest::readFile(path), store());

  jxtest::writeFile(agent.dir.file("agent_FT11.sts"), store());
  EXPECT_EQ(run(agent, "27  "), "Opening status store for FT(27): " + agent.dir.path() +
                                    "/agent_FT11.sts\n" + listing());
  // A store without records: the header alone.
  std::string empty = store().substr(0, 2208);
  put(empty, 16, 0, 4);
  put(empty, 2200, 0, 4);
  jxtest::writeFile(path, empty);
  EXPECT_TRUE(endsWith(run(agent, path), "Records\t0\n\nDumping records:\n"));
}

// The default agent (its ini file named after the program) keeps a store
// under its second prefix where the plain name holds another agent's: by
// id, that one is its own.
TEST(ShellSstoreTest, ByIdTheDefaultAgentsStoreUnderItsSecondPrefix) {
  jxtest::AgentContextFixture agent;
  agent.context->tempPath = agent.dir.path().c_str();
  const std::string program = platform::programName();
  agent.context->iniPath = agent.dir.file(program + ".ini").c_str();
  jxtest::writeFile(agent.dir.file("FT11.sts"), store());
  EXPECT_EQ(run(agent, "27"),
            "Opening status store for FT(27): " + agent.dir.path() + "/FT11.sts\n" + listing());
  jxtest::writeFile(agent.dir.file(program + "_FT11.sts"), store());
  EXPECT_EQ(run(agent, "27"), "Opening status store for FT(27): " + agent.dir.path() + "/" +
                                  program + "_FT11.sts\n" + listing());
}

TEST(ShellSstoreTest, FailuresArePrintedAndNothingIsChanged) {
  jxtest::AgentContextFixture agent;
  agent.context->tempPath = agent.dir.path().c_str();
  const std::string path = agent.dir.file("agent_FT12.sts");
  const std::string noMap = "Unable to open status store, MAP buffer is NULL.\n.";

  // Missing.
  std::string out = run(agent, "28");
  EXPECT_EQ(out.rfind("Opening status store for FT(28): " + path + "\n" +
                          "Unable to open status store, reason: 2 - ",
                      0),
            0u)
      << out;
  EXPECT_TRUE(endsWith(out, "\n." + noMap)) << out;

  // Damaged: the number and its inserts; the file stays as it is (a short
  // one is not extended).
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  std::string magic = store();
  put(magic, 0, 0x12345678, 4);
  std::string version = store();
  put(version, 8, 2, 2);
  std::string past = store();
  put(past, 2368 + 144, 5000, 4);
  const Case cases[] = {
      {"bad magic", magic, "63010-" + path + "|"},
      {"version 2", version, "63011-" + path + "|2|3|"},
      {"truncated", store().substr(0, 100), "63010-" + path + "|"},
      {"name past the end", past, "63010-" + path + "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jxtest::writeFile(path, c.bytes);
    out = run(agent, path);
    EXPECT_EQ(out, "Opening status store '" + path +
                       "'\nUnable to open status store, reason: " + c.reason + "\n.");
    EXPECT_EQ(jxtest::readFile(path), c.bytes);
  }

  // A FIFO is refused at once (no wait for a writer) and stays a FIFO.
  const std::string fifo = agent.dir.file("fifo.sts");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  out = run(agent, fifo);
  EXPECT_NE(out.find("Unable to open status store, reason: 5 - "), std::string::npos) << out;
  EXPECT_TRUE(endsWith(out, noMap)) << out;
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link is not followed, also not to a sound store.
  const std::string target = agent.dir.file("target.sts");
  jxtest::writeFile(target, store());
  const std::string link = agent.dir.file("link.sts");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  out = run(agent, link);
  EXPECT_EQ(out.find("Header Dump"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to open status store, reason: "), std::string::npos) << out;
  EXPECT_TRUE(endsWith(out, noMap)) << out;
  EXPECT_EQ(jxtest::readFile(target), store());
}

}  // namespace shell_sstore_test
