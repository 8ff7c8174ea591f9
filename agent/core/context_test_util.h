// Test support of the agent core: an agent context made from an ini file of
// the test's own in a temporary directory, with its log there and a message
// library without texts (numbered lines then show their bare inserts). It
// restores what the context changes for the process (the agent's log, trace
// and levels, the platform settings) and empties the module registry. And
// TestLoop, the loop thread of a test: the worker threads' completions queue
// there until the test runs them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "agent/core/agent_context.h"
#include "agent/core/module.h"
#include "platform/job.h"
#include "platform/logon.h"
#include "tests/support/temp_dir.h"

namespace jxtest {

class AgentContextFixture {
 public:
  // `ini` is the file's text; "@DIR@" stands for the temporary directory.
  // [GLOBAL] logging and helplib are added at the start of [GLOBAL] unless
  // the text has a logging key of its own, and system (SYS1, which the start
  // needs) unless it has a system key.
  explicit AgentContextFixture(const std::string& ini = "[GLOBAL]\n")
      : jobRoot_(platform::jobRoot()),
        cgroupRoot_(platform::cgroupRoot()),
        pamService_(platform::pamService()) {
    writeFile(dir.file("none.msl"), "00000001EIunused\n");
    iniPath = dir.file("agent.ini");
    writeFile(iniPath, expand(ini));
    context = jx7::AgentContext::newInstance(iniPath.c_str());
  }
  ~AgentContextFixture() {
    jx7::Modules::close(0);
    jx7::AgentContext::deleteInstance();
    platform::setJobRoot(jobRoot_);
    platform::setCgroupRoot(cgroupRoot_);
    platform::setPamService(pamService_);
    net::setIPv6Only(false);
  }
  AgentContextFixture(const AgentContextFixture&) = delete;
  AgentContextFixture& operator=(const AgentContextFixture&) = delete;

  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
      text.replace(at, 5, dir.path());
    }
    std::string logging = text.find("system=") == std::string::npos ? "system=SYS1\n" : "";
    if (text.find("logging=") == std::string::npos) {
      logging += "logging=" + dir.file("agent.log") + "\nhelplib=" + dir.file("none.msl") + "\n";
    }
    if (logging.empty()) return text;
    const std::size_t global = text.find("[GLOBAL]\n");
    if (global == std::string::npos) return "[GLOBAL]\n" + logging + text;
    return text.insert(global + 9, logging);
  }
  std::string logText() {
    if (context != nullptr) context->log.flush();
    return readFile(dir.file("agent.log"));
  }
  // True when the log holds the text (a numbered line: "U0<number> <inserts>").
  bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }

  TempDir dir;
  std::string iniPath;
  jx7::AgentContext* context = nullptr;

 private:
  std::string jobRoot_;
  std::string cgroupRoot_;
  std::string pamService_;
};

// The loop thread of a test (the test's own thread): completions posted by
// the worker threads wait here until the test runs them.
class TestLoop {
 public:
  jx7::LoopPoster poster() {
    return [this](std::function<void()> done) {
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(std::move(done));
      wake_.notify_all();
    };
  }
  // Waits until `n` completions are queued (a minute at the most).
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, std::chrono::seconds(60), [&] { return posted_.size() >= n; });
  }
  // Runs the queued completions on this thread; how many ran.
  std::size_t runAll() {
    std::deque<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      posted.swap(posted_);
    }
    for (auto& done : posted) done();
    return posted.size();
  }
  // Waits for `n` completions and runs them, one at a time.
  void run(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(waitFor(1)) << "completion " << i << " of " << n << " never came";
      std::function<void()> done;
      {
        std::lock_guard<std::mutex> guard(lock_);
        done = std::move(posted_.front());
        posted_.pop_front();
      }
      done();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace jxtest
