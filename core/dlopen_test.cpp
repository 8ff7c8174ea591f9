// Loads libjxcore.so the way a program that binds at run time does, and calls
// exports by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "jxcore.h"

extern "C" int jxcore_header_c_check(void);

namespace {

class JxcoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(JXCORE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  template <typename F>
  F* fn(const char* name) {
    return reinterpret_cast<F*>(dlsym(lib_, name));
  }
  void* lib_ = nullptr;
};

TEST_F(JxcoreLibrary, HidesInternals) {
  EXPECT_EQ(dlsym(lib_, "_ZN6jxcore16AddrTab_RegisterEiPv"), nullptr);
  EXPECT_EQ(dlsym(lib_, "_ZN8platform9errorTextEi"), nullptr);
}

TEST_F(JxcoreLibrary, CallsExportsByName) {
  auto match = fn<decltype(ZUSTRNG_Match)>("ZUSTRNG_Match");
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match("abc", "a*c", '*', '?'), 1);
  EXPECT_EQ(match("abc", "a?", '*', '?'), 0);

  auto toB26 = fn<decltype(ZUSTRNG_LongToB26)>("ZUSTRNG_LongToB26");
  ASSERT_NE(toB26, nullptr);
  char code[8];
  EXPECT_STREQ(toB26(26, code), "AAAAABA");

  auto compare = fn<decltype(ZUVERS_StringCompare)>("ZUVERS_StringCompare");
  ASSERT_NE(compare, nullptr);
  EXPECT_EQ(compare("12.1.0", "12.2.0", 3), -1);

  auto lower = fn<decltype(lcaseC)>("lcaseC");
  ASSERT_NE(lower, nullptr);
  char out[4];
  int32_t produced = 0;
  EXPECT_EQ(lower("AbC", 3, out, 4, &produced), 0);
  EXPECT_EQ(std::string(out, produced), "abc");
}

TEST(JxcoreHeader, CompilesAsC) { EXPECT_EQ(jxcore_header_c_check(), 264); }

}  // namespace
