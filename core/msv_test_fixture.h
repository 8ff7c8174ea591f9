// Test fixture for code on the variable-length record store: stores that are
// closed when the test ends, and their records as strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxcore.h"

namespace jxtest {

using Records = std::vector<std::string>;

class MsvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t h : handles_) EXPECT_EQ(ZUMEMSV_Close(h), 0);
  }
  // A new store holding the records.
  int32_t open(int32_t blockSize = 0, const Records& records = {}) {
    int32_t h = ZUMEMSV_Open(blockSize);
    EXPECT_NE(h, 0);
    handles_.push_back(h);
    for (const auto& r : records) put(h, r);
    return h;
  }
  static void put(int32_t h, const std::string& r) {
    ASSERT_EQ(ZUMEMSV_Put(h, r.data(), static_cast<uint32_t>(r.size())), 0);
  }
  static Records all(int32_t h) {
    Records out;
    uint32_t n;
    for (int i = 0; auto* p = static_cast<char*>(ZUMEMSV_GetAddr2(h, i, &n)); ++i) {
      out.emplace_back(p, n);
    }
    return out;
  }

 private:
  std::vector<int32_t> handles_;
};

}  // namespace jxtest
