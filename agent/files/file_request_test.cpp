#include "agent/files/file_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/core/other_user.h"
#include "agent/files/files_test_util.h"
#include "platform/logon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using filestest::buildRequests;
using filestest::BuiltRequest;
using filestest::hexOf;
using filestest::kMaxBlock;
using filestest::readReplies;
using filestest::RequestSpec;
using filestest::runPython;

using OtherUser = jx7::OtherUser;

// Serves one request to its end (or first error) with messages whose pos
// follows the blocks; the replies.
std::vector<std::string> serve(RequestSpec spec, OtherUser* user = nullptr) {
  std::vector<std::string> replies;
  jx7::GetFile request(kMaxBlock);
  bool isNew = true;
  for (int round = 0; round < 10; ++round) {
    const BuiltRequest built = buildRequests({spec})[0];
    jx7::FileRequestResult result = request.update(built.message, isNew);
    if (!result && isNew) result = request.openFile(user);
    isNew = false;
    std::vector<std::uint8_t> block;
    if (!result) result = request.nextBlock(block);
    if (result) {
      replies.push_back(jx7::fileErrorReply(request.requestId(), result.number, result.insert));
      break;
    }
    replies.push_back(jx7::fileDataReply(request.requestId(), block));
    std::uint64_t remaining = 0;
    for (int i = 7; i >= 0; --i) remaining = (remaining << 8) | block[i];
    if (remaining == 0) break;
    spec.pos = request.position();
  }
  return replies;
}

using FileRequestTest = filestest::FilesTest;

// Served files: binary blocks, text heads and tails, UTF-16 from the end.
TEST_F(FileRequestTest, ServesBlocks) {
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("x\0\n\0y\0\n\0z\0\n\0", 12);
  struct Case {
    std::string content;
    RequestSpec spec;
    std::vector<std::string> expected;  // readReplies lines without the id
  };
  const Case cases[] = {
      {"0123456789",
       {"bin", "", 4},
       {"data\t6\t4\t4\t" + hexOf("0123"), "data\t2\t8\t4\t" + hexOf("4567"),
        "data\t0\t10\t2\t" + hexOf("89")}},
      {"a\nb\nc\nd\ne\n", {"head", "", 100, 2, 0, 'T', ' '}, {"data\t0\t4\t4\t" + hexOf("a\nb\n")}},
      {"a\nb\nc\nd\n", {"tail", "", 100, 2, 0, 'T', 'E'}, {"data\t0\t4\t4\t" + hexOf("c\nd\n")}},
      {utf16,
       {"utf16", "", 100, 2, 0, 'T', 'E'},
       {"data\t0\t10\t10\t" + hexOf(std::string("\xFF\xFE", 2) + utf16.substr(6))}},
      {"", {"empty", "", 100, 1, 0, 'T', ' '}, {"error\t2001057\t"}},
      {"", {"none", "", 100, 0, 0, 'T', ' '}, {"data\t0\t0\t0\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.id);
    RequestSpec spec = c.spec;
    spec.name = file(spec.id, c.content);
    const std::vector<std::string> read = readReplies(serve(spec));
    ASSERT_EQ(read.size(), c.expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i], spec.id + "\t" + c.expected[i]);
    }
  }
}

// Lines counted across a sparse file's hole of 15 TiB: from the start the
// third line ends past the hole (the remaining bytes say so), from the end
// the second line begins before it (its first block holds no line end);
// both in a few reads, not the hours reading the hole would take.
TEST_F(FileRequestTest, LineCountsPassOverHoles) {
  const std::string path = file("sparse", "a\nb\n");
  std::string why;
  if (!jxtest::growSparse(path, jxtest::kHugeHole, "c\nd\n", &why)) GTEST_SKIP() << why;
  const std::string past = std::to_string(jxtest::kHugeHole + 2);
  const struct {
    RequestSpec spec;
    std::vector<std::string> expected;
  } cases[] = {
      {{"head", path, 100, 3, 0, 'T', ' '},
       {"data\t" + past + "\t4\t4\t" + hexOf("a\nb\n"), "error\t2001057\t"}},
      {{"tail", path, 100, 1, 0, 'T', 'E'}, {"data\t0\t2\t2\t" + hexOf("d\n")}},
      {{"tail2", path, 100, 2, 0, 'T', 'E'}, {"error\t2001057\t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.id);
    const std::vector<std::string> read = readReplies(serve(c.spec));
    ASSERT_EQ(read.size(), c.expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i], c.spec.id + "\t" + c.expected[i]);
    }
  }
}

