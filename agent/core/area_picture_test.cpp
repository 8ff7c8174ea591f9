// The pictures of the message areas that the forced trace and the crash
// state show: the message masked, everything else hidden, also when the
// message is cut, when nothing was taken, and when painted over the area.
#include "agent/core/area_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"
#include "shared-c/msgconv.h"

namespace area_picture_test {

using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "Area-Passw#1abcd";
constexpr char kCipher[] = "Area-Cipher#2efg";

// A command carrying a password in its fixed part and one behind it.
Bytes command() {
  msg::Builder b(msg::EXREQCMD::kRow);
  b.setInt(msg::EXREQCMD::ah_idnr, 7);
  b.setBytes(msg::EXREQCMD::passw,
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPassword), 16));
  b.append(msg::EXREQCMD::jcl,
           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("echo hello"), 10));
  b.append(msg::EXREQCMD::password,
           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kCipher), 16));
  return b.take();
}

bool holds(const Bytes& bytes, const char* secret) {
  const std::string s(secret);
  for (std::size_t i = 0; i + 8 <= s.size(); ++i) {
    const auto piece = s.substr(i, 8);
    if (std::search(bytes.begin(), bytes.end(), piece.begin(), piece.end()) != bytes.end()) {
      return true;
    }
  }
  return false;
}

// An area as the reception leaves it: the message at its start, then the
// frame it came in (the same bytes again) and older content.
Bytes areaWith(const Bytes& message, std::size_t size, std::size_t at = 0) {
  Bytes area(size, 'o');
  std::copy(message.begin(), message.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(message.begin(), message.end(),
            area.begin() + static_cast<std::ptrdiff_t>(at + message.size() + 60));
  return area;
}

TEST(AreaPicture, ShowsTheMessageMaskedAndNothingElse) {
  const Bytes m = command();
  const Bytes area = areaWith(m, 4096, 80);
  ASSERT_TRUE(holds(area, kPassword));
  jx7::AreaPicture picture;
  picture.take(area.data(), 80, m.size());
  const Bytes shown = picture.picture(area.size());
  ASSERT_EQ(shown.size(), area.size());
  Bytes expected(area.size(), '*');
  const Bytes masked = msgMaskedCopy(m.data(), m.size());
  std::copy(masked.begin(), masked.end(), expected.begin() + 80);
  EXPECT_EQ(shown, expected);
  EXPECT_FALSE(holds(shown, kPassword));
  EXPECT_FALSE(holds(shown, kCipher));
  EXPECT_EQ(std::string(shown.begin() + 80, shown.begin() + 88), "EXREQCMD");

  // Painted over the area itself (the crash path): the same bytes.
  Bytes painted = area;
  picture.paint(painted.data(), painted.size());
  EXPECT_EQ(painted, expected);
  // A smaller area than the picture: cut, nothing written beyond it.
  Bytes small(100, 'o');
  small.push_back('#');
  picture.paint(small.data(), 100);
  EXPECT_EQ(small.back(), '#');
  EXPECT_EQ(std::count(small.begin(), small.begin() + 80, '*'), 80);
}

TEST(AreaPicture, NothingTakenOrClearedShowsNothing) {
  const Bytes m = command();
  const Bytes area = areaWith(m, 4096);
  jx7::AreaPicture picture;
  EXPECT_EQ(picture.picture(area.size()), Bytes(area.size(), '*'));
  picture.take(area.data(), 0, m.size());
  picture.clear();
  EXPECT_EQ(picture.picture(area.size()), Bytes(area.size(), '*'));
  EXPECT_TRUE(picture.picture(0).empty());
}

// A message longer than what is kept is masked as one that cannot be read:
// with a secret in its layout, only its header shows.
TEST(AreaPicture, ACutMessageShowsItsHeaderOnly) {
  Bytes m = command();
  const std::size_t size = jx7::AreaPicture::kKeptBytes + 100;
  const Bytes padding(size - m.size(), 'p');
  Bytes area = m;
  area.insert(area.end(), padding.begin(), padding.end());
  // The password behind the kept bytes, the fixed one inside them.
  std::copy(kCipher, kCipher + 16, area.end() - 20);
  jx7::AreaPicture picture;
  picture.take(area.data(), 0, area.size());
  const Bytes shown = picture.picture(area.size());
  EXPECT_FALSE(holds(shown, kPassword));
  EXPECT_FALSE(holds(shown, kCipher));
  EXPECT_EQ(std::string(shown.begin(), shown.begin() + 8), "EXREQCMD");
}

}  // namespace area_picture_test
