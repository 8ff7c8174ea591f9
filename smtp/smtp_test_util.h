// Test helpers of the mail library: a configuration record whose callbacks
// record every numbered message and trace line, and the scripted SMTP peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jxsmtp.h"
#include "tests/peers/peer_process.h"

namespace smtptest {

struct Logged {
  std::int32_t number;
  std::string inserts;
  bool operator==(const Logged&) const = default;
};

inline void PrintTo(const Logged& logged, std::ostream* os) {
  *os << logged.number << " \"" << logged.inserts << "\"";
}

// A configuration whose callbacks write into this object (one at a time:
// the callbacks find it through a process-wide pointer).
class RecordingConfig {
 public:
  explicit RecordingConfig(char level = '7') : level_(level) {
    std::memset(&config, 0, sizeof config);
    config.log_handle = &handle_;
    config.trace_handle = &handle_;
    config.trace_level = &level_;
    config.log_callback = &RecordingConfig::onLog;
    config.trace_callback = &RecordingConfig::onTrace;
    current() = this;
  }
  ~RecordingConfig() { current() = nullptr; }
  RecordingConfig(const RecordingConfig&) = delete;
  RecordingConfig& operator=(const RecordingConfig&) = delete;

  void setLevel(char level) { level_ = level; }
  // Every message and trace line written so far, as one text.
  std::string allText() const {
    std::string text;
    for (const Logged& l : logged) text += std::to_string(l.number) + " " + l.inserts + "\n";
    for (const std::string& line : traced) text += line + "\n";
    return text;
  }
  std::vector<Logged> numbered(std::int32_t number) const {
    std::vector<Logged> found;
    for (const Logged& l : logged) {
      if (l.number == number) found.push_back(l);
    }
    return found;
  }

  jxsmtp_config config;
  std::vector<Logged> logged;
  std::vector<std::string> traced;

 private:
  static RecordingConfig*& current() {
    static RecordingConfig* instance = nullptr;
    return instance;
  }
  static std::int32_t onLog(std::int32_t handle, std::int32_t number, std::int32_t length,
                            const char* inserts) {
    EXPECT_EQ(handle, 7);
    EXPECT_EQ(length, -1);
    if (current() != nullptr) current()->logged.push_back({number, inserts});
    return 1;
  }
  static std::int32_t onTrace(std::int32_t handle, const char* text, std::int32_t length) {
    EXPECT_EQ(handle, 7);
    if (current() != nullptr)
      current()->traced.emplace_back(text, static_cast<std::size_t>(length));
    return 1;
  }

  std::int32_t handle_ = 7;
  char level_;
};

// The scripted peer (tests/peers/smtp_script_peer.py) and what it recorded.
class ScriptPeer {
 public:
  explicit ScriptPeer(const std::vector<std::string>& steps)
      : process_("smtp_script_peer.py", steps) {
    const auto ready = process_.readLine();
    EXPECT_TRUE(ready && ready->rfind("ready ", 0) == 0);
    port_ = ready ? static_cast<std::uint16_t>(std::stoi(ready->substr(6))) : 0;
  }
  std::uint16_t port() const { return port_; }
  // The client lines the peer read, up to the end of its script.
  std::vector<std::string> clientLines() {
    std::vector<std::string> lines;
    while (auto line = process_.readLine()) {
      if (*line == "end") break;
      if (line->rfind("c ", 0) == 0) lines.push_back(line->substr(2));
    }
    return lines;
  }

 private:
  jxtest::PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace smtptest
