// Helpers of the tests that talk to an independent peer written in Python
// (testdata/*_peer.py): the peer process, spoken to over its standard input
// and output one line at a time, and the hex texts the lines carry.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace peertest {

using Bytes = std::vector<unsigned char>;

inline std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
inline std::string hex(const std::string& s) {
  return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// n bytes counting up from `first`.
inline Bytes counting(std::size_t n, unsigned char first = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

inline Bytes unhex(const std::string& text) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    b.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The peer process running agent/protocol/testdata/<script>.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& script) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string path = jxtest::sourceDir() + "/agent/protocol/testdata/" + script;
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(path.c_str()),
                    nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    to_ = fdopen(toChild[1], "w");
    from_ = fdopen(fromChild[0], "r");
  }
  ~PythonPeer() {
    fclose(to_);  // the peer ends at the end of its input
    fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // One request; the answer's fields (empty, and the test failed, on "error").
  std::map<std::string, std::string> ask(const std::string& request) {
    std::fputs((request + "\n").c_str(), to_);
    std::fflush(to_);
    char* line = nullptr;
    std::size_t room = 0;
    std::map<std::string, std::string> fields;
    const ssize_t n = getline(&line, &room, from_);
    std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : "";
    std::free(line);
    std::istringstream words(answer);
    std::string word;
    words >> word;
    if (word != "ok") {
      ADD_FAILURE() << "peer: " << answer << " for " << request.substr(0, 80);
      return fields;
    }
    while (words >> word) {
      const std::size_t eq = word.find('=');
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The initial key package of `agent` (key_store_peer.py): company key of
// 'a' digits, the name key (64 hex digits), the system name as its password.
inline std::string initialPackage(const std::string& agent, const std::string& nameKey,
                                  const std::string& system = "SYS1") {
  PythonPeer keys("key_store_peer.py");
  return keys.ask("key_package number=0 flags=2 agent=" + hex(agent) +
                  " company=" + std::string(64, 'a') + " name_key=" + nameKey +
                  " pass=" + hex(system))["package"];
}

}  // namespace peertest
