// The key store file: a small ini-style text file of hex-coded keys, one
// section per owner ("[CompanyKey]", "[<agent name>]") and one line per key
// ("2.0 = <hex digits>": version, '.', index). KeyStoreFile reads and rewrites
// one such file; the functions KSinit, getEncKey and setEncKey work on the
// process-wide file in force that KSinit names. The agent's key selection and
// the key store plug-in share this code, which needs no agent context (only
// the C and POSIX libraries).
//
// Reading takes no lock: a rewrite goes to a fresh temporary file in the same
// directory that is flushed and renamed over the file (mode 0600), so a reader
// sees the old or the new file, whole. Rewrites take an advisory lock
// (flock) on the file, so read-modify-write cycles of several processes do
// not lose each other's keys. Key values never reach a log, and the texts of
// the file and of its keys are wiped once used.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace keystore {

#define JX_KEYSTORE_CODE(code, name, text) inline constexpr int name = code;
#include "agent/protocol/key_store_codes.def"
#undef JX_KEYSTORE_CODE

// The text of a code ("Buffer too small"), nullptr for codes without one.
const char* codeText(int code) noexcept;

inline constexpr std::size_t kMaxFileName = 511;
inline constexpr char kDefaultFileName[] = "KStore.ini";
inline constexpr int kMaxKeyBytes = 256;

// Overwrites the text's bytes with zeros and empties it (texts of keys).
void wipeText(std::string& text) noexcept;

// "%d.%d" of version and index, the name of a key in its section.
std::string keyName(int version, int index);
// Two upper-case hexadecimal digits per byte.
std::string toHex(const unsigned char* bytes, std::size_t length);
// Clears `room` bytes, then decodes digit pairs (either case; any other
// character reads as 0; a trailing odd digit is ignored): 0, or 5010 when a
// pair falls beyond the room.
int hexToBytes(std::string_view text, unsigned char* bytes, std::size_t room);

// One key to set: its section, its key name and the value text.
struct Entry {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

// The file text with one entry set, as a rewrite produces it: in the target
// section the entry of that key gets the value and the section's other
// entries are written as "key = value" (white space and trailing comments
// dropped; an entry whose value would then read otherwise stays as it is); a
// missing key goes before the next section line, or to the end (with the
// section line when the file's last section is another); where the section
// stands twice, the key is set where it stands, else in the first. Everything
// else stays byte for byte.
std::string setEntry(std::string_view text, const Entry& entry);

// True when every line of the text is a comment, a section line or an
// entry, and it holds no NUL byte: the text of a key store.
bool isKeyStoreText(std::string_view text);

// What makes a file's text no sound key store, in words: a NUL byte, a line
// that is no comment, section or entry, a key that stands twice in its
// section (it reads as no key; a section whose line stands twice, in any
// case, is one), a value that is no whole hexadecimal bytes (its digits
// would read as others). Empty for a sound text.
std::string describeDamage(std::string_view text);

// The entries of `key` in `section` of a file's text (both without regard to
// case): how many there are, with the first one's value (without
// surrounding double quotes) in *value when given.
int findValue(std::string_view text, std::string_view section, std::string_view key,
              std::string* value);

// One key store file by path.
class KeyStoreFile {
 public:
  explicit KeyStoreFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }

  // Opens the file for appending, creating it (mode 0600) when missing, and
  // closes it again: 0 or 5014. An existing file with a mode wider than 0600
  // is narrowed to it (*narrowed set when given).
  int create(bool* narrowed = nullptr) const;
  // 0 when the file is absent, or is a regular file whose text is a key
  // store's (isKeyStoreText); 5011 for any other file (a symbolic link among
  // them), 5014 when it cannot be opened, 5015 when it cannot be read.
  int checkExisting() const;
  // describeDamage of the file's text; empty too when it is absent or cannot
  // be read (checkExisting tells those apart).
  std::string damage() const;
  // findValue on the file's text; -2 when the file cannot be read, -3 (after
  // "Can't open <name>" on standard output) when it cannot be opened.
  int findValue(std::string_view section, std::string_view key, std::string* value) const;
  // The bytes of a hex-coded key: 0 with *length the byte count; 5020 when
  // the key is absent, 5014 when the file cannot be opened, 5018 when it
  // cannot be read or holds the key twice, 5010 when *length is too small.
  int getKeyValue(std::string_view section, std::string_view key, unsigned char* bytes,
                  std::size_t* length) const;
  // Rewrites the file with the entries set one after the other, as one
  // replacement: 0, or -1 when the file cannot be opened (a message on
  // standard output) or the rewrite fails (the file is then unchanged).
  int writeKeyValues(std::span<const Entry> entries) const;
  int writeKeyValue(const Entry& entry) const { return writeKeyValues({&entry, 1}); }

 private:
  std::string path_;
};

// The process-wide file in force (empty until KSinit).
std::string fileInForce();
void setFileInForce(const std::string& path);

// Names the file in force and creates it when missing: no context: 5002; the
// name is the given one, or "KStore.ini" when none or empty; a name longer
// than 511 characters: 5002; the file cannot be opened or created: 5014.
int KSinit(const void* context, const char* fileName, const void* reserved);
// Reads key "version.index" of the section from the file in force into key
// (room *length, set to the byte count): 0; 5002 for a missing argument or a
// negative length; else the codes of getKeyValue.
int getEncKey(const char* section, const void* reserved, int index, unsigned char* key, int* length,
              const int* version);

// How setEncKey treats keys longer than 256 bytes: the agent refuses them
// (5011), the plug-in writes their first 256 bytes.
enum class LongKeys { kRefuse, kWriteFirst256 };
// Writes key "version.index" of the section into the file in force as
// upper-case hex: 0; 5002 for no section or bytes, or a length of 0 or less;
// 5011 for a long key (as `rule` says); 5022 when the rewrite fails.
int setEncKey(const char* section, int index, const unsigned char* bytes, int length, int version,
              LongKeys rule = LongKeys::kRefuse);

}  // namespace keystore
