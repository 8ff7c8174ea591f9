#include "agent/base/file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/path.h"
#include "tests/support/temp_dir.h"

namespace {

using jxtest::TempDir;
using jxtest::writeFile;

sys::Path pathOf(const std::string& s) { return sys::Path(s.c_str()); }

std::string dosText(const std::string& path) {
  const std::string all = sys::DosFileAttributes(pathOf(path)).toString().c_str();
  return all.substr(all.find("DosFileAttributes"));
}

std::string xattrOf(const std::string& path) {
  char value[32];
  const ssize_t n = getxattr(path.c_str(), sys::kDosAttributeName, value, sizeof value);
  return n < 0 ? "" : std::string(value, n);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void setMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileAttributes, BasicTextOfEachKind) {
  TempDir dir;
  const time_t start = time(nullptr);
  writeFile(dir.file("file"), "hello");
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dir", "link", "fifo"}) setMtime(dir.file(name), 1000000000);

  struct Case {
    const char* name;
    const char* tail;  // the text after the creation time
  } cases[] = {
      {"file",
       "lastModifiedTime=1000000000;size=5;isDirectory=N;isRegularFile=Y;"
       "isSymbolicLink=N;isOther=N;]"},
      {"link",
       "lastModifiedTime=1000000000;size=4;isDirectory=N;isRegularFile=N;"
       "isSymbolicLink=Y;isOther=N;]"},
      {"fifo",
       "lastModifiedTime=1000000000;size=0;isDirectory=N;isRegularFile=N;"
       "isSymbolicLink=N;isOther=Y;]"},
  };
  for (const Case& c : cases) {
    sys::BasicFileAttributes a(pathOf(dir.file(c.name)));
    const std::string text = a.toString().c_str();
    EXPECT_EQ(text.substr(0, 36), "BasicFileAttributes = [creationTime=") << c.name;
    EXPECT_EQ(text.substr(text.find(';') + 1), c.tail) << c.name;
    // Birth time where the file system keeps one, else the modification time.
    EXPECT_TRUE(a.creationTime() >= start || a.creationTime() == 1000000000) << c.name;
  }
  sys::BasicFileAttributes d(pathOf(dir.file("dir")));
  EXPECT_TRUE(d.isDirectory());
  EXPECT_NE(std::string(d.toString().c_str()).find("isDirectory=Y;isRegularFile=N;"),
            std::string::npos);
  EXPECT_EQ(d.lastModifiedTime(), 1000000000);

  try {
    sys::BasicFileAttributes missing(pathOf(dir.file("none")));
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

TEST(FileAttributes, DosTextAndItsRoundTrip) {
  TempDir dir;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  writeFile(a, "");
  writeFile(b, "");
  EXPECT_EQ(dosText(a),
            "DosFileAttributes = [isArchive=N;isCompressed=N;isEncrypted=N;isHidden=N;"
            "isReadOnly=N;isSystem=N;]");

  // On a read-only file: archive and hidden set, read-only cleared.
  ASSERT_EQ(chmod(a.c_str(), 0444), 0);
  pathOf(a).setDosAttributes("isArchive=Y;isHidden=yes;isReadOnly=N");
  EXPECT_EQ(xattrOf(a), "0x22");
  EXPECT_EQ(modeOf(a), 0644u);
  EXPECT_EQ(dosText(a),
            "DosFileAttributes = [isArchive=Y;isCompressed=N;isEncrypted=N;isHidden=Y;"
            "isReadOnly=N;isSystem=N;]");

  pathOf(a).setDosAttributes("isSystem= y ;isReadOnly=Y;isHidden=no");
  EXPECT_EQ(modeOf(a), 0444u);
  EXPECT_EQ(xattrOf(a), "0x24");

  // The whole text of one file, applied to another, gives it the same flags.
  const tstring whole = sys::DosFileAttributes(pathOf(a)).toString();
  pathOf(b).setDosAttributes(whole);
  EXPECT_EQ(dosText(b), dosText(a));
  EXPECT_EQ(modeOf(b), 0444u);

  // Back to plain: the extended attribute goes.
  pathOf(b).setDosAttributes("isArchive=N;isSystem=N;isReadOnly=N");
  EXPECT_EQ(xattrOf(b), "");
  EXPECT_EQ(modeOf(b), 0644u);

  // An empty list changes nothing.
  const std::string before = dosText(a);
  pathOf(a).setDosAttributes("");
  EXPECT_EQ(dosText(a), before);
}

TEST(FileAttributes, InvalidValues) {
  TempDir dir;
  const std::string f = dir.file("f");
  writeFile(f, "");
  struct Case {
    const char* list;
    int code;
    const char* text;
  } cases[] = {
      {"isHidden=1", -1, "Invalid attribute value hidden=1"},
      {"isArchive=true", -1, "Invalid attribute value archive=TRUE"},
      {"isReadOnly= x ;isHidden=Y", -1, "Invalid attribute value readOnly=X"},
      {"isEncrypted=?", -1, "Invalid attribute value encrypted=?"},
      {"isEncrypted=Y", 50, nullptr},  // no file encryption here
  };
  for (const Case& c : cases) {
    try {
      pathOf(f).setDosAttributes(c.list);
      ADD_FAILURE() << c.list;
    } catch (const sys::IOException& e) {
      EXPECT_EQ(e.code(), c.code) << c.list;
      if (c.text != nullptr) {
        EXPECT_STREQ(e.what(), c.text);
      }
    }
  }
  EXPECT_EQ(xattrOf(f), "");  // the invalid value stopped the list before any change
  pathOf(f).setDosAttributes("isHidden=maybe;isEncrypted=no");  // 'Y' anywhere is yes
  EXPECT_EQ(xattrOf(f), "0x2");
  try {
    pathOf(dir.file("none")).setDosAttributes("isHidden=Y");
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

TEST(FileAttributes, ALinkAtTheNameIsNeverWrittenThrough) {
  TempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, "t");
  ::chmod(target.c_str(), 0644);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  try {
    pathOf(link).setDosAttributes("isReadOnly=Y;isHidden=Y");
    FAIL() << "a link was followed";
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 1921);
  }
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(xattrOf(target), "");
}

TEST(FileAttributes, OpenFileWithAList) {
  TempDir dir;
  const std::string f = dir.file("new");
  // Only a first 'Y' counts here: "ANY" is no.
  sys::descriptor d = sys::openFile(f.c_str(), 0x1004, "isHidden=Y;isReadOnly=yes;isArchive=ANY");
  EXPECT_EQ(io_write(d, "x", 1), 1);  // the descriptor writes although the file is read-only
  d.close();
  EXPECT_EQ(xattrOf(f), "0x2");
  EXPECT_EQ(modeOf(f) & 0200, 0u);

  // Replacing a file gives it the list's flags.
  const std::string g = dir.file("old");
  writeFile(g, "old");
  pathOf(g).setDosAttributes("isHidden=Y");
  d = sys::openFile(g.c_str(), 0x1004, "isSystem=Y");
  d.close();
  EXPECT_EQ(xattrOf(g), "0x4");
  // Opening an existing file leaves its flags.
  d = sys::openFile(g.c_str(), 0x1000, "isHidden=Y");
  d.close();
  EXPECT_EQ(xattrOf(g), "0x4");

  // An empty list: a plain file.
  const std::string h = dir.file("plain");
  d = sys::openFile(h.c_str(), 0x1042, "");
  d.close();
  EXPECT_EQ(xattrOf(h), "");

  // Encryption fails before anything is created.
  try {
    sys::openFile(dir.file("enc").c_str(), 0x1004, "isEncrypted=Y");
    FAIL();
  } catch (const sys::IOException& e) {
    EXPECT_EQ(e.code(), 50);
  }
  EXPECT_NE(access(dir.file("enc").c_str(), F_OK), 0);

  // Compression is set where the file system has it and never fails the open.
  d = sys::openFile(dir.file("c").c_str(), 0x1004, "isCompressed=Y");
  d.close();
  pathOf(dir.file("c")).setDosAttributes("isCompressed=N");
}

TEST(FileAttributes, PosixText) {
  sys::PosixFileAttributes p;
  EXPECT_STREQ(p.permissionsToString().c_str(), "---------");
  p.setPermissions(0x70770);
  EXPECT_STREQ(p.permissionsToString().c_str(), "rwxrwxrwx");
  p.setPermissions(sys::kOwnerRead | sys::kOwnerWrite | sys::kGroupRead | sys::kOthersExecute);
  EXPECT_STREQ(p.permissionsToString().c_str(), "rw-r----x");
  p.owner() = sys::UserPrincipal("root");
  p.group() = sys::GroupPrincipal("wheel");
  const std::string text = p.toString().c_str();
  EXPECT_EQ(text.substr(text.find("PosixFileAttributes")),
            "PosixFileAttributes = [owner=root;group=wheel;permissions=rw-r----x;]");
}

// A listing's entries read relative to the open directory give what their
// paths give; a link is described, not followed; an entry gone since the
// listing named it fails with its path's code.
TEST(FileAttributes, EntriesOfAListing) {
  TempDir dir;
  writeFile(dir.file("file"), "12345");
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", dir.file("link").c_str()), 0);
  writeFile(dir.file("gone"), "x");
  sys::DirectoryStream listing(pathOf(dir.path()));
  int seen = 0;
  while (listing.next()) {
    const sys::Path& entry = listing.current();
    if (std::string(entry.getFileName().c_str()) == "gone") {
      ASSERT_EQ(::unlink(entry.c_str()), 0);
      try {
        sys::BasicFileAttributes attributes(listing);
        FAIL() << "no exception";
      } catch (const sys::IOException& e) {
        EXPECT_EQ(e.code(), 2);
      }
      continue;
    }
    const sys::BasicFileAttributes relative(listing);
    const sys::BasicFileAttributes whole(entry);
    EXPECT_EQ(relative.toString().c_str(), std::string(whole.toString().c_str())) << entry.c_str();
    EXPECT_EQ(relative.attributes(), whole.attributes());
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
