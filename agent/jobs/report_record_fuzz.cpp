// Fuzzes the reading of a job's record of the messenger's reports. The first
// six bytes name the job (number, client); then come pieces of the record,
// each a control byte, a 16-bit length and that many bytes, which the harness
// turns into entries whose frame and digest it makes itself, so that the
// reader's checks past the digest see the fuzzer's bodies:
//   control % 8 == 0  the bytes are an entry's body, framed with its digest
//                  1  the same with a digest that does not hold
//                  2  the bytes go into the record as they are
//                  3  the body framed, then cut (and nothing after it)
//                  4  a report of the job made of the bytes' fields, written
//                     by encodeReport
//                  5  identities of the job from the bytes, written by
//                     encodeIdentities
//                  6  a report's body laid out here field by field from the
//                     bytes, each text as long as its length field says (the
//                     control's high bits choose which fields the bytes give
//                     rather than the job's values and bounds)
//                  7  an identities' body laid out here the same way
// The reader must take whole framed entries from the start and stop at a
// piece's start; each entry it takes must be written again as the very bytes
// it was read from (encodeReport, or encodeIdentities for as many identities
// as the piece holds); it must take a piece of kinds 4 and 5, and one of 6
// or 7 exactly when the piece keeps the layout's rules as written here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "agent/base/md5.h"
#include "agent/jobs/report_record.h"

namespace {

enum Kind { kFramed, kBadDigest, kRaw, kCut, kReport, kIdentities, kLaidReport, kLaidIdentities };

struct Piece {
  Kind kind;
  std::size_t at;
  std::size_t size;
  bool valid = false;  // laid out by the layout's rules
};

void putLe(std::uint8_t* at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLe(const std::uint8_t* at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// Takes the fuzzer's bytes in order; zeros once they run out.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint64_t number(int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{at < size ? data[at++] : 0u} << (8 * i);
    return value;
  }
  std::string text(std::size_t max) {
    std::string out;
    const std::size_t n =
        static_cast<std::size_t>(number(2)) % (max + 2);  // one past the bound too
    while (out.size() < n && at < size) out += static_cast<char>(data[at++]);
    return out;
  }
};

// A report of the job from the bytes: any status, flags, texts (cut at a NUL
// or at the bound when written).
jp::MessengerReport reportOf(Bytes in, std::int32_t number, std::uint16_t client) {
  jp::MessengerReport m;
  m.number = number;
  m.client = client;
  m.status = static_cast<char>(in.number(1));
  const auto flags = static_cast<std::uint8_t>(in.number(1));
  m.info = (flags & 1) != 0;
  m.ownText = (flags & 2) != 0;
  m.identity = in.number(8);
  m.retCode = static_cast<std::int32_t>(in.number(4));
  for (char& c : m.infoText) c = static_cast<char>(in.number(1));
  if ((flags & 4) != 0)
    m.outFile = jp::OutFile{in.text(511), static_cast<std::uint8_t>(flags >> 7)};
  if ((flags & 8) != 0) {
    jp::JobVariable v;
    v.name = in.text(199);
    v.value = in.text(1023);
    v.type = static_cast<char>(in.number(1));
    m.variable = std::move(v);
  }
  return m;
}

void append(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& bytes) {
  file.insert(file.end(), bytes.begin(), bytes.end());
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A text of the length `n` from the bytes (filled up when they run out); false
// when it holds a NUL.
bool laidText(Bytes& in, std::size_t n, std::vector<std::uint8_t>& out) {
  put(out, n, 2);
  bool clean = true;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(in.at < in.size ? in.data[in.at++] : 't');
    clean = clean && c != 0;
    out.push_back(c);
  }
  return clean;
}

// A report's body by its layout: version 1 (control 0x08: the bytes'), the
// job (0x10: the bytes'), the lengths below their bounds and one past them
// (0x20: any up to 2047); 0x40 adds a byte after the fields. `valid`: the layout's
// rules hold.
std::vector<std::uint8_t> laidReport(Bytes in, std::uint8_t control, std::int32_t number,
                                     std::uint16_t client, bool& valid) {
  std::vector<std::uint8_t> out;
  const auto version = (control & 0x08) != 0 ? in.number(1) : 1;
  put(out, version, 1);
  put(out, in.number(1), 1);  // status
  const auto flags = static_cast<std::uint8_t>(in.number(1));
  const auto login = static_cast<std::uint8_t>(in.number(1));
  put(out, flags, 1);
  put(out, login, 1);
  put(out, in.number(8), 8);  // identity
  const bool other = (control & 0x10) != 0;
  const auto job = other ? static_cast<std::int32_t>(in.number(4)) : number;
  const auto from = other ? static_cast<std::uint16_t>(in.number(2)) : client;
  put(out, static_cast<std::uint32_t>(job), 4);
  put(out, from, 2);
  put(out, in.number(4), 4);  // return code
  for (int i = 0; i < 32; ++i) put(out, in.number(1), 1);
  valid = version == 1 && (flags & ~15) == 0 && login <= 1 && (login == 0 || (flags & 4) != 0) &&
          job == number && from == client;
  const auto length = [&](std::size_t max) {
    const auto n = static_cast<std::size_t>(in.number(2));
    return n % ((control & 0x20) != 0 ? 2048 : max + 2);
  };
  const auto text = [&](std::size_t max) {
    const std::size_t n = length(max);
    valid = laidText(in, n, out) && n <= max && valid;
  };
  if ((flags & 4) != 0) text(511);
  if ((flags & 8) != 0) {
    text(199);
    text(1023);
    put(out, in.number(1), 1);  // type
  }
  if ((control & 0x40) != 0) {
    put(out, in.number(1), 1);
    valid = false;
  }
  return out;
}

// An identities' body by its layout: version 2 (0x08: the bytes'), zeros
// (0x10: the bytes'), the job (0x20: the bytes'), a count up to one past
// its bound (0x40: up to 255), identities made not 0 (0x80: as the bytes give
// them).
std::vector<std::uint8_t> laidIdentities(Bytes in, std::uint8_t control, std::int32_t number,
                                         std::uint16_t client, bool& valid) {
  std::vector<std::uint8_t> out;
  const auto version = (control & 0x08) != 0 ? in.number(1) : 2;
  const auto zeros = (control & 0x10) != 0 ? in.number(3) : 0;
  const bool other = (control & 0x20) != 0;
  const auto job = other ? static_cast<std::int32_t>(in.number(4)) : number;
  const auto from = other ? static_cast<std::uint16_t>(in.number(2)) : client;
  const auto raw = static_cast<std::size_t>(in.number(2));
  const std::size_t count = raw % ((control & 0x40) != 0 ? 256 : jp::kIdentitiesPerEntry + 2);
  put(out, version, 1);
  put(out, zeros, 3);
  put(out, static_cast<std::uint32_t>(job), 4);
  put(out, from, 2);
  put(out, count, 2);
  valid = version == 2 && zeros == 0 && job == number && from == client && count >= 1 &&
          count <= jp::kIdentitiesPerEntry;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t identity = (control & 0x80) != 0 ? in.number(8) : in.number(8) | 1;
    valid = valid && identity != 0;
    put(out, identity, 8);
  }
  return out;
}

