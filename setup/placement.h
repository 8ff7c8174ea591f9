// Placing the staged files into the install directory. Every file replaced
// is first moved to a backup name beside it, so that a failure part-way puts
// the previous installation back as it was; the same pass retires files that
// only the previous installed-files log names. Also the clean-up of backup
// files that an interrupted earlier run left behind.
#pragma once

#include <string>
#include <vector>

#include "setup/installer.h"

namespace setup {

// The outcome of one listed file; 0 before it is handled.
//  1 destination absent, source moved into place
//  2 destination absent, source absent too: nothing done
//  3 destination absent, source present but not moved: failure
//  4 destination moved to backup, source present but not moved: failure
//  6 destination moved to backup, source moved into place (or absent: retired)
//  7 destination not moved to backup, source present: failure
//  8 destination not moved to backup, source absent: failure
struct PlacementRecord {
  std::string source;       // staging directory + "/" + relative path
  std::string destination;  // install directory + "/" + relative path
  std::string backup;
  int state = 0;
};

// `files`: relative paths, the merged list of the run.
bool PlaceStagedFiles(Installer& run, const std::string& installDir,
                      const std::vector<std::string>& files);

// Deletes files named "pk.*" in the directories of the listed paths.
void RemoveTempFile(Installer& run, const std::string& installDir,
                    const std::vector<std::string>& files);

}  // namespace setup
