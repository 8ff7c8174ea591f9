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

// The repository's root (set by ctest; falls back to the compiled-in path).
std::string sourceDir();
// The build's root, where the built programs are (set by ctest; falls back
// to the compiled-in path).
std::string binaryDir();

}  // namespace jxtest
