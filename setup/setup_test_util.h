// What the installer's tests share: a run on private places (registry root,
// log directory, pending-operations file, unit directory) whose console is
// captured, file helpers and running a command for its output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/file_ops.h"
#include "setup/installer.h"
#include "tests/support/temp_dir.h"

namespace setuptest {

// A console stream whose text can be read back.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  FILE* stream() { return stream_; }
  std::string text();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* stream_ = nullptr;
};

// File operations that fail chosen calls, as a file in use would: each
// predicate returns the errno to fail with, or 0 for the real call.
class FailingFiles : public setup::FileOps {
 public:
  std::function<int(const std::string& from, const std::string& to)> failRename;
  std::function<int(const std::string& path)> failUnlink;

  int rename(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
};

class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture();
  ~SetupFixture() override;

  // Settings that point into the fixture's directory.
  setup::Settings settings() const;
  // A fresh run with those settings and a captured console.
  setup::Installer& newRun();
  setup::Installer& run() { return run_ ? *run_ : newRun(); }
  std::string out() { return out_->text(); }
  std::string err() { return err_->text(); }
  std::string log() const;  // the log file, empty when absent
  std::string path(const std::string& name) const { return dir_.file(name); }

  jxtest::TempDir dir_;

 private:
  std::unique_ptr<Capture> out_;
  std::unique_ptr<Capture> err_;
  std::unique_ptr<setup::Installer> run_;
};

// Every line of `text` with "[MVPKI] " before it, as the console shows
// messages that each end with a line end.
std::string Console(const std::vector<std::string>& messages);
std::string Joined(const std::vector<std::string>& messages);

bool Exists(const std::string& path);
// Runs a command (its words are quoted here) and returns its standard output.
std::string CommandOutput(const std::vector<std::string>& words, int* status = nullptr);

}  // namespace setuptest
