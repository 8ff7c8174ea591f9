#include "setup/setup_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/registry.h"

namespace setuptest {

Capture::Capture() { stream_ = ::open_memstream(&data_, &size_); }

Capture::~Capture() {
  if (stream_ != nullptr) std::fclose(stream_);
  std::free(data_);
}

std::string Capture::text() {
  std::fflush(stream_);
  return std::string(data_ != nullptr ? data_ : "", size_);
}

int FailingFiles::rename(const std::string& from, const std::string& to) {
  const int rc = failRename ? failRename(from, to) : 0;
  return rc != 0 ? rc : FileOps::rename(from, to);
}

int FailingFiles::unlink(const std::string& path) {
  const int rc = failUnlink ? failUnlink(path) : 0;
  return rc != 0 ? rc : FileOps::unlink(path);
}

SetupFixture::SetupFixture() {
  ::mkdir(dir_.file("tmp").c_str(), 0700);
  ::mkdir(dir_.file("units").c_str(), 0755);
  platform::registry::setRoot(dir_.file("registry"));
}

SetupFixture::~SetupFixture() { platform::registry::setRoot(""); }

setup::Settings SetupFixture::settings() const {
  setup::Settings settings;
  settings.logDirectory = dir_.file("tmp");
  settings.defaultInstallDir = "/opt/MV/SC/MVPKI";
  settings.pendingOpsFile = dir_.file("var/pending-ops");
  settings.unitDirectory = dir_.file("units");
  settings.programPath = "/usr/sbin/mvpki-setup";
  return settings;
}

setup::Installer& SetupFixture::newRun() {
  out_ = std::make_unique<Capture>();
  err_ = std::make_unique<Capture>();
  run_ = std::make_unique<setup::Installer>(settings());
  run_->out = out_->stream();
  run_->err = err_->stream();
  return *run_;
}

std::string SetupFixture::log() const {
  const std::string file = dir_.file("tmp/mvpki_install.log");
  return Exists(file) ? jxtest::readFile(file) : std::string();
}

std::string Console(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) text += "[MVPKI] " + message;
  return text;
}

std::string Joined(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& message : messages) text += message;
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string CommandOutput(const std::vector<std::string>& words, int* status) {
  std::string command;
  for (const std::string& word : words) {
    command += '\'';
    for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

}  // namespace setuptest
