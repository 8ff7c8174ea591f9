// The error stack: its edge cases as a table, per-thread stacks, and the
// fallback stack before the base module starts and after it stops.
#include "pki/base/error_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pki/base/base_module.h"
#include "pki/zrpki_test_util.h"

namespace {

using zrpkitest::kVersion;

void pushCode(int code, const char* message = "m") {
  zrpkiex_error_push_msg(kVersion, "zrpki_test", "file.cpp", code, code, message);
}

struct Newest {
  int line, code;
  std::string module, file, message;
};

// The entry at `position` as zrpkiex_error_info_pos gives it.
Newest entryAt(int position) {
  const char *module = nullptr, *file = nullptr, *message = nullptr;
  Newest entry{0, 0, "", "", ""};
  EXPECT_EQ(zrpkiex_error_info_pos(kVersion, position, &module, &file, &entry.line, &entry.code,
                                   &message),
            0);
  entry.module = module != nullptr ? module : "<null>";
  entry.file = file != nullptr ? file : "<null>";
  entry.message = message != nullptr ? message : "<null>";
  return entry;
}

struct EdgeCase {
  const char* name;
  std::function<void()> run;
};

const std::string k600(600, 'x');

// Each case starts on an empty stack.
const EdgeCase kEdgeCases[] = {
    {"33 pushes keep the first 31 and the 33rd",
     [] {
       for (int i = 1; i <= 33; ++i) pushCode(i);
       EXPECT_EQ(zrpkiex_error_depth(kVersion), 32);
       for (int i = 0; i < 31; ++i) EXPECT_EQ(entryAt(i).code, i + 1);
       EXPECT_EQ(entryAt(31).code, 33);
     }},
    {"positions -1, 3 and 100 of three entries select the newest",
     [] {
       for (int i = 1; i <= 3; ++i) pushCode(i);
       for (int position : {-1, 3, 100}) EXPECT_EQ(entryAt(position).code, 3) << position;
       EXPECT_EQ(entryAt(0).code, 1);
       EXPECT_EQ(entryAt(1).code, 2);
       EXPECT_EQ(zrpkiex_error_code(kVersion), 3);
       EXPECT_EQ(zrpkiex_error_sourceline(kVersion), 3);
     }},
    {"a null message reads (None)",
     [] {
       pushCode(5, nullptr);
       EXPECT_STREQ(zrpkiex_error_msg(kVersion), "(None)");
       EXPECT_EQ(entryAt(-1).message, "");
     }},
    {"a null module reads (NULL)",
     [] {
       zrpkiex_error_push_msg(kVersion, nullptr, nullptr, 1, 2, "text");
       EXPECT_STREQ(zrpkiex_error_module(kVersion), "(NULL)");
       EXPECT_STREQ(zrpkiex_error_sourcefile(kVersion), "(NULL)");
       EXPECT_STREQ(zrpkiex_error_msg(kVersion), "text");
     }},
    {"source names keep what follows the last backslash",
     [] {
       zrpkiex_error_push_msg(kVersion, "m", "C:\\src\\base\\mem", 1, 2, nullptr);
       EXPECT_STREQ(zrpkiex_error_sourcefile(kVersion), "mem");
       zrpkiex_error_push_msg(kVersion, "m", "c:/ci/src/base/mem", 1, 2, nullptr);
       EXPECT_STREQ(zrpkiex_error_sourcefile(kVersion), "c:/ci/src/base/mem");
       zrpkiex_error_push_msg(kVersion, "m", "", 1, 2, nullptr);
       EXPECT_STREQ(zrpkiex_error_sourcefile(kVersion), "(None)");
       EXPECT_STREQ(zrpkiex_error_module(kVersion), "m");
     }},
    {"a message of 600 characters keeps its first 512",
     [] {
       pushCode(1, k600.c_str());
       EXPECT_EQ(std::string(zrpkiex_error_msg(kVersion)), std::string(512, 'x'));
       zrpki_error_printf(kVersion, 9, "%s", k600.c_str());
       EXPECT_EQ(std::string(zrpkiex_error_msg(kVersion)), std::string(512, 'x'));
     }},
    {"pop, clear, printf and reads on an empty stack",
     [] {
       EXPECT_EQ(zrpkiex_error_pop(kVersion), -1);
       EXPECT_EQ(zrpkiex_error_clear(kVersion), 1);
       zrpki_error_printf(kVersion, 7, "text %d", 1);
       EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
       EXPECT_EQ(zrpkiex_error_code(kVersion), -1);
       EXPECT_EQ(zrpkiex_error_sourceline(kVersion), -1);
       EXPECT_STREQ(zrpkiex_error_msg(kVersion), "(NULL)");
       EXPECT_STREQ(zrpkiex_error_module(kVersion), "(NULL)");
       const char *module = "x", *file = "x", *message = "x";
       int line = 0, code = 0;
       EXPECT_EQ(zrpkiex_error_info(kVersion, &module, &file, &line, &code, &message), -1);
       EXPECT_EQ(module, nullptr);
       EXPECT_EQ(file, nullptr);
       EXPECT_EQ(message, nullptr);
       EXPECT_EQ(line, -1);
       EXPECT_EQ(code, -1);
       EXPECT_EQ(zrpkiex_error_info(kVersion, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
     }},
    {"printf rewrites the newest entry; pop drops it",
     [] {
       pushCode(1);
       pushCode(0, nullptr);
       zrpki_error_printf(kVersion, 0x3000e, "unknown cipher: %d", 1048);
       EXPECT_EQ(zrpkiex_error_code(kVersion), 0x3000e);
       EXPECT_STREQ(zrpkiex_error_msg(kVersion), "unknown cipher: 1048");
       zrpki_error_printf(kVersion, 5, nullptr);
       EXPECT_EQ(zrpkiex_error_code(kVersion), 5);
       EXPECT_STREQ(zrpkiex_error_msg(kVersion), "unknown cipher: 1048");
       EXPECT_EQ(zrpkiex_error_pop(kVersion), 1);
       EXPECT_EQ(zrpkiex_error_code(kVersion), 1);
     }},
    {"outputs given as null are skipped",
     [] {
       pushCode(4);
       int code = 0;
       EXPECT_EQ(zrpkiex_error_info(kVersion, nullptr, nullptr, nullptr, &code, nullptr), 0);
       EXPECT_EQ(code, 4);
     }},
};

void runEdgeCases() {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    zrpkiex_error_clear(kVersion);
    c.run();
  }
  zrpkiex_error_clear(kVersion);
}

TEST(ErrorStack, EdgeCasesOnTheFallbackStack) { runEdgeCases(); }

TEST(ErrorStack, EdgeCasesOnAThreadStack) {
  zrpkitest::BaseModule base;
  runEdgeCases();
}

TEST(ErrorStack, ThreadsDoNotSeeEachOthersStacks) {
  zrpkitest::BaseModule base;
  zrpkiex_error_clear(kVersion);
  pushCode(1);
  int otherDepth = -1, otherAfterPush = -1;
  std::thread([&] {
    otherDepth = zrpkiex_error_depth(kVersion);
    pushCode(2);
    pushCode(3);
    otherAfterPush = zrpkiex_error_depth(kVersion);
  }).join();
  EXPECT_EQ(otherDepth, 0);
  EXPECT_EQ(otherAfterPush, 2);
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 1);
  EXPECT_EQ(zrpkiex_error_code(kVersion), 1);
  zrpkiex_error_clear(kVersion);
}

TEST(ErrorStack, TheFallbackServesBeforeTheStartAndAfterTheLastStop) {
  zrpkiex_error_clear(kVersion);
  pushCode(1);  // no base module: every thread sees the fallback stack
  int seen = 0;
  std::thread([&] { seen = zrpkiex_error_code(kVersion); }).join();
  EXPECT_EQ(seen, 1);
  {
    zrpkitest::BaseModule base;
    // The first start empties the stack the starting thread used.
    EXPECT_EQ(zrpkiex_error_depth(kVersion), 0);
    std::thread([] { pushCode(40); }).join();  // lands in that thread's own stack
    for (int i = 1; i <= 3; ++i) pushCode(10 + i);
    std::thread([&] { seen = zrpkiex_error_depth(kVersion); }).join();
    EXPECT_EQ(seen, 0);
  }
  // The cleaning thread's entries moved to the fallback stack.
  EXPECT_EQ(zrpkiex_error_depth(kVersion), 3);
  EXPECT_EQ(entryAt(0).code, 11);
  EXPECT_EQ(entryAt(2).code, 13);
  std::thread([&] { seen = zrpkiex_error_depth(kVersion); }).join();
  EXPECT_EQ(seen, 3);
  zrpkiex_error_clear(kVersion);
}

std::atomic<bool> g_stackAllocFails{false};
void* stackTestAlloc(size_t size) { return g_stackAllocFails ? nullptr : std::malloc(size); }
void* stackTestRealloc(void* memory, size_t size) { return std::realloc(memory, size); }
void stackTestFree(void* memory) { std::free(memory); }

TEST(ErrorStack, TheLastStopAppendsBehindTheFallbackUpTo32) {
  zrpkiex_error_clear(kVersion);
  zrpki::test::resetMemory();
  const Zrpki_MemHooks hooks = {stackTestAlloc, stackTestRealloc, stackTestFree};
  ASSERT_EQ(zrpki_mem_set_hooks(kVersion, &hooks), 0);
  {
    zrpkitest::BaseModule base;
    zrpkiex_error_depth(kVersion);  // the logger is settled before allocations fail
    // A thread whose stack cannot be made pushes onto the fallback stack:
    // first the allocator's entry, then its own.
    g_stackAllocFails = true;
    std::thread([] {
      for (int i = 1; i <= 10; ++i) pushCode(i);
    }).join();
    g_stackAllocFails = false;
    for (int i = 1; i <= 15; ++i) pushCode(100 + i);
    EXPECT_EQ(zrpkiex_error_depth(kVersion), 15);
  }
  ASSERT_EQ(zrpkiex_error_depth(kVersion), 32);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(entryAt(2 * i).code, zrpki::kErrMemory);
    EXPECT_EQ(entryAt(2 * i).message, "zrpki_mem_alloc");
    EXPECT_EQ(entryAt(2 * i + 1).code, i + 1);
  }
  for (int i = 20; i < 32; ++i) EXPECT_EQ(entryAt(i).code, 101 + i - 20);
  zrpkiex_error_clear(kVersion);
  zrpki::test::resetMemory();
}

TEST(ErrorStack, PushesFrom8ThreadsWithoutThreadStacksLoseNothing) {
  zrpkiex_error_clear(kVersion);
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) pushCode(t * 100 + i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(zrpkiex_error_depth(kVersion), kThreads * kEach);
  std::set<int> codes;
  for (int i = 0; i < kThreads * kEach; ++i) codes.insert(entryAt(i).code);
  EXPECT_EQ(codes.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(codes.count(t * 100 + i), 1u);
  }
  zrpkiex_error_clear(kVersion);
}

}  // namespace
