// What the service manager's tests share: a manager on a temporary
// directory whose log has no message library (so a message line shows its
// number and inserts as "U<number> ??? (inserts)"), the managed test
// program, and waits on a managed process's events.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "svcmgr/manager.h"
#include "tests/support/temp_dir.h"

namespace svctest {

class ManagerFixture {
 public:
  ManagerFixture();
  // Kills every process still running, closes the log.
  ~ManagerFixture();
  ManagerFixture(const ManagerFixture&) = delete;
  ManagerFixture& operator=(const ManagerFixture&) = delete;

  // The log's text so far.
  std::string log() const;
  // The log line text of a message without library: "U22007 ??? (A|12|)".
  static std::string msg(unsigned number, const std::string& inserts);
  bool logged(unsigned number, const std::string& inserts) const;
  // A defined entry at the front of the list.
  svcmgr::SvcProcessEntry& define(const std::string& name, const std::string& command,
                                  std::uint16_t captureLines = 0);

  jxtest::TempDir dir_;
  svcmgr::Manager m_;
};

class ManagerTest : public ::testing::Test, public ManagerFixture {};

// The managed test program (svcmgr/test_child.cpp).
std::string child();

// Reads the entry's capture pipe until it holds `count` lines or the pipe
// ends; true when the lines are there.
bool waitForLines(svcmgr::SvcProcessEntry& e, std::size_t count);
// Waits for the entry's process to end and collects it; its exit code.
std::uint32_t waitForEnd(svcmgr::SvcProcessEntry& e);

// An IPv4 listener of our own on the port and address (SO_REUSEADDR, as an
// agent's or another user's would have); -1 when it cannot be had.
int listener(int port, const char* address = "0.0.0.0");
// Whether such a listener can be had now.
bool bindable(int port, const char* address = "0.0.0.0");
// A socket's inode as /proc/<pid>/fd shows it ("socket:[N]"), and a link's text.
std::string socketInode(int fd);
std::string linkOf(const std::string& path);

}  // namespace svctest
