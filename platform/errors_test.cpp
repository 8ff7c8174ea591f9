#include "platform/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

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

// A code that stands for an errno reads in the C library's words for it;
// the system's own codes keep their sentence.
TEST(Errors, TextsOfErrnoCodesAreTheCLibrarys) {
  std::map<std::string, int> errnoByName;
  for (int e = 1; e < 200; ++e) {
    if (const char* name = strerrorname_np(e)) errnoByName.emplace(name, e);
  }
  const std::map<std::string, int> gai = {{"EAI_NONAME", EAI_NONAME},
                                          {"EAI_AGAIN", EAI_AGAIN},
                                          {"EAI_FAIL", EAI_FAIL},
                                          {"EAI_NODATA", EAI_NODATA}};
  int inLinuxWords = 0;
  for (const auto& [code, text] : std::initializer_list<std::pair<int, const char*>>{
#define JX_ERROR(code, name, text) {code, text},
#include "platform/error_codes.def"
#undef JX_ERROR
       }) {
    const std::string t = text;
    const std::size_t colon = t.find(": ");
    if (t[0] != 'E' || colon == std::string::npos) continue;
    const std::string name = t.substr(0, colon);
    const std::string words = t.substr(colon + 2);
    if (auto g = gai.find(name); g != gai.end()) {
      EXPECT_EQ(words, gai_strerror(g->second)) << code;
    } else {
      auto e = errnoByName.find(name);
      ASSERT_NE(e, errnoByName.end()) << code << " " << name;
      const char* errnoName = nullptr;
      const char* errnoText = nullptr;
      ASSERT_TRUE(errnoWords(e->second, &errnoName, &errnoText)) << code;
      EXPECT_EQ(words, errnoText) << code;
    }
    ++inLinuxWords;
  }
  EXPECT_GE(inLinuxWords, 60);
  // The codes a user reads most.
  const std::pair<int, const char*> seen[] = {
      {2, "ENOENT: No such file or directory"},
      {3, "ENOENT: No such file or directory"},
      {5, "EACCES: Permission denied"},
      {80, "EEXIST: File exists"},
      {183, "EEXIST: File exists"},
      {267, "ENOTDIR: Not a directory"},
      {1117, "EIO: Input/output error"},
      {10039, "EDESTADDRREQ: Destination address required"},
      {10054, "ECONNRESET: Connection reset by peer"},
      {10060, "ETIMEDOUT: Connection timed out"},
      {10061, "ECONNREFUSED: Connection refused"},
      {11001, "EAI_NONAME: Name or service not known"},
      {1326, "The user name or password is incorrect."},
  };
  for (const auto& [code, text] : seen) EXPECT_STREQ(errorText(code), text) << code;
}

TEST(Errors, DescribeNamesTheErrnoThenTheCodeThenTheNumber) {
  EXPECT_EQ(describe(2), "ENOENT: No such file or directory");
  // The errno the code came from is the more exact one (5 stands for both).
  EXPECT_EQ(describe(5, EPERM), "EPERM: Operation not permitted");
  // A link refused, or too many of them: in this system it is not followed.
  EXPECT_EQ(describe(codeFromErrno(ELOOP), ELOOP), "ELOOP: Symbolic link not followed");
  EXPECT_EQ(describe(1921), "ELOOP: Symbolic link not followed");
  EXPECT_EQ(describe(123456, ENOENT), "ENOENT: No such file or directory");
  EXPECT_EQ(describe(1326, 0), "The user name or password is incorrect.");
  EXPECT_EQ(describe(123456), "error 123456");
  EXPECT_EQ(describe(123456, 99999), "error 123456");
}

TEST(Errors, ResolverFailuresInTheResolversWords) {
  EXPECT_EQ(describeGaiError(EAI_NONAME), "EAI_NONAME: Name or service not known");
  EXPECT_EQ(describeGaiError(EAI_SERVICE),
            std::string("EAI_SERVICE: ") + gai_strerror(EAI_SERVICE));
  EXPECT_EQ(describeGaiError(EAI_SYSTEM, ECONNREFUSED), "ECONNREFUSED: Connection refused");
}

TEST(Errors, ErrnoWords) {
  const char* name = nullptr;
  const char* text = nullptr;
  ASSERT_TRUE(errnoWords(ECONNREFUSED, &name, &text));
  EXPECT_STREQ(name, "ECONNREFUSED");
  EXPECT_STREQ(text, "Connection refused");
  EXPECT_FALSE(errnoWords(0, &name, &text));
  EXPECT_FALSE(errnoWords(-1, &name, &text));
  EXPECT_FALSE(errnoWords(99999, &name, &text));
  // The C library's words, but for ELOOP's.
  for (int e = 1; e < 200; ++e) {
    if (!errnoWords(e, &name, &text)) continue;
    EXPECT_STREQ(name, strerrorname_np(e)) << e;
    EXPECT_STREQ(text, e == ELOOP ? "Symbolic link not followed" : strerrordesc_np(e)) << e;
  }
}

TEST(Errors, LastErrorKeepsErrno) {
  errno = ECONNREFUSED;
  SystemError e = lastError(ErrorContext::kSocket);
  EXPECT_EQ(e.code, 10061);
  EXPECT_EQ(e.sysErrno, ECONNREFUSED);
}

}  // namespace
}  // namespace platform
