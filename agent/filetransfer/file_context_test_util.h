// Test support of the file contexts: requests with the fields the contexts
// read set at their offsets (written out here), sessions of both sides on a
// test engine, the sender's units taken straight from its read callback,
// control blocks read and written from their layout, and the whole road of
// a stream: compressed as the sender does, decompressed into a receiver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/path.h"
#include "agent/filetransfer/receiver_context.h"
#include "agent/filetransfer/sender_context.h"
#include "agent/filetransfer/transfer_test_util.h"
#include "agent/protocol/compress/compress.h"

namespace fctx {

// Message offsets of FTXSNDRCV's one-character fields (16 + record offset).
inline constexpr std::size_t kIdnr2 = 20;
inline constexpr std::size_t kType = 604;
inline constexpr std::size_t kOverride = 605;
inline constexpr std::size_t kErase = 606;
inline constexpr std::size_t kSubdir = 607;
inline constexpr std::size_t kCompress = 608;
inline constexpr std::size_t kRestart = 609;
inline constexpr std::size_t kWildcard = 610;
inline constexpr std::size_t kFileAttributes = 611;
inline constexpr std::size_t kAbortOnError = 758;

struct Transfer {
  fttx::Request request;
  std::map<std::size_t, char> chars;
  std::int32_t id2 = 0;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> m = request.bytes();
    for (const auto& [at, c] : chars) m[at] = static_cast<std::uint8_t>(c);
    fttx::put(m, kIdnr2, id2, 4);
    return m;
  }
};

// An engine whose logon answer asks for digests (or not).
class Agent : public fttx::Engine {
 public:
  explicit Agent(bool md5 = true) {
    msg::Builder environment(msg::EXSTRTQ2::kRow);
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    environment.setInt(msg::EXSTRTQ2::ft_stat_timer, 30);
    environment.setInt(msg::EXSTRTQ2::ft_report_time, 60);
    environment.setInt(msg::EXSTRTQ2::ft_rst_timer, 1);
    environment.setText(msg::EXSTRTQ2::ft_use_md5, md5 ? "Y" : "N");
    const auto bytes = environment.bytes();
    std::memset(context->environment, 0, sizeof context->environment);
    std::memcpy(context->environment, bytes.data(),
                std::min(bytes.size(), sizeof context->environment));
  }
};

// A sending session with its store built, loaded and counted.
inline std::unique_ptr<ft::TransferSession> sender(fttx::Engine& e, const Transfer& t) {
  auto s = std::make_unique<ft::TransferSession>(e.module);
  std::vector<std::uint8_t> bytes = t.bytes();
  s->openSend(bytes);
  s->setTransferDirectories(true);
  ft::StatusStore& store = s->statusStore();
  const char restart = s->restartMode();
  const tstring path = ft::StatusStore::buildPath(restart == '1' ? t.id2 : s->ftId());
  if (restart == '1') {
    store.open(path, *s, false, false);
  } else {
    store.open(path, *s, true, false);
    store.build(sys::Path(s->path().c_str()), s->mask(),
                s->requestChar(msg::FTXSNDRCV::subdir) == 'Y',
                s->requestChar(msg::FTXSNDRCV::wildcard) == 'Y');
  }
  store.load();
  store.statistic().initialize(*s);
  return s;
}

inline std::unique_ptr<ft::TransferSession> receiver(fttx::Engine& e, Transfer t) {
  auto s = std::make_unique<ft::TransferSession>(e.module);
  t.request.name = "FTXRECV";
  s->openReceive(t.bytes());
  return s;
}

struct Unit {
  std::int32_t control;
  std::string bytes;
};

// The units of the read callback until it ends the input.
inline std::vector<Unit> drain(ft::SenderContext& c, std::int32_t size = 65536,
                               std::size_t limit = 200000) {
  std::vector<Unit> units;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < limit; ++i) {
    std::int32_t consumed = 0;
    std::int32_t control = -7;
    CompressError error{};
    const std::int32_t n =
        ft::SenderContext::compressRead(&c, buffer.data(), size, 1, &consumed, &control, &error);
    if (n < 0) return units;
    EXPECT_LE(n, size);
    units.push_back({control, std::string(reinterpret_cast<char*>(buffer.data()),
                                          static_cast<std::size_t>(n))});
  }
  ADD_FAILURE() << "the input never ended";
  return units;
}

