// Fuzz target of the key store's damage check (describeDamage, and
// KeyStoreFile::damage on the file), which the agent's start runs so that a
// store whose keys would read as others is refused before the server's
// handshake fails on it. The input is a key store file's text.
//
// What holds: the check finds damage exactly when the store is not sound,
// as the store's own reader sees it: a sound store holds no NUL byte, every
// line is a comment, a section or an entry (isKeyStoreText), and every key
// reads through findValue under its section's name as exactly one entry
// whose value is whole hexadecimal bytes (entries before any section, or
// under a section line no name matches, are read as if their section had a
// name of its own). The file reads as the text does; the keys of a sound
// store read through the file as their digits say; a key the agent sets in
// a sound store leaves it sound and reads as set.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/key_store_file.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

namespace ks = keystore;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "key store: %s%s%.300s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isWholeHex(std::string_view value) {
  return !value.empty() && value.size() % 2 == 0 &&
         value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A line of the store as its format has it: without its line end and the
// blanks before it, a comment ('#', '%', ';' or nothing), a section line
// ('['), an entry ("key = value"), or neither.
struct Line {
  enum Kind { kComment, kSection, kEntry, kOther } kind = kComment;
  std::string_view raw;  // with its line end
  std::string_view text;
  std::string_view key;  // an entry's, without blanks around it
};

std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    const std::size_t end = text.find('\n');
    line.raw = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.raw.size());
    std::string_view body = line.raw;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    while (!body.empty() && isBlank(body.front())) body.remove_prefix(1);
    line.text = body;
    if (body.empty() || body[0] == '#' || body[0] == '%' || body[0] == ';') {
      line.kind = Line::kComment;
    } else if (body[0] == '[') {
      line.kind = Line::kSection;
    } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      line.kind = Line::kEntry;
      line.key = body.substr(0, eq);
      while (!line.key.empty() && isBlank(line.key.back())) line.key.remove_suffix(1);
    } else {
      line.kind = Line::kOther;
    }
    lines.push_back(line);
  }
  return lines;
}

// The name a section line is found under ("[name]" exactly); false for a
// line no name matches.
bool sectionName(std::string_view text, std::string_view& name) {
  if (text.size() < 2 || text.back() != ']') return false;
  name = text.substr(1, text.size() - 2);
  return true;
}

struct Key {
  std::string section;  // as the reader is asked, in `readable`
  std::string key;
  bool named = false;  // its section line has a name: the file reads it so too
};

// What is wrong with the store as its reader sees it (empty: sound); the
// keys to read in *keys.
std::string unsoundness(std::string_view text, std::vector<Key>* keys) {
  if (text.find('\0') != std::string_view::npos) return "a NUL byte";
  const std::vector<Line> lines = linesOf(text);
  // Names of their own for the entries no section name reaches, one for
  // each such section line (folded), none a name the store uses.
  std::vector<std::string> used;
  for (const Line& line : lines) {
    std::string_view name;
    if (line.kind == Line::kSection && sectionName(line.text, name)) used.push_back(folded(name));
  }
  std::vector<std::pair<std::string, std::string>> own;  // folded section line, name given
  const auto ownName = [&](const std::string& line) {
    for (const auto& [text, name] : own) {
      if (text == line) return name;
    }
    std::string name = "~" + std::to_string(own.size());
    while (std::find(used.begin(), used.end(), folded(name)) != used.end()) name += "~";
    own.emplace_back(line, name);
    return name;
  };
  std::string readable;
  Key current{ownName(std::string()), {}, false};
  readable += "[" + current.section + "]\n";
  for (const Line& line : lines) {
    if (line.kind == Line::kOther) return "a line that is no comment, section or entry";
    if (line.kind == Line::kSection) {
      std::string_view name;
      current.named = sectionName(line.text, name);
      current.section = current.named ? std::string(name) : ownName(folded(line.text));
      readable += "[" + current.section + "]\n";
      continue;
    }
    readable += line.raw;
    if (!readable.empty() && readable.back() != '\n') readable += '\n';
    if (line.kind == Line::kEntry)
      keys->push_back(Key{current.section, std::string(line.key), current.named});
  }
  for (const Key& key : *keys) {
    std::string value;
    const int count = ks::findValue(readable, key.section, key.key, &value);
    if (count != 1)
      return "[" + key.section + "] " + key.key + " reads " + std::to_string(count) + " times";
    if (!isWholeHex(value)) return "[" + key.section + "] " + key.key + " is no hexadecimal key";
  }
  return {};
}

struct Store {
  std::string path;
  Store() { path = jxtest::fuzzDirectory("key_store_damage_fuzz") + "/agent.kstr"; }
  void write(std::string_view text) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail("cannot write the store");
    }
    ::close(fd);
  }
};

const Store& store() {
  static const Store s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string damage = ks::describeDamage(text);
  std::vector<Key> keys;
  const std::string wrong = unsoundness(text, &keys);
  if (damage.empty() && !wrong.empty()) fail("a damaged store passes as sound", wrong);
  if (!damage.empty() && wrong.empty()) fail("a sound store is called damaged", damage);

  const ks::KeyStoreFile file(store().path);
  store().write(text);
  if (file.damage() != damage) fail("the file reads otherwise than its text", file.damage());
  if ((file.checkExisting() == 0) != ks::isKeyStoreText(text)) fail("the file's check differs");
  if (!damage.empty()) return 0;

  // A sound store's keys, as the agent reads them from the file.
  std::size_t read = 0;
  for (const Key& key : keys) {
    if (!key.named || ++read > 16) continue;
    std::string value;
    ks::findValue(text, key.section, key.key, &value);
    unsigned char bytes[ks::kMaxKeyBytes];
    std::size_t length = sizeof bytes;
    const int code =
        ks::KeyStoreFile(store().path).getKeyValue(key.section, key.key, bytes, &length);
    if (value.size() / 2 > sizeof bytes) {
      if (code != ks::kKsBufferTooSmall) fail("a long key read", std::to_string(code));
      continue;
    }
    if (code != 0 || length != value.size() / 2)
      fail("a key of a sound store does not read", key.key);
    if (folded(ks::toHex(bytes, length)) != folded(value))
      fail("a key reads as other bytes", key.key);
  }
  // The agent sets its company key: the store stays sound.
  const std::string set = ks::setEntry(text, ks::Entry{"CompanyKey", "2.0", "00FF"});
  std::string value;
  if (const std::string after = ks::describeDamage(set); !after.empty()) {
    fail("setting a key damages a sound store", after);
  }
  if (ks::findValue(set, "CompanyKey", "2.0", &value) != 1 || value != "00FF") {
    fail("the key set does not read as set", value);
  }
  return 0;
}
