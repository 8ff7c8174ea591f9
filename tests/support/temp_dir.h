// Test fixtures shared by every directory: a private temporary directory that
// is removed with everything in it when the object goes away, and file helpers.
#pragma once

#include <string>
#include <string_view>

namespace jxtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers; they fail the current test on error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

// A hole of 15 TiB: ext4 with 4 KiB blocks holds files of 16 TiB.
inline constexpr long long kHugeHole = 15LL << 40;
// Grows the file by a hole of `bytes` (never written: zeros that take no
// room), then appends `after`. False, with the reason in *why, when its file
// system holds no file that large (the test then skips).
bool growSparse(const std::string& path, long long bytes, std::string_view after, std::string* why);

// The repository's root (set by ctest; falls back to the compiled-in path).
std::string sourceDir();
// The build's root, where the built programs are (set by ctest; falls back
// to the compiled-in path).
std::string binaryDir();

}  // namespace jxtest
