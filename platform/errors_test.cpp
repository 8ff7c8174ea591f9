#include "platform/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {

struct Case {
  int sysErrno;
  ErrorContext ctx;
  int code;
};

TEST(Errors, ErrnoMapsToSystemCodes) {
  using C = ErrorContext;
  const Case cases[] = {
      {ENOENT, C::kGeneric, 2},
      {EACCES, C::kGeneric, 5},
      {EPERM, C::kGeneric, 5},
      {EEXIST, C::kGeneric, 80},
      {EEXIST, C::kCreateNew, 80},
      {EEXIST, C::kCreateDirectory, 183},
      {EEXIST, C::kRenameNoReplace, 183},
      {EEXIST, C::kJobName, 183},
      {ENOTDIR, C::kGeneric, 3},
      {ENOTDIR, C::kOpenDirectory, 267},
      {ENOSPC, C::kGeneric, 112},
      {EAGAIN, C::kGeneric, 10035},
      {EINPROGRESS, C::kSocket, 10035},
      {ECONNREFUSED, C::kSocket, 10061},
      {ECONNRESET, C::kSocket, 10054},
      {EPIPE, C::kSocket, 10054},
      {ETIMEDOUT, C::kSocket, 10060},
      {EBADF, C::kGeneric, 6},
      {EINVAL, C::kGeneric, 87},
      {ENOTEMPTY, C::kGeneric, 145},
      {ENAMETOOLONG, C::kGeneric, 206},
      {EOPNOTSUPP, C::kGeneric, 50},
      {EOPNOTSUPP, C::kSocket, 10045},
      {EADDRINUSE, C::kSocket, 10048},
      {ENOMEM, C::kGeneric, 8},
      {EXDEV, C::kGeneric, 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeFromErrno(c.sysErrno, c.ctx), c.code)
        << "errno " << c.sysErrno << " context " << static_cast<int>(c.ctx);
  }
}

TEST(Errors, NoFailureMapsToSuccess) {
  for (int e = 1; e < 134; ++e) {
    EXPECT_NE(codeFromErrno(e), 0) << "errno " << e;
  }
  EXPECT_EQ(codeFromErrno(0), 0);
}

TEST(Errors, MissingDirectoryOnTheWayIsPathNotFound) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("present"), "x");
  EXPECT_EQ(codeFromErrnoForPath(ENOENT, dir.file("absent").c_str()), 2);
  EXPECT_EQ(codeFromErrnoForPath(ENOENT, dir.file("nodir/absent").c_str()), 3);
  // A file in the place of a directory is not a directory either.
  EXPECT_EQ(codeFromErrnoForPath(ENOENT, dir.file("present/absent").c_str()), 3);
  EXPECT_EQ(codeFromErrnoForPath(ENOENT, "relative"), 2);
  EXPECT_EQ(codeFromErrnoForPath(EACCES, dir.file("nodir/x").c_str()), 5);
}

TEST(Errors, ResolverErrors) {
  EXPECT_EQ(codeFromGaiError(EAI_NONAME), 11001);
  EXPECT_EQ(codeFromGaiError(EAI_AGAIN), 11002);
  EXPECT_EQ(codeFromGaiError(EAI_FAIL), 11003);
  EXPECT_EQ(codeFromGaiError(0), 0);
}

TEST(Errors, TextsAreUniqueAndComplete) {
  struct Row {
    int code;
    int name;
    const char* text;
  };
  static constexpr Row kRows[] = {
#define JX_ERROR(code, name, text) {code, name, text},
#include "platform/error_codes.def"
#undef JX_ERROR
  };
  std::set<int> seen;
  for (const Row& row : kRows) {
    EXPECT_TRUE(seen.insert(row.code).second) << row.code;
    EXPECT_EQ(row.name, row.code);
    EXPECT_STREQ(errorText(row.code), row.text);
  }
  EXPECT_EQ(errorText(123456), nullptr);
}

TEST(Errors, DescribeFallsBackToStrerrorThenNumber) {
  EXPECT_EQ(describe(2), "The system cannot find the file specified.");
  EXPECT_EQ(describe(123456, ENOENT), "No such file or directory");
  EXPECT_EQ(describe(123456), "error 123456");
}

TEST(Errors, LastErrorKeepsErrno) {
  errno = ECONNREFUSED;
  SystemError e = lastError(ErrorContext::kSocket);
  EXPECT_EQ(e.code, 10061);
  EXPECT_EQ(e.sysErrno, ECONNREFUSED);
}

}  // namespace
}  // namespace platform
