#include "agent/base/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/fields.h"
#include "agent/base/input_stream.h"
#include "agent/base/io_error_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::ioErrorOf;
using jxtest::readFile;
using jxtest::TempDir;
using jxtest::writeFile;

sys::Path P(const std::string& s) { return sys::Path(s.c_str()); }

std::string text(const sys::Path& p) { return std::string(p.c_str(), p.getText().length()); }

bool present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(Path, NormalForm) {
  // Linux form beside the form a Windows agent gives the same text.
  struct Case {
    const char* in;
    const char* out;
    const char* windows;
  } cases[] = {
      {"/dir/", "/dir", "C:\\dir\\ -> C:\\dir"},
      {"a\\b\\c", "a/b/c", "a/b/c -> a\\b\\c"},
      {"dir/", "dir", "dir/ -> dir\\"},
      {"dir\\", "dir", "dir\\ -> dir"},
      {"///", "/", "\\\\\\ -> \\"},
      {"\\", "/", "\\ -> \\"},
      {"/", "/", "C:\\ -> C:\\"},
      {"a", "a", ""},
      {"/a//b", "/a//b", "inner separators are kept"},
      {"C:\\x", "C:/x", "kept as text; operations refuse it (3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(sys::Path(c.in)), c.out) << c.in << "  (" << c.windows << ")";
  }
  EXPECT_EQ(text(sys::Path(static_cast<const char*>(nullptr))), ".");

  sys::Path p;
  p.assign("");
  EXPECT_TRUE(p.empty());
  p.assign("/x");
  p.assign("");  // an empty text leaves the path as it was
  EXPECT_EQ(text(p), "/x");
  p.assign("a/bc", 3);
  EXPECT_EQ(text(p), "a/b");

  // Names from the disk keep their backslashes.
  EXPECT_EQ(text(sys::Path::native("/d/a\\b/")), "/d/a\\b");
}

TEST(Path, ParentRootAndName) {
  struct Case {
    const char* in;
    const char* parent;
    const char* root;
    const char* name;
  } cases[] = {
      {"/dir", "/", "/", "dir"},  // C:\dir: parent C:\ .
      {"/a/b", "/a", "/", "b"},   // C:\a\b: parent C:\a
      {"name", ".", "", "name"},  //
      {"/", ".", "/", "/"},       // C:\: parent .
      {"x", "", "", "x"},         // one character: no parent
      {"a/b", "a", "", "b"},      //
      {"/dir/file.txt", "/dir", "/", "file.txt"},
  };
  for (const Case& c : cases) {
    sys::Path p(c.in);
    EXPECT_EQ(text(p.getParent()), c.parent) << c.in;
    EXPECT_EQ(text(p.getRoot()), c.root) << c.in;
    EXPECT_EQ(text(p.getFileName()), c.name) << c.in;
  }
  sys::Path disk = sys::Path::native("/d/a\\b");
  EXPECT_EQ(text(disk.getFileName()), "a\\b");
  EXPECT_EQ(text(disk.getParent()), "/d");
}

TEST(Path, AbsolutePathKnowsItsName) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  sys::Path abs = sys::Path("sub/./x/../file.txt").toAbsolutePath();
  EXPECT_EQ(text(abs), std::string(cwd) + "/sub/file.txt");
  EXPECT_EQ(abs.namePosition(), static_cast<std::int64_t>(std::string(cwd).size() + 5));
  sys::Path name = abs.getFileName();
  EXPECT_EQ(text(name), "file.txt");
  EXPECT_EQ(name.namePosition(), 0);
  EXPECT_EQ(sys::Path("/").toAbsolutePath().namePosition(), -1);
  EXPECT_EQ(sys::Path("x").namePosition(), -1);
}

TEST(Path, CreateDirectories) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  sys::Path tree = P(dir.file("a/b/c"));
  EXPECT_TRUE(tree.createDirectories(false));
  EXPECT_TRUE(present(dir.file("a/b/c")));
  EXPECT_FALSE(tree.createDirectories(false));  // nothing missing
  EXPECT_FALSE(tree.createDirectories(true));
  EXPECT_TRUE(P(dir.file("rel\\x\\")).createDirectories(false));
  EXPECT_TRUE(present(dir.file("rel/x")));

  writeFile(dir.file("a/file"), "");
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("a/file/d")).createDirectories(true); }), 3);
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("a/file")).createDirectories(true); }), 183);
  EXPECT_EQ(ioErrorOf([] { sys::Path("C:\\dir").createDirectories(true); }), 3);
}

