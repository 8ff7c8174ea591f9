#include "setup/payload.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "setup/file_ops.h"

namespace setup {

namespace {

constexpr char kMarkerReversed[] = "^!*@IKPRZZWKVM:";
constexpr std::size_t kMarkerSize = sizeof kMarkerReversed - 1;
constexpr std::size_t kStreamBuffer = 5000;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// pread of exactly `size` bytes.
bool ReadAt(int fd, int64_t position, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, buffer, size, position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    position += n;
  }
  return true;
}

// The start of the last marker in the file that has at least one byte
// before it, or -1.
int64_t FindMarker(int fd, int64_t fileSize) {
  const std::string marker = PayloadMarker();
  constexpr int64_t kChunk = 64 * 1024;
  std::string buffer;
  int64_t end = fileSize;  // the scan covers [.., end)
  while (end > static_cast<int64_t>(kMarkerSize)) {
    const int64_t begin = std::max<int64_t>(0, end - kChunk);
    buffer.resize(static_cast<std::size_t>(end - begin));
    if (!ReadAt(fd, begin, buffer.data(), buffer.size())) return -1;
    const std::size_t found = buffer.rfind(marker);
    if (found != std::string::npos) {
      const int64_t position = begin + static_cast<int64_t>(found);
      return position >= 1 ? position : -1;
    }
    if (begin == 0) break;
    // The next chunk overlaps this one by the marker's length less one.
    end = begin + static_cast<int64_t>(kMarkerSize) - 1;
  }
  return -1;
}

// The leading decimal digits of a field; 0 for none.
int64_t LeadingNumber(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string PayloadMarker() {
  return std::string(std::rbegin(kMarkerReversed) + 1, std::rend(kMarkerReversed));
}

bool IsSafeRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  return name.find("..") == std::string_view::npos && name.find("//") == std::string_view::npos;
}

int ReadEmbeddedFileTable(Installer& run, const std::string& exePath, EmbeddedFileTable& table) {
  const int fd = ::open(exePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PrintMessage(run, kError, "Could not open file %s for reading\n", exePath.c_str());
    return 1;
  }
  FdCloser closer{fd};
  table.exePath = exePath;
  struct stat st;
  const int64_t marker = ::fstat(fd, &st) == 0 ? FindMarker(fd, st.st_size) : -1;
  if (marker < 0) {
    PrintMessage(run, kError, "Unable to find where embedded file table starts\n");
    return 1;
  }
  // Before the marker: the separator, and before it at most 5 digits after
  // the table's last ';'.
  char tail[7] = {};
  const int64_t tailStart = std::max<int64_t>(0, marker - 7);
  const std::size_t tailSize = static_cast<std::size_t>(marker - tailStart);
  if (!ReadAt(fd, tailStart, tail, tailSize)) {
    PrintMessage(run, kError, "Unable to find semicolon embedded in file \n");
    return 1;
  }
  const char* separator = tail + tailSize - 1;
  const char* semicolon = nullptr;
  if (*separator == ';') {
    semicolon = separator;
  } else {
    for (const char* p = separator - 1; p >= tail && separator - p <= 6; --p) {
      if (*p == ';') {
        semicolon = p;
        break;
      }
    }
  }
  if (semicolon == nullptr) {
    PrintMessage(run, kError, "Unable to find semicolon embedded in file \n");
    return 1;
  }
  const int64_t size = LeadingNumber(std::string_view(
      semicolon + 1,
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, separator - semicolon - 1))));
  if (size == 0) {
    PrintMessage(run, kError, "Unable to retieve data section size in embedded file %d \n", 0);
    return 1;
  }
  const int64_t semicolonPosition = tailStart + (semicolon - tail);
  const int64_t start = semicolonPosition - size + 2;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (start < 0 || !ReadAt(fd, start, text.data(), text.size())) {
    PrintMessage(run, kError,
                 "Unable to read data from the starting of data section embedded in file \n");
    return 1;
  }
  text.pop_back();
  // The table is a C text: a zero byte ends it.
  text.resize(std::min(text.size(), text.find('\0')));
  return ParseEmbeddedFileTable(run, text, table);
}

