// The receiver's file context: streams of the sender's context carried into
// files (md5sum as oracle), text line ends and code kinds, override and
// restart, temporary files, free space, hostile names and planted links,
// and the confirmations in their wire form read at the layout's offsets.
// The test agent's ini file is agent.ini: its temporary files carry its
// prefix, "agent_".
#include "agent/filetransfer/receiver_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/base/fd_guard.h"
#include "agent/filetransfer/file_context_test_util.h"
#include "agent/filetransfer/held_file.h"
#include "platform/logon.h"
#include "tests/support/test_user.h"

namespace ftrecv {
namespace {

using fctx::Confirmation;
using fctx::Transfer;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

// Every file below `root` (relative names), with "/" after directories.
std::set<std::string> listTree(const std::string& root, const std::string& prefix = "") {
  std::set<std::string> out;
  DIR* d = ::opendir((root + prefix).c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix + "/" + name;
    struct stat st {};
    ::lstat((root + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.insert(rel + "/");
      for (const std::string& x : listTree(root, rel)) out.insert(x);
    } else {
      out.insert(rel);
    }
  }
  ::closedir(d);
  return out;
}

// What the test's directory holds as a destination: the tree without the
// agent's temporary directory (tmp/: its stores and its records of what it
// made).
std::set<std::string> destinationTree(const fctx::Agent& e) {
  std::set<std::string> out;
  for (const std::string& x : listTree(e.dir.path())) {
    if (x.rfind("/tmp/", 0) != 0) out.insert(x);
  }
  return out;
}

// A receiving session and its context for a destination.
struct Receiving {
  std::unique_ptr<ft::TransferSession> session;
  std::unique_ptr<ft::ReceiverContext> context;
};

Receiving receive(fttx::Engine& e, const Transfer& t) {
  Receiving r;
  r.session = fctx::receiver(e, t);
  r.context = std::make_unique<ft::ReceiverContext>(*r.session);
  return r;
}

// Units fed straight into the write callback.
void feed(ft::ReceiverContext& r, std::int32_t control, const std::string& bytes = "") {
  CompressError error{};
  ft::ReceiverContext::compressWrite(&r, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::int32_t>(bytes.size()), 0, control, &error);
  EXPECT_EQ(error.number, 0);
}

std::string openBlock(std::int32_t oid, const std::string& name, const std::string& siz = "",
                      const std::string& extra = "", const std::string& extraValue = "") {
  std::vector<std::pair<std::string, std::string>> items{{"OID", std::to_string(oid)},
                                                         {"FNAME", name}};
  if (!siz.empty()) items.emplace_back("SIZ", siz);
  if (!extra.empty()) items.emplace_back(extra, extraValue);
  return fctx::block(items);
}

// The RST value of a restart point after `prefix`: its offset as 8 bytes
// little-endian, then the MD5 of the prefix (md5sum), in upper-case hex.
std::string rstOf(fctx::Agent& e, const std::string& prefix) {
  jxtest::writeFile(e.dir.file("prefix"), prefix);
  const std::string md5 = fctx::md5sum(e.dir.file("prefix"));
  std::string rst;
  for (int i = 0; i < 8; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned>((prefix.size() >> (8 * i)) & 0xFF));
    rst += h;
  }
  for (char ch : md5) rst += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return rst;
}

Transfer wildcard(const std::string& src, const std::string& dst, char type = 'B') {
  Transfer t;
  t.request.srcFile = src + "/*";
  t.request.dstFile = dst + "/*";
  t.request.wildcard = 'Y';
  t.request.type = type;
  t.request.subdirstruct = 1;
  t.chars[fctx::kSubdir] = 'Y';
  return t;
}

TEST(ReceiverContext, ATreeArrivesByteForByteWithItsEmptyFilesAndDirectories) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  const std::string dst = e.dir.file("dst");
  for (const char* d : {"", "/sub", "/sub/deep", "/empty"}) {
    ASSERT_EQ(::mkdir((src + d).c_str(), 0755), 0);
  }
  jxtest::writeFile(src + "/a.bin", randomBytes(140000, 1));
  jxtest::writeFile(src + "/z.bin", "");
  jxtest::writeFile(src + "/sub/b.bin", randomBytes(65536, 2));
  jxtest::writeFile(src + "/sub/deep/c.bin", randomBytes(1, 3));
  std::int32_t id = 6000;
  for (const char compress : {'0', '1'}) {
    SCOPED_TRACE(compress);
    Transfer t = wildcard(src, dst);
    t.request.id = id++;
    t.chars[fctx::kCompress] = compress;
    t.chars[fctx::kOverride] = 'Y';
    auto sender = fctx::sender(e, t);
    ft::SenderContext s(*sender);
    s.remainingCount = sender->statusStore().getRecordCount();
    Receiving r = receive(e, t);
    fctx::pipe(s, r.context.get());
    EXPECT_FALSE(r.context->isFileOpen());
    EXPECT_EQ(listTree(dst), listTree(src));
    for (const char* f : {"/a.bin", "/z.bin", "/sub/b.bin", "/sub/deep/c.bin"}) {
      EXPECT_EQ(fctx::md5sum(dst + f), fctx::md5sum(src + f)) << f;
    }
    std::map<std::string, Confirmation> last;
    for (const Confirmation& c : fctx::confirmations(*r.context)) {
      if (!c.name.empty()) last[c.name] = c;
    }
    EXPECT_EQ(last[dst + "/a.bin"].status, 'C');
    EXPECT_EQ(last[dst + "/a.bin"].filesize, 140000);
    EXPECT_EQ(last[dst + "/z.bin"].status, 'C');
    EXPECT_EQ(last[dst + "/sub/deep"].status, 'C');
    // Created by the first run; existing for the second.
    EXPECT_EQ(last[dst + "/sub/deep"].mslId, compress == '0' ? 0 : -1);
    EXPECT_EQ(last[dst + "/empty"].mslId, compress == '0' ? 0 : -1);
  }
}

TEST(ReceiverContext, TextLineEndsByCodeKindAndNl) {
  struct Case {
    const char* name;
    std::string content;
    std::string code;
    std::string options;
    std::string expected;
  } cases[] = {
      {"default crlf", "one\ntwo\r\n\nlast", "", "", "one\r\ntwo\r\n\r\nlast"},
      {"nl=crlf", "a\nb\n", "", "nl=crlf", "a\r\nb\r\n"},
      {"nl=lf", "a\r\nb\r\nc", "", "nl=lf;READONLY=N", "a\nb\nc"},
      {"nl=none", "a\nb\n", "", "nl=none", "ab"},
      {"ucs-2le", std::string("a\0\n\0b\0", 6), "UCS-2LE", "", std::string("a\0\r\0\n\0b\0", 8)},
      {"ucs-2le lf", std::string("a\0\r\0\n\0", 6), "UCS-2LE", "nl=lf", std::string("a\0\n\0", 4)},
      {"ucs-2be", std::string("\0a\0\n", 4), "UCS-2BE", "", std::string("\0a\0\r\0\n", 6)},
      {"ucs-2be lf", std::string("\0a\0\n", 4), "UCS-2BE", "nl=lf", std::string("\0a\0\n", 4)},
      {"ucs-2be none", std::string("\0a\0\n\0b", 6), "UCS-2BE", "nl=none",
       std::string("\0a\0b", 4)},
  };
  std::int32_t id = 6100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fctx::Agent e;
    const std::string path = e.dir.file("in.txt");
    const std::string target = e.dir.file("out.txt");
    jxtest::writeFile(path, c.content);
    Transfer t;
    t.request.id = id++;
    t.request.srcFile = path;
    t.request.dstFile = target;
    t.request.type = 'T';
    t.request.srcCode = c.code;
    if (!c.options.empty()) t.request.rest = "2=#" + c.options + "#";
    auto sender = fctx::sender(e, t);
    ft::SenderContext s(*sender);
    s.remainingCount = 1;
    Receiving r = receive(e, t);
    fctx::pipe(s, r.context.get());
    EXPECT_EQ(jxtest::readFile(target), c.expected);
  }
}

