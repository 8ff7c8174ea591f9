#include "setup/files_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/setup_test_util.h"

namespace {

const char* const kIllegal =
    "The installed files log contains an illegal path. This file may have been altered with "
    "malicious intent. Exiting.\n";

class FilesLogTest : public setuptest::SetupFixture {};

TEST_F(FilesLogTest, LinesGiveTheirFirstWordUpToTheEndLine) {
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> files;
  } cases[] = {
      {"a/b\n  c/d  more words\n\t \n\r\ne/f\r\n*#*#*#*#*#- end\ng/h\n",
       true,
       {"a/b", "c/d", "e/f"}},
      {"a\tb\nlast-without-end", true, {"a", "last-without-end"}},
      {"", true, {}},
      {"ok\nx/../y\n", false, {}},
      {"ok y/..z\n", false, {}},
      {"/etc/passwd\n", false, {}},
      {"a//b\n", false, {}},
      {"a/\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::unlink(path("tmp/mvpki_install.log").c_str());
    std::vector<std::string> files;
    EXPECT_EQ(setup::ParseInstalledFilesLog(newRun(), c.text, files), c.ok);
    if (c.ok) {
      EXPECT_EQ(files, c.files);
    }
    EXPECT_EQ(log(), c.ok ? "" : kIllegal);
  }
}

TEST_F(FilesLogTest, WrittenInTableOrderAndReadBack) {
  setup::EmbeddedFileTable table;
  table.files = {{"MVPKI5/x/lib/b.so", "", 1}, {"MVPKI5/x/lib/a.so", "", 2}};
  setup::Installer& run = newRun();
  ASSERT_TRUE(setup::WriteInstalledFilesLog(run, path("inst"), table));
  EXPECT_EQ(jxtest::readFile(setup::FilesLogPath(path("inst"))),
            "MVPKI5/x/lib/b.so\nMVPKI5/x/lib/a.so\n");
  std::vector<std::string> files;
  ASSERT_TRUE(setup::ReadInstalledFilesLog(run, path("inst"), files));
  EXPECT_EQ(files, (std::vector<std::string>{"MVPKI5/x/lib/b.so", "MVPKI5/x/lib/a.so"}));
}

TEST_F(FilesLogTest, AMissingLogStopsOnlyARegisteredVersion) {
  const struct {
    int existingVersion;
    bool ok;
  } cases[] = {{-1, true}, {2003003, true}, {5002004, false}, {5002003, false}};
  for (const auto& c : cases) {
    ::unlink(path("tmp/mvpki_install.log").c_str());
    setup::Installer& run = newRun();
    run.existingVersion = c.existingVersion;
    std::vector<std::string> files;
    EXPECT_EQ(setup::ReadInstalledFilesLog(run, path("none"), files), c.ok) << c.existingVersion;
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(log(), c.ok ? ""
                          : "Unable to open installed files log file: " +
                                setup::FilesLogPath(path("none")) +
                                "\nMVPKI files seem to have been deleted without cleaning the "
                                "Registry....Installation will not proceed.\n");
  }
}

}  // namespace
