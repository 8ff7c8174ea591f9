#include "agent/base/exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/base/crash_hook.h"
#include "platform/errors.h"

namespace {

TEST(RuntimeException, KeepsUpTo252CharactersAndCutsLongerOnes) {
  std::string t252(252, 'x');
  EXPECT_EQ(RuntimeException(t252.c_str()).what(), t252);
  std::string t253 = t252 + "y";
  EXPECT_EQ(RuntimeException(t253.c_str()).what(), t252 + "...");
  std::string huge(10000, 'z');
  EXPECT_EQ(std::strlen(RuntimeException(huge.c_str()).what()), 255u);
  EXPECT_STREQ(RuntimeException(nullptr).what(), "");
}

TEST(RuntimeException, CopiesCarryTextAndFields) {
  try {
    throw OutOfBoundsException(7, 2);
  } catch (RuntimeException& e) {
    EXPECT_STREQ(e.what(), "Out of bound detected for [7] > 2.");
    RuntimeException copy = e;  // slices, but the text was built into the base
    EXPECT_STREQ(copy.what(), "Out of bound detected for [7] > 2.");
  }
}

TEST(OutOfBoundsException, FormatsIndexAndLimit) {
  EXPECT_STREQ(OutOfBoundsException(5, 3).what(), "Out of bound detected for [5] > 3.");
  // Both numbers read as signed 32-bit values.
  EXPECT_STREQ(OutOfBoundsException(static_cast<std::uint64_t>(-1), 4).what(),
               "Out of bound detected for [-1] > 4.");
}

TEST(BufferOverflowException, AddressIsSixteenUpperCaseHexDigits) {
  auto* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x7ffd1234abcdULL));
  EXPECT_STREQ(BufferOverflowException(p, 16, 17).what(),
               "Buffer overflow detected for 00007FFD1234ABCD[16] > 17.");
  char local[4];
  char expected[64];
  std::snprintf(expected, sizeof expected, "Buffer overflow detected for %016llX[4] > 9.",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(local)));
  EXPECT_STREQ(BufferOverflowException(local, 4, 9).what(), expected);
  EXPECT_STREQ(BufferOverflowException(nullptr, 4, 9).what(), "");
}

TEST(IOException, CodeSystemTextAndSource) {
  sys::IOException e(5, "io_read");
  std::string expected = std::string("5 - ") + platform::errorText(5) + " Source: io_read";
  EXPECT_EQ(e.what(), expected);
  EXPECT_EQ(e.what(), expected);  // built once, stable
  EXPECT_EQ(e.code(), 5);
  EXPECT_STREQ(e.source(), "io_read");

  EXPECT_EQ(std::string(sys::IOException(2).what()), std::string("2 - ") + platform::errorText(2));
  EXPECT_STREQ(sys::IOException(-1, "io_read").what(), " Source: io_read");
  EXPECT_STREQ(sys::IOException(-1).what(), "");
  EXPECT_STREQ(sys::IOException::withText("Path is empty.", "open").what(), "Path is empty.");
}

TEST(IOException, SourceIsCutTo31Characters) {
  std::string source(40, 's');
  sys::IOException e(-1, source.c_str());
  EXPECT_EQ(std::string(e.source()), source.substr(0, 31));
}

TEST(IOException, CodesWithoutTextFallBackOnErrnoOrSayTheLookupFailed) {
  EXPECT_STREQ(sys::IOException(424242).what(),
               "424242 - sys::IOException::what() failed with 317");
  std::string fromErrno = sys::IOException(424242, ENOENT, nullptr).what();
  EXPECT_EQ(fromErrno, "424242 - ENOENT: No such file or directory");
  // The errno it came from says more than the code, which stands for several.
  EXPECT_STREQ(sys::IOException(5, EPERM, "open").what(),
               "5 - EPERM: Operation not permitted Source: open");
  EXPECT_STREQ(sys::IOException(10061, "connect").what(),
               "10061 - ECONNREFUSED: Connection refused Source: connect");
}

TEST(IOException, EveryCodesTextFitsTheFieldOrIsCutWithEllipsis) {
  static constexpr int kCodes[] = {
#define JX_ERROR(code, name, text) code,
#include "platform/error_codes.def"
#undef JX_ERROR
  };
  for (int code : kCodes) {
    const char* system = platform::errorText(code);
    ASSERT_NE(system, nullptr) << code;
    std::string text = sys::IOException(code).what();
    std::string prefix = std::to_string(code) + " - ";
    std::size_t d = std::to_string(code).size();
    EXPECT_LE(text.size(), 255u);
    if (std::strlen(system) + 2 > 253 - d) {
      EXPECT_EQ(text.size(), 255u);
      EXPECT_EQ(text, prefix + std::string(system, 249 - d) + "...");
    } else {
      EXPECT_EQ(text, prefix + system);
    }
    // A long source that no longer fits is left out rather than cut.
    std::string source(31, 'q');
    std::string withLongSource = sys::IOException(code, source.c_str()).what();
    if (text.size() + 9 + 31 > 255) {
      EXPECT_EQ(withLongSource.find("Source"), std::string::npos) << code;
    } else {
      EXPECT_EQ(withLongSource, text + " Source: " + source) << code;
    }
  }
}

TEST(IOException, KindsCarryTheirCodesAndAreCaughtAsIOException) {
  try {
    throw sys::TimeoutException();
  } catch (sys::IOException& e) {
    EXPECT_EQ(e.code(), 258);
    EXPECT_STREQ(e.source(), "");
  }
  EXPECT_EQ(sys::IOPendingException().code(), 997);
}

TEST(ExceptionSuppressor, ReceivesSourceAndException) {
  struct Recorder : sys::ExceptionSuppressor {
    std::string seen;
    void suppress(const char* source, RuntimeException& e) override {
      seen = std::string(source) + ": " + e.what();
    }
  } recorder;
  sys::IOException failure(-1, "LoadUserProfile");
  sys::ExceptionSuppressor& s = recorder;
  s.suppress("LoadUserProfile", failure);
  EXPECT_EQ(recorder.seen, "LoadUserProfile:  Source: LoadUserProfile");
}

void recordCrash(unsigned int code, const char* text) {
  std::fprintf(stderr, "crash info %08X %s\n", code, text);
}

TEST(OutOfMemoryDeathTest, WritesCrashInformationThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sys::setCrashInfoWriter(recordCrash);
        throwOutOfMemory(104);
      },
      "crash info C0000017 Unable to allocate memory 104bbytes\\.");
  // Without a writer the reason still reaches standard error.
  EXPECT_DEATH(throwOutOfMemory(16), "Unable to allocate memory 16bbytes\\.");
}

}  // namespace