TEST(ReceiverContext, ATranslationTableOfTheDestination) {
  fctx::Agent e;
  // A table of the sending host's code: 'x' (0x78) stands for 'Y'; read
  // backwards on the receiving side.
  std::string table(512, '\0');
  for (int i = 0; i < 256; ++i) {
    table[static_cast<std::size_t>(i)] = static_cast<char>(i == 'x' ? 'Y' : i);
    table[static_cast<std::size_t>(256 + i)] = 1;
  }
  Transfer t;
  t.request.dstFile = e.dir.file("t.txt");
  t.request.type = 'T';
  t.request.dstCode = table;
  Receiving r = receive(e, t);
  feed(*r.context, 1, openBlock(1, "/any/name", "4"));
  feed(*r.context, 0x100, "Yes");
  feed(*r.context, 2);
  EXPECT_EQ(jxtest::readFile(e.dir.file("t.txt")), "xes\r\n");
}

// A partial file as an earlier run (`id`) of the receiver left it: private,
// with the mark of its transfer (the attribute's name and the id in decimal,
// written out here; kept where the file system has extended attributes).
// What an earlier run of transfer `id` left at `path`: its partial file,
// private, marked, and (`recorded`) in the agent's record of what it made,
// as the receiver records what it makes.
void writePartial(const std::string& path, const std::string& bytes,
                  const std::string& id = "12345", bool recorded = true) {
  jxtest::writeFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ::setxattr(path.c_str(), "user.jx7.made", id.data(), id.size(), 0);
  if (!recorded) return;
  const std::size_t slash = path.rfind('/');
  const sys::WalkedDirectory directory = sys::openNamedDirectory(path.substr(0, slash));
  const std::string name = path.substr(slash + 1);
  const sys::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ft::WrittenDigest written;
  written.add(bytes.data(), bytes.size());
  ft::MadeRecord record;
  ASSERT_TRUE(record.start(directory, name, name, fd.get(), written));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Transfer single(const std::string& target, char override, std::int32_t id = 12345) {
  Transfer t;
  t.request.id = id;
  t.request.dstFile = target;
  t.chars[fctx::kOverride] = override;
  return t;
}

TEST(ReceiverContext, OverrideNeverLeavesAnExistingTargetUntouched) {
  fctx::Agent e;
  const std::string target = e.dir.file("target");
  jxtest::writeFile(target, "original");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  Receiving r = receive(e, single(target, 'N'));
  feed(*r.context, 1, openBlock(7, "/x/target", "3"));
  feed(*r.context, 0, "new");
  feed(*r.context, 2);
  EXPECT_EQ(jxtest::readFile(target), "original");
  const auto cs = fctx::confirmations(*r.context);
  ASSERT_FALSE(cs.empty());
  EXPECT_EQ(cs.back().status, 'E');
  EXPECT_EQ(cs.back().mslId, 63020);
  EXPECT_EQ(cs.back().inserts, "12345|" + target + "|");
  EXPECT_EQ(listTree(e.dir.path()).count("/agent_I6L_7.tmp"), 0u);
}

TEST(ReceiverContext, OverrideYesReplacesOnlyAtACompleteClose) {
  for (const bool temporary : {true, false}) {
    SCOPED_TRACE(temporary);
    fctx::Agent e;
    e.module.tempFile = temporary;
    const std::string target = e.dir.file("target");
    auto fresh = [&] {
      jxtest::writeFile(target, "original content");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    };
    fresh();
    {
      Receiving r = receive(e, single(target, 'Y'));
      feed(*r.context, 1, openBlock(7, "/x/target", "3"));
      if (temporary) {
        // Written beside the target under the transfer's temporary name.
        EXPECT_EQ(r.context->tempPath.getText(), tstring(e.dir.file("agent_I6L_7.tmp").c_str()));
        EXPECT_EQ(jxtest::readFile(target), "original content");
        // Nobody else's while it is written.
        EXPECT_EQ(modeOf(e.dir.file("agent_I6L_7.tmp")), 0600u);
      }
      feed(*r.context, 0, "new");
      feed(*r.context, 2);
      EXPECT_EQ(jxtest::readFile(target), "new");
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      if (temporary) {
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
      EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
      EXPECT_EQ(listTree(e.dir.path()).count("/agent_I6L_7.tmp"), 0u);
    }
    if (!temporary) continue;
    // Interrupted (a cancel, a sync, the next open, a lost connection): the
    // original stays, the data waits under the temporary name, 'A'.
    const std::vector<std::pair<const char*, std::function<void(ft::ReceiverContext&)>>> ends = {
        {"cancel", [](ft::ReceiverContext& r) { r.closeFile(true); }},
        {"sync", [](ft::ReceiverContext& r) { feed(r, ft::CTRLFLG_CMD_SYNC); }},
        {"next open", [](ft::ReceiverContext& r) { feed(r, 1, openBlock(8, "/x/target", "0")); }},
        {"destroyed", [](ft::ReceiverContext&) {}},
    };
    for (const auto& [how, end] : ends) {
      SCOPED_TRACE(how);
      fresh();
      Receiving r = receive(e, single(target, 'Y'));
      feed(*r.context, 1, openBlock(7, "/x/target", "3"));
      feed(*r.context, 0, "partial");
      end(*r.context);
      if (std::string(how) == "destroyed") r.context.reset();
      EXPECT_EQ(jxtest::readFile(target), "original content");
      EXPECT_EQ(jxtest::readFile(e.dir.file("agent_I6L_7.tmp")), "partial");
      if (r.context != nullptr) {
        for (const Confirmation& c : fctx::confirmations(*r.context)) {
          if (c.fileId == 7) {
            EXPECT_EQ(c.status, 'A');
          }
        }
      }
      ::unlink(e.dir.file("agent_I6L_7.tmp").c_str());
    }
  }
}

// Without temporary files a new file and an overwritten one are both
// written under their own name from the first byte: nothing else appears.
TEST(ReceiverContext, WithoutTemporaryFilesTheTargetIsWrittenInPlace) {
  const std::string data = randomBytes(70000, 5);
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    fctx::Agent e;
    e.module.tempFile = false;
    const std::string target = e.dir.file("target");
    if (exists) jxtest::writeFile(target, "original content, longer than nothing");
    std::set<std::string> only = destinationTree(e);
    only.insert("/target");
    Receiving r = receive(e, single(target, 'Y'));
    feed(*r.context, 1, openBlock(7, "/x/target", std::to_string(data.size())));
    EXPECT_TRUE(r.context->tempPath.empty());
    feed(*r.context, 0, data.substr(0, 1000));
    EXPECT_EQ(destinationTree(e), only);
    feed(*r.context, 0, data.substr(1000));
    feed(*r.context, 2);
    EXPECT_EQ(destinationTree(e), only);
    EXPECT_EQ(jxtest::readFile(target), data);
    EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
  }
}

TEST(ReceiverContext, OverrideAppendWritesAtTheEndInPlace) {
  fctx::Agent e;
  const std::string target = e.dir.file("log");
  jxtest::writeFile(target, "old;");
  Receiving r = receive(e, single(target, 'A'));
  feed(*r.context, 1, openBlock(3, "/x/log", "4"));
  EXPECT_TRUE(r.context->tempPath.empty());
  feed(*r.context, 0, "new;");
  feed(*r.context, 2);
  EXPECT_EQ(jxtest::readFile(target), "old;new;");
  const auto cs = fctx::confirmations(*r.context);
  EXPECT_EQ(cs.back().status, 'C');
  EXPECT_EQ(cs.back().filesize, 4);
}

TEST(ReceiverContext, ANameOutsideTheSourceBaseIsRefusedAndNothingIsWrittenOutside) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  const std::string dst = e.dir.file("dst");
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  Transfer t = wildcard(src, dst);
  Receiving r = receive(e, t);
  const std::vector<std::string> names = {
      src + "/../evil", src + "/sub/../../evil",
      "/etc/evil",      e.dir.file("evil"),
      src + "/./evil",  src + "evil",
      src + "/",        "evil",
  };
  std::int32_t oid = 1;
  for (const std::string& name : names) {
    feed(*r.context, 1, openBlock(oid, name, "4"));
    feed(*r.context, 0, "bad!");
    feed(*r.context, 2);
    feed(*r.context, ft::CTRLFLG_CMD_MKDIR,
         fctx::block({{"OID", std::to_string(oid + 100)}, {"FNAME", name}}));
    ++oid;
  }
  std::set<std::int32_t> refused;
  for (const Confirmation& c : fctx::confirmations(*r.context)) {
    EXPECT_NE(c.status, 'C') << c.fileId << " " << c.name;
    if (c.status == 'E' && c.mslId == 63009) refused.insert(c.fileId);
  }
  EXPECT_EQ(refused.size(), 2 * names.size());
  EXPECT_EQ(listTree(e.dir.path()).count("/evil"), 0u);
  EXPECT_EQ(listTree(dst), std::set<std::string>());
  EXPECT_NE(e.logText().find("63009"), std::string::npos);
}

