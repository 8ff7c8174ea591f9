#include "setup/removal.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>

#include "mvpki_layout.h"
#include "setup/files_log.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"
#include "setup/staging.h"

namespace setup {

namespace {

void LowerToCleanup(Installer& run) {
  if (run.options.rebootStatus != 2) run.options.rebootStatus = 1;
}

// A file that cannot be deleted is renamed to an "old" name in the install
// directory and deleted at the next reboot; one that cannot be renamed
// either is deleted at the next reboot under its own name.
bool RemoveFile(Installer& run, const std::string& installDir, const std::string& file,
                const std::string& marker, std::vector<std::string>& scheduled) {
  if (DeleteFileForce(run, file) || !PathExists(file)) return true;
  PrintMessage(run, kInfo, "Unable to delete %s, trying to rename.\n", file.c_str());
  std::string renamed;
  if (run.files().createUnique(installDir, "old", renamed) != 0) {
    PrintMessage(run, kInfo,
                 "Failed to generate unique temporary filename, scheduling removal of %s\n",
                 file.c_str());
  } else if (MoveOrDeleteFile(run, file, renamed)) {
    PrintMessage(run, kError, "Successfully renamed %s to %s, scheduling removal of %s\n",
                 file.c_str(), renamed.c_str(), renamed.c_str());
    if (ScheduleAtReboot(run, renamed, std::string(), marker, false)) {
      scheduled.push_back(renamed);
      LowerToCleanup(run);
      return true;
    }
    PrintMessage(run, kError, "Failed to schedule %s for removal, must be done manually.\n",
                 renamed.c_str());
    return false;
  } else {
    PrintMessage(run, kInfo, "Failed to rename %s to %s, scheduling removal of %s\n", file.c_str(),
                 renamed.c_str(), file.c_str());
    DeleteFileForce(run, renamed);  // the empty placeholder
  }
  if (ScheduleAtReboot(run, file, std::string(), marker, false)) {
    scheduled.push_back(file);
    run.options.rebootStatus = 2;
    return true;
  }
  PrintMessage(run, kError, "Failed to schedule removal of %s\n", file.c_str());
  return false;
}

// Whether the directory's one entry (the marker aside) is something that
// goes at the next reboot, so that the directory can go after it.
bool WaitsForReboot(const std::string& directory, const std::vector<std::string>& scheduled) {
  if (CountDirectoryEntries(directory) != 1) return false;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  bool waits = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = directory + "/" + entry->d_name;
    waits = waits || std::find(scheduled.begin(), scheduled.end(), path) != scheduled.end();
  }
  ::closedir(dir);
  return waits;
}

}  // namespace

int CountDirectoryEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::string_view(name) != "." && std::string_view(name) != ".." &&
        ::strcasecmp(name, kRebootMarkerName) != 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

bool RemoveInstallation(Installer& run, const std::string& installDir,
                        const std::vector<std::string>& files) {
  const char* caller = run.options.callerId.c_str();
  if (run.existingVersion == -1) {
    PrintMessage(run, kError, "Removal requested by %s, but there appears to be no installation.\n",
                 caller);
    return false;
  }
  std::string installed;
  if (!ReadRegistryString(Hive::kLocalMachine, kDependenciesKey, run.options.callerId, installed)) {
    PrintMessage(run, kError, "Removal requested by %s which is not in dependency list.\n", caller);
    return false;
  }
  PrintMessage(run, kInfo, "Removal requested by %s, version that they installed was %s\n", caller,
               installed.c_str());
  bool result = true;
  if (RemoveDependency(run)) {
    PrintMessage(run, kInfo, "Dependency removed for caller %s.\n", caller);
  } else {
    PrintMessage(run, kError, "Removal requested by %s.  Failed to remove their dependency.\n",
                 caller);
    result = false;
  }
  const int remaining = CountDependencies();
  if (remaining == -1) {
    PrintMessage(run, kError, "Failed to determine if there are any remaining dependencies.\n");
    return false;
  }
  if (remaining > 0) {
    PrintMessage(run, kInfo, "There are %d remaining dependencies, so nothing will be removed.\n",
                 remaining);
    return result;
  }
  RetireLegacyMsiRegistration(run);
  if (IsLegacyDisabled(run)) return false;
  PrintMessage(run, kInfo, "No remaining dependencies so MVPKI will be removed.\n");
  if (!DeleteRegistryTree(run, Hive::kLocalMachine, kSharedKey, kMvpkiKeyName)) {
    PrintMessage(run, kError, "Failed to remove MVPKI registry keys.\n");
    result = false;
  }
  return RemoveInstalledFiles(run, installDir, files) && result;
}

