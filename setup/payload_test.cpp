#include "setup/payload.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "mvpki_layout.h"
#include "setup/setup_test_util.h"

namespace {

using setuptest::CommandOutput;

// The marker as the layout spells it, written here independently.
const std::string kMarker = ":MVKWZZRPKI@*!^";
const std::string kSmallProgram = "/usr/bin/true";

std::string Bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((seed >> 16) % (i % 3 == 0 ? 256 : 7));
  }
  return bytes;
}

class PayloadTest : public setuptest::SetupFixture {
 protected:
  // Three files: binary, empty and text, under names like the set's.
  std::vector<setup::PayloadFile> Files() {
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"MVPKI5/Linux/x86_64/64/lib/libone.so", Bytes(150000, 1)},
        {"MVPKI5/Linux/x86_64/64/mvpki/log/empty.cfg", ""},
        {"top.txt", "a line\n"}};
    std::vector<setup::PayloadFile> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string file = path("in" + std::to_string(i));
      jxtest::writeFile(file, contents[i].second);
      files.push_back({contents[i].first, file});
    }
    return files;
  }

  // Reads the table and extracts every entry; checks them against `files`.
  void ExpectExtracts(const std::string& exe, const std::vector<setup::PayloadFile>& files,
                      int64_t firstOffset) {
    setup::Installer& run = newRun();
    setup::EmbeddedFileTable table;
    ASSERT_EQ(setup::ReadEmbeddedFileTable(run, exe, table), 0) << log();
    EXPECT_EQ(table.exePath, exe);
    ASSERT_EQ(table.files.size(), files.size());
    EXPECT_EQ(table.files[0].offset, firstOffset);
    for (std::size_t i = 0; i < files.size(); ++i) {
      setup::EmbeddedFile entry = table.files[i];
      EXPECT_EQ(entry.name, files[i].name);
      entry.target = path("out" + std::to_string(i));
      ASSERT_TRUE(setup::ExtractEmbeddedFile(run, table, entry)) << log();
      EXPECT_EQ(jxtest::readFile(entry.target), jxtest::readFile(files[i].path)) << entry.name;
    }
  }

  // A payload made by hand: a program, `body` and the marker with a tail.
  std::string RawPayload(const std::string& body) {
    const std::string exe = path("raw");
    jxtest::writeFile(exe, "PROGRAM" + body + kMarker + std::string(3000, '\0'));
    return exe;
  }

  // The one error of reading the table of `exe`.
  std::string TableError(const std::string& exe) {
    setup::Installer& run = newRun();
    ::unlink(path("tmp/mvpki_install.log").c_str());
    setup::EmbeddedFileTable table;
    EXPECT_NE(setup::ReadEmbeddedFileTable(run, exe, table), 0);
    return log();
  }
};

// A table with its length field and separator.
std::string Table(const std::string& text) { return text + std::to_string(text.size() + 1) + "\n"; }