// Magic, length, body, digest (`spoiled`: one that does not hold).
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body, bool spoiled) {
  std::vector<std::uint8_t> e(8 + body.size() + 16);
  std::memcpy(e.data(), "JXRR", 4);
  putLe(&e[4], body.size(), 4);
  if (!body.empty()) std::memcpy(&e[8], body.data(), body.size());
  MD5Buffer(e.data(), 8 + body.size(), &e[8 + body.size()]);
  if (spoiled) e.back() ^= 1;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || size > (1u << 20)) return 0;
  const auto number = static_cast<std::int32_t>(getLe(data, 4));
  const auto client = static_cast<std::uint16_t>(getLe(data + 4, 2));
  std::vector<std::uint8_t> file;
  std::vector<Piece> pieces;
  for (std::size_t at = 6; at + 3 <= size;) {
    const std::uint8_t control = data[at];
    const auto kind = static_cast<Kind>(control % 8);
    std::size_t n = static_cast<std::size_t>(getLe(data + at + 1, 2));
    at += 3;
    if (n > size - at) n = size - at;
    const std::vector<std::uint8_t> body(data + at, data + at + n);
    at += n;
    Piece piece{kind, file.size(), 0};
    switch (kind) {
      case kFramed:
      case kBadDigest:
        append(file, framed(body, kind == kBadDigest));
        break;
      case kRaw:
        append(file, body);
        break;
      case kCut: {
        const std::vector<std::uint8_t> e = framed(body, false);
        file.insert(file.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(n % e.size()));
        break;
      }
      case kReport:
        append(file, jp::encodeReport(reportOf(Bytes{body.data(), body.size()}, number, client)));
        piece.valid = true;
        break;
      case kIdentities: {
        std::vector<std::uint64_t> ids;
        Bytes in{body.data(), body.size()};
        const std::size_t count = 1 + in.number(1) % jp::kIdentitiesPerEntry;
        for (std::size_t i = 0; i < count; ++i) ids.push_back(in.number(8) | 1);
        append(file, jp::encodeIdentities(ids, number, client));
        piece.valid = true;
        break;
      }
      case kLaidReport:
        append(file, framed(laidReport(Bytes{body.data(), body.size()}, control, number, client,
                                       piece.valid),
                            false));
        break;
      case kLaidIdentities:
        append(file, framed(laidIdentities(Bytes{body.data(), body.size()}, control, number, client,
                                           piece.valid),
                            false));
        break;
    }
    piece.size = file.size() - piece.at;
    if (piece.size != 0) pieces.push_back(piece);
    if (kind == kCut) break;  // nothing after a cut entry is read
  }

  const jp::RecordedReports read = jp::readReports(file, number, client);
  if (read.cut != (read.end != file.size()) || read.offsets.size() != read.reports.size()) {
    std::abort();
  }
  std::size_t report = 0, identity = 0, at = 0;
  for (const Piece& p : pieces) {
    if (at >= read.end) {
      // Where the read stopped: never at what keeps the layout's rules.
      if (p.valid) std::abort();
      break;
    }
    // Taken: bytes the fuzzer wrote as they are may hold anything.
    if (p.kind == kRaw) return 0;
    if (p.kind == kBadDigest || p.kind == kCut) std::abort();
    if ((p.kind == kLaidReport || p.kind == kLaidIdentities) && !p.valid) std::abort();
    const std::span<const std::uint8_t> entry(file.data() + p.at, p.size);
    std::vector<std::uint8_t> again;
    if (entry[8] == 2) {
      const std::size_t count = static_cast<std::size_t>(getLe(&entry[8 + 10], 2));
      if (count > read.identities.size() - identity) std::abort();
      again = jp::encodeIdentities({read.identities.data() + identity, count}, number, client);
      identity += count;
    } else {
      if (report >= read.reports.size() || read.offsets[report] != p.at) std::abort();
      const jp::MessengerReport& m = read.reports[report++];
      if (m.number != number || m.client != client) std::abort();
      again = jp::encodeReport(m);
    }
    if (again.size() != entry.size() ||
        std::memcmp(again.data(), entry.data(), entry.size()) != 0) {
      std::abort();
    }
    at += p.size;
  }
  if (at != read.end || report != read.reports.size() || identity != read.identities.size()) {
    std::abort();
  }
  return 0;
}