bool RemoveInstalledFiles(Installer& run, const std::string& installDir,
                          std::vector<std::string> files) {
  const std::string platformDir = installDir + "/" MVPKI_PLATFORM_DIR;
  const std::string marker = installDir + "/" + kRebootMarkerName;
  std::string registered;
  ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kVersionValue, registered);
  if (registered != kLegacyVersionText) {
    files.push_back(MVPKI_PLATFORM_DIR "/" + std::string(kFilesLogName));
  }
  std::vector<std::string> directories = {platformDir};
  std::vector<std::string> scheduled;  // what waits for the reboot to go
  bool result = true;
  for (const std::string& file : files) {
    // The file's directory and its parents, up to the install directory
    // (not included: it is removed last, and nothing above it ever is).
    const std::size_t slash = file.find_last_of('/');
    if (slash != std::string::npos) {
      for (std::string d = installDir + "/" + file.substr(0, slash); d.size() > installDir.size();
           d = ParentPath(d)) {
        if (std::find(directories.begin(), directories.end(), d) != directories.end()) break;
        directories.push_back(d);
      }
    }
    result = RemoveFile(run, installDir, installDir + "/" + file, marker, scheduled) && result;
  }
  if (PathExists(marker) && !DeleteFileForce(run, marker)) {
    PrintMessage(run, kError, "Failed to delete %s, scheduling.\n", marker.c_str());
    if (ScheduleAtReboot(run, marker, std::string(), std::string(), false)) {
      LowerToCleanup(run);
    } else {
      PrintMessage(run, kError, "Failed to schedule %s for removal, must be done manually.\n",
                   marker.c_str());
      result = false;
    }
  }
  std::sort(directories.begin(), directories.end());
  for (auto d = directories.rbegin(); d != directories.rend(); ++d) {
    if (run.files().removeDirectory(*d) == 0 || !PathExists(*d)) continue;
    PrintMessage(run, kError, "Failed to remove directory %s, scheduling.\n", d->c_str());
    if (ScheduleAtReboot(run, *d, std::string(), marker, true)) {
      scheduled.push_back(*d);
      LowerToCleanup(run);
    } else {
      PrintMessage(run, kError, "Failed to schedule %s for removal, must be done manually.\n",
                   d->c_str());
      result = false;
    }
  }
  if (!result) return false;
  // The platform directory's parents below the install directory, then the
  // install directory itself.
  std::vector<std::string> last;
  for (std::string d = ParentPath(platformDir); d.size() > installDir.size(); d = ParentPath(d)) {
    last.push_back(d);
  }
  last.push_back(installDir);
  bool nonFatal = false;
  for (const std::string& d : last) {
    if (run.files().removeDirectory(d) == 0 || !PathExists(d)) continue;
    if (!nonFatal && WaitsForReboot(d, scheduled)) {
      // Only the child that waits for the reboot is left.
      PrintMessage(run, kError, "Failed to remove directory %s, scheduling.\n", d.c_str());
      if (ScheduleAtReboot(run, d, std::string(), marker, true)) {
        scheduled.push_back(d);
      } else {
        PrintMessage(run, kError, "Failed to schedule %s for removal, must be done manually.\n",
                     d.c_str());
      }
      continue;
    }
    nonFatal = true;
    PrintMessage(run, kInfo,
                 "Failed to remove directory %s, may be other installation OR user files are "
                 "present. considering it as non-fatal. Please check them manually\n",
                 d.c_str());
  }
  // The install directory's parent, with its "lib" and "bin", when empty; in
  // the default place also the vendor directory above it.
  const std::size_t slash = installDir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string parent = installDir.substr(0, slash);
  int counts = 0;
  for (const std::string& d : {parent + "/lib", parent + "/bin", parent}) {
    const int count = CountDirectoryEntries(d);
    counts += count;
    if (count == 0) run.files().removeDirectory(d);
  }
  const std::string& defaultDir = run.settings.defaultInstallDir;
  if (counts == 0 && installDir == defaultDir) {
    const std::string vendor = ParentPath(ParentPath(defaultDir));
    if (!vendor.empty() && CountDirectoryEntries(vendor) == 0) {
      run.files().removeDirectory(vendor);
    }
  }
  return true;
}

}  // namespace setup