TEST(Path, RemoveAndMove) {
  TempDir dir;
  writeFile(dir.file("f"), "f");
  writeFile(dir.file("g"), "g");
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("missing")).remove(); }), 2);
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("no/f")).remove(); }), 3);

  // Without the replace option an existing target stays.
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("f")).move(P(dir.file("g")), 0); }), 183);
  EXPECT_EQ(readFile(dir.file("g")), "g");
  EXPECT_TRUE(P(dir.file("f")).move(P(dir.file("h")), 0));
  EXPECT_FALSE(present(dir.file("f")));
  EXPECT_TRUE(P(dir.file("h")).move(P(dir.file("g")), sys::Path::kReplaceExisting));
  EXPECT_EQ(readFile(dir.file("g")), "f");
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("f")).move(P(dir.file("x")), 0); }), 2);
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("g")).move(P(dir.file("no/x")), 0); }), 3);

  // Read-only files are neither deleted nor replaced, not even by root.
  writeFile(dir.file("ro"), "ro");
  ASSERT_EQ(chmod(dir.file("ro").c_str(), 0444), 0);
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("ro")).remove(); }), 5);
  EXPECT_EQ(
      ioErrorOf([&] { P(dir.file("g")).move(P(dir.file("ro")), sys::Path::kReplaceExisting); }), 5);
  EXPECT_EQ(readFile(dir.file("ro")), "ro");

  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  writeFile(dir.file("d/x"), "");
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("d")).remove(); }), 145);
  ASSERT_EQ(symlink(dir.file("d").c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(P(dir.file("link")).remove());  // the link, not the directory
  EXPECT_TRUE(present(dir.file("d/x")));
  EXPECT_TRUE(P(dir.file("d/x")).remove());
  EXPECT_TRUE(P(dir.file("d")).remove());
}

TEST(Path, RemoveTreeNeverLeavesTheTree) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  writeFile(outside + "/keep", "keep");

  const std::string root = dir.file("tree");
  ASSERT_TRUE(P(root + "/a/b").createDirectories(false));
  writeFile(root + "/top", "");
  writeFile(root + "/a/b/deep", "");
  writeFile(root + "/a\\b", "");  // a backslash inside a name
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/to-outside").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);

  // A link at the top is removed as a link.
  ASSERT_EQ(symlink(outside.c_str(), dir.file("top-link").c_str()), 0);
  P(dir.file("top-link")).removeTree();
  EXPECT_FALSE(present(dir.file("top-link")));

  P(root).removeTree();
  EXPECT_FALSE(present(root));
  EXPECT_EQ(readFile(outside + "/keep"), "keep");

  EXPECT_EQ(ioErrorOf([&] { P(root).removeTree(); }), 3);
  EXPECT_EQ(ioErrorOf([&] { P(outside + "/keep").removeTree(); }), 267);
}

TEST(Path, RemoveTreeStopsAtAReadOnlyFile) {
  TempDir dir;
  const std::string root = dir.file("tree");
  ASSERT_TRUE(P(root).createDirectories(false));
  writeFile(root + "/ro", "");
  ASSERT_EQ(chmod((root + "/ro").c_str(), 0444), 0);
  EXPECT_EQ(ioErrorOf([&] { P(root).removeTree(); }), 5);
  EXPECT_TRUE(present(root + "/ro"));
}

TEST(Path, SetLastModifiedTime) {
  TempDir dir;
  writeFile(dir.file("f"), "");
  struct stat before;
  ASSERT_EQ(stat(dir.file("f").c_str(), &before), 0);
  P(dir.file("f")).setLastModifiedTime(1000000000);
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);  // untouched
  EXPECT_EQ(ioErrorOf([&] { P(dir.file("none")).setLastModifiedTime(0); }), 2);
}

