// The sender's file context: the units of the stream it produces, read from
// its callback and, for a tree, from the compressed stream by the outside
// decoder; sizes, records, text, failures and the restart pass.
#include "agent/filetransfer/sender_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/filetransfer/file_context_test_util.h"

namespace ftsend {
namespace {

using fctx::Transfer;
using fctx::Unit;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

Transfer oneFile(const std::string& path, char type = 'B', const std::string& options = "") {
  Transfer t;
  t.request.srcFile = path;
  t.request.type = type;
  if (!options.empty()) t.request.rest = "1=#" + options + "#";
  return t;
}

struct Sending {
  std::unique_ptr<ft::TransferSession> session;
  std::unique_ptr<ft::SenderContext> context;
};

Sending start(fttx::Engine& e, const Transfer& t) {
  Sending s;
  s.session = fctx::sender(e, t);
  s.context = std::make_unique<ft::SenderContext>(*s.session);
  s.context->remainingCount = s.session->statusStore().getRecordCount();
  return s;
}

std::vector<std::pair<std::int32_t, std::size_t>> shape(const std::vector<Unit>& units) {
  std::vector<std::pair<std::int32_t, std::size_t>> out;
  for (const Unit& u : units) out.emplace_back(u.control, u.bytes.size());
  return out;
}

TEST(SenderContext, AFixtureTreeGivesOpensDataClosesDirectoriesAndASync) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub/deep").c_str(), 0755), 0);
  jxtest::writeFile(src + "/a.bin", randomBytes(70000, 1));
  jxtest::writeFile(src + "/empty.bin", "");
  jxtest::writeFile(src + "/sub/b.bin", randomBytes(3001, 2));
  for (const char compress : {'0', '1'}) {
    SCOPED_TRACE(compress);
    Transfer t;
    t.request.id = compress == '0' ? 3001 : 3002;
    t.request.srcFile = src + "/*";
    t.request.wildcard = 'Y';
    t.request.subdirstruct = 1;
    t.chars[fctx::kSubdir] = 'Y';
    t.chars[fctx::kCompress] = compress;
    Sending s = start(e, t);
    const std::string stream = fctx::pipe(*s.context, nullptr);
    const std::vector<std::string> lines = fctx::decodeUnits(e.dir.path(), stream, false);
    // Walk the decoded units: each file open names a file of the tree and is
    // followed by its data and its close; directories come as mkdir units.
    std::map<std::string, std::string> files;  // name -> "length md5"
    std::set<std::string> directories;
    std::string open;
    std::set<std::int32_t> oids;
    bool synced = false;
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string first, length, shown;
      in >> first >> length >> shown;
      if (first == "FILE") {
        files[open] = length + " " + shown;
        continue;
      }
      if (first == "END") break;
      const int control = std::stoi(first);
      std::string bytes;
      for (std::size_t i = 0; shown != "-" && shown.rfind("md5:", 0) != 0 && i + 1 < shown.size();
           i += 2) {
        bytes += static_cast<char>(std::stoi(shown.substr(i, 2), nullptr, 16));
      }
      EXPECT_FALSE(synced) << "a unit after the sync";
      if (control == ft::CTRLFLG_CMD_FILE_OPEN || control == ft::CTRLFLG_CMD_MKDIR) {
        const auto entries = fctx::entries(bytes);
        ASSERT_TRUE(entries.count("OID") && entries.count("FNAME")) << bytes;
        EXPECT_TRUE(oids.insert(std::stoi(entries.at("OID"))).second);
        if (control == ft::CTRLFLG_CMD_MKDIR) {
          directories.insert(entries.at("FNAME"));
          EXPECT_EQ(entries.size(), 2u);
        } else {
          EXPECT_TRUE(open.empty()) << "open inside open";
          open = entries.at("FNAME");
          struct stat st {};
          ASSERT_EQ(::stat(open.c_str(), &st), 0) << open;
          EXPECT_EQ(entries.at("SIZ"), std::to_string(st.st_size));
          EXPECT_EQ(entries.count("ATT"), 0u);
        }
      } else if (control == ft::CTRLFLG_CMD_FILE_CLOSE) {
        EXPECT_FALSE(open.empty());
        EXPECT_EQ(length, "0");
        open.clear();
      } else if (control == ft::CTRLFLG_CMD_SYNC) {
        synced = true;
      } else {
        EXPECT_EQ(control, ft::CTRLFLG_CMD_DATA);
        EXPECT_FALSE(open.empty());
      }
    }
    EXPECT_TRUE(synced);
    EXPECT_EQ(directories, (std::set<std::string>{src + "/sub", src + "/sub/deep"}));
    ASSERT_EQ(files.size(), 3u);
    for (const char* name : {"/a.bin", "/empty.bin", "/sub/b.bin"}) {
      struct stat st {};
      ASSERT_EQ(::stat((src + name).c_str(), &st), 0);
      EXPECT_EQ(files[src + name], std::to_string(st.st_size) + " " + fctx::md5sum(src + name))
          << name;
    }
    // The empty file: open, then close at once.
    const std::string emptyOpen = "1 ";
    bool seen = false;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
      if (lines[i].rfind(emptyOpen, 0) == 0 && fctx::hexOf("empty.bin").size() > 0 &&
          lines[i].find(fctx::hexOf("/empty.bin")) != std::string::npos) {
        EXPECT_EQ(lines[i + 1], "FILE 0 d41d8cd98f00b204e9800998ecf8427e");
        EXPECT_EQ(lines[i + 2], "2 0 -");
        seen = true;
      }
    }
    EXPECT_TRUE(seen);
    const ft::Statistic& st = s.session->statusStore().statistic();
    EXPECT_EQ(st.get(ft::Statistic::Counter::kSentSize), 70000 + 3001);
    EXPECT_EQ(st.get(ft::Statistic::Counter::kFilesSent), 3);
    EXPECT_EQ(st.get(ft::Statistic::Counter::kDirSent), 2);
  }
}

