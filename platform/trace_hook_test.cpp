#include "platform/trace_hook.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string g_lines;

void collect(const char* text, std::size_t length) {
  g_lines.append(text, length);
  g_lines += '\n';
}

TEST(TraceHook, DropsWithoutSinkAndFormatsWithOne) {
  TraceSink old = setTraceSink(nullptr);
  EXPECT_FALSE(traceEnabled());
  trace("dropped %d", 1);
  g_lines.clear();
  setTraceSink(collect);
  EXPECT_TRUE(traceEnabled());
  trace("line %d of %s", 2, "two");
  trace("%s", std::string(5000, 'x').c_str());
  setTraceSink(old);
  ASSERT_EQ(g_lines.substr(0, 15), "line 2 of two\nx");
  // Long lines are cut to 1023 bytes.
  EXPECT_EQ(g_lines.size(), 14u + 1023u + 1u);
}

}  // namespace
}  // namespace platform