// UTF-32 text, written by Python's codecs, is cut on its own 4-byte line
// separator: the mark FF FE 00 00 is not taken for UTF-16LE's FF FE. Each
// line of the script's output: file, head of 2, tail of 2 (hex).
const char* kUtf32Script = R"PY(
import codecs
for bom, codec in ((codecs.BOM_UTF32_LE, 'utf-32-le'), (codecs.BOM_UTF32_BE, 'utf-32-be')):
    lines = ['a\n', '\u0a0a\n', 'c\u4e2d\n', 'd\n']
    enc = lambda ls: bom + ''.join(ls).encode(codec)
    print(enc(lines).hex(), enc(lines[:2]).hex(), enc(lines[2:]).hex())
)PY";

TEST_F(FileRequestTest, Utf32LinesEndOnTheirOwnSeparator) {
  const std::vector<std::string> fixtures = runPython(kUtf32Script, "");
  ASSERT_EQ(fixtures.size(), 2u);
  auto bytes = [](const std::string& hexText) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) {
      out += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  for (const std::string& line : fixtures) {
    std::istringstream fields(line);
    std::string whole, head, tail;
    fields >> whole >> head >> tail;
    SCOPED_TRACE(whole.substr(0, 8));
    const std::string name = file("utf32", bytes(whole));
    std::vector<std::string> read = readReplies(serve({"h", name, 100, 2, 0, 'T', ' '}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "h\tdata\t0\t" + std::to_string(head.size() / 2) + "\t" +
                           std::to_string(head.size() / 2) + "\t" + head);
    read = readReplies(serve({"t", name, 100, 2, 0, 'T', 'E'}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "t\tdata\t0\t" + std::to_string(tail.size() / 2) + "\t" +
                           std::to_string(tail.size() / 2) + "\t" + tail);
  }
}

// Acting as the agent (root), a name that is another user's link is served
// only when the link leads to that user's own file: his link to root's 0600
// file, or through his link to root's directory, is refused with 1921; past
// his link into root's directory by "..", with 5 (not his directory).
TEST_F(FileRequestTest, AUsersLinkServesOnlyHisOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
  constexpr uid_t kUser = 65534;
  const std::string root = dir_.file("rootonly");
  const std::string home = dir_.file("home");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  file("rootonly/app.log", "root's lines\n");
  const std::string own = file("home/own.log", "his lines\n");
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  auto plant = [&](const std::string& target, const std::string& name) {
    const std::string path = home + "/" + name;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0);
  };
  plant(root + "/app.log", "app.log");
  plant(root, "logs");
  plant("own.log", "mine.log");
  plant(".", "l");
  // Root's file beside his directory, and his second name of it.
  const std::string secret = file("secret", "root's secret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::link(secret.c_str(), (home + "/hard").c_str()), 0);
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {home + "/app.log", "error\t11402\t" + home + "/app.log|1921|"},
      {home + "/logs/app.log", "error\t11402\t" + home + "/logs/app.log|1921|"},
      {home + "/mine.log", "data\t0\t10\t10\t" + hexOf("his lines\n")},
      {root + "/app.log", "data\t0\t13\t13\t" + hexOf("root's lines\n")},
      // ".." after his link climbs only into his own directories.
      {home + "/l/../secret", "error\t11402\t" + home + "/l/../secret|5|"},
      {home + "/l/own.log", "data\t0\t10\t10\t" + hexOf("his lines\n")},
      {secret, "data\t0\t14\t14\t" + hexOf("root's secret\n")},
      {home + "/hard", "error\t11402\t" + home + "/hard|5|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> read = readReplies(serve({"l", c.name, 100}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].substr(0, 2 + c.expected.size()), "l\t" + c.expected);
  }
}

// What update() refuses, each with its number and insert.
TEST_F(FileRequestTest, RefusedRequests) {
  const std::string name = file("f", "0123456789");
  struct Case {
    RequestSpec spec;
    std::int32_t number;
    std::string insert;
  };
  const Case cases[] = {
      {{"big", name, 0x7FFFFFF0}, 2001055, "7|"},
      {{"zero", name, 0}, 2001055, "7|"},
      {{"negative", name, -4}, 2001055, "7|"},
      {{"short", name, 4, 0, 0, 'B', ' ', "L", "GETFILE ", 739}, 2001055, "6|"},
      {{"type", name, 4, 0, 0, 'B', ' ', "L", "PUTFILE "}, 7, ""},
      {{"login", name, 4, 0, 0, 'B', ' ', " "}, 2001058, ""},
      {{"pos", name, 4, 0, 5}, 2001056, "5|0|"},
  };
  std::vector<RequestSpec> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  const std::vector<BuiltRequest> built = buildRequests(specs);
  for (std::size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(cases[i].spec.id);
    jx7::GetFile request(kMaxBlock);
    const jx7::FileRequestResult result = request.update(built[i].message, true);
    EXPECT_EQ(result.number, cases[i].number);
    EXPECT_EQ(result.insert, cases[i].insert);
  }
  // Envelopes without their parts: format errors 1 to 5.
  const std::pair<std::string, std::string> envelopes[] = {
      {"<jx-env><request/></jx-env>", "1|"},
      {"<jx-env request=\"r\"><request/></jx-env>", "2|"},
      {"<jx-env request=\"r\" useridnr=\"1\"><response/></jx-env>", "3|"},
      {"<jx-env request=\"r\" useridnr=\"1\"><request><![CDATA[AAAA</request>", "4|"},
      {"<jx-env request=\"r\" useridnr=\"1\"><request><![CDATA[" + std::string(1368, 'A') + "]]>",
       "4|"},
      {"<jx-env request=\"r\" useridnr=\"1\"><request><![CDATA[AA=A]]></request>", "5|"},
  };
  for (const auto& [message, insert] : envelopes) {
    jx7::GetFile request(kMaxBlock);
    const jx7::FileRequestResult result = request.update(message, true);
    EXPECT_EQ(result.number, 2001055);
    EXPECT_EQ(result.insert, insert) << message;
  }
}

// A second message with another position: 2001056 "requested|current|".
// A FIFO is refused at once with 11402.
TEST_F(FileRequestTest, PositionAndFifo) {
  const std::string name = file("f", "0123456789");
  const std::vector<BuiltRequest> built =
      buildRequests({{"r", name, 4}, {"r", name, 4, 0, 2}, {"fifo", dir_.file("fifo"), 4}});
  jx7::GetFile request(kMaxBlock);
  ASSERT_FALSE(request.update(built[0].message, true));
  ASSERT_FALSE(request.openFile(nullptr));
  std::vector<std::uint8_t> block;
  ASSERT_FALSE(request.nextBlock(block));
  const jx7::FileRequestResult moved = request.update(built[1].message, false);
  EXPECT_EQ(moved.number, 2001056);
  EXPECT_EQ(moved.insert, "2|4|");

  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  jx7::GetFile fifo(kMaxBlock);
  ASSERT_FALSE(fifo.update(built[2].message, true));
  const jx7::FileRequestResult refused = fifo.openFile(nullptr);
  EXPECT_EQ(refused.number, 11402);
  EXPECT_EQ(refused.insert, dir_.file("fifo") + "|5|EACCES: Permission denied|");
  EXPECT_FALSE(fifo.isOpen());
}

// The key is the CRC over the whole 64-byte id field; ids with XML's
// special characters still give well-formed replies that read back.
TEST_F(FileRequestTest, KeysAndEscaping) {
  const std::string name = file("f", "x");
  const std::vector<std::string> ids = {"a&<b", std::string(70, 'k'), "id>q'"};
  std::vector<RequestSpec> specs;
  for (const std::string& id : ids) specs.push_back({id, name, 4});
  const std::vector<BuiltRequest> built = buildRequests(specs);
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < built.size(); ++i) {
    jx7::GetFile request(kMaxBlock);
    ASSERT_FALSE(request.update(built[i].message, true)) << i;
    EXPECT_EQ(request.key(), built[i].key);
    EXPECT_EQ(request.key(), jx7::fileRequestKey(request.requestId()));
    EXPECT_EQ(request.userNumber(), 4711);
    replies.push_back(jx7::fileErrorReply(request.requestId(), 11402, "<\"&>|"));
  }
  const std::vector<std::string> read = readReplies(replies);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], "a&<b\terror\t11402\t<\"&>|");
  EXPECT_EQ(read[1], std::string(63, 'k') + "\terror\t11402\t<\"&>|");
  EXPECT_EQ(read[2], "id>q'\terror\t11402\t<\"&>|");
}