TEST(ReceiverContext, APlantedLinkIsNeverWrittenThrough) {
  fctx::Agent e;
  const std::string victim = e.dir.file("victim");
  const std::string target = e.dir.file("target");
  struct Case {
    const char* name;
    bool temporary;
    char override;
    const char* linkAt;  // "tmp" or "target"
    char status;
  } cases[] = {
      {"at the temporary name", true, 'Y', "tmp", 'C'},
      {"at the target, replaced", true, 'Y', "target", 'C'},
      {"at the target, in place", false, 'Y', "target", 'E'},
      {"at the target, appended", true, 'A', "target", 'E'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.module.tempFile = c.temporary;
    jxtest::writeFile(victim, "precious");
    ::unlink(target.c_str());
    ::unlink(e.dir.file("agent_I6L_7.tmp").c_str());
    if (std::string(c.linkAt) == "tmp") jxtest::writeFile(target, "old");
    const std::string link =
        std::string(c.linkAt) == "tmp" ? e.dir.file("agent_I6L_7.tmp") : target;
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    Receiving r = receive(e, single(target, c.override));
    feed(*r.context, 1, openBlock(7, "/x/target", "3"));
    feed(*r.context, 0, "new");
    feed(*r.context, 2);
    EXPECT_EQ(jxtest::readFile(victim), "precious");
    EXPECT_EQ(fctx::confirmations(*r.context).back().status, c.status);
    if (c.status == 'C') {
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(jxtest::readFile(target), "new");
    }
  }
}

TEST(ReceiverContext, NoLinkBelowTheDestinationIsEnteredByTheAgent) {
  // A link in the destination's tree, even one of the agent's own: the
  // files and directories meant below it go nowhere.
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  const std::string dst = e.dir.file("dst");
  const std::string elsewhere = e.dir.file("elsewhere");
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dst + "/linked").c_str()), 0);
  Receiving r = receive(e, wildcard(src, dst));
  feed(*r.context, 6, fctx::block({{"OID", "1"}, {"FNAME", src + "/linked/made"}}));
  feed(*r.context, 1, openBlock(2, src + "/linked/f.dat", "3"));
  feed(*r.context, 0, "abc");
  feed(*r.context, 2);
  feed(*r.context, 1, openBlock(3, src + "/plain/g.dat", "3"));
  feed(*r.context, 0, "def");
  feed(*r.context, 2);
  std::map<std::int32_t, char> status;
  std::map<std::int32_t, std::int32_t> number;
  for (const auto& c : fctx::confirmations(*r.context)) {
    status[c.fileId] = c.status;
    if (c.mslId != 0) number[c.fileId] = c.mslId;
  }
  EXPECT_EQ(status[1], 'E');
  EXPECT_EQ(number[1], 11483);
  EXPECT_EQ(status[2], 'E');
  EXPECT_EQ(number[2], 11483);
  EXPECT_EQ(status[3], 'C');
  EXPECT_EQ(listTree(elsewhere), std::set<std::string>());
  EXPECT_EQ(jxtest::readFile(dst + "/plain/g.dat"), "def");
}

TEST(ReceiverContext, AnExistingDirectoryIsConfirmedWithMinusOne) {
  fctx::Agent e;
  const std::string src = e.dir.file("src");
  const std::string dst = e.dir.file("dst");
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dst + "/there").c_str(), 0755), 0);
  Receiving r = receive(e, wildcard(src, dst));
  feed(*r.context, 6, fctx::block({{"OID", "4"}, {"FNAME", src + "/there"}}));
  feed(*r.context, 6, fctx::block({{"OID", "5"}, {"FNAME", src + "/new/deeper"}}));
  feed(*r.context, 6, fctx::block({{"FNAME", src + "/x"}}));
  const auto cs = fctx::confirmations(*r.context);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].fileId, 4);
  EXPECT_EQ(cs[0].status, 'C');
  EXPECT_EQ(cs[0].mslId, -1);
  EXPECT_EQ(cs[0].name, dst + "/there");
  EXPECT_EQ(cs[1].status, 'C');
  EXPECT_EQ(cs[1].mslId, 0);
  EXPECT_EQ(cs[2].fileId, -1);
  EXPECT_EQ(cs[2].status, 'E');
  EXPECT_EQ(cs[2].mslId, 11485);
  struct stat st {};
  EXPECT_EQ(::stat((dst + "/new/deeper").c_str(), &st), 0);
}

TEST(ReceiverContext, ARestartDropsWhatTheTemporaryFileHeldBeyondThePoint) {
  // The earlier run wrote past its last confirmed point before it broke off;
  // the source now ends sooner than those bytes did.
  fctx::Agent e;
  const std::string target = e.dir.file("big");
  const std::string content = randomBytes((1 << 20) + 5000, 10);
  const std::size_t point = 1 << 20;
  const std::string rst = rstOf(e, content.substr(0, point));
  writePartial(e.dir.file("agent_I6L_7.tmp"), content.substr(0, point) + randomBytes(20000, 11));
  Transfer t = single(target, 'Y', 20000);
  t.request.restart = '1';
  t.id2 = 12345;
  Receiving r = receive(e, t);
  feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size()), "RST", rst));
  ASSERT_TRUE(r.context->isFileOpen());
  feed(*r.context, 0, content.substr(point));
  feed(*r.context, 2);
  const std::string written = jxtest::readFile(target);
  EXPECT_EQ(written.size(), content.size());
  EXPECT_TRUE(written == content);
  EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
}