std::vector<std::string> list(const std::string& directory, const char* pattern) {
  sys::DirectoryStream stream(P(directory), tstring(pattern));
  std::vector<std::string> names;
  while (stream.next()) {
    const sys::Path& entry = stream.current();
    EXPECT_EQ(text(entry).substr(0, directory.size() + 1), directory + "/");
    EXPECT_EQ(entry.namePosition(), static_cast<std::int64_t>(directory.size() + 1));
    names.push_back(text(entry.getFileName()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirectoryStream, Patterns) {
  TempDir dir;
  for (const char* name : {"a.txt", "B.Txt", "a.txt2", "x", "y", "a\\b", ".hidden"}) {
    writeFile(dir.file(name), "");
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(list(dir.path(), "*.TXT"), (V{"B.Txt", "a.txt"}));
  EXPECT_EQ(list(dir.path(), "?"), (V{"x", "y"}));
  EXPECT_EQ(list(dir.path(), ""), (V{".hidden", "B.Txt", "a.txt", "a.txt2", "a\\b", "x", "y"}));
  EXPECT_EQ(list(dir.path(), "*"), list(dir.path(), ""));
  EXPECT_EQ(list(dir.path(), "a\\*"), (V{"a\\b"}));

  EXPECT_EQ(ioErrorOf([&] { sys::DirectoryStream s(P(dir.file("none"))); }), 3);
  EXPECT_EQ(ioErrorOf([&] { sys::DirectoryStream s(P(dir.file("x"))); }), 267);
}

TEST(DirectoryStream, MaskRule) {
  // The result with letters folded (file masks) and exact (the trace trigger).
  struct Case {
    const char* name;
    const char* mask;
    bool folded, exact;
  } cases[] = {
      {"abc", "", true, true},       {"abc", "*", true, true},
      {"", "*", true, true},         {"", "?", false, false},
      {"abc", "a*c", true, true},    {"abbbc", "a*b*c", true, true},
      {"abcbd", "a*bd", true, true},  // backtracks to the last star
      {"ab", "a?", true, true},      {"a", "a?", false, false},
      {"abc", "ABC", true, false},   {"xERRORx", "*error*", true, false},
      {"aBc", "a?c", true, true},    {"abc", "*.*", false, false},
      {"a.b", "*.*", true, true},    {"a", "a**", true, true},
      {"[x]", "[X]", true, false},   {"\xe4", "\xc4", false, false},  // only ASCII letters fold
      {"\xe4", "\xe4", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::matchesMask(c.name, strlen(c.name), c.mask, strlen(c.mask)), c.folded)
        << c.name << " / " << c.mask;
    EXPECT_EQ(sys::matchesMask(c.name, strlen(c.name), c.mask, strlen(c.mask), false), c.exact)
        << c.name << " / " << c.mask;
  }
}

TEST(FileInputStream, ReadsSkipsAndResets) {
  TempDir dir;
  writeFile(dir.file("f"), std::string("ab\xff"
                                       "cdef",
                                       7));
  sys::FileInputStream in;
  EXPECT_EQ(ioErrorOf([&] { in.open(dir.file("none").c_str()); }), 2);
  EXPECT_EQ(ioErrorOf([&] { in.open(dir.path().c_str()); }), 5);
  in.open(dir.file("f").c_str());
  EXPECT_EQ(in.getSize(), 7u);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.skip(1), 1u);
  EXPECT_EQ(in.read(), 0xff);
  char buf[16];
  EXPECT_EQ(in.read(buf, sizeof buf), 4);
  EXPECT_EQ(in.available(), 7);  // does not shrink
  EXPECT_EQ(in.read(buf, sizeof buf), -1);
  EXPECT_EQ(in.read(), -1);
  in.reset();
  EXPECT_EQ(in.read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  in.close();
  EXPECT_EQ(in.handle(), sys::kInvalidHandle);
  in.close();
}

TEST(Fields, FillFieldAndHexText) {
  char field[6] = "#####";
  fillField(field, 5, "AB", 2);
  EXPECT_STREQ(field, "AB   ");
  fillField(field, 3, "ABCDEF", 6);
  EXPECT_STREQ(field, "ABC  ");
  EXPECT_STREQ(toHexText(0x1A2B).c_str(), "00001A2B");
  EXPECT_STREQ(toHexText(0xFFFFFFFFu).c_str(), "FFFFFFFF");
}

}  // namespace
