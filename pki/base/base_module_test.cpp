// The base module: its counted start and stop, the allocator's hooks and the
// home directory.
#include "pki/base/base_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "pki/base/error_stack.h"
#include "pki/loaders.h"
#include "pki/zrpki_test_util.h"

namespace {

using zrpkitest::kVersion;

TEST(BaseModule, StartsAndStopsByCount) {
  zrpkitest::BaseModule base;  // one start
  ASSERT_EQ(zrpki_libbase_init(kVersion), 0);
  EXPECT_EQ(zrpki::baseReferences(), 2);
  EXPECT_EQ(zrpki::threadLoaderState().count, 2);
  EXPECT_EQ(zrpki_libbase_cleanup(kVersion), 0);
  EXPECT_TRUE(zrpki::baseRunning());
  EXPECT_EQ(zrpki::baseReferences(), 1);
  EXPECT_EQ(zrpki::threadLoaderState().count, 1);
  EXPECT_EQ(zrpki_libbase_cleanup(kVersion), 0);
  EXPECT_FALSE(zrpki::baseRunning());
  EXPECT_EQ(zrpki::threadLoaderState().count, 0);
}

TEST(BaseModule, AStopWithoutAStartChangesNothing) {
  zrpkitest::ThreadLibrary library;  // someone else's load
  EXPECT_EQ(zrpki_libbase_cleanup(kVersion), 0);
  EXPECT_EQ(zrpki::baseReferences(), 0);
  EXPECT_EQ(zrpki::threadLoaderState().count, 1);
}

TEST(BaseModule, AStartWithoutTheThreadLibraryFails) {
  zrpkitest::Environment environment;
  environment.set("MVPKIHOME", std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zrpki_libbase_init(kVersion), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(zrpki::baseRunning());
  EXPECT_EQ(zrpki::threadLoaderState().count, 0);
}

// ---- Allocator hooks -----------------------------------------------------------

std::atomic<int> g_hookCalls{0};
std::atomic<bool> g_hookFails{false};
void* countingAlloc(size_t size) {
  ++g_hookCalls;
  return g_hookFails ? nullptr : std::malloc(size);
}
void* countingRealloc(void* memory, size_t size) {
  ++g_hookCalls;
  return g_hookFails ? nullptr : std::realloc(memory, size);
}
void countingFree(void* memory) {
  ++g_hookCalls;
  std::free(memory);
}
const Zrpki_MemHooks kCountingHooks = {countingAlloc, countingRealloc, countingFree};

struct FirstUse {
  const char* name;
  std::function<void()> use;
};
const FirstUse kFirstUses[] = {
    {"alloc", [] { zrpki_mem_free(kVersion, zrpki_mem_alloc(kVersion, 8)); }},
    {"realloc", [] { zrpki_mem_free(kVersion, zrpki_mem_realloc(kVersion, nullptr, 8)); }},
    {"strdup", [] { zrpki_mem_free(kVersion, zrpki_mem_strdup(kVersion, "x")); }},
    {"alloc hook", [] { EXPECT_NE(zrpki_mem_get_alloc_hook(), nullptr); }},
    {"realloc hook", [] { EXPECT_NE(zrpki_mem_get_realloc_hook(), nullptr); }},
    {"free hook", [] { EXPECT_NE(zrpki_mem_get_free_hook(), nullptr); }},
};

TEST(MemoryHooks, RefusedAfterTheFirstUseAcceptedBefore) {
  for (const FirstUse& first : kFirstUses) {
    SCOPED_TRACE(first.name);
    zrpki::test::resetMemory();
    zrpki_mem_free(kVersion, nullptr);  // freeing is no use
    first.use();
    EXPECT_EQ(zrpki_mem_set_hooks(kVersion, &kCountingHooks), -1);
    EXPECT_EQ(zrpki_mem_hooks_installed(), 0);
  }
  zrpki::test::resetMemory();
  zrpki_mem_free(kVersion, nullptr);
  ASSERT_EQ(zrpki_mem_set_hooks(kVersion, &kCountingHooks), 0);
  EXPECT_EQ(zrpki_mem_hooks_installed(), 1);
  g_hookCalls = 0;
  char* text = zrpki_mem_strdup(kVersion, "hooked");
  zrpki_mem_free(kVersion, text);
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(zrpki_mem_get_alloc_hook(), &countingAlloc);
  zrpki::test::resetMemory();
}

TEST(MemoryHooks, AFailedAllocationPushesTheFunctionsName) {
  zrpki::test::resetMemory();
  ASSERT_EQ(zrpki_mem_set_hooks(kVersion, &kCountingHooks), 0);
  zrpkiex_error_clear(kVersion);
  g_hookFails = true;
  EXPECT_EQ(zrpki_mem_alloc(kVersion, 16), nullptr);
  EXPECT_EQ(zrpki_mem_realloc(kVersion, nullptr, 16), nullptr);
  EXPECT_EQ(zrpki_mem_strdup(kVersion, "text"), nullptr);
  g_hookFails = false;
  EXPECT_EQ(zrpkitest::errorEntries(),
            (std::vector<std::string>{"0x2|zrpki_base|mem.cpp|zrpki_mem_alloc",
                                      "0x2|zrpki_base|mem.cpp|zrpki_mem_realloc",
                                      "0x2|zrpki_base|mem.cpp|zrpki_mem_strdup"}));
  zrpkiex_error_clear(kVersion);
  zrpki::test::resetMemory();
}

// ---- Home directory ------------------------------------------------------------

TEST(BaseModule, SetHomeTakesOneTo4095Characters) {
  zrpkitest::BaseModule base;
  const std::string longest(4095, 'h');
  EXPECT_EQ(zrpki_set_home(kVersion, longest.c_str()), 0);
  EXPECT_EQ(zrpki::homeDirectory(), longest);
  EXPECT_EQ(zrpki_set_home(kVersion, std::string(4096, 'h').c_str()), -1);
  EXPECT_EQ(zrpki_set_home(kVersion, ""), -1);
  EXPECT_EQ(zrpki_set_home(kVersion, nullptr), -1);
  EXPECT_EQ(zrpki::homeDirectory(), longest);  // the previous home stays
  EXPECT_EQ(zrpki_set_home(kVersion, "/pki"), 0);
  EXPECT_EQ(zrpki::homeDirectory(), "/pki");
}

TEST(BaseModule, TheLastStopForgetsTheHome) {
  {
    zrpkitest::BaseModule base;
    ASSERT_EQ(zrpki_set_home(kVersion, "/pki"), 0);
  }
  EXPECT_EQ(zrpki::homeDirectory(), "");
}

}  // namespace