TEST(ReceiverContext, ARestartGoesOnInTheTemporaryFileAtAMatchingPointOnly) {
  fctx::Agent e;
  const std::string target = e.dir.file("big");
  const std::string content = randomBytes((1 << 20) + 5000, 9);
  const std::string prefix = content.substr(0, 70000);
  const std::string rst = rstOf(e, prefix);
  std::string wrong = rst;
  wrong[20] = wrong[20] == '0' ? '1' : '0';
  for (const bool match : {true, false}) {
    SCOPED_TRACE(match);
    // The first transfer (12345) left its temporary file; this one continues it.
    writePartial(e.dir.file("agent_I6L_7.tmp"), prefix);
    Transfer t = single(target, 'Y', 20000);
    t.request.restart = '1';
    t.id2 = 12345;
    Receiving r = receive(e, t);
    feed(*r.context, 1,
         openBlock(7, "/x/big", std::to_string(content.size()), "RST", match ? rst : wrong));
    if (!match) {
      EXPECT_FALSE(r.context->isFileOpen());
      EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'R');
      EXPECT_EQ(jxtest::readFile(e.dir.file("agent_I6L_7.tmp")), prefix);
      continue;
    }
    ASSERT_TRUE(r.context->isFileOpen());
    feed(*r.context, 0, content.substr(prefix.size()));
    feed(*r.context, 2);
    EXPECT_EQ(jxtest::readFile(target), content);
    const auto cs = fctx::confirmations(*r.context);
    EXPECT_EQ(cs.back().status, 'C');
    EXPECT_EQ(cs.back().filesize, static_cast<std::int64_t>(content.size()));
  }
}

// A restart goes on in a temporary file only when the agent's record shows
// it is the very file the earlier run made (and it is the writer's, one
// link, mode 0600, with its transfer's mark where the file system keeps
// one): anything else at the name is no partial file (11498), the file
// comes again whole ('R') and is written anew under another name; the file
// found there is never written, continued, moved into place or removed.
TEST(ReceiverContext, ARestartGoesOnOnlyInATemporaryFileTheWriterMade) {
  const std::string content = randomBytes(100000, 13);
  const std::string prefix = content.substr(0, 70000);
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* mark;
    // How the file came there: 'n' no record of it, 'r' recorded, 'o'
    // another file renamed over the recorded one, 'c' recorded, then a
    // byte changed (the same inode: what a reused inode number shows where
    // no birth time tells files apart).
    char how;
    const char* why;
  };
  std::vector<Case> cases = {
      {"readable by others", 0644, ::geteuid(), "12345", 'r', "mode 0644"},
      {"made for another transfer", 0600, ::geteuid(), "17", 'r', "not made for this transfer"},
      // The writer's other private file, where no mark tells it apart.
      {"without a record", 0600, ::geteuid(), "", 'n', "no record of it"},
      {"renamed over the one made", 0600, ::geteuid(), "", 'o', "another file than the one made"},
      {"other bytes in the one made", 0600, ::geteuid(), "12345", 'c', "other bytes than written"}};
  if (::geteuid() == 0) {
    cases.push_back({"another owner's", 0600, 65534, "12345", 'r', "owned by 65534, not by 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fctx::Agent e;
    const mode_t mask = ::umask(022);
    const std::string target = e.dir.file("big");
    const std::string temp = e.dir.file("agent_I6L_7.tmp");
    writePartial(temp, prefix, c.mark, c.how != 'n');
    if (c.how == 'o') {
      writePartial(e.dir.file("other"), prefix, c.mark, false);
      ASSERT_EQ(::rename(e.dir.file("other").c_str(), temp.c_str()), 0);
    }
    if (c.how == 'c') {
      const sys::FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(fd.get(), "#", 1, 1000), 1);
    }
    if (*c.mark == '\0') ::removexattr(temp.c_str(), "user.jx7.made");
    ASSERT_EQ(::chmod(temp.c_str(), c.mode), 0);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(temp.c_str(), c.owner, c.owner), 0);
    }
    const int kept = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    const std::string rst = rstOf(e, prefix);
    std::set<std::string> left = destinationTree(e);
    left.insert("/big");
    Transfer t = single(target, 'Y', 20000);
    t.request.restart = '1';
    t.id2 = 12345;
    Receiving r = receive(e, t);
    feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size()), "RST", rst));
    EXPECT_FALSE(r.context->isFileOpen());
    EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'R');
    const std::string log = jxtest::readFile(e.dir.file("agent.log"));
    EXPECT_NE(log.find("00011498 " + temp + "|" + c.why + "|"), std::string::npos);
    // One that looks like the writer's is named for an administrator.
    const bool looksMade = c.mode == 0600 && c.owner == ::geteuid();
    EXPECT_EQ(log.find("00011499 " + temp + "|" + c.why + "|") != std::string::npos, looksMade);
    feed(*r.context, 0, content.substr(prefix.size()));
    // The restart pass: the file whole, without a point.
    feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size())));
    ASSERT_TRUE(r.context->isFileOpen());
    const std::string written(r.context->tempPath.c_str());
    EXPECT_NE(written, temp);
    EXPECT_EQ(written.rfind(e.dir.file("agent_"), 0), 0u) << written;
    EXPECT_EQ(modeOf(written), 0600u);
    feed(*r.context, 0, content);
    feed(*r.context, 2);
    EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
    EXPECT_EQ(jxtest::readFile(target), content);
    EXPECT_EQ(modeOf(target), 0644u);
    struct stat his {
    }, now{};
    ASSERT_EQ(::fstat(kept, &his), 0);
    ASSERT_EQ(::stat(target.c_str(), &now), 0);
    EXPECT_NE(his.st_ino, now.st_ino);
    EXPECT_EQ(his.st_size, static_cast<off_t>(prefix.size()));
    EXPECT_EQ(destinationTree(e), left);
    ::close(kept);
    ::umask(mask);
  }
}

// A restart point with nothing here that holds the bytes before it (the
// earlier run's partial file is gone): the sender goes on from the point,
// so writing anew would give a file without its start. The file is asked
// for again whole ('R') and nothing is created.
TEST(ReceiverContext, ARestartPointWithoutItsPartialFileAsksForTheFileWhole) {
  const std::string content = randomBytes(100000, 12);
  const std::string prefix = content.substr(0, 70000);
  for (const bool temporary : {true, false}) {
    SCOPED_TRACE(temporary);
    fctx::Agent e;
    e.module.tempFile = temporary;
    const std::string rst = rstOf(e, prefix);
    const std::set<std::string> before = destinationTree(e);
    Transfer t = single(e.dir.file("big"), 'Y', 20000);
    t.request.restart = '1';
    t.id2 = 12345;
    Receiving r = receive(e, t);
    feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size()), "RST", rst));
    EXPECT_FALSE(r.context->isFileOpen());
    EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'R');
    // The data that follows from the point goes nowhere.
    feed(*r.context, 0, content.substr(prefix.size()));
    feed(*r.context, 2);
    EXPECT_EQ(destinationTree(e), before);
  }
}

