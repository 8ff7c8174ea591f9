#include "setup/files_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mvpki_layout.h"
#include "platform/files.h"
#include "setup/registry_keys.h"
#include "setup/staging.h"

namespace setup {

namespace {

constexpr std::string_view kEndLine = "*#*#*#*#*#-";

bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string FilesLogPath(const std::string& installDir) {
  return installDir + "/" MVPKI_PLATFORM_DIR "/" + kFilesLogName;
}

bool WriteInstalledFilesLog(Installer& run, const std::string& installDir,
                            const EmbeddedFileTable& table) {
  const std::string directory = installDir + "/" MVPKI_PLATFORM_DIR;
  const int created = CreateDirectoryPath(run, directory);
  if (created != 0) {
    PrintMessage(run, kInfo,
                 "Unable to create directory [%s] where files.dat should exist. rc = %d\n",
                 directory.c_str(), created);
    return false;
  }
  std::string text;
  for (const EmbeddedFile& file : table.files) {
    PrintMessage(run, kTrace, "Making entry for file %s in files.dat file \n", file.name.c_str());
    text += file.name + "\n";
  }
  const std::string path = FilesLogPath(installDir);
  if (platform::rewriteFile(path.c_str(), text.data(), text.size(), 0644) != 0) {
    PrintMessage(run, kInfo, "Unable to open %s for writing, installed file log update failed.\n",
                 path.c_str());
    return false;
  }
  PrintMessage(run, kInfo, "Updated installed files log: %s\n", path.c_str());
  return true;
}

bool ReadInstalledFilesLog(Installer& run, const std::string& installDir,
                           std::vector<std::string>& files) {
  const std::string path = FilesLogPath(installDir);
  std::string text;
  if (!ReadWholeFile(path, text)) {
    if (run.existingVersion == -1 || run.existingVersion == VersionFromText(kLegacyVersionText)) {
      return true;
    }
    PrintMessage(run, kError, "Unable to open installed files log file: %s\n", path.c_str());
    PrintMessage(run, kError,
                 "MVPKI files seem to have been deleted without cleaning the "
                 "Registry....Installation will not proceed.\n");
    return false;
  }
  return ParseInstalledFilesLog(run, text, files);
}

bool ParseInstalledFilesLog(Installer& run, std::string_view text,
                            std::vector<std::string>& files) {
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kEndLine.size()) == kEndLine) break;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    const std::string_view word = line.substr(first, line.find_first_of(" \t", first) - first);
    if (line.find("..") != std::string_view::npos || !IsSafeRelativePath(word)) {
      PrintMessage(run, kError,
                   "The installed files log contains an illegal path. This file may have been "
                   "altered with malicious intent. Exiting.\n");
      return false;
    }
    files.emplace_back(word);
  }
  return true;
}

}  // namespace setup
