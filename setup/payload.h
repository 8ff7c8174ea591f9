// The payload that setup carries behind its own executable image: one bzip2
// stream per file, then a text table of "name=offset;" entries, the table's
// length + 1 in decimal, one separator byte and a fixed marker; anything may
// follow the marker. The reader finds the marker from the end of the file;
// the writer (the build's packer and the tests) appends a payload to a copy
// of a program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup/installer.h"

namespace setup {

struct EmbeddedFile {
  std::string name;    // relative path ('/' separated)
  std::string target;  // the file to decompress into, set by the caller
  int64_t offset = 0;  // absolute position of the file's stream
};

struct EmbeddedFileTable {
  std::vector<EmbeddedFile> files;
  std::string exePath;
};

// The 15 bytes that end a payload. The program holds them only reversed, so
// that a scan of its own image never finds them.
std::string PayloadMarker();

// A name that stays below the directory it is joined to: not empty, not
// absolute, no "..", no empty component.
bool IsSafeRelativePath(std::string_view name);

// 0, or nonzero after one error message.
int ReadEmbeddedFileTable(Installer& run, const std::string& exePath, EmbeddedFileTable& table);
// The table text (without its length field): entries are appended as read.
int ParseEmbeddedFileTable(Installer& run, std::string_view text, EmbeddedFileTable& table);

// Decompresses the entry's stream into its target.
bool ExtractEmbeddedFile(Installer& run, const EmbeddedFileTable& table, const EmbeddedFile& entry);

struct PayloadFile {
  std::string name;  // the name in the table
  std::string path;  // the file to pack
};

// Writes `output` as a copy of `program` followed by a payload of `files` in
// order (bzip2 block size `blockSize`), the marker and `trailer`; mode 0755.
// False with a reason in `error`.
bool WritePayload(const std::string& program, const std::string& output,
                  const std::vector<PayloadFile>& files, std::string& error, int blockSize = 9,
                  std::string_view trailer = "\n");

}  // namespace setup