TEST(SenderContext, SizesAreDecimalUpTo2147483646AndHexadecimalAbove) {
  fctx::Agent e;
  struct Case {
    std::int64_t size;
    const char* siz;
  } cases[] = {{0, "0"},
               {2147483646, "2147483646"},
               {2147483647, "0x000000007FFFFFFF"},
               {(1LL << 31) + 5, "0x0000000080000005"},
               {(5LL << 32) + 0xABC, "0x0000000500000ABC"}};
  std::int32_t id = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = e.dir.file("sparse" + std::to_string(id));
    jxtest::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    Transfer t = oneFile(path);
    t.request.id = id++;
    t.chars[fctx::kFileAttributes] = 'Y';
    Sending s = start(e, t);
    std::vector<std::uint8_t> buffer(65536);
    std::int32_t consumed = 0, control = -1;
    CompressError error{};
    const std::int32_t n = ft::SenderContext::compressRead(s.context.get(), buffer.data(), 65536, 0,
                                                           &consumed, &control, &error);
    ASSERT_GT(n, 0);
    EXPECT_EQ(control, ft::CTRLFLG_CMD_FILE_OPEN);
    const auto entries = fctx::entries(
        std::string(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(n)));
    EXPECT_EQ(entries.at("SIZ"), c.siz);
    EXPECT_EQ(entries.at("FNAME"), path);
    EXPECT_NE(entries.at("ATT").find("isReadOnly=N"), std::string::npos) << entries.at("ATT");
  }
}

