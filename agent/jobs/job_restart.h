// Reading the restart information blob ("%%RI") that EXAKTJQU gave the
// server and JOB_INF brings back after an agent restart, and the removal of
// the files a blob names for a job that is not taken over again.
//
// The blob comes from the server: its header, every item's length and name
// are checked against the bytes received before anything is read.
//
// Threads: the loop thread (JOB_INF); the reader is also the fuzz target's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/tstring.h"

namespace jp {

class RestartInfoReader {
 public:
  // The message number of a blob that is too short, has another mark, or
  // whose items do not lie inside it.
  static constexpr std::int32_t kInvalidBlob = 2001100;

  // Walks every item of the blob from offset 12 up to the total length in
  // its header (which must lie inside `blob`), until a byte that is not 0xFF
  // or an item of type 0. Throws jx7::JXException kInvalidBlob for a blob
  // below 18 bytes, without "%%RI", with a total length outside it, or with
  // an item whose length, name or value form does not fit ("I" 4 bytes, "6"
  // 8 bytes, "S" ending in its NUL).
  explicit RestartInfoReader(std::span<const std::uint8_t> blob);

  // The first item of the name; missing items, and items of another type,
  // read as 0, empty or nothing.
  std::int32_t getInt(std::string_view name) const;
  std::int64_t getInt64(std::string_view name) const;
  std::string getText(std::string_view name) const;
  std::span<const std::uint8_t> getBytes(std::string_view name) const;
  bool has(std::string_view name) const { return find(name, 0) != nullptr; }

  struct Item {
    std::string_view name;
    char type;
    std::span<const std::uint8_t> value;
  };
  const std::vector<Item>& items() const noexcept { return items_; }

 private:
  // The first item of the name and (unless 0) the type.
  const Item* find(std::string_view name, char type) const;

  std::vector<Item> items_;
};

// Deletes the resource files of a ';'-separated list (empty parts skipped)
// that lie below `cacheRoot`, without following a link on the way; names
// outside it, "." and ".." parts, and files that are gone are skipped. The
// number of files deleted.
int deleteResourceFiles(const std::string& list, const tstring& cacheRoot);

}  // namespace jp
