// The packer's side of the payload: a copy of the program, one bzip2 stream
// per file, the table, its length, the separator and the marker.
#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "setup/payload.h"

namespace setup {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File Open(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), std::fclose);
}

bool Copy(FILE* from, FILE* to) {
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    if (std::fwrite(buffer, 1, n, to) != n) return false;
  }
  return !std::ferror(from);
}

bool Compress(FILE* from, FILE* to, int blockSize) {
  int status = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&status, to, blockSize, 0, 0);
  if (bz == nullptr || status != BZ_OK) return false;
  char buffer[64 * 1024];
  std::size_t n;
  while (status == BZ_OK && (n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    BZ2_bzWrite(&status, bz, buffer, static_cast<int>(n));
  }
  const bool ok = status == BZ_OK && !std::ferror(from);
  BZ2_bzWriteClose(&status, bz, ok ? 0 : 1, nullptr, nullptr);
  return ok && status == BZ_OK;
}

}  // namespace

bool WritePayload(const std::string& program, const std::string& output,
                  const std::vector<PayloadFile>& files, std::string& error, int blockSize,
                  std::string_view trailer) {
  const std::string partial = output + ".partial";
  File out = Open(partial, "wbe");
  if (!out) {
    error = "cannot create " + partial + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](std::string reason) {
    out.reset();
    ::unlink(partial.c_str());
    error = std::move(reason);
    return false;
  };
  File image = Open(program, "rbe");
  if (!image || !Copy(image.get(), out.get())) return fail("cannot copy " + program);
  std::string table;
  for (const PayloadFile& file : files) {
    if (!IsSafeRelativePath(file.name) || file.name.find_first_of("=;") != std::string::npos) {
      return fail("not a name for the table: " + file.name);
    }
    std::fflush(out.get());
    const off_t offset = ::ftello(out.get());
    File in = Open(file.path, "rbe");
    if (!in) return fail("cannot read " + file.path);
    if (!Compress(in.get(), out.get(), blockSize)) return fail("cannot compress " + file.path);
    table += file.name + "=" + std::to_string(offset) + ";";
  }
  // The length field holds the table's length + 1 in at most 5 digits.
  if (table.size() + 1 > 99999) return fail("the table is too long");
  const std::string tail = table + std::to_string(table.size() + 1) + "\n" + PayloadMarker();
  if (std::fwrite(tail.data(), 1, tail.size(), out.get()) != tail.size() ||
      std::fwrite(trailer.data(), 1, trailer.size(), out.get()) != trailer.size() ||
      std::fflush(out.get()) != 0 || ::fchmod(::fileno(out.get()), 0755) != 0) {
    return fail("cannot write " + partial);
  }
  if (std::fclose(out.release()) != 0) return fail("cannot write " + partial);
  if (std::rename(partial.c_str(), output.c_str()) != 0) {
    error = "cannot rename " + partial + " to " + output;
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace setup