TEST(SenderContext, FixedRecordsOfRECLEN) {
  fctx::Agent e;
  const std::string path = e.dir.file("records.txt");
  jxtest::writeFile(path, std::string(200, 'r'));
  struct Case {
    const char* options;
    std::int32_t length;
    std::vector<std::pair<std::int32_t, std::size_t>> units;
  } cases[] = {
      {"RECLEN=80;TRIM=Y", 80, {{1, 0}, {0x100, 80}, {0x100, 80}, {0x100, 40}, {2, 0}, {3, 0}}},
      {"reclen=100x", 100, {{1, 0}, {0x100, 100}, {0x100, 100}, {2, 0}, {3, 0}}},
  };
  std::int32_t id = 4100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Transfer t = oneFile(path, 'T', c.options);
    t.request.id = id++;
    Sending s = start(e, t);
    EXPECT_EQ(s.context->recordLength, c.length);
    auto got = shape(fctx::drain(*s.context));
    ASSERT_FALSE(got.empty());
    got[0].second = 0;  // the control block
    EXPECT_EQ(got, c.units);
    EXPECT_EQ(s.session->statusStore().recordAt(0).records(),
              static_cast<std::int64_t>(c.units.size() - 3));
  }
}

TEST(SenderContext, ARecordLongerThanTheBufferGoesInPiecesEndedOnlyOnTheLast) {
  fctx::Agent e;
  const std::string path = e.dir.file("long.txt");
  jxtest::writeFile(path, std::string(150, 'q') + std::string(50, 'z'));
  Transfer t = oneFile(path, 'T', "RECLEN=150");
  Sending s = start(e, t);
  // The open goes out through a large buffer, the data through a small one.
  std::vector<std::uint8_t> big(65536);
  std::int32_t consumed = 0, control = 0;
  CompressError error{};
  ASSERT_GT(ft::SenderContext::compressRead(s.context.get(), big.data(), 65536, 1, &consumed,
                                            &control, &error),
            0);
  std::vector<Unit> units = fctx::drain(*s.context, 64);
  EXPECT_EQ(shape(units), (std::vector<std::pair<std::int32_t, std::size_t>>{
                              {0, 64}, {0, 64}, {0x100, 22}, {0x100, 50}, {2, 0}, {3, 0}}));
}

