#include "agent/reports/process_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/reports/reports_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using reptest::ModuleFixture;
using reptest::PrcWrite;
using reptest::Reply;

// True when the file system of `dir` keeps user attributes.
bool keepsUserAttributes(const std::string& dir) {
  const std::string probe = dir + "/probe";
  jxtest::writeFile(probe, "");
  const bool ok = ::setxattr(probe.c_str(), "user.jx7.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

bool hasDosAttributes(const std::string& path) {
  char value[64];
  return ::getxattr(path.c_str(), "user.jx7.dosattrib", value, sizeof value) > 0;
}

struct WriteCase {
  const char* name;
  std::string before;  // the file's content first ("-": no file)
  char mode;
  std::string text;
  std::string attributes;
  std::string after;
};

TEST(ProcessWriteTest, ModesAndLineEnds) {
  const std::vector<WriteCase> cases = {
      {"replace, CR LF kept", "old", 'O', "a\r\nb\r\n", "", "a\r\nb\r\n"},
      {"append with LF", "x\n", 'A', "a\r\nb\r\n", "nl=lf", "x\na\nb\n"},
      {"append to a missing file", "-", 'A', "one", "NL=LF", "one\n"},
      {"NL=NONE", "-", 'O', "no line end", "NL=NONE", "no line end"},
      {"NL=NONE joins lines", "-", 'O', "a\r\nb", "NL=NONE", "ab"},
      {"unknown NL is CR LF", "-", 'O', "a\r\nb", "NL=XY", "a\r\nb"},
      {"empty text", "old", 'O', "", "", ""},
      {"any other mode replaces", "old", 'Z', "new", "", "new"},
      {"create-only on a new file", "-", 'C', "new", "", "new"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    const std::string path = f.agent.dir.file("out.txt");
    if (c.before != "-") jxtest::writeFile(path, c.before);
    PrcWrite w;
    w.file = path;
    w.text = c.text;
    w.mode = c.mode;
    w.attributes = c.attributes;
    const Reply q = f.send(w.bytes());
    EXPECT_EQ(q.name(), "QUITT   ");
    EXPECT_EQ(q.quitt(), "OK");
    EXPECT_EQ(q.quittNumber(), 2000218);
    EXPECT_EQ(std::string(q.bytes.begin() + 20, q.bytes.begin() + 28), "PRCWRITE");
    EXPECT_EQ(q.route(true), "*SERVER/JPEXEC  ");
    EXPECT_EQ(q.route(false), "/        ");
    EXPECT_EQ(jxtest::readFile(path), c.after);
    EXPECT_FALSE(hasDosAttributes(path));
  }
}

TEST(ProcessWriteTest, Refusals) {
  ModuleFixture f;
  const std::string existing = f.agent.dir.file("exists.txt");
  jxtest::writeFile(existing, "keep");
  PrcWrite w;
  w.file = existing;
  w.text = "new";
  w.mode = 'C';
  Reply q = f.send(w.bytes());
  EXPECT_EQ(q.quitt(), "NK");
  EXPECT_EQ(q.quittNumber(), 2000223);
  EXPECT_EQ(jxtest::readFile(existing), "keep");

  // A code table of 511 bytes: answered, nothing created.
  w.file = f.agent.dir.file("sub/never.txt");
  w.mode = 'O';
  w.code = std::string(511, '\1');
  q = f.send(w.bytes());
  EXPECT_EQ(q.quitt(), "NK");
  EXPECT_EQ(q.quittNumber(), 2000147);
  EXPECT_EQ(::access(f.agent.dir.file("sub").c_str(), F_OK), -1);

  // A FIFO without a reader and a device are refused without waiting.
  const std::string fifo = f.agent.dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  w.code.clear();
  for (const std::string& target : {fifo, std::string("/dev/null")}) {
    w.file = target;
    q = f.send(w.bytes());
    EXPECT_EQ(q.quitt(), "NK") << target;
    EXPECT_EQ(q.quittNumber(), 2000221) << target;
  }
  // A file where a directory must be.
  w.file = existing + "/deeper/below.txt";
  q = f.send(w.bytes());
  EXPECT_EQ(q.quitt(), "NK");
  EXPECT_EQ(q.quittNumber(), 2000224);
  // Encryption cannot be had here.
  w.file = f.agent.dir.file("enc.txt");
  w.attributes = "ENCRYPTED=YES";
  q = f.send(w.bytes());
  EXPECT_EQ(q.quittNumber(), 2000221);
  EXPECT_EQ(::access(w.file.c_str(), F_OK), -1);
}

TEST(ProcessWriteTest, CodeTableTranslatesTheText) {
  ModuleFixture f;
  std::string table(512, '\0');
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<char>(c == 'a' ? 'A' : c);
    table[256 + c] = 1;
  }
  PrcWrite w;
  w.file = f.agent.dir.file("t.txt");
  w.text = "abca";
  w.code = table;
  EXPECT_EQ(f.send(w.bytes()).quittNumber(), 2000218);
  EXPECT_EQ(jxtest::readFile(w.file), "AbcA");
}

TEST(ProcessWriteTest, AttributeTexts) {
  struct Case {
    const char* text;
    const char* list;
  };
  const Case cases[] = {
      {"", ""},
      {"NL=LF", ""},
      {"HIDDEN=YES", "isHidden=YES;"},
      {"HIDDEN=YES;NL=LF", "isHidden=YES;"},
      {"READONLY=;SYSTEM=Y", "isSystem=Y;"},
      {"COMPRESSED=N;ARCHIVE=Y;ENCRYPTED=N", "isArchive=Y;isEncrypted=N;isCompressed=N;"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(rep::dosAttributeList(tstring(c.text)).c_str(), c.list) << c.text;
  }
  EXPECT_STREQ(rep::newlineSetting(tstring("A=B;NL=CRLF")).c_str(), "\r\n");
  EXPECT_STREQ(rep::newlineSetting(tstring("NL=")).c_str(), "\r\n");
  EXPECT_STREQ(rep::newlineSetting(tstring("NL=LF")).c_str(), "\n");
  EXPECT_STREQ(rep::newlineSetting(tstring("NL=NONE")).c_str(), "");

  ModuleFixture f;
  PrcWrite w;
  w.file = f.agent.dir.file("hidden.txt");
  w.text = "h";
  w.attributes = "hidden=yes";
  EXPECT_EQ(f.send(w.bytes()).quittNumber(), 2000218);
  if (keepsUserAttributes(f.agent.dir.path())) {
    EXPECT_TRUE(hasDosAttributes(w.file));
  }
}

}  // namespace