TEST(ReceiverContext, RestartTwoDropsThePartialFileTheEarlierRunLeft) {
  fctx::Agent e;
  const std::string target = e.dir.file("big");
  const std::string content = randomBytes(70000, 10);
  // What the earlier run (12345) left of OID 7, and of another run.
  writePartial(e.dir.file("agent_I6L_7.tmp"), content.substr(0, 30000));
  jxtest::writeFile(e.dir.file("agent_I6M_7.tmp"), "another run's");
  Transfer t = single(target, 'Y', 20000);
  t.request.restart = '2';
  t.id2 = 12345;
  Receiving r = receive(e, t);
  feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size())));
  ASSERT_TRUE(r.context->isFileOpen());
  struct stat st {};
  EXPECT_NE(::lstat(e.dir.file("agent_I6L_7.tmp").c_str(), &st), 0);
  feed(*r.context, 0, content);
  feed(*r.context, 2);
  EXPECT_EQ(jxtest::readFile(target), content);
  EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
  EXPECT_EQ(jxtest::readFile(e.dir.file("agent_I6M_7.tmp")), "another run's");
}

// A restart with override 'N' that sends a file whole again (no restart
// point) may meet the file the earlier run moved into place before its
// confirmation went: the same bytes confirm 'C', other bytes 63020; the
// target is never replaced and nothing temporary stays.
TEST(ReceiverContext, ARestartWithoutOverrideComparesWithTheTargetAndKeepsIt) {
  fctx::Agent e;
  const std::string target = e.dir.file("kept");
  const std::string content = randomBytes(70000, 11);
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    std::string there = content;
    if (!same) there[40000] = static_cast<char>(there[40000] ^ 1);
    jxtest::writeFile(target, there);
    Transfer t = single(target, 'N', 20001);
    t.request.restart = '1';
    t.id2 = 20000;
    Receiving r = receive(e, t);
    feed(*r.context, 1, openBlock(3, "/x/kept", std::to_string(content.size())));
    ASSERT_TRUE(r.context->isFileOpen());
    feed(*r.context, 0, content);
    feed(*r.context, 2);
    const auto cs = fctx::confirmations(*r.context);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].status, same ? 'C' : 'E');
    EXPECT_EQ(cs[0].mslId, same ? 0 : 63020);
    EXPECT_EQ(jxtest::readFile(target), there);
    struct stat st {};
    EXPECT_NE(::stat(e.dir.file("agent_13F6_3.tmp").c_str(), &st), 0);  // 20000 in base 26
  }
}

// Removes the agent's records of what its transfers wrote (its state
// directory below the test's one).
void forgetRecords(const fctx::Agent& e) {
  for (const std::string& name : listTree(e.dir.path())) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".made") == 0) {
      ASSERT_EQ(::unlink((e.dir.path() + name).c_str()), 0);
    }
  }
}

// An append to a file that was there, resumed: it goes on after the file's
// own bytes and those the earlier run appended, as the agent's record of
// them proves; the earlier run's own bytes go where its point does not hold
// (the file comes again whole) or where there is none (a restart without a
// point, restart '2'); bytes it cannot prove (no record of what was
// appended: an earlier release's run; an appended byte changed; bytes added
// after them since) are refused (11489, the reason its last insert) and the
// target is left as it is, neither cut nor written. A point at 0 (the
// sender's word that the earlier run began the file, its digest matching
// nothing) goes on from the file's start over the bytes the record proves.
// The target never holds the file's bytes twice.
TEST(ReceiverContext, AnAppendResumesAfterTheOldBytesAndWhatWasAppended) {
  const std::string old = "the log's own bytes;" + randomBytes(5000, 21);
  const std::string content = randomBytes((1 << 20) + 70000, 22);
  const std::size_t point = 1 << 20;
  struct Case {
    const char* what;
    char restart;
    // The open's point: 'p' at the earlier run's point, 'w' one it does
    // not hold, '0' at 0 (begun), '-' none.
    char rst;
    // Between the runs: 'n' nothing, 'a' a byte the earlier run appended
    // changed, 'o' a byte of the file's own changed, 'd' 100 bytes added
    // after the end (the owner's, after a kill), 'r' the agent's record
    // gone (as an earlier release leaves it).
    char change;
    // 'C' continued, 'R' cut back and asked for whole, 'A' appended anew,
    // 'E' refused.
    char outcome;
    const char* why;  // of a refusal
  };
  const Case cases[] = {
      {"at its point", '1', 'p', 'n', 'C', ""},
      {"its own bytes changed", '1', 'p', 'o', 'C', ""},
      {"at a point it does not hold", '1', 'w', 'n', 'R', ""},
      {"begun, at 0", '1', '0', 'n', 'A', ""},
      {"killed before its first point", '1', '-', 'n', 'A', ""},
      {"started anew", '2', '-', 'n', 'A', ""},
      {"an appended byte changed", '1', 'p', 'a', 'E', "other bytes than written"},
      {"an appended byte changed, no point", '1', '-', 'a', 'E', "other bytes than written"},
      {"an appended byte changed, started anew", '2', '-', 'a', 'E', "other bytes than written"},
      {"bytes added after it", '1', 'p', 'd', 'E', "longer than written"},
      {"bytes added after it, begun", '1', '0', 'd', 'E', "longer than written"},
      {"bytes added after it, no point", '1', '-', 'd', 'E', "longer than written"},
      {"bytes added after it, started anew", '2', '-', 'd', 'E', "longer than written"},
      {"without the agent's record", '1', 'p', 'r', 'E', "no record of what was appended"},
      {"without the agent's record, begun", '1', '0', 'r', 'E', "no record of what was appended"},
  };
  for (const bool temporary : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (temporary ? ", temporary files" : ", in place"));
      fctx::Agent e;
      e.module.tempFile = temporary;
      const std::string target = e.dir.file("log");
      jxtest::writeFile(target, old);
      const std::string rst = rstOf(e, content.substr(0, point));
      {
        // The earlier run (12345): beyond its point when it stopped.
        Receiving r = receive(e, single(target, 'A'));
        feed(*r.context, 1, openBlock(7, "/x/log", std::to_string(content.size())));
        ASSERT_TRUE(r.context->isFileOpen());
        feed(*r.context, 0, content.substr(0, point));
        feed(*r.context, 5, fctx::block({{"RST", rst}}));
        feed(*r.context, 0, content.substr(point, 30000));
      }
      std::string own = old;
      std::string there = jxtest::readFile(target);
      ASSERT_EQ(there, old + content.substr(0, point + 30000));
      if (c.change == 'a' || c.change == 'o') {
        const std::size_t at = c.change == 'a' ? old.size() + 1000 : 10;
        there[at] = static_cast<char>(there[at] ^ 1);
        if (c.change == 'o') own[at] = there[at];
        jxtest::writeFile(target, there);
      }
      if (c.change == 'd') {
        there += randomBytes(100, 26);
        own = there;
        jxtest::writeFile(target, there);
      }
      if (c.change == 'r') forgetRecords(e);
      Transfer t = single(target, 'A', c.restart == '2' ? 20000 : 12346);
      t.request.restart = c.restart;
      t.id2 = 12345;
      Receiving r = receive(e, t);
      std::string wrong = rst;
      wrong[20] = wrong[20] == '0' ? '1' : '0';
      const std::string size = std::to_string(content.size());
      const std::string begun(48, '0');
      feed(*r.context, 1,
           c.rst == '-' ? openBlock(7, "/x/log", size)
                        : openBlock(7, "/x/log", size, "RST",
                                    c.rst == 'p'   ? rst
                                    : c.rst == '0' ? begun
                                                   : wrong));
      if (c.outcome == 'E') {
        EXPECT_FALSE(r.context->isFileOpen());
        const auto cs = fctx::confirmations(*r.context);
        ASSERT_FALSE(cs.empty());
        EXPECT_EQ(cs.back().status, 'E');
        EXPECT_EQ(cs.back().mslId, 11489);
        EXPECT_EQ(cs.back().inserts, std::to_string(t.request.id) + "|log|" + c.why + "|");
        EXPECT_TRUE(jxtest::readFile(target) == there);
        continue;
      }
      if (c.outcome == 'R') {
        EXPECT_FALSE(r.context->isFileOpen());
        EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'R');
        EXPECT_TRUE(jxtest::readFile(target) == own);
        // The restart pass: the file whole, without a point.
        feed(*r.context, 1, openBlock(7, "/x/log", size));
      }
      ASSERT_TRUE(r.context->isFileOpen());
      EXPECT_TRUE(r.context->tempPath.empty());
      feed(*r.context, 0, c.outcome == 'C' ? content.substr(point) : content);
      feed(*r.context, 2);
      const auto cs = fctx::confirmations(*r.context);
      ASSERT_FALSE(cs.empty());
      EXPECT_EQ(cs.back().status, 'C');
      EXPECT_EQ(cs.back().filesize, static_cast<std::int64_t>(content.size()));
      EXPECT_TRUE(jxtest::readFile(target) == own + content);
      // Done: no record is left to go on with.
      for (const std::string& name : listTree(e.dir.path())) {
        EXPECT_EQ(name.find(".made"), std::string::npos) << name;
      }
    }
  }
}