// Lines: their ends dropped, each end a flag; long lines in pieces.
TEST(SenderContext, LinesTravelWithoutTheirEnds) {
  struct Case {
    const char* name;
    std::string content;
    std::string code;  // the source's code kind
    int textBuffer;
    std::vector<std::pair<std::int32_t, std::string>> data;  // control, bytes
  } cases[] = {
      {"lf and crlf",
       "one\ntwo\r\n\nlast",
       "",
       32768,
       {{0x100, "one"}, {0x100, "two"}, {0x100, ""}, {0, "last"}}},
      {"a lone cr is text", "a\rb\n", "", 32768, {{0x100, "a\rb"}}},
      {"ucs-2le",
       std::string("h\0i\0\n\0\r\0x\0\r\0\n\0", 14),
       "UCS-2LE",
       32768,
       {{0x100, std::string("h\0i\0", 4)}, {0x100, std::string("\r\0x\0", 4)}}},
      {"ucs-2be",
       std::string("\0h\0\n\0\x0a", 6),
       "UCS-2BE",
       32768,
       {{0x100, std::string("\0h", 2)}, {0x100, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fctx::Agent e;
    e.module.textBuffer = c.textBuffer;
    const std::string path = e.dir.file("lines.txt");
    jxtest::writeFile(path, c.content);
    Transfer t = oneFile(path, 'T');
    t.request.srcCode = c.code;
    Sending s = start(e, t);
    const std::vector<Unit> units = fctx::drain(*s.context);
    ASSERT_GE(units.size(), 3u);
    EXPECT_EQ(units.front().control, ft::CTRLFLG_CMD_FILE_OPEN);
    EXPECT_EQ(units[units.size() - 2].control, ft::CTRLFLG_CMD_FILE_CLOSE);
    EXPECT_EQ(units.back().control, ft::CTRLFLG_CMD_SYNC);
    std::vector<std::pair<std::int32_t, std::string>> data;
    for (std::size_t i = 1; i + 2 < units.size(); ++i)
      data.emplace_back(units[i].control, units[i].bytes);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(s.session->statusStore().recordAt(0).records(),
              static_cast<std::int64_t>(c.data.size()));
  }
}

TEST(SenderContext, ALineOver64KiBComesInPiecesOnlyTheLastEnded) {
  for (const int textBuffer : {32768, 200000}) {
    SCOPED_TRACE(textBuffer);
    fctx::Agent e;
    e.module.textBuffer = textBuffer;
    const std::string path = e.dir.file("wide.txt");
    const std::string line = randomBytes(150000, 3);
    std::string clean = line;
    for (char& ch : clean) {
      if (ch == '\n' || ch == '\r') ch = 'n';
    }
    jxtest::writeFile(path, clean + "\nx\n");
    Sending s = start(e, oneFile(path, 'T'));
    const std::vector<Unit> units = fctx::drain(*s.context);
    std::string joined;
    std::size_t i = 1;
    for (; i < units.size() && units[i].control == 0; ++i) {
      EXPECT_LE(units[i].bytes.size(), 65536u);
      joined += units[i].bytes;
    }
    ASSERT_LT(i + 1, units.size());
    EXPECT_GT(i, 2u) << "one piece only";
    EXPECT_EQ(units[i].control, 0x100);
    joined += units[i].bytes;
    EXPECT_EQ(joined, clean);
    EXPECT_EQ(units[i + 1].control, 0x100);
    EXPECT_EQ(units[i + 1].bytes, "x");
    EXPECT_EQ(s.session->statusStore().recordAt(0).records(), 2);
  }
}

TEST(SenderContext, ATranslationTableChangesTheBytesNotTheDigest) {
  fctx::Agent e;
  std::string table(512, '\0');
  for (int i = 0; i < 256; ++i) {
    table[static_cast<std::size_t>(i)] =
        static_cast<char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
    table[static_cast<std::size_t>(256 + i)] = 1;
  }
  const std::string path = e.dir.file("t.txt");
  jxtest::writeFile(path, "hello World\nabc\n");
  for (const char* options : {"", "RECLEN=4"}) {
    SCOPED_TRACE(options);
    Transfer t = oneFile(path, 'T', options);
    t.request.id = options[0] == '\0' ? 4200 : 4201;
    t.request.srcCode = table;
    Sending s = start(e, t);
    std::string data;
    for (const Unit& u : fctx::drain(*s.context)) {
      if (u.control == 0x100 || u.control == 0) data += u.bytes + "|";
    }
    EXPECT_EQ(data, options[0] == '\0' ? "HELLO WORLD|ABC|" : "HELL|O WO|RLD\n|ABC\n|");
  }
}

TEST(SenderContext, AFileThatCannotBeOpenedFailsAloneAndAFifoIsNeverWaitedOn) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  jxtest::writeFile(src + "/1.bin", "one");
  jxtest::writeFile(src + "/2.bin", "two");
  jxtest::writeFile(src + "/3.bin", "three");
  Transfer t;
  t.request.srcFile = src + "/*.bin";
  t.request.wildcard = 'Y';
  Sending s = start(e, t);
  ft::StatusStore& store = s.session->statusStore();
  ASSERT_EQ(store.getRecordCount(), 3);
  // 2.bin becomes a FIFO after the scan: refused at once, never opened.
  const std::string fifo = std::string(store.sourceName(store.recordAt(1)));
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Unit> units = fctx::drain(*s.context);
  std::vector<std::int32_t> controls;
  for (const Unit& u : units) controls.push_back(u.control);
  EXPECT_EQ(controls, (std::vector<std::int32_t>{1, 0, 2, 1, 0, 2, 3}));
  EXPECT_EQ(store.recordAt(1).status(), 'E');
  EXPECT_EQ(store.recordAt(1).messageNumber(), 63018);
  EXPECT_TRUE(ft::SenderContext::failedOnSender(store.recordAt(1)));
  EXPECT_FALSE(ft::SenderContext::failedOnSender(store.recordAt(0)));
  EXPECT_NE(e.logText().find("63018"), std::string::npos);
}

TEST(SenderContext, AReadFailureMidFileGetsNoCloseAndTheNextFileFollows) {
  for (const char abort : {'N', 'Y'}) {
    SCOPED_TRACE(abort);
    fctx::Agent e;
    const std::string src = e.dir.file("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    jxtest::writeFile(src + "/1.bin", randomBytes(200000, 4));
    jxtest::writeFile(src + "/2.bin", randomBytes(200000, 7));
    Transfer t;
    t.request.srcFile = src + "/*.bin";
    t.request.wildcard = 'Y';
    t.chars[fctx::kAbortOnError] = abort;
    Sending s = start(e, t);
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::int32_t> controls;
    for (int i = 0; i < 50; ++i) {
      std::int32_t consumed = 0, control = 0;
      CompressError error{};
      const std::int32_t n = ft::SenderContext::compressRead(s.context.get(), buffer.data(), 65536,
                                                             0, &consumed, &control, &error);
      if (n < 0) break;
      controls.push_back(control);
      // After the first data unit the file's descriptor goes bad under it.
      if (controls.size() == 2) {
        const int directory = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        ASSERT_GE(::dup2(directory, static_cast<int>(s.context->file.handle)), 0);
        ::close(directory);
      }
    }
    ft::StatusStore& store = s.session->statusStore();
    EXPECT_EQ(store.recordAt(0).status(), 'E');
    EXPECT_EQ(store.recordAt(0).messageNumber(), 2000142);
    EXPECT_TRUE(ft::SenderContext::failedOnSender(store.recordAt(0)));
    if (abort == 'N') {
      EXPECT_EQ(controls, (std::vector<std::int32_t>{1, 0, 1, 0, 0, 0, 0, 2, 3}));
      EXPECT_EQ(s.context->abortNumber(), 0);
    } else {
      // The input ends at once with its sync (no close for the file); the
      // transfer fails with 63006.
      EXPECT_EQ(controls, (std::vector<std::int32_t>{1, 0, 3}));
      EXPECT_EQ(s.context->abortNumber(), 63006);
      EXPECT_EQ(s.session->getState(), 'E');
      EXPECT_NE(e.logText().find("63045"), std::string::npos);
    }
  }
}

TEST(SenderContext, ClosingTheContextMidFileSendsNoCloseForIt) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  jxtest::writeFile(src + "/1.bin", randomBytes(200000, 8));
  jxtest::writeFile(src + "/2.bin", randomBytes(200000, 9));
  Transfer t;
  t.request.srcFile = src + "/*.bin";
  t.request.wildcard = 'Y';
  Sending s = start(e, t);
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::int32_t> controls;
  for (int i = 0; i < 2; ++i) {
    std::int32_t consumed = 0, control = 0;
    CompressError error{};
    ASSERT_GE(ft::SenderContext::compressRead(s.context.get(), buffer.data(), 65536, 0, &consumed,
                                              &control, &error),
              0);
    controls.push_back(control);
  }
  s.context->closeContext();  // abort_on_error after a failure the partner reported
  for (const Unit& u : fctx::drain(*s.context)) controls.push_back(u.control);
  EXPECT_EQ(controls, (std::vector<std::int32_t>{1, 0, 3}));
}

TEST(SenderContext, ADigestSampleCarriesTheRestartPointAndIsDroppedAtOffsetZero) {
  fctx::Agent e;
  const std::string path = e.dir.file("big.bin");
  const std::string content = randomBytes(3 << 20, 5);
  jxtest::writeFile(path, content);
  Sending s = start(e, oneFile(path));
  std::vector<std::uint8_t> buffer(65536);
  auto next = [&](std::string& bytes) {
    std::int32_t consumed = 0, control = 0;
    CompressError error{};
    const std::int32_t n = ft::SenderContext::compressRead(s.context.get(), buffer.data(), 65536, 0,
                                                           &consumed, &control, &error);
    bytes.assign(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(std::max(n, 0)));
    return control;
  };
  std::string bytes;
  ASSERT_EQ(next(bytes), ft::CTRLFLG_CMD_FILE_OPEN);
  s.context->sampleDue = true;  // at offset 0: dropped, data follows
  ASSERT_EQ(next(bytes), ft::CTRLFLG_CMD_DATA);
  EXPECT_FALSE(s.context->sampleDue);
  std::string sent = bytes;
  ASSERT_EQ(next(bytes), ft::CTRLFLG_CMD_DATA);
  sent += bytes;
  s.context->sampleDue = true;
  ASSERT_EQ(next(bytes), ft::CTRFLAG_CMD_RESTART_INFO);
  const auto entries = fctx::entries(bytes);
  ASSERT_EQ(entries.size(), 1u);
  const std::string rst = entries.at("RST");
  ASSERT_EQ(rst.size(), 48u);
  // 8 bytes of the offset (little-endian), then the MD5 of the bytes sent.
  std::string expect;
  for (int i = 0; i < 8; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned>((sent.size() >> (8 * i)) & 0xFF));
    expect += h;
  }
  jxtest::writeFile(e.dir.file("sent"), sent);
  std::string md5 = fctx::md5sum(e.dir.file("sent"));
  for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(rst, expect + md5);
}

TEST(SenderContext, TheRestartPassSendsOnlyWhatIsNotCompleteOnANewStream) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 5; ++i)
    jxtest::writeFile(src + "/" + std::to_string(i) + ".bin", std::string(10, 'a' + i));
  Transfer t;
  t.request.srcFile = src + "/*.bin";
  t.request.wildcard = 'Y';
  Sending s = start(e, t);
  ft::StatusStore& store = s.session->statusStore();
  EXPECT_EQ(fctx::drain(*s.context).size(), 5u * 3 + 1);
  for (int i = 0; i < 5; ++i) store.recordAt(i).setStatus(i == 1 || i == 3 ? 'R' : 'C');
  ASSERT_FALSE(s.context->restartPassBegun());
  s.context->beginRestartPass(2);
  std::vector<std::string> names;
  for (const Unit& u : fctx::drain(*s.context)) {
    if (u.control == ft::CTRLFLG_CMD_FILE_OPEN) names.push_back(fctx::entries(u.bytes).at("FNAME"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::string(store.sourceName(store.recordAt(1))),
                                             std::string(store.sourceName(store.recordAt(3)))}));
  EXPECT_TRUE(s.context->restartPassBegun());
}

