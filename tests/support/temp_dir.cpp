#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace jxtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/jxtest.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files and directories behind: make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool growSparse(const std::string& path, long long bytes, std::string_view after,
                std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || ::truncate(path.c_str(), st.st_size + bytes) != 0) {
    *why =
        "no file of " + std::to_string(st.st_size + bytes) + " bytes here: " + std::strerror(errno);
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(after.data(), static_cast<std::streamsize>(after.size()));
  if (!out) ADD_FAILURE() << "cannot append to " << path;
  return true;
}

std::string sourceDir() {
  const char* dir = std::getenv("JX_SOURCE_DIR");
  return dir && *dir ? dir : JX_SOURCE_DIR_FALLBACK;
}

std::string binaryDir() {
  const char* dir = std::getenv("JX_BINARY_DIR");
  return dir && *dir ? dir : JX_BINARY_DIR_FALLBACK;
}

}  // namespace jxtest