// A new file written in place (no temporary files; override 'N', or 'A' to
// no file) goes on after a restart as the file the earlier run provably
// made: at its point, or written anew where the earlier run left no point
// (never appended to), and new when done. One the agent's record does not
// prove is neither replaced nor appended to (63020, 11489) and, looking
// like the writer's, is named for an administrator (11499), also at a
// point whose bytes from the start it holds: nothing tells such a file from
// one appended to by a run that kept no record.
TEST(ReceiverContext, ANewFileWrittenInPlaceResumesOnlyAsTheRecordProvesIt) {
  const std::string content = randomBytes((1 << 20) + 70000, 23);
  const std::size_t point = 1 << 20;
  for (const char override : {'N', 'A'}) {
    for (const bool recorded : {true, false}) {
      for (const bool withPoint : {true, false}) {
        SCOPED_TRACE(std::string(1, override) + (recorded ? ", recorded" : ", no record") +
                     (withPoint ? ", at its point" : ", no point"));
        fctx::Agent e;
        e.module.tempFile = false;
        const mode_t mask = ::umask(022);
        const std::string target = e.dir.file("new");
        const std::string rst = rstOf(e, content.substr(0, point));
        {
          Receiving r = receive(e, single(target, override));
          feed(*r.context, 1, openBlock(7, "/x/new", std::to_string(content.size())));
          ASSERT_TRUE(r.context->isFileOpen());
          feed(*r.context, 0, content.substr(0, point));
          feed(*r.context, 5, fctx::block({{"RST", rst}}));
          feed(*r.context, 0, content.substr(point, 30000));
        }
        const std::string there = jxtest::readFile(target);
        if (!recorded) forgetRecords(e);
        Transfer t = single(target, override, 12346);
        t.request.restart = '1';
        t.id2 = 12345;
        Receiving r = receive(e, t);
        const std::string size = std::to_string(content.size());
        feed(*r.context, 1,
             withPoint ? openBlock(7, "/x/new", size, "RST", rst) : openBlock(7, "/x/new", size));
        const std::string log = jxtest::readFile(e.dir.file("agent.log"));
        if (!recorded) {
          EXPECT_FALSE(r.context->isFileOpen());
          const auto cs = fctx::confirmations(*r.context);
          ASSERT_FALSE(cs.empty());
          EXPECT_EQ(cs.back().mslId, override == 'N' ? 63020 : 11489);
          EXPECT_TRUE(jxtest::readFile(target) == there);
          EXPECT_NE(log.find("00011499 " + target + "|no record of it|"), std::string::npos);
          ::umask(mask);
          continue;
        }
        EXPECT_EQ(log.find("00011499 "), std::string::npos);
        ASSERT_TRUE(r.context->isFileOpen());
        feed(*r.context, 0, withPoint ? content.substr(point) : content);
        feed(*r.context, 2);
        EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
        EXPECT_TRUE(jxtest::readFile(target) == content);
        EXPECT_EQ(modeOf(target), 0644u);
        ::umask(mask);
      }
    }
  }
}

// With temporary files, a restart point that meets no partial file but a
// target that may not be replaced (override 'N'; the earlier run may have
// moved its file there) never goes on in the target: the file comes again
// whole and is compared at its close.
TEST(ReceiverContext, ARestartPointNeverContinuesATargetThatMayNotBeReplaced) {
  fctx::Agent e;
  const std::string content = randomBytes((1 << 20) + 5000, 24);
  const std::size_t point = 1 << 20;
  const std::string target = e.dir.file("kept");
  // His older, shorter copy: the same first bytes.
  const std::string his = content.substr(0, point + 100);
  jxtest::writeFile(target, his);
  Transfer t = single(target, 'N', 20001);
  t.request.restart = '1';
  t.id2 = 20000;
  Receiving r = receive(e, t);
  const std::string size = std::to_string(content.size());
  feed(*r.context, 1, openBlock(3, "/x/kept", size, "RST", rstOf(e, content.substr(0, point))));
  EXPECT_FALSE(r.context->isFileOpen());
  EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'R');
  EXPECT_TRUE(jxtest::readFile(target) == his);
  feed(*r.context, 1, openBlock(3, "/x/kept", size));
  ASSERT_TRUE(r.context->isFileOpen());
  feed(*r.context, 0, content);
  feed(*r.context, 2);
  EXPECT_EQ(fctx::confirmations(*r.context).back().mslId, 63020);
  EXPECT_TRUE(jxtest::readFile(target) == his);
}