TEST(SenderContext, ResumingFromAStoredRestartPoint) {
  // A first run sent part of the file; its points are in the store (as the
  // partner's confirmation stores them). The second run goes on from there.
  fctx::Agent e;
  const std::string path = e.dir.file("resume.bin");
  const std::string content = randomBytes(3 << 20, 6);
  jxtest::writeFile(path, content);
  Transfer first = oneFile(path);
  first.request.id = 5000;
  {
    Sending s = start(e, first);
    s.context.reset();
    ft::StatusRecord r = s.session->statusStore().recordAt(0);
    std::string part = content.substr(0, 1 << 20);
    jxtest::writeFile(e.dir.file("part"), part);
    const std::string md5 = fctx::md5sum(e.dir.file("part"));
    ft::RestartPoint point{1 << 20, {}};
    for (int i = 0; i < 16; ++i)
      point.digest[i] = static_cast<std::uint8_t>(std::stoi(md5.substr(2 * i, 2), nullptr, 16));
    r.setSourceRestart(point);
    ft::RestartPoint theirs{(1 << 20) + 7, {}};
    theirs.digest[0] = 0xAB;
    r.setDestinationRestart(theirs);
    r.setStatus('A');
    s.session->statusStore().flush();
    s.session->statusStore().close();
  }
  Transfer second = oneFile(path);
  second.request.id = 5001;
  second.request.restart = '1';
  second.id2 = 5000;
  Sending s;
  try {
    s = start(e, second);
  } catch (const jx7::JXException& x) {
    FAIL() << x.code() << " " << x.text().c_str();
  } catch (const sys::IOException& x) {
    FAIL() << x.what();
  }
  const std::vector<Unit> units = fctx::drain(*s.context);
  ASSERT_GE(units.size(), 3u);
  const auto entries = fctx::entries(units[0].bytes);
  // The receiver's own point goes back to it.
  EXPECT_EQ(entries.at("RST").substr(0, 16), "0700100000000000");
  EXPECT_EQ(entries.at("RST").substr(16, 2), "AB");
  std::string rest;
  for (const Unit& u : units) {
    if (u.control == 0) rest += u.bytes;
  }
  EXPECT_EQ(rest, content.substr(1 << 20));
}

