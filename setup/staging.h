// Staging the payload in a temporary tree (the install directory + "/tmp")
// that mirrors its relative paths: each file is unpacked into a uniquely
// named temporary file that is renamed into place, so that a half-written
// file never carries its final name. What cannot be done at once waits for
// the next reboot. Also the file helpers the later steps share.
#pragma once

#include <string>
#include <vector>

#include "setup/installer.h"
#include "setup/payload.h"

namespace setup {

inline constexpr const char* kStagingName = "tmp";

// 0 when the path is a directory or was made one, 1 when it could not be
// created (or is empty), 2 when a component exists and is not a directory.
int CreateDirectoryPath(Installer& run, const std::string& path);

// CreateDirectoryPath for a directory the install needs; false after its
// messages.
bool CreateInstallDirectory(Installer& run, const std::string& path);

// Clears the read-only attribute (the owner write bit) of a file.
void ClearReadOnly(Installer& run, const std::string& path);
// Clears the read-only attribute of `existing` and renames it over
// `newName`; without a new name, deletes it.
bool MoveOrDeleteFile(Installer& run, const std::string& existing, const std::string& newName);
// Clears the read-only attribute and deletes the file.
bool DeleteFileForce(Installer& run, const std::string& path);
bool PathExists(const std::string& path);
// What precedes the last '/' of `path`; empty without one.
std::string ParentPath(const std::string& path);

// Unpacks `entries` (names relative to `directory`) below `directory`,
// subdirectories before the files beside them.
bool StageTree(Installer& run, const std::string& directory, const EmbeddedFileTable& table,
               std::vector<EmbeddedFile> entries);
// Unpacks entries without a directory part into `directory` itself.
bool StageDirectoryFiles(Installer& run, const std::string& directory,
                         const EmbeddedFileTable& table, std::vector<EmbeddedFile>& entries);

}  // namespace setup