// The record counts a file's first bytes as soon as they are written (a run
// stopped before its first restart point leaves a file it proves), in
// every way a file is written: a temporary file, in place, appended.
TEST(ReceiverContext, TheRecordCountsTheFirstBytesAtOnce) {
  const std::string content = randomBytes(3 << 20, 25);
  for (const char override : {'N', 'A'}) {
    for (const bool temporary : {true, false}) {
      SCOPED_TRACE(std::string(1, override) + (temporary ? ", temporary file" : ", in place"));
      fctx::Agent e;
      e.module.tempFile = temporary;
      const std::string target = e.dir.file("first");
      if (override == 'A') jxtest::writeFile(target, "own bytes;");
      Receiving r = receive(e, single(target, override));
      feed(*r.context, 1, openBlock(7, "/x/first", std::to_string(content.size())));
      ASSERT_TRUE(r.context->isFileOpen());
      feed(*r.context, 0, content.substr(0, 32000));
      std::vector<std::string> lines;
      for (const std::string& name : listTree(e.dir.path())) {
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".made") == 0) {
          const std::string text = jxtest::readFile(e.dir.path() + name);
          for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
               at = end + 1) {
            lines.push_back(text.substr(at, end - at));
          }
        }
      }
      // A file made ("jx7-made 3": the count, the tag and its key last) or
      // bytes appended ("jx7-made 4": its base before the count, and after
      // the key the count and tag of the write under way, recorded before
      // the bytes were written).
      ASSERT_EQ(lines.size(), override == 'A' ? 13u : 10u);
      EXPECT_EQ(lines[0], override == 'A' ? "jx7-made 4" : "jx7-made 3");
      const std::size_t count = override == 'A' ? 11 : 7;
      const std::size_t key = override == 'A' ? 10 : 9;
      if (override == 'A') {
        EXPECT_EQ(lines[7], "10");
      }
      EXPECT_EQ(lines[count], "32000");
      jxtest::writeFile(e.dir.file("first32000"), content.substr(0, 32000));
      EXPECT_EQ(lines[count + 1],
                fctx::poly1305Prefixes(e.dir.file("first32000"), lines[key], {32000})[0]);
    }
  }
}

TEST(ReceiverContext, ARestartPointIsConfirmedWithTheReceiversOwn) {
  fctx::Agent e;
  Transfer t = single(e.dir.file("f"), 'Y');
  t.request.type = 'T';
  Receiving r = receive(e, t);
  feed(*r.context, 1, openBlock(7, "/x/f", "2000000"));
  feed(*r.context, 0x100, "line");
  const std::string sent = std::string("0400000000000000") + std::string(32, 'A');
  feed(*r.context, 5, fctx::block({{"RST", sent}}));
  feed(*r.context, 5, fctx::block({{"RST", "00"}}));  // not a point: ignored
  feed(*r.context, 5, fctx::block({{"XYZ", "1"}}));
  const auto cs = fctx::confirmations(*r.context);
  ASSERT_EQ(cs.size(), 1u);
  ASSERT_EQ(cs[0].restart.size(), 50u);
  EXPECT_EQ(static_cast<unsigned char>(cs[0].restart[0]), 24u);
  EXPECT_EQ(fctx::hexOf(cs[0].restart.substr(1, 8)), "0400000000000000");
  EXPECT_EQ(static_cast<unsigned char>(cs[0].restart[25]), 24u);
  // The receiver's point: "line" and its CR LF, flushed, with their MD5.
  EXPECT_EQ(fctx::hexOf(cs[0].restart.substr(26, 8)), "0600000000000000");
  jxtest::writeFile(e.dir.file("six"), "line\r\n");
  EXPECT_EQ(fctx::hexOf(cs[0].restart.substr(34, 16)), fctx::md5sum(e.dir.file("six")));
  EXPECT_EQ(jxtest::readFile(e.dir.file("agent_I6L_7.tmp")), "line\r\n");
}

// The agent's record of the file it makes, at every restart point the
// sender is told of and at a stop midway, holds the count of the bytes in
// the file and their tag under the record's key (Poly1305 written out in
// Python as the oracle), one key for the file: no byte is missing or extra.
TEST(ReceiverContext, TheRecordAtEachRestartPointAndAtAStopHoldsTheTagOfTheFile) {
  fctx::Agent e;
  const std::string content = randomBytes(5 << 20, 12);
  Receiving r = receive(e, single(e.dir.file("big"), 'Y'));
  feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(content.size())));
  const std::string temp = e.dir.file("agent_I6L_7.tmp");
  // The record's count, tag and key (its last three lines), as saved now.
  std::vector<std::int64_t> counts;
  std::vector<std::string> digests;
  std::set<std::string> keys;
  const auto saved = [&] {
    std::string file;
    for (const std::string& name : listTree(e.dir.path())) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".made") == 0) file = name;
    }
    ASSERT_FALSE(file.empty());
    const std::string text = jxtest::readFile(e.dir.path() + file);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 10u) << text;
    ASSERT_EQ(lines[0], "jx7-made 3");
    counts.push_back(std::stoll(lines[7]));
    digests.push_back(lines[8]);
    keys.insert(lines[9]);
  };
  // Frames of an agent-to-agent transfer; a point now and then; stopped at
  // about three quarters.
  const std::string sent = std::string("0400000000000000") + std::string(32, 'A');
  std::vector<std::int64_t> points;
  std::size_t at = 0;
  for (int frame = 1; at < content.size() * 3 / 4; ++frame) {
    const std::size_t n = std::min<std::size_t>(32236, content.size() - at);
    feed(*r.context, 0, content.substr(at, n));
    at += n;
    if (frame % 29 == 0) {
      feed(*r.context, 5, fctx::block({{"RST", sent}}));
      points.push_back(static_cast<std::int64_t>(at));
      saved();
    }
  }
  r.context->closeFile(true);
  points.push_back(static_cast<std::int64_t>(at));
  saved();
  ASSERT_GE(points.size(), 5u);
  EXPECT_EQ(counts, points);
  EXPECT_EQ(jxtest::readFile(temp).size(), at);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(digests, fctx::poly1305Prefixes(temp, *keys.begin(), points));
}

TEST(ReceiverContext, ConfirmationsInWireFormAndMerged) {
  ft::ConfirmationsContent content;
  ft::DataConfirmation a;
  a.fileId = 1;
  a.status = 'A';
  a.fileName = std::string(20, 'n');
  content.add(a);
  ft::DataConfirmation data;
  data.fileId = 1;
  data.status = 'A';
  content.add(data);  // merged: the name stays
  ft::DataConfirmation error;
  error.fileId = 1;
  error.setError(63024, "1|x|");
  content.add(error);
  ft::DataConfirmation b;
  b.fileId = 2;
  b.status = 'C';
  b.inserts = "ins|";
  b.filesize = 1LL << 33;
  content.add(b);
  content.sync();
  ASSERT_EQ(content.count(), 2u);
  // As an FTXQUIT body: the first record at 32, the second behind it.
  std::vector<std::uint8_t> body(32 + content.storedBytes(), 0xEE);
  EXPECT_EQ(content.frontLength(), 48u + 20 + 4);
  const ft::DataConfirmation first = content.take(body.data() + 32, 32);
  EXPECT_EQ(first.mslId, 63024);
  content.take(body.data() + 32 + 72, 32 + 72);
  auto le = [&](std::size_t at, std::size_t w) { return fttest::le(body, at, w); };
  EXPECT_EQ(le(32, 4), 1);
  EXPECT_EQ(body[36], 'E');
  EXPECT_EQ(le(48, 4), 80);  // dstname_dist
  EXPECT_EQ(le(52, 4), 20);
  EXPECT_EQ(le(56, 4), 63024);
  EXPECT_EQ(le(60, 4), 100);  // msl_dist, behind the name
  EXPECT_EQ(le(64, 4), 4);
  EXPECT_EQ(le(72, 4), 0);  // no restart info
  EXPECT_EQ(std::string(body.begin() + 100, body.begin() + 104), "1|x|");
  EXPECT_EQ(le(104, 4), 2);
  EXPECT_EQ(body[108], 'C');
  EXPECT_EQ(le(112, 8), 1LL << 33);
  EXPECT_EQ(le(124, 4), 0);    // no name
  EXPECT_EQ(le(132, 4), 152);  // the first variable part at 104 + 48
  EXPECT_EQ(std::string(body.begin() + 152, body.end()), "ins|");
  EXPECT_EQ(content.count(), 0u);
  EXPECT_EQ(content.storedBytes(), 0u);
}

