#include "setup/placement.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "mvpki_layout.h"
#include "setup/reboot_ops.h"
#include "setup/registry_keys.h"
#include "setup/staging.h"

namespace setup {

namespace {

constexpr const char* kBackupPrefix = "pk.";

// Deletes a file that should go; one that is gone already is no failure.
bool Discard(Installer& run, const std::string& path) {
  return DeleteFileForce(run, path) || !PathExists(path);
}

// The state of a record whose source did not move: `present` when the
// staged file is there (a failure), else `absent`.
int StateWithoutMove(Installer& run, const PlacementRecord& r, int present, int absent) {
  if (PathExists(r.source)) {
    PrintMessage(run, kTrace, "Even %s file is present [%d] \n", r.source.c_str(), present);
    return present;
  }
  PrintMessage(run, kTrace, "Since %s file is not present [%d]\n", r.source.c_str(), absent);
  return absent;
}

void MovePass(Installer& run, std::vector<PlacementRecord>& records) {
  FileOps& files = run.files();
  for (PlacementRecord& r : records) {
    const char* source = r.source.c_str();
    const char* destination = r.destination.c_str();
    if (!PathExists(r.destination)) {
      PrintMessage(run, kTrace, "Files %s Does not exist \n", destination);
      if (files.rename(r.source, r.destination) == 0) {
        r.state = 1;
        PrintMessage(run, kTrace, "File %s has been moved to %s [%d]\n", source, destination,
                     r.state);
      } else {
        PrintMessage(run, kTrace, "File %s has not been moved to %s \n", source, destination);
        r.state = StateWithoutMove(run, r, 3, 2);
      }
    } else if (files.rename(r.destination, r.backup) != 0) {
      PrintMessage(run, kTrace, "Failed to move %s to %s \n ", destination, r.backup.c_str());
      if (PathExists(r.source)) {
        r.state = 7;
        PrintMessage(run, kTrace, "%s file is present [%d] \n", source, r.state);
      } else {
        r.state = 8;
        PrintMessage(run, kTrace, "%s file is also not present [%d]\n", source, r.state);
      }
    } else {
      PrintMessage(run, kTrace, "Existing %s has been moved to %s \n", destination,
                   r.backup.c_str());
      if (files.rename(r.source, r.destination) == 0) {
        r.state = 6;
        PrintMessage(run, kTrace, "Files %s has been moved to %s [%d]\n", source, destination,
                     r.state);
      } else {
        PrintMessage(run, kTrace, "Files %s has not been moved to %s \n", source, destination);
        r.state = StateWithoutMove(run, r, 4, 6);
      }
    }
    if (r.state == 3 || r.state == 4) {
      PrintMessage(run, kError, "Failed to move %s  to %s [%d]\n", source, destination, r.state);
      return;
    }
    if (r.state == 7 || r.state == 8) {
      PrintMessage(run, kError, "Failed to move %s  to %s [%d]\n", destination, r.backup.c_str(),
                   r.state);
      return;
    }
  }
}

bool IsFailure(int state) { return state == 3 || state == 4 || state == 7 || state == 8; }

bool In(int state, std::initializer_list<int> states) {
  for (int s : states) {
    if (s == state) return true;
  }
  return false;
}

void RollBack(Installer& run, const std::vector<PlacementRecord>& records) {
  auto remove = [&](const std::string& path, int state) {
    if (Discard(run, path)) return;
    PrintMessage(run, kInfo, "Failed to remove temporary file %s [%d]\n", path.c_str(), state);
    PrintMessage(run, kInfo, "Please remove it manually before running uninstaller \n");
  };
  for (const PlacementRecord& r : records) {
    if (In(r.state, {0, 1, 2, 3, 7, 8})) remove(r.backup, r.state);
    if (In(r.state, {0, 3, 4, 7})) remove(r.source, r.state);
    if (In(r.state, {1, 6})) remove(r.destination, r.state);
    if (In(r.state, {4, 6}) && run.files().rename(r.backup, r.destination) != 0) {
      PrintMessage(run, kInfo, "Failed to move %s to %s [%d]\n", r.backup.c_str(),
                   r.destination.c_str(), r.state);
      PrintMessage(run, kInfo, "Please move back it manually before running uninstaller \n");
    }
  }
}

void Complete(Installer& run, const std::string& installDir,
              const std::vector<PlacementRecord>& records) {
  const std::string marker = installDir + "/" + kRebootMarkerName;
  for (const PlacementRecord& r : records) {
    const char* backup = r.backup.c_str();
    if (r.state == 6) {
      if (Discard(run, r.backup)) {
        PrintMessage(run, kTrace, "Files %s has been deleted \n", backup);
        continue;
      }
      const bool scheduled = ScheduleAtReboot(run, r.backup, std::string(), marker, false);
      PrintMessage(run, kInfo, "Existing file %s has been moved to %s \n", r.destination.c_str(),
                   backup);
      if (scheduled) {
        PrintMessage(run, kInfo, "Files %s has been scheduled for delete\n", backup);
        if (run.options.rebootStatus != 2) run.options.rebootStatus = 1;
      } else {
        PrintMessage(run, kInfo,
                     "Please remove %s file manually as it is being used by some product\n",
                     backup);
      }
    } else if (r.state == 1 || r.state == 2) {
      if (Discard(run, r.backup)) {
        PrintMessage(run, kTrace, "Files %s has been deleted \n", backup);
      } else {
        PrintMessage(run, kInfo,
                     "Failed to delete temporary file %s, Please remove it manually before "
                     "running uninstaller \n",
                     backup);
      }
    }
  }
}

// The staging tree's directories, children first, and the tree itself.
void RemoveStagingDirectories(Installer& run, const std::string& installDir) {
  const std::string staging = installDir + "/" + kStagingName;
  std::string platformDir = staging + "/" MVPKI_PLATFORM_DIR;
  for (const char* sub : {"/lib", "/mvpki/log", "/mvpki", ""}) {
    run.files().removeDirectory(platformDir + sub);
  }
  for (std::string parent = ParentPath(platformDir); parent.size() > staging.size();
       parent = ParentPath(parent)) {
    run.files().removeDirectory(parent);
  }
  run.files().removeDirectory(staging);
}

}  // namespace

bool PlaceStagedFiles(Installer& run, const std::string& installDir,
                      const std::vector<std::string>& files) {
  const std::string platformDir = installDir + "/" MVPKI_PLATFORM_DIR "/";
  for (const char* sub : {MVPKI_LIB_SUBDIR, MVPKI_LOG_SUBDIR}) {
    std::string directory = platformDir + sub;
    directory.pop_back();  // the layout's subdirectories end with '/'
    if (!CreateInstallDirectory(run, directory)) return false;
  }
  std::string registered;
  ReadRegistryString(Hive::kLocalMachine, kMvpkiKey, kVersionValue, registered);
  std::vector<PlacementRecord> records;
  for (const std::string& file : files) {
    PlacementRecord r;
    r.source = installDir + "/" + kStagingName + "/" + file;
    r.destination = installDir + "/" + file;
    if (run.files().createUnique(ParentPath(r.destination), kBackupPrefix, r.backup) != 0) {
      r.backup = r.destination + "_old" + registered;
    }
    PrintMessage(run, kTrace, "Destname=%s TmpName=%s and Oldname=%s \n", r.destination.c_str(),
                 r.source.c_str(), r.backup.c_str());
    records.push_back(std::move(r));
  }
  MovePass(run, records);
  bool failed = false;
  for (const PlacementRecord& r : records) failed = failed || IsFailure(r.state);
  if (failed) {
    RollBack(run, records);
  } else {
    Complete(run, installDir, records);
  }
  RemoveStagingDirectories(run, installDir);
  return !failed;
}

void RemoveTempFile(Installer& run, const std::string& installDir,
                    const std::vector<std::string>& files) {
  std::vector<std::string> directories;
  for (const std::string& file : files) {
    PrintMessage(run, kTrace, "RemoveTempFile: file %s \n", file.c_str());
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) continue;
    const std::string directory = installDir + "/" + file.substr(0, slash);
    PrintMessage(run, kTrace, "RemoveTempFile: newsubdir %s \n", directory.c_str());
    bool listed = false;
    for (const std::string& d : directories) listed = listed || d == directory;
    if (!listed) {
      directories.push_back(directory);
      PrintMessage(run, kTrace, "RemoveTempFile: pushed subdir %s \n", directory.c_str());
    }
  }
  for (const std::string& directory : directories) {
    PrintMessage(run, kTrace, "Finding existance of Temporary file in directory %s \n",
                 directory.c_str());
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      PrintMessage(run, kTrace, "File exists are %s \n", name.c_str());
      names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      const std::string file = directory + "/" + name;
      struct stat st;
      if (name.compare(0, 3, kBackupPrefix) != 0 || ::lstat(file.c_str(), &st) != 0 ||
          S_ISDIR(st.st_mode)) {
        continue;
      }
      PrintMessage(run, kTrace, "Temporary file exists are %s \n", file.c_str());
      if (DeleteFileForce(run, file)) {
        PrintMessage(run, kTrace, "Temporary file %s has been deleted \n", file.c_str());
      } else {
        PrintMessage(run, kTrace, "Temporary file %s is failed to delete \n", file.c_str());
      }
    }
    PrintMessage(run, kTrace, "No more Temp files are remaining \n");
  }
}

}  // namespace setup
