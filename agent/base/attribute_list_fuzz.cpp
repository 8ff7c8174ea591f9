// Fuzz target for the attribute list that file transfer carries between
// agents ("isArchive=Y;isHidden=N;..."): the whole input is the list. It is
// applied to an existing file (Path::setDosAttributes) and given to a file
// being created (openFile with a list); the outcome must be the one a plain
// reading of the list gives, and the text of the attributes that came out
// must apply again without a change.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/file_attributes.h"
#include "agent/base/path.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr unsigned kDosBits = sys::FILE_ATTRIBUTE_READONLY | sys::FILE_ATTRIBUTE_HIDDEN |
                              sys::FILE_ATTRIBUTE_SYSTEM | sys::FILE_ATTRIBUTE_ARCHIVE;

// A directory of its own for the run, gone at the end.
const std::string& workDirectory() {
  static const std::string directory = jxtest::fuzzDirectory("jx7-attr");
  return directory;
}

// Whether the file system keeps hidden, system and archive (extended attributes).
bool keepsDosBits(const std::string& file) {
  static const bool keeps = ::setxattr(file.c_str(), sys::kDosAttributeName, "0x2", 3, 0) == 0 &&
                            ::removexattr(file.c_str(), sys::kDosAttributeName) == 0;
  return keeps;
}

// The value of a key as the list gives it: after the first '=' behind the
// key's first occurrence up to the next ';'; blanks trimmed (NULs too at the
// end), letters up to a NUL in upper case.
std::string valueOf(const std::string& list, const char* key) {
  const std::size_t at = list.find(key);
  if (at == std::string::npos) return {};
  const std::size_t equals = list.find('=', at);
  if (equals == std::string::npos) return {};
  const std::size_t semicolon = list.find(';', equals + 1);
  std::string v = list.substr(
      equals + 1, semicolon == std::string::npos ? std::string::npos : semicolon - equals - 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
  std::size_t lead = 0;
  while (lead < v.size() && v[lead] == ' ') ++lead;
  v.erase(0, lead);
  for (char& c : v) {
    if (c == '\0') break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return v;
}

struct Flag {
  const char* key;
  unsigned bit;
};
constexpr Flag kFlags[] = {{"isArchive", sys::FILE_ATTRIBUTE_ARCHIVE},
                           {"isHidden", sys::FILE_ATTRIBUTE_HIDDEN},
                           {"isSystem", sys::FILE_ATTRIBUTE_SYSTEM},
                           {"isReadOnly", sys::FILE_ATTRIBUTE_READONLY}};

// 'Y' anywhere is yes, else 'N' anywhere no, else the value is refused.
enum class Answer { kNone, kYes, kNo, kInvalid };
Answer answerOf(const std::string& value) {
  if (value.empty()) return Answer::kNone;
  if (value.find('Y') != std::string::npos) return Answer::kYes;
  if (value.find('N') != std::string::npos) return Answer::kNo;
  return Answer::kInvalid;
}

unsigned dosBitsOf(const std::string& path, unsigned keptBits) {
  return sys::DosFileAttributes(sys::Path(path.c_str())).attributes() & keptBits;
}

void freshFile(const std::string& path) {
  ::chmod(path.c_str(), 0644);
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(fd >= 0);
  ::close(fd);
}

// setDosAttributes on an existing plain file.
void applyToExistingFile(const std::string& list, const tstring& text) {
  const std::string path = workDirectory() + "/existing";
  freshFile(path);
  const unsigned kept = keepsDosBits(path) ? kDosBits : sys::FILE_ATTRIBUTE_READONLY;

  int wantCode = 0;
  unsigned want = 0;
  for (const Flag& flag : kFlags) {
    const Answer a = answerOf(valueOf(list, flag.key));
    if (a == Answer::kInvalid) {
      wantCode = -1;
      break;
    }
    if (a == Answer::kYes) want |= flag.bit;
  }
  if (wantCode == 0) {
    const Answer encrypted = answerOf(valueOf(list, "isEncrypted"));
    if (encrypted == Answer::kInvalid) wantCode = -1;
    if (encrypted == Answer::kYes) wantCode = 50;  // no file encryption here
  }

  const sys::Path file(path.c_str());
  try {
    file.setDosAttributes(text);
    check(wantCode == 0);
  } catch (const sys::IOException& e) {
    check(e.code() == wantCode);
    if (wantCode == -1) check(std::strncmp(e.what(), "Invalid attribute value ", 24) == 0);
    return;
  }
  check(dosBitsOf(path, kept) == (want & kept));

  // The attributes' own text applies again without a change.
  const tstring again = sys::DosFileAttributes(file).toString();
  file.setDosAttributes(again);
  check(dosBitsOf(path, kept) == (want & kept));
}

// openFile with the list for a file it creates.
void giveToNewFile(const std::string& list, const tstring& text) {
  const std::string path = workDirectory() + "/created";
  ::chmod(path.c_str(), 0644);
  ::unlink(path.c_str());
  const unsigned kept =
      keepsDosBits(workDirectory() + "/existing") ? kDosBits : sys::FILE_ATTRIBUTE_READONLY;
  unsigned want = 0;
  for (const Flag& flag : kFlags) {
    if (valueOf(list, flag.key).starts_with('Y')) want |= flag.bit;
  }
  const bool encrypted = valueOf(list, "isEncrypted").starts_with('Y');
  try {
    sys::descriptor d =
        sys::openFile(tstring(path.c_str()), sys::OPEN_WRITE | sys::OPEN_CREATE_NEW, text);
    check(!encrypted);
    d.close();
  } catch (const sys::IOException& e) {
    check(encrypted && e.code() == 50);
    check(::access(path.c_str(), F_OK) != 0);  // refused before anything was created
    return;
  }
  check(dosBitsOf(path, kept) == (want & kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string list(reinterpret_cast<const char*>(data), size);
  const tstring text(list.data(), list.size());
  applyToExistingFile(list, text);
  giveToNewFile(list, text);
  return 0;
}