int ParseEmbeddedFileTable(Installer& run, std::string_view text, EmbeddedFileTable& table) {
  std::vector<std::string_view> entries;
  const bool anySemicolon = text.find(';') != std::string_view::npos;
  std::size_t position = 0;
  while (position < text.size()) {
    if (text[position] == ';') {
      ++position;
      continue;
    }
    const std::size_t end = text.find(';', position);
    if (end == std::string_view::npos) {
      // Text after the last ';' is not an entry, unless there is no ';' at all.
      if (!anySemicolon) entries.push_back(text.substr(position));
      break;
    }
    entries.push_back(text.substr(position, end - position));
    position = end + 1;
  }
  for (std::string_view entry : entries) {
    const std::size_t equals = entry.find('=');
    const std::string_view name =
        equals == std::string_view::npos ? entry : entry.substr(0, equals);
    const std::string number(equals == std::string_view::npos ? entry : entry.substr(equals + 1));
    // Converted as the C library does (blanks and a sign allowed, digits up
    // to the first other character).
    const long long offset = std::strtoll(number.c_str(), nullptr, 10);
    if (offset < 1) {
      PrintMessage(run, kError, "File size retrived from data section is not correct:%lld \n",
                   offset);
      return 1;
    }
    const std::string fileName(name);
    if (!IsSafeRelativePath(fileName)) {
      PrintMessage(run, kError, "Embedded file name %s is not a relative path\n", fileName.c_str());
      return 1;
    }
    PrintMessage(run, kTrace, "Embedded File name %s and offset=%lld \n", fileName.c_str(), offset);
    table.files.push_back(EmbeddedFile{fileName, std::string(), static_cast<int64_t>(offset)});
  }
  return 0;
}

bool ExtractEmbeddedFile(Installer& run, const EmbeddedFileTable& table,
                         const EmbeddedFile& entry) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(table.exePath.c_str(), "rbe"), std::fclose);
  if (!in) {
    PrintMessage(run, kError, "Could not open file %s for reading\n", table.exePath.c_str());
    return false;
  }
  if (::fseeko(in.get(), entry.offset, SEEK_SET) != 0 || std::ferror(in.get())) {
    PrintMessage(run, kError, "Unable to extract embedded binary files\n");
    return false;
  }
  int status = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&status, in.get(), 0, 0, nullptr, 0);
  if (bz == nullptr || status != BZ_OK) {
    if (bz != nullptr) BZ2_bzReadClose(&status, bz);
    return false;
  }
  const int out =
      ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    BZ2_bzReadClose(&status, bz);
    PrintMessage(run, kError, "Error writing to file %s\n", entry.target.c_str());
    return false;
  }
  FdCloser outCloser{out};
  char buffer[kStreamBuffer];
  bool done = false;
  bool ok = false;
  while (!done) {
    const int n = BZ2_bzRead(&status, bz, buffer, sizeof buffer);
    if (status != BZ_OK && status != BZ_STREAM_END) {
      PrintMessage(run, kError, "Unable to extract embedded binary file %s\n", entry.name.c_str());
      break;
    }
    if (n > 0 && !WriteAll(out, buffer, static_cast<std::size_t>(n))) {
      PrintMessage(run, kError, "Error writing to file %s\n", entry.target.c_str());
      break;
    }
    if (status == BZ_STREAM_END) {
      done = true;
      // The new file reaches the disk before anything renames it into place.
      if (::fsync(out) != 0 || ::close(out) != 0) {
        outCloser.fd = -1;
        PrintMessage(run, kError, "Error writing to file %s\n", entry.target.c_str());
        break;
      }
      outCloser.fd = -1;
      PrintMessage(run, kTrace, "Extracted file %s\n", entry.target.c_str());
      ok = true;
    }
  }
  int closeStatus = BZ_OK;
  BZ2_bzReadClose(&closeStatus, bz);
  return ok;
}

}  // namespace setup