// A file an earlier run began (its record 'A', or 'R' to go again) that has
// no point to go on from (none stored, or one its bytes do not match: with
// ft_use_md5 'N' every point) comes again whole; an append of it tells the
// receiver that it was begun (a point at 0 whose digest matches no bytes),
// so that bytes the earlier run appended are never followed by the file
// again. A file not begun, a failed one and any other mode carry no point.
TEST(SenderContext, ABegunAppendWithoutAPointTellsTheReceiverItWasBegun) {
  const std::string content = randomBytes(70000, 7);
  struct Case {
    char status;
    char override;
    bool points;  // both sides' points at 4096, a digest of no bytes
    bool told;
  };
  const Case cases[] = {{'A', 'A', false, true},  {'R', 'A', false, true}, {'A', 'A', true, true},
                        {'E', 'A', false, false}, {0, 'A', false, false},  {'A', 'Y', false, false},
                        {'A', 'Y', true, false},  {'A', 'N', false, false}};
  std::int32_t id = 5100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("status ") + (c.status != 0 ? c.status : '0') + ", override " +
                 c.override + (c.points ? ", points" : ""));
    fctx::Agent e;
    const std::string path = e.dir.file("log.bin");
    jxtest::writeFile(path, content);
    Transfer first = oneFile(path);
    first.request.id = id++;
    first.chars[fctx::kOverride] = c.override;
    {
      Sending s = start(e, first);
      s.context.reset();
      ft::StatusRecord r = s.session->statusStore().recordAt(0);
      r.setStatus(c.status);
      if (c.points) {
        // As ft_use_md5 'N' stores them: the MD5 of no bytes.
        const ft::RestartPoint empty{4096,
                                     {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80,
                                      0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}};
        r.setSourceRestart(empty);
        r.setDestinationRestart(empty);
      }
      s.session->statusStore().flush();
      s.session->statusStore().close();
    }
    Transfer second = oneFile(path);
    second.request.id = id++;
    second.request.restart = '1';
    second.id2 = first.request.id;
    second.chars[fctx::kOverride] = c.override;
    Sending s = start(e, second);
    const std::vector<Unit> units = fctx::drain(*s.context);
    ASSERT_GE(units.size(), 3u);
    const auto entries = fctx::entries(units[0].bytes);
    if (c.told) {
      EXPECT_EQ(entries.at("RST"), std::string(48, '0'));
    } else {
      EXPECT_EQ(entries.count("RST"), 0u);
    }
    std::string sent;
    for (const Unit& u : units) {
      if (u.control == 0) sent += u.bytes;
    }
    EXPECT_TRUE(sent == content);
  }
}

}  // namespace
}  // namespace ftsend