TEST(ReceiverContext, AnOversizedConfirmationIsCutNotDropped) {
  ft::ConfirmationsContent content;
  ft::DataConfirmation c;
  c.fileId = 9;
  c.fileName = std::string(9000, 'n');
  c.setError(63018, std::string(5000, 'i'));
  c.slot1Length = 24;
  c.slot2Length = 24;
  content.add(c);
  content.sync();
  ASSERT_EQ(content.count(), 1u);
  EXPECT_LE(content.frontLength(), ft::ConfirmationsContent::kMaxRecord);
  std::vector<std::uint8_t> wire(content.frontLength());
  const ft::DataConfirmation taken = content.take(wire.data(), 0);
  EXPECT_EQ(taken.status, 'E');
  EXPECT_EQ(taken.mslId, 63018);
  EXPECT_FALSE(taken.fileName.empty());
  EXPECT_FALSE(taken.inserts.empty());
  EXPECT_EQ(fttest::le(wire, 40, 4), 50);  // the restart info kept whole
}

// Root only: a transfer with a user of its own.
class ReceiverContextUser : public jxtest::UserTestBase {};

TEST_F(ReceiverContextUser, FilesAreWrittenAsTheUserAndTheAgentIsItselfBetween) {
  fctx::Agent e;
  e.context->logon = true;
  platform::setPamService(user_.pamService());
  const std::string base = user_.home() + "/base";
  const std::string mine = base + "/in";
  const std::string closed = base + "/closed";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), user_.uid(), user_.gid()), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  // A file of root's in the user's directory, replaced by the transfer.
  jxtest::writeFile(mine + "/replaced", "root's");
  // Text: the close flushes what is buffered (a scope inside the close's).
  Transfer t = wildcard("/src", base, 'T');
  t.request.id = 777;
  t.chars[fctx::kOverride] = 'Y';
  t.request.dstLogin = user_.name();
  t.request.dstPassword = fttx::serverCipher(jxtest::TestUser::kPassword, 777);
  Receiving r;
  r.session = fctx::receiver(e, t);
  try {
    r.session->logonUser();
  } catch (...) {
    FAIL() << e.logText();
  }
  ASSERT_TRUE(r.session->impersonates());
  r.context = std::make_unique<ft::ReceiverContext>(*r.session);
  feed(*r.context, 1, openBlock(1, "/src/in/replaced", "5"));
  EXPECT_EQ(::geteuid(), 0u);
  feed(*r.context, 0x100, "users");
  feed(*r.context, 2);
  EXPECT_EQ(::geteuid(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((mine + "/replaced").c_str(), &st), 0);
  // Written and moved as the user: the user's file now.
  EXPECT_EQ(st.st_uid, user_.uid());
  EXPECT_EQ(jxtest::readFile(mine + "/replaced"), "users\r\n");
  EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
  // Where only root may write, the user may not.
  feed(*r.context, 1, openBlock(2, "/src/closed/f", "1"));
  feed(*r.context, 0, "x");
  feed(*r.context, 2);
  EXPECT_EQ(fctx::confirmations(*r.context).back().mslId, 63018);
  EXPECT_EQ(listTree(closed), std::set<std::string>());
  EXPECT_EQ(::geteuid(), 0u);
}

// Root only: a small file system of its own.
class SmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    mountPoint = e.dir.file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }
  fctx::Agent e;
  std::string mountPoint;
  bool mounted = false;
};

TEST_F(SmallVolume, NotEnoughRoomIsRefusedBeforeAnyByteIsWritten) {
  Receiving r = receive(e, single(mountPoint + "/big", 'Y'));
  ASSERT_TRUE(r.context->freeSpaceCheck);
  feed(*r.context, 1, openBlock(7, "/x/big", std::to_string(1 << 20)));
  feed(*r.context, 0, std::string(1000, 'x'));
  feed(*r.context, 2);
  EXPECT_EQ(listTree(mountPoint), std::set<std::string>());
  const auto cs = fctx::confirmations(*r.context);
  EXPECT_EQ(cs.back().status, 'E');
  EXPECT_EQ(cs.back().mslId, 11482);
  // A size of 0 always passes.
  feed(*r.context, 1, openBlock(8, "/x/big", "0"));
  feed(*r.context, 2);
  EXPECT_EQ(fctx::confirmations(*r.context).back().status, 'C');
}

// A negative SIZ (a decimal one, or 64 bits with the top bit set) is no
// size, as none is: the file goes on without the space test, and it never
// raises the estimate that the next file is measured against.
TEST_F(SmallVolume, ANegativeSizeIsTakenAsUnknownAndTheNextFileIsStillMeasured) {
  int n = 0;
  for (const char* size : {"-2000000", "0x8000000000000010", "0xFFFFFFFFFFFFFFFF"}) {
    SCOPED_TRACE(size);
    const std::string odd = "odd" + std::to_string(++n);
    Receiving r = receive(e, wildcard("/src", mountPoint));
    ASSERT_TRUE(r.context->freeSpaceCheck);
    feed(*r.context, 1, openBlock(7, "/src/" + odd, size));
    feed(*r.context, 0, "abc");
    feed(*r.context, 2);
    feed(*r.context, 1, openBlock(8, "/src/big", std::to_string(1 << 20)));
    feed(*r.context, 2);
    std::map<std::int32_t, Confirmation> last;
    for (const Confirmation& c : fctx::confirmations(*r.context)) last[c.fileId] = c;
    EXPECT_EQ(last[7].status, 'C');
    EXPECT_EQ(jxtest::readFile(mountPoint + "/" + odd), "abc");
    EXPECT_EQ(last[8].status, 'E');
    EXPECT_EQ(last[8].mslId, 11482);
  }
  EXPECT_EQ(listTree(mountPoint), (std::set<std::string>{"/odd1", "/odd2", "/odd3"}));
}

TEST_F(SmallVolume, AFullVolumeMidFileFailsThatFileAndKeepsItsTemporaryFile) {
  Transfer t = wildcard("/src", mountPoint);
  t.request.id = 12345;
  Receiving r = receive(e, t);
  r.context->freeSpaceCheck = false;
  feed(*r.context, 1, openBlock(7, "/src/big", std::to_string(1 << 20)));
  for (int i = 0; i < 16; ++i) feed(*r.context, 0, std::string(65536, 'x'));
  feed(*r.context, 2);
  feed(*r.context, 1, openBlock(8, "/src/later", "0"));
  feed(*r.context, 2);
  EXPECT_EQ(listTree(mountPoint), (std::set<std::string>{"/agent_I6L_7.tmp", "/later"}));
  std::map<std::int32_t, Confirmation> last;
  for (const Confirmation& c : fctx::confirmations(*r.context)) last[c.fileId] = c;
  EXPECT_EQ(last[7].status, 'E');
  EXPECT_EQ(last[7].mslId, 63024);
  EXPECT_EQ(last[8].status, 'C');
  EXPECT_EQ(last[8].mslId, 0);
  EXPECT_NE(e.logText().find("63024"), std::string::npos);
}

}  // namespace
}  // namespace ftrecv