// A control block's entries, read by its layout: "NNNNN:" then entries
// "LLLLL-NAME='value';" whose length counts name + value + 10.
inline std::map<std::string, std::string> entries(const std::string& block) {
  std::map<std::string, std::string> out;
  if (block.size() < 6) return out;
  const std::size_t total = std::stoul(block.substr(0, 5));
  EXPECT_EQ(block[5], ':');
  EXPECT_EQ(total, block.size());
  std::size_t at = 6;
  while (at + 6 <= block.size()) {
    const std::size_t length = std::stoul(block.substr(at, 5));
    const std::string entry = block.substr(at + 6, length - 6);
    const std::size_t eq = entry.find("='");
    EXPECT_NE(eq, std::string::npos);
    out[entry.substr(0, eq)] = entry.substr(eq + 2, entry.size() - eq - 4);
    at += length;
  }
  return out;
}

// A control block written from the layout.
inline std::string block(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string body;
  for (const auto& [name, value] : items) {
    char length[8];
    std::snprintf(length, sizeof length, "%05zu", name.size() + value.size() + 10);
    body += std::string(length) + "-" + name + "='" + value + "';";
  }
  char total[8];
  std::snprintf(total, sizeof total, "%05zu", body.size() + 6);
  return std::string(total) + ":" + body;
}

inline void noSize(void*, std::int64_t*, CompressError*, CompressTrace*) {}
inline void noDump(std::uint64_t, const char*, const void*, std::int32_t) {}
inline void noText(std::uint64_t, const char*) {}

// The sender's whole input compressed as the sender does it (pieces of at
// most 32236 bytes); each piece also goes through a decompressor into the
// receiver when one is given, a fresh stream after every sync. Returns the
// compressed bytes.
inline std::string pipe(ft::SenderContext& s, ft::ReceiverContext* r,
                        std::string* error = nullptr) {
  static const char level = '0';
  CompressParams params{};
  CompressError e{};
  CompressStream* cs =
      cs4Open(&s, s.streamOpenCode(), s.streamFlags(), &ft::SenderContext::compressRead, &noSize,
              nullptr, &params, nullptr, &e, 0, &level, &noDump, &noText);
  EXPECT_NE(cs, nullptr) << e.number << " " << e.text;
  if (cs == nullptr) return {};
  std::string stream;
  DecompressStream* ds = nullptr;
  std::vector<std::uint8_t> piece(32236);
  for (;;) {
    const std::int32_t n = csRead(cs, piece.data(), static_cast<std::int32_t>(piece.size()), &e);
    EXPECT_EQ(e.number, 0) << e.text;
    if (n <= 0) break;
    stream.append(reinterpret_cast<char*>(piece.data()), static_cast<std::size_t>(n));
    if (r == nullptr) continue;
    CompressError d{};
    if (ds == nullptr) {
      ds = dcs4Open(r, r->streamFlags(), &ft::ReceiverContext::compressWrite, &d, 1, &level,
                    &noDump, &noText);
      EXPECT_NE(ds, nullptr) << d.text;
      r->state = ft::ReceiverContext::kStreamOpen;
    }
    dcsWrite(ds, piece.data(), n, &d);
    if (d.number != 0 && error != nullptr) *error = d.text;
    EXPECT_EQ(d.number, 0) << d.text;
    if (r->state == ft::ReceiverContext::kSynchronised) {
      dcsClose(ds, &d);
      ds = nullptr;
    }
  }
  csClose(cs);
  if (ds != nullptr) {
    CompressError d{};
    dcsClose(ds, &d);
  }
  return stream;
}

// The units of a compressed stream as the outside decoder reads them.
inline std::vector<std::string> decodeUnits(const std::string& dir, const std::string& stream,
                                            bool record) {
  const std::string file = dir + "/stream.bin";
  jxtest::writeFile(file, stream);
  const std::string command = "/usr/bin/python3 " + jxtest::sourceDir() +
                              "/agent/filetransfer/testdata/stream_units.py " + file + " " +
                              (record ? "1" : "0");
  FILE* p = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (p == nullptr) {
    ADD_FAILURE() << "popen";
    return lines;
  }
  char line[16384];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  EXPECT_EQ(::pclose(p), 0);
  return lines;
}

