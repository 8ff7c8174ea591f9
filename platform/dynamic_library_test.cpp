#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace {

TEST(DynamicLibraryTest, FileNames) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"jxsmtp.dll", "libjxsmtp.so"},
      {"MAPI32.DLL", "libMAPI32.so"},
      {"/opt/jx7/Vault.Dll", "/opt/jx7/libVault.so"},
      {"libz.so.1", "libz.so.1"},
      {"/usr/lib/x.so", "/usr/lib/x.so"},
      {".dll", ".dll"},
      {"dir.dll/", "dir.dll/"},
      {"a.dllx", "a.dllx"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::libraryFileName(c.name), c.file) << c.name;
}

TEST(DynamicLibraryTest, LoadsByTheSystemsNameAndFindsFunctions) {
  const std::string dir = JX_DL_SAMPLE_DIR;
  platform::DynamicLibrary library;
  ASSERT_EQ(library.open(dir + "/jxdlsample.dll"), 0) << library.errorText();
  int code = -1;
  auto answer = library.function<int (*)()>("jx_dl_sample_answer", &code);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer(), 42);
  EXPECT_STREQ(static_cast<const char*>(library.symbol("jx_dl_sample_name")), "sample");

  EXPECT_EQ(library.symbol("jx_dl_sample_missing", &code), nullptr);
  EXPECT_EQ(code, platform::ERROR_PROC_NOT_FOUND);
  EXPECT_NE(library.errorText().find("jx_dl_sample_missing"), std::string::npos);

  platform::DynamicLibrary moved(std::move(library));
  EXPECT_FALSE(library.isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  EXPECT_EQ(moved.symbol("jx_dl_sample_answer", &code), nullptr);
  EXPECT_EQ(code, platform::ERROR_INVALID_HANDLE);
}

TEST(DynamicLibraryTest, MissingLibrary) {
  platform::DynamicLibrary library;
  EXPECT_EQ(library.open("jx7-no-such-library.dll"), platform::ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(library.isOpen());
  EXPECT_NE(library.errorText().find("libjx7-no-such-library.so"), std::string::npos)
      << library.errorText();
}

}  // namespace
