#include <gtest/gtest.h>

#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/library_object.h"
#include "agent/base/os400_file.h"

namespace {

template <class Action>
int codeOf(Action action) {
  try {
    action();
  } catch (sys::IOException& e) {
    return e.code();
  }
  return 0;
}

TEST(SequentialFile, QsysNamesAreRefusedInAnyCase) {
  os400::SequentialFile file;
  try {
    file.open(tstring("/qsys.lib/mylib.lib/myfile.file"));
    FAIL();
  } catch (sys::IOException& e) {
    EXPECT_EQ(e.code(), 50);
    EXPECT_STREQ(e.source(), "");
  }
}

TEST(SequentialFile, OtherNamesAreKeptAsGivenAndRecordOperationsRefused) {
  os400::SequentialFile file;
  file.open(tstring("/var/Data/Out.txt"));
  EXPECT_STREQ(file.getName().c_str(), "/var/Data/Out.txt");  // never upper-cased
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.isEndOfFile());
  EXPECT_EQ(file.recordLength(), 0);
  EXPECT_EQ(file.recordBuffer().data, nullptr);
  file.close();
  EXPECT_EQ(codeOf([&] { file.read(); }), 50);
  EXPECT_EQ(codeOf([&] { file.write("x", 1); }), 50);
  EXPECT_EQ(codeOf([&] { file.update("x", 1); }), 50);
  EXPECT_EQ(codeOf([&] { file.remove(); }), 50);
  EXPECT_EQ(codeOf([&] { file.position(3); }), 50);
}

TEST(FileName, ParsesLibraryFileAndMember) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"mylib/myfile(mbr1)", "/QSYS.LIB/MYLIB.LIB/MYFILE.FILE/MBR1.MBR"},
      {"mylib/myfile", "/QSYS.LIB/MYLIB.LIB/MYFILE.FILE"},
      {"myfile", "/QSYS.LIB/*LIBL.LIB/MYFILE.FILE"},
      {"lib/ file ", "/QSYS.LIB/LIB.LIB/FILE.FILE"},
      {"file(m)", "/QSYS.LIB/*LIBL.LIB/FILE.FILE/M.MBR"},
      {"/qsys.lib/a.lib/b.file", "/QSYS.LIB/A.LIB/B.FILE"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(os400::FileName::parse(tstring(c.name)).c_str(), c.path) << c.name;
  }
}

TEST(FileName, MalformedNamesAreInvalidOthersNotSupported) {
  for (const char* bad : {"lib/file)x(", "fi(le/x)", "lib/file(mbr"}) {
    try {
      os400::FileName::validate(tstring(bad));
      FAIL() << bad;
    } catch (sys::IOException&) {
      FAIL() << bad << " was parsed";
    } catch (RuntimeException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid file name '") + bad + "'");
    }
  }
  EXPECT_EQ(codeOf([] { os400::FileName::validate(tstring("lib/file(mbr)")); }), 50);
}

TEST(LibraryObject, RecordForm) {
  char record[os400::kLibraryObjectRecordSize];
  os400::parseLibraryObject(record, tstring("QGPL/MYFILE"));
  EXPECT_EQ(std::string(record, 20), "MYFILE    QGPL      ");
  EXPECT_STREQ(os400::formatLibraryObject(record).c_str(), "QGPL/MYFILE");

  os400::parseLibraryObject(record, tstring("MYFILE"));
  EXPECT_EQ(std::string(record, 20), "MYFILE    *LIBL     ");

  os400::parseLibraryObject(record, tstring("VERYLONGLIBRARY/VERYLONGOBJECT"));
  EXPECT_EQ(std::string(record, 20), "VERYLONGOBVERYLONGLI");
  EXPECT_STREQ(os400::formatLibraryObject(record).c_str(), "VERYLONGLI/VERYLONGOB");
}

}  // namespace
