// Process and system information: the process list, parents, handles, the
// TCP table and the host texts, checked against the system's own tools.
#include "agent/base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "agent/base/inet_address.h"
#include "agent/base/system_info.h"
#include "tests/support/temp_dir.h"

namespace {

// The first line a command prints; empty when it fails.
std::string commandOutput(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return std::string();
  char line[512] = {};
  std::string text = fgets(line, sizeof line, f) != nullptr ? line : "";
  pclose(f);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ProcessInfo, TheProcessListHoldsThisProcessOnce) {
  sys::ProcessList list;
  int mine = 0;
  while (list.hasNext()) mine += list.next() == static_cast<std::uint32_t>(getpid()) ? 1 : 0;
  EXPECT_EQ(mine, 1);
  EXPECT_FALSE(list.hasNext());
}

TEST(ProcessInfo, ParentIsTheSystemsParent) {
  sys::Process self = sys::Process::current();
  EXPECT_EQ(self.getParentProcessId(), static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(sys::Process::getParentProcessId(1), 0u);
  // A process that does not exist has no parent.
  EXPECT_EQ(sys::Process::getParentProcessId(0x7FFFFFF0u), 0u);
}

TEST(ProcessInfo, StartTimesOrderAParentBeforeItsChild) {
  std::int64_t mine = sys::Process::current().getStartTime();
  std::int64_t parent = sys::Process::getStartTime(static_cast<std::uint32_t>(getppid()));
  ASSERT_GT(mine, 0);
  EXPECT_LE(parent, mine);
  // A start time lies between the boot and now, in 100-ns units since 1601.
  EXPECT_LE(mine, sys::currentTimeMillis() * 10000);
  EXPECT_EQ(sys::Process::current().getExitCode(), sys::STILL_ACTIVE);
}

TEST(ProcessInfo, HandlesShowAnOpenedFileByPath) {
  jxtest::TempDir tmp;
  std::string path = tmp.file("opened.txt");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  sys::Process self = sys::Process::current();
  bool found = false;
  for (const win::Handle& h : self.getHandles()) {
    if (h.fd() != fd) continue;
    win::HandleInformation info = h.queryObjectInformation();
    EXPECT_STREQ(info.objectName.c_str(), path.c_str());
    EXPECT_STREQ(info.typeName.c_str(), "File");
    found = true;
  }
  EXPECT_TRUE(found);
  ::close(fd);
  EXPECT_THROW(win::Handle(getpid(), fd).queryObjectInformation(), sys::IOException);
}

TEST(ProcessInfo, TcpTableShowsOurListeningSocketsAsIpv4Rows) {
  // A plain IPv4 socket and, where IPv6 exists, an IPv4-mapped IPv6 one.
  std::set<std::uint16_t> ports;
  std::vector<int> sockets;
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  ASSERT_EQ(::listen(v4, 1), 0);
  socklen_t len = sizeof a4;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len);
  ports.insert(a4.sin_port);
  sockets.push_back(v4);
  if (net::stackState().ipv6Available) {
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a6.sin6_addr);
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    ASSERT_EQ(::listen(v6, 1), 0);
    len = sizeof a6;
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
    ports.insert(a6.sin6_port);
    sockets.push_back(v6);
  }
  std::set<std::uint16_t> seen;
  for (const sys::TcpRow& row : sys::Process::current().getTcpTable()) {
    if (ports.count(row.localPort) == 0) continue;
    EXPECT_EQ(row.family, AF_INET);
    EXPECT_EQ(row.state, static_cast<std::uint32_t>(sys::TCP_LISTEN));
    EXPECT_EQ(row.owningPid, static_cast<std::uint32_t>(getpid()));
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(row.localAddress, loopback, 4), 0);
    seen.insert(row.localPort);
  }
  EXPECT_EQ(seen, ports);
  for (int s : sockets) ::close(s);
}

TEST(SystemInfo, ProcessorCountIsTheNumberOfCores) {
  // lscpu lists one line per logical processor: its core and socket.
  std::string cores =
      commandOutput("lscpu -p=CORE,SOCKET 2>/dev/null | grep -v '^#' | sort -u | wc -l");
  if (cores.empty() || cores == "0") GTEST_SKIP() << "lscpu is not available";
  EXPECT_EQ(sys::getProcessorCount(), std::stoi(cores));
}

TEST(SystemInfo, PropertiesDescribeTheLinuxHost) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(sys::getSystemProperty(1).c_str(), "Linux");
  EXPECT_STREQ(sys::getSystemProperty(3).c_str(), u.release);
  EXPECT_STREQ(sys::getSystemProperty(8).c_str(), u.release);
  if (std::string(u.machine) == "x86_64") {
    std::string expected = "x86/" + std::to_string(sys::getProcessorCount()) + "/64";
    EXPECT_STREQ(sys::getSystemProperty(2).c_str(), expected.c_str());
  }
  std::string pretty = commandOutput(
      "/usr/bin/python3 -c \"import platform; "
      "print(platform.freedesktop_os_release()['PRETTY_NAME'])\" 2>/dev/null");
  if (!pretty.empty()) {
    EXPECT_STREQ(sys::getSystemProperty(7).c_str(), pretty.c_str());
  }
  EXPECT_STREQ(sys::getSystemProperty(4).c_str(), commandOutput("id -un").c_str());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(sys::getSystemProperty(6).c_str(), cwd);
  EXPECT_STREQ(sys::getSystemProperty(0).c_str(), "???");
  EXPECT_STREQ(sys::getSystemProperty(9).c_str(), "???");
}

TEST(SystemInfo, MillisecondsCountFrom1601) {
  // The bounds come from CLOCK_REALTIME itself: time() reads the coarse
  // clock, which may lag a tick behind and put a later reading a second on.
  auto unixMillis = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  };
  std::int64_t before = unixMillis();
  std::int64_t ms = sys::currentTimeMillis();
  std::int64_t after = unixMillis();
  EXPECT_GE(ms, before + 11644473600000LL);
  EXPECT_LE(ms, after + 11644473600000LL);
}

}  // namespace
