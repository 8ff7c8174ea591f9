#include "setup/staging.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"
#include "setup/reboot_ops.h"

namespace setup {

namespace {

// Libraries are placed executable, other files readable.
mode_t PlacedMode(const std::string& name) {
  const std::size_t n = name.size();
  return n > 3 && name.compare(n - 3, 3, ".so") == 0 ? 0755 : 0644;
}

// A staged file is moved over its destination at the next reboot.
bool ScheduleReplacement(Installer& run, const std::string& target, const std::string& destination,
                         const std::string& marker) {
  PrintMessage(run, kTrace, "Scheduling rename of %s to %s\n", target.c_str(), destination.c_str());
  if (ScheduleAtReboot(run, target, destination, marker, false)) {
    run.options.rebootStatus = 2;
    return true;
  }
  PrintMessage(run, kError, "Failed to schedule replacement of %s with %s\n", destination.c_str(),
               target.c_str());
  return false;
}

// A destination that cannot be moved away is deleted at the next reboot and
// its replacement follows.
bool ScheduleRemovalAndReplacement(Installer& run, const std::string& target,
                                   const std::string& destination, const std::string& marker) {
  bool ok = true;
  if (ScheduleAtReboot(run, destination, std::string(), marker, false)) {
    run.options.rebootStatus = 2;
  } else {
    PrintMessage(run, kError, "Failed to schedule removal of %s\n", destination.c_str());
    ok = false;
  }
  return ScheduleReplacement(run, target, destination, marker) && ok;
}

// Moves a staged temporary file to its name in the staging tree.
bool PutInPlace(Installer& run, const std::string& target, const std::string& destination,
                const std::string& marker) {
  if (MoveOrDeleteFile(run, target, destination)) {
    PrintMessage(run, kTrace, "Renamed %s to %s\n", target.c_str(), destination.c_str());
    return true;
  }
  PrintMessage(run, kTrace, "Failed to rename %s to %s, scheduling\n", target.c_str(),
               destination.c_str());
  return ScheduleReplacement(run, target, destination, marker);
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int CreateDirectoryPath(Installer& run, const std::string& path) {
  if (path.empty()) return 1;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 2;
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return 1;
  // Every prefix that ends before a '/', then the whole path.
  std::size_t slash = path.find('/', first);
  while (true) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return 2;
    } else {
      const int rc = run.files().makeDirectory(prefix);
      if (rc != 0 && !(rc == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        return rc == ENOTDIR ? 2 : 1;
      }
    }
    if (slash == std::string::npos) return 0;
    slash = path.find_first_not_of('/', slash);
    if (slash == std::string::npos) return 0;
    slash = path.find('/', slash);
  }
}

bool CreateInstallDirectory(Installer& run, const std::string& path) {
  const int created = CreateDirectoryPath(run, path);
  if (created == 0) return true;
  PrintMessage(run, kError, "Failed to create installation directory\n");
  if (created == 2) {
    PrintMessage(run, kError, "A component of the installation path was not a directory\n");
  }
  return false;
}

void ClearReadOnly(Installer& run, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    run.files().setMode(path, (st.st_mode & 07777) | S_IWUSR);
  }
}

bool MoveOrDeleteFile(Installer& run, const std::string& existing, const std::string& newName) {
  ClearReadOnly(run, existing);
  if (newName.empty()) return run.files().unlink(existing) == 0;
  ClearReadOnly(run, newName);
  return run.files().rename(existing, newName) == 0;
}

bool DeleteFileForce(Installer& run, const std::string& path) {
  ClearReadOnly(run, path);
  return run.files().unlink(path) == 0;
}

bool StageTree(Installer& run, const std::string& directory, const EmbeddedFileTable& table,
               std::vector<EmbeddedFile> entries) {
  if (!CreateInstallDirectory(run, directory)) return false;
  // Subdirectories in the order they first appear, each with its entries.
  std::vector<std::pair<std::string, std::vector<EmbeddedFile>>> groups;
  std::vector<EmbeddedFile> own;
  for (EmbeddedFile& entry : entries) {
    const std::size_t slash = entry.name.find('/');
    if (slash == std::string::npos) {
      own.push_back(std::move(entry));
      continue;
    }
    const std::string subdirectory = directory + "/" + entry.name.substr(0, slash);
    entry.name.erase(0, slash + 1);
    auto group = groups.begin();
    while (group != groups.end() && group->first != subdirectory) ++group;
    if (group == groups.end()) {
      groups.emplace_back(subdirectory, std::vector<EmbeddedFile>());
      group = groups.end() - 1;
    }
    group->second.push_back(std::move(entry));
  }
  for (auto& [subdirectory, members] : groups) {
    if (!StageTree(run, subdirectory, table, std::move(members))) return false;
  }
  if (!own.empty() && !StageDirectoryFiles(run, directory, table, own)) {
    PrintMessage(run, kError, "Failed to install files\n");
    return false;
  }
  return true;
}

bool StageDirectoryFiles(Installer& run, const std::string& directory,
                         const EmbeddedFileTable& table, std::vector<EmbeddedFile>& entries) {
  // Removes this list's temporary files after a failure.
  auto discard = [&] {
    for (const EmbeddedFile& entry : entries) {
      if (!entry.target.empty()) DeleteFileForce(run, entry.target);
    }
  };
  for (EmbeddedFile& entry : entries) {
    const int rc = run.files().createUnique(directory, entry.name.substr(0, 3), entry.target);
    if (rc != 0) {
      PrintMessage(run, kError,
                   "Failed to generate unique temporary filename: GetLastError()=%08x\n",
                   static_cast<unsigned>(platform::codeFromErrno(rc)));
      discard();
      return false;
    }
  }
  for (const EmbeddedFile& entry : entries) {
    if (!ExtractEmbeddedFile(run, table, entry) ||
        run.files().setMode(entry.target, PlacedMode(entry.name)) != 0) {
      PrintMessage(run, kError, "Failed to decompress %s to %s\n", entry.name.c_str(),
                   entry.target.c_str());
      discard();
      return false;
    }
  }
  const std::string marker = directory + "/" + kRebootMarkerName;
  const bool markerPresent = PathExists(marker);
  bool result = true;
  for (const EmbeddedFile& entry : entries) {
    const std::string destination = directory + "/" + entry.name;
    PrintMessage(run, kTrace, "Installing %s\n", entry.name.c_str());
    if (markerPresent) {
      result = ScheduleReplacement(run, entry.target, destination, marker) && result;
      continue;
    }
    if (!PathExists(destination)) {
      result = PutInPlace(run, entry.target, destination, marker) && result;
      continue;
    }
    std::string displaced;
    if (run.files().createUnique(directory, "old", displaced) != 0) {
      PrintMessage(run, kError,
                   "Failed to generate unique temporary filename, scheduling removal of %s\n",
                   destination.c_str());
      result = ScheduleRemovalAndReplacement(run, entry.target, destination, marker) && result;
      continue;
    }
    if (!MoveOrDeleteFile(run, destination, displaced)) {
      PrintMessage(run, kTrace, "Failed to rename %s to %s, scheduling removal of %s\n",
                   destination.c_str(), displaced.c_str(), destination.c_str());
      DeleteFileForce(run, displaced);  // the empty placeholder
      result = ScheduleRemovalAndReplacement(run, entry.target, destination, marker) && result;
      continue;
    }
    PrintMessage(run, kTrace, "Renamed %s to %s\n", destination.c_str(), displaced.c_str());
    if (!DeleteFileForce(run, displaced)) {
      PrintMessage(run, kTrace, "Failed to delete %s, scheduling\n", displaced.c_str());
      // Only a cleanup waits; a replacement that waits already (2) stays told.
      if (ScheduleAtReboot(run, displaced, std::string(), std::string(), false)) {
        if (run.options.rebootStatus != 2) run.options.rebootStatus = 1;
      } else {
        PrintMessage(run, kError, "Failed to schedule removal of %s\n", displaced.c_str());
      }
    }
    result = PutInPlace(run, entry.target, destination, marker) && result;
  }
  return result;
}

}  // namespace setup
