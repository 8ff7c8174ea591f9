#include "setup/install_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "setup/registry_keys.h"
#include "setup/staging.h"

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

bool CheckInstallPath(Installer& run, const std::string& directory,
                      const std::vector<std::string>& names) {
  const uid_t self = ::geteuid();
  auto refused = [&](const std::string& path, const std::string& why) {
    PrintMessage(run, kError, "The installation path is not safe: %s %s; nothing was changed\n",
                 path.c_str(), why.c_str());
    return false;
  };
  auto owner = [&](const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == self ? std::string()
                                               : "belongs to uid " + std::to_string(st.st_uid);
  };
  // Above: whoever may rename entries there could swap the directory.
  for (std::size_t slash = 0; slash != std::string::npos && slash < directory.size();
       slash = directory.find('/', slash + 1)) {
    const std::string above = slash == 0 ? "/" : directory.substr(0, slash);
    struct stat st;
    if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    const std::string who = owner(st);
    if (!who.empty()) return refused(above, who);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return refused(above, "may be written by group or others");
    }
  }
  // At and below: every directory the run writes in, creates or removes.
  std::set<std::string> below = {directory, directory + "/" + kStagingName};
  for (const std::string& name : names) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      below.insert(directory + "/" + name.substr(0, slash));
      below.insert(directory + "/" + kStagingName + "/" + name.substr(0, slash));
    }
  }
  // A set orders a directory before what lies below it.
  for (const std::string& path : below) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // made by the run itself
    if (S_ISLNK(st.st_mode)) return refused(path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) continue;  // the staging step reports it
    const std::string who = owner(st);
    if (!who.empty()) return refused(path, who);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refused(path, "may be written by group or others");
    }
  }
  return true;
}

}  // namespace setup
