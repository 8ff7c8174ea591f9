#include "agent/base/ebcdic.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// glibc's converter from code page 273 to Latin-1: -1 when it has no mapping.
int iconvLatin1(unsigned char ebcdic) {
  iconv_t cd = ::iconv_open("ISO-8859-1", "IBM273");
  if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
  char in[1] = {static_cast<char>(ebcdic)};
  char out[4];
  char* inp = in;
  char* outp = out;
  std::size_t inLeft = 1, outLeft = sizeof out;
  std::size_t rc = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || outp - out != 1) return -1;
  return static_cast<unsigned char>(out[0]);
}

TEST(Ebcdic, TableIsCodePage273ExceptTheAgentsOwnCodes) {
  ASSERT_NE(iconvLatin1(0xc1), -2) << "glibc has no IBM273 converter";
  const std::set<int> untranslated = {0x41, 0xae, 0xb3, 0xbd, 0xff};
  const unsigned char* table = reinterpret_cast<const unsigned char*>(os400::ebcdicToAsciiTable());
  for (int b = 0; b < 256; ++b) {
    int expected = iconvLatin1(static_cast<unsigned char>(b));
    ASSERT_GE(expected, 0) << "byte " << b;
    if (expected >= 0x80 && expected <= 0x9f) expected = 0xfe;  // C1 controls
    if (untranslated.count(b)) expected = 0xfe;
    if (b == 0x07) expected = 0x07;
    if (b == 0x13) expected = 0x12;
    if (b == 0xbc) expected = 0xaf;
    EXPECT_EQ(table[b], expected) << "EBCDIC 0x" << std::hex << b;
  }
}

TEST(Ebcdic, TablesAreMadeOnce) {
  EXPECT_EQ(os400::ebcdicToAsciiTable(), os400::ebcdicToAsciiTable());
  const char* identity = os400::identityTable();
  EXPECT_EQ(identity, os400::identityTable());
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(identity[i]), i);
}

TEST(Ebcdic, TranslateInPlaceAndByCopy) {
  unsigned char text[] = {0xc1, 0xc2, 0xf1, 0x40, 0x41, 0xff};
  os400::translate(os400::ebcdicToAsciiTable(), text, sizeof text);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 6), std::string("AB1 \xfe\xfe"));

  // Lengths around the 16-byte blocks agree with a byte-by-byte translation.
  const unsigned char* table = reinterpret_cast<const unsigned char*>(os400::ebcdicToAsciiTable());
  unsigned char source[100], dest[100];
  for (int i = 0; i < 100; ++i) source[i] = static_cast<unsigned char>(i * 37 + 11);
  for (unsigned n : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
    std::memset(dest, 0xaa, sizeof dest);
    os400::translate(os400::ebcdicToAsciiTable(), dest, source, n);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(dest[i], table[source[i]]) << n << " " << i;
    if (n < 100) {
      EXPECT_EQ(dest[n], 0xaa) << "wrote past " << n;
    }
  }
}

}  // namespace
