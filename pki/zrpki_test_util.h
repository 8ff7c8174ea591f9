// Test support for libmvpki: an installation tree of the built companion
// libraries, environment and loader-system overrides that undo themselves,
// the stand-in companion's controls, and a loaded thread library.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pki/loaders.h"
#include "tests/support/temp_dir.h"

namespace zrpkitest {

// The interface version the tests call with.
inline constexpr int kVersion = MVPKI_API_VERSION;

// A home directory with the layout's library directory in it.
class InstallTree {
 public:
  InstallTree();
  const std::string& home() const { return dir_.path(); }
  // home + "/MVPKI5/Linux/x86_64/64/lib/"
  const std::string& libDir() const { return libDir_; }
  // Puts `target` into the library directory under `name` (a symbolic link).
  void add(const std::string& name, const std::string& target) const;
  // The three built companion libraries under their own names.
  void addCompanions() const;

 private:
  jxtest::TempDir dir_;
  std::string libDir_;
};

// Sets (or with nullopt unsets) environment variables; the destructor puts
// the old values back.
class Environment {
 public:
  void set(const char* name, std::optional<std::string> value);
  ~Environment();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Installs a loader system that records every path opened; it opens the
// file for real unless `fakeMissing` (then the open fails with ENOENT).
// Lock pauses only count. Uninstalled by the destructor.
class RecordingSystem {
 public:
  explicit RecordingSystem(bool fakeMissing);
  ~RecordingSystem();
  static std::vector<std::string> opened();
  static int sleeps();

 private:
  const zrpki::LoaderSystem* previous_;
};

// The stand-in companion library, loaded so that its controls can be reached.
class FakeCompanion {
 public:
  FakeCompanion();
  ~FakeCompanion();
  void setMode(int mode);
  int count(int counter);
  std::string lastPath();

 private:
  void* handle_;
};

// The directory part of a built library's path, with its separator.
std::string directoryOf(const std::string& path);

// Loads the built thread library and sets up what the base module would:
// the thread library's key and the key and condition locks. The destructor
// undoes it.
class ThreadLibrary {
 public:
  ThreadLibrary();
  ~ThreadLibrary();
};

// An installation of the built companions (and the logger library) found
// through MVPKIHOME, and the base module started on it. The destructor stops
// the base module as often as it was started (at least once, so that a home
// set by the test goes) and puts the environment back.
class BaseModule {
 public:
  BaseModule();
  ~BaseModule();
  const InstallTree& tree() const { return tree_; }
  // home + "/MVPKI5/Linux/x86_64/64/mvpki/log/"
  std::string logDir() const;

 private:
  InstallTree tree_;
  Environment environment_;
};

// Entries of the calling thread's error stack, oldest first, as
// "code|module|file|message".
std::vector<std::string> errorEntries();

}  // namespace zrpkitest
