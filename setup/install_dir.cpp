#include "setup/install_dir.h"

#include <cerrno>

#include "setup/registry_keys.h"

namespace setup {

bool ChooseInstallDir(Installer& run, std::string& directory) {
  const std::string& instDir = run.options.instDir;
  if (ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kInstallDirValue, directory)) {
    if (run.options.mode == kInstallMode) {
      PrintMessage(run, kInfo,
                   "WARNING!! - Using install directory as specified in registry,MVPKI will treat "
                   "this as an upgrade\n");
    }
  } else if (!instDir.empty()) {
    if (instDir.front() != '/' || instDir.find("..") != std::string::npos) {
      PrintMessage(run, kError, "Incorrect Install Directory specified\n");
      return false;
    }
    directory = instDir + kInstDirSubdirectory;
    PrintMessage(run, kInfo, "Using user specified install directory\n");
  } else {
    directory = run.settings.defaultInstallDir;
    PrintMessage(run, kInfo, "Using default installation directory\n");
  }
  return !directory.empty();
}

bool CheckDiskSpace(Installer& run, const std::string& directory) {
  PrintMessage(run, kInfo, "Checking for Permissions\n");
  if (run.options.mode != kInstallMode) return true;
  // The directory may not exist yet: ask for the file system it will be on.
  std::string path = directory;
  struct statvfs fs;
  while (run.settings.statFileSystem(path.c_str(), &fs) != 0) {
    const std::size_t slash = path.find_last_of('/');
    if (errno != ENOENT || path == "/" || slash == std::string::npos) {
      PrintMessage(run, kError, "Bad permissions\n");
      return false;
    }
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  if (freeBytes <= kRequiredFreeBytes) {
    PrintMessage(run, kError, "Insufficient Disk space\n");
    return false;
  }
  PrintMessage(run, kInfo, "Disk space is available\n");
  return true;
}

}  // namespace setup
