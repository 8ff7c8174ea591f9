// Loads libjxcore.so the way a program that binds at run time does, and calls
// exports by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

TEST(JxcoreHeader, CompilesAsC) { EXPECT_EQ(jxcore_header_c_check(), 264); }

}  // namespace
