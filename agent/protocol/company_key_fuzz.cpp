// Fuzz target of the company key file ([AUTHORIZATION] CompanyKeyFile): the
// input is the file's content, written to a private file and loaded. What
// is taken is exactly the 64 hexadecimal digits the file holds between
// white space; anything else is refused and leaves the material unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/protocol/key_store.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

// A private file that goes when the process ends.
struct KeyFile {
  std::string path;
  KeyFile() {
    path = jxtest::fuzzDirectory("company_key_fuzz") + "/key";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ~KeyFile() { ::unlink(path.c_str()); }
};

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KeyFile file;
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;

  unsigned char material[keystore::kKeySize];
  std::memset(material, 0x5a, sizeof material);
  const int result = keystore::loadCompanyKeyMaterial(file.path.c_str(), material);

  // What the file should give: the first 256 bytes are read; 64 digits
  // between white space.
  std::string_view text(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool hex = text.size() == 64;
  for (std::size_t i = 0; hex && i < text.size(); ++i) hex = digit(text[i]) >= 0;
  if ((result == 0) != hex) std::abort();
  for (std::size_t i = 0; i < sizeof material; ++i) {
    const int expected = hex ? digit(text[2 * i]) << 4 | digit(text[2 * i + 1]) : 0x5a;
    if (material[i] != expected) std::abort();
  }
  return 0;
}