// "md5sum" of a file.
inline std::string md5sum(const std::string& path) {
  FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
  char out[64] = {};
  if (p == nullptr || std::fgets(out, 33, p) == nullptr) ADD_FAILURE() << "md5sum " << path;
  if (p != nullptr) ::pclose(p);
  return std::string(out);
}

// The lines a Python `command` prints, one digest for each n of `ns` (given
// to it as its last arguments); `what` names the oracle in a failure.
inline std::vector<std::string> prefixDigests(std::string command,
                                              const std::vector<std::int64_t>& ns,
                                              const std::string& what) {
  for (std::int64_t n : ns) command += " " + std::to_string(n);
  FILE* p = ::popen(command.c_str(), "r");
  std::vector<std::string> out;
  char line[80];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    out.emplace_back(line, std::string(line).find('\n'));
  }
  if (p == nullptr || ::pclose(p) != 0 || out.size() != ns.size()) ADD_FAILURE() << what;
  return out;
}

// Python's hashlib.sha256 of the first n bytes of a file, for each n.
inline std::vector<std::string> sha256Prefixes(const std::string& path,
                                               const std::vector<std::int64_t>& ns) {
  return prefixDigests(
      "/usr/bin/python3 -c 'import hashlib, sys\n"
      "d = memoryview(open(sys.argv[1], \"rb\").read())\n"
      "for n in sys.argv[2:]: print(hashlib.sha256(d[:int(n)]).hexdigest())' '" +
          path + "'",
      ns, "hashlib over " + path);
}

// Poly1305 (RFC 8439, written out in Python from its definition) under the
// key of 64 hexadecimal digits, of the first n bytes of a file, for each n
// (ascending), in lower-case hexadecimal.
inline std::vector<std::string> poly1305Prefixes(const std::string& path, const std::string& key,
                                                 const std::vector<std::int64_t>& ns) {
  static const char kScript[] = R"(import sys
k = bytes.fromhex(sys.argv[2])
r = int.from_bytes(k[:16], "little") & 0x0ffffffc0ffffffc0ffffffc0fffffff
s = int.from_bytes(k[16:], "little")
p = (1 << 130) - 5
d = open(sys.argv[1], "rb").read()
a, at = 0, 0
for n in map(int, sys.argv[3:]):
    while at + 16 <= n:
        a = (a + int.from_bytes(d[at:at + 16] + b"\x01", "little")) * r % p
        at += 16
    t = a
    if at < n:
        t = (t + int.from_bytes(d[at:n] + b"\x01", "little")) * r % p
    print(((t + s) % (1 << 128)).to_bytes(16, "little").hex())
)";
  return prefixDigests("/usr/bin/python3 -c '" + std::string(kScript) + "' '" + path + "' " + key,
                       ns, "Poly1305 over " + path);
}

inline std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The finished confirmations (the pending one finished first), from their
// wire form read at the layout's offsets.
struct Confirmation {
  std::int32_t fileId;
  char status;
  std::int64_t filesize;
  std::int32_t mslId;
  std::string name, inserts, restart;
};

inline std::vector<Confirmation> confirmations(ft::ReceiverContext& r) {
  r.confirmations.sync();
  std::vector<Confirmation> out;
  while (r.confirmations.count() > 0) {
    std::vector<std::uint8_t> wire(r.confirmations.frontLength());
    r.confirmations.take(wire.data(), 0);
    auto le = [&](std::size_t at, std::size_t w) { return fttest::le(wire, at, w); };
    auto part = [&](std::size_t dist, std::size_t len) {
      const auto at = static_cast<std::size_t>(le(dist, 4));
      const auto n = static_cast<std::size_t>(le(len, 4));
      if (n == 0) return std::string();
      EXPECT_LE(at + n, wire.size());
      return std::string(wire.begin() + static_cast<std::ptrdiff_t>(at),
                         wire.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    out.push_back({static_cast<std::int32_t>(le(0, 4)), static_cast<char>(wire[4]), le(8, 8),
                   static_cast<std::int32_t>(le(24, 4)), part(16, 20), part(28, 32), part(36, 40)});
  }
  return out;
}

}  // namespace fctx
