#include "tests/peers/peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace jxtest {
namespace {

std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& arguments) {
  int toPeer[2], fromPeer[2];
  if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
  const std::string path = sourceDir() + "/tests/peers/" + script;
  std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toPeer[0]);
  close(fromPeer[1]);
  input_ = toPeer[1];
  output_ = fdopen(fromPeer[0], "r");
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn " << path << ": " << rc;
  }
}

PeerProcess::~PeerProcess() {
  if (input_ >= 0) close(input_);
  if (output_ != nullptr) fclose(output_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> PeerProcess::readLine() {
  char* line = nullptr;
  std::size_t room = 0;
  const ssize_t n = output_ != nullptr ? getline(&line, &room, output_) : -1;
  std::optional<std::string> text;
  if (n > 0) text.emplace(line, static_cast<std::size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
  std::free(line);
  return text;
}

PeerRecord PeerRecord::next(PeerProcess& peer, const std::string& event) {
  for (;;) {
    const std::optional<std::string> line = peer.readLine();
    PeerRecord record;
    if (!line) return record;
    std::istringstream words(*line);
    words >> record.event;
    if (record.event != event) continue;
    std::string word;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      const std::string key = word.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
      std::vector<std::string>& items = record.lists[key];
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) items.push_back(unhex(value.substr(at, comma - at)));
        at = comma + 1;
      }
      record.fields[key] = items.empty() ? "" : items.front();
    }
    return record;
  }
}

}  // namespace jxtest
