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
#include "platform/logon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

constexpr std::int64_t kMaxBlock = 370000;

// A request record as the server builds it; `size` cuts or pads the record.
struct RequestSpec {
  std::string id;
  std::string name;
  std::int32_t blockSize = 4;
  std::int32_t records = 0;
  std::int64_t pos = 0;
  char fileType = 'B';
  char direction = ' ';
  std::string login = "LOGIN.OBJECT";
  std::string type = "GETFILE ";
  int size = 740;
};

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Runs a Python script over an input file; its output lines.
std::vector<std::string> runPython(const std::string& script, const std::string& input) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("s.py"), script);
  jxtest::writeFile(dir.file("in"), input);
  const std::string command =
      "/usr/bin/python3 " + dir.file("s.py") + " < " + dir.file("in") + " > " + dir.file("out");
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir.file("out"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The request messages, built by Python (struct and base64), one per spec;
// and the CRC-32/BZIP2 key of each id's 64-byte field.
const char* kBuildScript = R"PY(
import sys, struct, base64
def crc(data):
    c = 0xFFFFFFFF
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c ^ 0xFFFFFFFF
for line in sys.stdin:
    f = line.split()
    h = lambda s: b'' if s == '-' else bytes.fromhex(s)
    rid, name, login, rtype = h(f[0]), h(f[1]), h(f[7]), h(f[8])
    rec = struct.pack('<8s512siiq200shcc', rtype, name, int(f[2]), int(f[3]), int(f[4]),
                      login.ljust(200, b' '), 1, h(f[5]), h(f[6]))
    size = int(f[9])
    rec = rec[:size].ljust(size, b'\0')
    msg = b'<jx-env request="' + rid + b'" useridnr="4711"><request><![CDATA[' + \
          base64.b64encode(rec) + b']]></request></jx-env>'
    print(msg.decode('latin-1'), crc(rid[:63].ljust(64, b'\0')), sep='\t')
)PY";

struct BuiltRequest {
  std::string message;
  std::uint32_t key;
};

std::vector<BuiltRequest> buildRequests(const std::vector<RequestSpec>& specs) {
  std::ostringstream input;
  for (const RequestSpec& s : specs) {
    input << hex(s.id) << ' ' << hex(s.name) << ' ' << s.blockSize << ' ' << s.records << ' '
          << s.pos << ' ' << hex(std::string(1, s.fileType)) << ' '
          << hex(std::string(1, s.direction)) << ' ' << hex(s.login) << ' ' << hex(s.type) << ' '
          << s.size << '\n';
  }
  std::vector<BuiltRequest> out;
  for (const std::string& line : runPython(kBuildScript, input.str())) {
    const std::size_t tab = line.rfind('\t');
    out.push_back({line.substr(0, tab), static_cast<std::uint32_t>(std::stoul(line.substr(tab)))});
  }
  EXPECT_EQ(out.size(), specs.size());
  return out;
}

// The replies as Python's XML parser reads them: the request id, then either
// "error <msgnr> <insert>" or "data <remaining> <pos> <datalen> <hex data>".
const char* kReadScript = R"PY(
import sys, struct, base64, xml.etree.ElementTree as ET
for line in sys.stdin:
    env = ET.fromstring(line)
    err = env.find('error')
    if err.get('msgnr') is not None:
        print(env.get('request'), 'error', err.get('msgnr'), err.get('insert'), sep='\t')
        continue
    block = base64.b64decode(env.find('response').text, validate=True)
    remaining, pos, n = struct.unpack('<qqi', block[:20])
    assert n == len(block) - 20
    print(env.get('request'), 'data', remaining, pos, n, block[20:].hex(), sep='\t')
)PY";

std::vector<std::string> readReplies(const std::vector<std::string>& replies) {
  std::string input;
  for (const std::string& r : replies) input += r + "\n";
  return runPython(kReadScript, input);
}

std::string hexOf(const std::string& bytes) { return hex(bytes) == "-" ? "" : hex(bytes); }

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

class FileRequestTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    jxtest::writeFile(path, content);
    return path;
  }
  jxtest::TempDir dir_;
};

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
  EXPECT_EQ(refused.insert, dir_.file("fifo") + "|5|Access is denied.|");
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
