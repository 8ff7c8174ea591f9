#include "svcmgr/svcmgr_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "jxcore.h"
#include "platform/spawn.h"
#include "svcmgr/process_control.h"

namespace svctest {

ManagerFixture::ManagerFixture() {
  m_.ownDirectory = dir_.path();
  m_.iniPath = dir_.file("jxsvcmgr.ini");
  m_.log = ZULOGG_Open(dir_.file("test.log").c_str(), 0, 0);
  EXPECT_NE(m_.log, 0);
}

ManagerFixture::~ManagerFixture() {
  // No process outlives its test.
  for (auto& e : m_.list.entries) {
    if (!e->running()) continue;
    platform::signalProcess(e->pidfd, SIGKILL);
    waitForEnd(*e);
  }
  ZULOGG_Close(m_.log);
  m_.log = 0;
}

std::string ManagerFixture::log() const { return jxtest::readFile(dir_.file("test.log")); }

std::string ManagerFixture::msg(unsigned number, const std::string& inserts) {
  char head[32];
  snprintf(head, sizeof head, "U%u ??? (", number);
  return head + inserts + ")";
}

bool ManagerFixture::logged(unsigned number, const std::string& inserts) const {
  return log().find(msg(number, inserts)) != std::string::npos;
}

svcmgr::SvcProcessEntry& ManagerFixture::define(const std::string& name, const std::string& command,
                                                std::uint16_t captureLines) {
  auto e = std::make_unique<svcmgr::SvcProcessEntry>();
  e->name = name;
  e->commandLine = command;
  e->captureLineLimit = captureLines;
  return m_.list.add(std::move(e));
}

std::string child() { return SVCMGR_TEST_CHILD; }

bool waitForLines(svcmgr::SvcProcessEntry& e, std::size_t count) {
  while (e.capture.count() < count) {
    pollfd p{e.captureReadEnd, POLLIN, 0};
    if (e.captureReadEnd < 0 || ::poll(&p, 1, -1) < 0) return false;
    if (svcmgr::ReadCapture(e) == 0) return e.capture.count() >= count;
  }
  return true;
}

std::uint32_t waitForEnd(svcmgr::SvcProcessEntry& e) {
  EXPECT_EQ(platform::waitForProcessEnd(e.pidfd, -1), 0);
  std::uint32_t code = 0;
  EXPECT_TRUE(svcmgr::CollectProcessEnd(e, code));
  return code;
}

int listener(int port, const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

bool bindable(int port, const char* address) {
  const int fd = listener(port, address);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::string socketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? "socket:[" + std::to_string(st.st_ino) + "]" : "";
}

std::string linkOf(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace svctest