// RES_DATA messages built by Python: the content at content_dist, the login
// text at 0 and the password's ten length digits at 200. A record that runs
// past the message is refused; nothing past it is read (the message is
// exactly its own size, so ASan sees any such read).
const char* kLoginScript = R"PY(
import sys, struct
for line in sys.stdin:
    dist, size, total, digits, cipher = line.split()
    content = b'DOM\\user'.ljust(200, b'\0') + digits.encode() + (b'' if cipher == '-' else cipher.encode())
    msg = b'RES_DATA01'.ljust(16, b'\0') + b'LOGIN   ' + b'OBJ'.ljust(200, b' ') + b'\0' * 16
    msg += struct.pack('<ii', int(dist), int(size)) + content
    print(msg[:int(total)].ljust(int(total), b'\0').hex())
)PY";

TEST(LoginRecordTest, StaysInsideTheMessage) {
  struct Case {
    std::string line;  // dist size total digits cipher
    bool ok;
    std::string password;
  };
  const Case cases[] = {
      {"248 215 463 0000000005 ABCDE", true, "0000000005ABCDE"},
      {"248 210 458 0000000000 -", true, ""},
      {"248 213 461 0000000099 ABC", false, ""},
      {"248 300 463 0000000005 ABCDE", false, ""},
      {"900 215 463 0000000005 ABCDE", false, ""},
      {"-1 215 463 0000000005 ABCDE", false, ""},
      {"248 215 463 00000000x5 ABCDE", false, ""},
      {"248 209 457 000000000 -", false, ""},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  const std::vector<std::string> messages = runPython(kLoginScript, input);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    std::vector<std::uint8_t> bytes;
    for (std::size_t j = 0; j + 1 < messages[i].size(); j += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(messages[i].substr(j, 2), nullptr, 16)));
    }
    const std::optional<jx7::LoginRecord> record = jx7::readLoginRecord(bytes.data(), bytes.size());
    ASSERT_EQ(record.has_value(), cases[i].ok);
    if (!record) continue;
    EXPECT_EQ(record->type, "LOGIN   ");
    EXPECT_EQ(record->name, "OBJ" + std::string(197, ' '));
    EXPECT_EQ(record->login, "DOM\\user");
    EXPECT_EQ(record->encryptedPassword, cases[i].password);
  }
}

// As the test user: a relative name resolves under the user's home; a file
// only the user may read is served; the agent's directory never moves.
class FileRequestAsUser : public jxtest::UserTestBase {};

TEST_F(FileRequestAsUser, ServesTheUsersFile) {
  const std::string previous = platform::pamService();
  platform::setPamService(user_.pamService());
  const std::string cwd = jxtest::processWorkingDirectory();
  const std::string path = user_.home() + "/private.txt";
  jxtest::writeFile(path, "secret");
  ASSERT_EQ(::chown(path.c_str(), user_.uid(), user_.gid()), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    OtherUser user(user_.name().c_str(), jxtest::TestUser::kPassword, false);
    ASSERT_FALSE(user.error().has_value());
    const std::vector<std::string> read = readReplies(serve({"u", "private.txt", 100}, &user));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], "u\tdata\t0\t6\t6\t" + hexOf("secret"));
    EXPECT_EQ(jxtest::processWorkingDirectory(), cwd);
  }
  platform::setPamService(previous);
}

}  // namespace
