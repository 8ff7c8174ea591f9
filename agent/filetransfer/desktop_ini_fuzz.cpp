// Fuzz target of the profile reader as a listing uses it on a directory's
// desktop.ini, a file whoever may write the directory shapes (read as root
// for FT_DIR): isRecycleBin, and getProfileString without following a link
// and with the kMaxDesktopIni cap. The first byte says what stands at the
// name (bits 0-1: 0 a regular file, 1 a symbolic link to it, 2 a FIFO;
// bit 2: the file is made longer by a hole up to a byte beyond the cap,
// bit 3: up to the cap itself); the rest is the file's text.
//
// What holds: a file beyond the cap reads as holding no entries and is
// noted once under its listed name; one within it reads as it reads without
// the cap; a link or a FIFO reads as no file and holds nothing up (a FIFO
// would block a reader that waits on it); the Recycle Bin is named only by
// a file that names its class; every key the agent's ini reader (IniFile)
// finds reads alike through the profile layer.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/base/exceptions.h"
#include "agent/base/ini_file.h"
#include "agent/base/input_stream.h"
#include "agent/base/path_walk.h"
#include "agent/filetransfer/ft_directory.h"
#include "platform/profile.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

constexpr const char kClass[] = "{645FF040-5081-101B-9F08-00AA002F954E}";
constexpr const char kMissing[] = "\x01missing";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "desktop.ini: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

struct Place {
  std::string directory;  // the listed directory
  std::string name;       // its desktop.ini
  std::string content;    // where a link leads
  Place() {
    directory = jxtest::fuzzDirectory("desktop_ini_fuzz");
    name = directory + "/desktop.ini";
    content = directory + "/content";
  }
};

Place& place() {
  static Place p;
  return p;
}

void writeContent(const std::string& path, std::string_view text, off_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      (length > static_cast<off_t>(text.size()) && ::ftruncate(fd, length) != 0)) {
    fail("cannot write the file");
  }
  ::close(fd);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (::strncasecmp(text.data() + at, part.data(), part.size()) == 0) return true;
  }
  return false;
}

// Each key IniFile finds, against the profile layer's reading of it.
void compareWithIniFile(const std::string& path) {
  IniFile ini{tstring(path.c_str())};
  try {
    sys::FileInputStream in;
    in.open(tstring(path.c_str()));
    ini.load(in);
  } catch (const sys::IOException&) {
    return;
  }
  for (const IniSection& section : ini.sections()) {
    const std::string name = section.getName().c_str();
    for (const IniEntry& entry : section.entries()) {
      const std::string key = entry.getKey().c_str();
      if (key.empty()) continue;
      const std::string expected =
          ini.getSection(section.getName()).getEntry(entry.getKey()).getValue().c_str();
      const std::string read = platform::getProfileString(path, name, key, kMissing);
      if (read != expected)
        fail("the readers differ", "[" + name + "] " + key + ": " + read + " / " + expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Place& p = place();
  const std::uint8_t how = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  off_t length = static_cast<off_t>(text.size());
  if ((how & 4) != 0) length = std::max<off_t>(length, jx7::kMaxDesktopIni + 1);
  if ((how & 8) != 0) length = std::max<off_t>(length, jx7::kMaxDesktopIni);
  ::unlink(p.name.c_str());
  ::unlink(p.content.c_str());
  const int kind = how & 3;
  if (kind == 2) {
    if (::mkfifo(p.name.c_str(), 0644) != 0) fail("no FIFO");
  } else {
    writeContent(kind == 1 ? p.content : p.name, text, length);
    if (kind == 1 && ::symlink(p.content.c_str(), p.name.c_str()) != 0) fail("no link");
  }

  const int fd = ::open(p.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("the directory does not open");
  const sys::WalkedDirectory directory(fd);
  jx7::OversizedProfiles oversized;
  const bool recycleBin = jx7::isRecycleBin(directory, "d/", &oversized);
  bool tooLarge = false;
  const std::string capped = platform::getProfileString(
      directory.entry("desktop.ini"), ".ShellClassInfo", "CLSID", kMissing,
      platform::Links::kNoFollow, jx7::kMaxDesktopIni, &tooLarge);

  const bool regular = kind != 1 && kind != 2;
  const bool beyond = regular && length > static_cast<off_t>(jx7::kMaxDesktopIni);
  if (tooLarge != beyond) fail(beyond ? "a file beyond the cap was read" : "noted as too large");
  if (oversized.count != (beyond ? 1u : 0u) || (beyond && oversized.first != "d/desktop.ini")) {
    fail("the oversized file is not noted once under its name", oversized.first);
  }
  if (!regular || beyond) {
    if (capped != kMissing) fail("a value from no readable file", capped);
    if (recycleBin) fail("the Recycle Bin from no readable file");
  } else {
    const std::string uncapped =
        platform::getProfileString(p.name, ".ShellClassInfo", "CLSID", kMissing);
    if (capped != uncapped) fail("the cap changed a value", capped + " / " + uncapped);
    if (recycleBin && !containsIgnoringCase(text, kClass)) fail("the Recycle Bin from nothing");
    compareWithIniFile(p.name);
  }
  return 0;
}
