// A link's buffers as the settings ask for them and the kernel grants them:
// the kernel's limit, read from /proc, is the oracle.
#include "agent/core/socket_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "agent/base/fd_guard.h"
#include "agent/core/context_test_util.h"

namespace {

long long kernelLimit(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/core/") + name);
  long long value = -1;
  in >> value;
  return value;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A written size above the kernel's limit is used as the limit and named
// once, however many links take it; the same size not written (a default)
// is cut alike and named nowhere, and a size within the limit is granted.
TEST(SocketBuffer, AWrittenSizeTheKernelCutsIsNamedOnceWithTheSizeUsed) {
  const long long wmem = kernelLimit("wmem_max"), rmem = kernelLimit("rmem_max");
  ASSERT_GT(wmem, 0);
  ASSERT_GT(rmem, 0);
  if (wmem >= (1 << 30)) GTEST_SKIP() << "the kernel grants 1 GiB: nothing is cut";
  jxtest::AgentContextFixture agent("[TCP/IP]\nSendBufferSize=1G ; all of it\n");
  ASSERT_NE(agent.context, nullptr);
  for (int link = 0; link < 3; ++link) {
    const sys::FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(jx7::setSocketBuffer(fd.get(), jx7::Setting::kSendBufferSize, 1 << 30), wmem);
    EXPECT_EQ(jx7::setSocketBuffer(fd.get(), jx7::Setting::kRecvBufferSize,
                                   static_cast<int>(rmem) + 4096),
              rmem);
    EXPECT_EQ(jx7::setSocketBuffer(fd.get(), jx7::Setting::kSendBufferSize, 32768), 32768);
  }
  const std::string log = agent.logText();
  EXPECT_EQ(count(log, "U02001290 "), 1u) << log;
  EXPECT_EQ(count(log, "U02001290 TCP/IP|SendBufferSize|1G|" + std::to_string(wmem) +
                           "|the kernel grants a link's buffer at most " + std::to_string(wmem) +
                           " bytes (net.core.wmem_max)|"),
            1u)
      << log;
}

}  // namespace
