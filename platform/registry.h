// The registry: a file-backed store of keys and named values under one root
// directory. The hives HKLM, HKCU and HKCR are its top directories; a key is
// a directory (its path components compared without regard to case) and its
// values are one file in it, rewritten atomically by writers that hold the
// key's advisory lock, and read without a lock. Values are strings or
// DWORDs. Every function returns 0 or one of the system's error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot };

enum class ValueType { kString, kDword };

struct Value {
  std::string name;
  ValueType type = ValueType::kString;
  std::string text;    // kString
  uint32_t dword = 0;  // kDword
};

// The root directory: the one set here (tests), else the environment setting
// JX_REGISTRY_ROOT, else /var/lib/jx7/registry. An empty text returns to the
// setting.
void setRoot(std::string root);
std::string root();

// How long a writer waits for a key's lock before giving up with 1460.
void setLockTimeout(int milliseconds);

// A key is a path of components below its hive separated by '\' (or '/');
// "" is the hive itself. Components must not be empty or begin with '.'
// (161): names beginning with '.' are the store's own files.

// 2 when the key or the value does not exist, 1630 when the value has the
// other type, 1392 when the key's value file cannot be read as one.
int readString(Hive hive, std::string_view key, std::string_view name, std::string& text);
int readDword(Hive hive, std::string_view key, std::string_view name, uint32_t& dword);

// Create the key (and the keys on its way) when missing, and replace a value
// of the same name, whatever its type, keeping its place among the values.
int writeString(Hive hive, std::string_view key, std::string_view name, std::string_view text);
int writeDword(Hive hive, std::string_view key, std::string_view name, uint32_t dword);
int createKey(Hive hive, std::string_view key);

// 2 when the key or the value does not exist.
int deleteValue(Hive hive, std::string_view key, std::string_view name);

// The values in the order they were first written.
int countValues(Hive hive, std::string_view key, uint32_t& count);
int listValues(Hive hive, std::string_view key, std::vector<Value>& values);

// The names of the key's direct subkeys, sorted without regard to case.
int listSubkeys(Hive hive, std::string_view key, std::vector<std::string>& names);

// Deletes the key with its values and every subkey below it; a hive itself
// cannot be deleted (87).
int deleteKey(Hive hive, std::string_view key);

}  // namespace platform::registry