int64_t FileSize(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(PayloadTest, PackedFilesExtractByteIdenticalPastTrailingData) {
  const auto files = Files();
  std::string error;
  const std::string exe = path("packed");
  ASSERT_TRUE(setup::WritePayload(kSmallProgram, exe, files, error, 9, std::string(8192, 'S')))
      << error;
  struct stat st;
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The program itself comes first, unchanged.
  EXPECT_EQ(jxtest::readFile(exe).substr(0, FileSize(kSmallProgram)),
            jxtest::readFile(kSmallProgram));
  ExpectExtracts(exe, files, FileSize(kSmallProgram));
}

TEST_F(PayloadTest, AnIndependentPythonPackersPayloadIsRead) {
  const auto files = Files();
  std::vector<std::string> words = {"/usr/bin/python3", SETUP_ORACLE,  "pack",
                                    path("py"),         kSmallProgram, "5000"};
  for (const auto& file : files) words.push_back(file.name + "=" + file.path);
  int status = -1;
  CommandOutput(words, &status);
  ASSERT_EQ(status, 0);
  ExpectExtracts(path("py"), files, FileSize(kSmallProgram));
}

TEST_F(PayloadTest, OurPackersPayloadIsReadByAnIndependentPythonReader) {
  const auto files = Files();
  std::vector<std::string> words = {SETUP_PACK, kSmallProgram, path("packed")};
  for (const auto& file : files) words.push_back(file.name + "=" + file.path);
  int status = -1;
  CommandOutput(words, &status);
  ASSERT_EQ(status, 0);
  ::mkdir(path("extracted").c_str(), 0700);
  const std::string listing = CommandOutput(
      {"/usr/bin/python3", SETUP_ORACLE, "read", path("packed"), path("extracted")}, &status);
  ASSERT_EQ(status, 0) << listing;
  std::istringstream lines(listing);
  std::string line;
  std::size_t index = 0;
  for (; std::getline(lines, line); ++index) {
    ASSERT_LT(index, files.size());
    EXPECT_EQ(line.substr(0, line.find('\t')), files[index].name);
    EXPECT_EQ(jxtest::readFile(path("extracted/" + std::to_string(index))),
              jxtest::readFile(files[index].path));
  }
  EXPECT_EQ(index, files.size());
  EXPECT_EQ(listing.substr(listing.find('\t') + 1, listing.find('\n') - listing.find('\t') - 1),
            std::to_string(FileSize(kSmallProgram)));
}

TEST_F(PayloadTest, DamagedTablesGiveTheirMessages) {
  const struct {
    const char* what;
    std::string body;
    std::string message;
  } cases[] = {
      {"6-digit length", "a=5;100005\n", "Unable to find semicolon embedded in file \n"},
      {"zero length", "a=5;0\n", "Unable to retieve data section size in embedded file 0 \n"},
      {"empty length", "a=5;\n", "Unable to retieve data section size in embedded file 0 \n"},
      {"offset 0", Table("a=0;"), "File size retrived from data section is not correct:0 \n"},
      {"no '='", Table("abc;"), "File size retrived from data section is not correct:0 \n"},
      {"negative offset", Table("a=-7;"),
       "File size retrived from data section is not correct:-7 \n"},
      {"length beyond the file", "a=5;99999\n",
       "Unable to read data from the starting of data section embedded in file \n"},
      {"absolute name", Table("/etc/x=5;"), "Embedded file name /etc/x is not a relative path\n"},
      {"'..'", Table("lib/../../x=5;"), "Embedded file name lib/../../x is not a relative path\n"},
      {"empty component", Table("lib//x=5;"), "Embedded file name lib//x is not a relative path\n"},
      {"trailing '/'", Table("lib/=5;"), "Embedded file name lib/ is not a relative path\n"},
      {"no marker", "", "Unable to find where embedded file table starts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string exe = c.body.empty() ? path("nomarker") : RawPayload(c.body);
    if (c.body.empty()) jxtest::writeFile(exe, std::string(20000, 'x'));
    EXPECT_EQ(TableError(exe), c.message);
  }
  EXPECT_EQ(TableError(path("missing")),
            "Could not open file " + path("missing") + " for reading\n");
}

TEST_F(PayloadTest, TheBareProgramHoldsNoMarker) {
  EXPECT_EQ(TableError(SETUP_BARE), "Unable to find where embedded file table starts\n");
}

TEST_F(PayloadTest, EntriesAreSplitAtSemicolons) {
  setup::Installer& run = newRun();
  setup::EmbeddedFileTable table;
  ASSERT_EQ(setup::ParseEmbeddedFileTable(run, ";;a=5;;b=+7;c=9", table), 0);
  ASSERT_EQ(table.files.size(), 2u);  // the last entry lacks its ';'
  EXPECT_EQ(table.files[1].name, "b");
  EXPECT_EQ(table.files[1].offset, 7);
  table.files.clear();
  ASSERT_EQ(setup::ParseEmbeddedFileTable(run, "only=12", table), 0);
  ASSERT_EQ(table.files.size(), 1u);
  EXPECT_EQ(table.files[0].offset, 12);
}

TEST_F(PayloadTest, ACutStreamFailsItsExtraction) {
  const std::string stream = Bzip2(Bytes(50000, 7));
  const std::string body = stream.substr(0, stream.size() / 2) + Table("lib/x=7;");
  const std::string exe = RawPayload(body);
  setup::Installer& run = newRun();
  setup::EmbeddedFileTable table;
  ASSERT_EQ(setup::ReadEmbeddedFileTable(run, exe, table), 0) << log();
  ASSERT_EQ(table.files.size(), 1u);
  setup::EmbeddedFile entry = table.files[0];
  entry.target = path("cut");
  EXPECT_FALSE(setup::ExtractEmbeddedFile(run, table, entry));
  EXPECT_EQ(log(), "Unable to extract embedded binary file lib/x\n");
}

TEST_F(PayloadTest, TheBuiltSetupCarriesTheLibrarySet) {
  setup::Installer& run = newRun();
  setup::EmbeddedFileTable table;
  ASSERT_EQ(setup::ReadEmbeddedFileTable(run, SETUP_PROGRAM, table), 0) << log();
  const std::string lib = MVPKI_PLATFORM_DIR "/" MVPKI_LIB_SUBDIR;
  const std::string logDir = MVPKI_PLATFORM_DIR "/" MVPKI_LOG_SUBDIR;
  std::vector<std::string> expected = {lib + MVPKI_LIB_FILE, lib + MVPKI_THREAD_LIB_FILE,
                                       lib + MVOPENSSL_CRYPTO_LIB_FILE,
                                       lib + MVOPENSSL_SSL_LIB_FILE};
  if (table.files.size() == 6) expected.push_back(logDir + MVPKI_LOG_LIB_FILE);
  expected.push_back(logDir + "_" MVPKI_LOG_CONFIG_FILE);
  std::vector<std::string> names;
  for (const auto& file : table.files) names.push_back(file.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(table.files[0].offset, FileSize(SETUP_BARE));
  setup::EmbeddedFile entry = table.files[0];
  entry.target = path("libmvpki.so");
  ASSERT_TRUE(setup::ExtractEmbeddedFile(run, table, entry));
  EXPECT_EQ(jxtest::readFile(entry.target), jxtest::readFile(SETUP_LIBMVPKI));
}

}  // namespace
