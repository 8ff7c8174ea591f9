#include "agent/protocol/compress/compress_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cstest {

void traceLine(uint64_t user, const char* text) {
  reinterpret_cast<std::vector<std::string>*>(user)->emplace_back(text);
}

void traceDumpLine(uint64_t user, const char* title, const void* data, int32_t length) {
  std::string line = std::string("dump ") + title + " (" + std::to_string(length) + "):";
  const auto* p = static_cast<const uint8_t*>(data);
  char hex[4];
  for (int32_t i = 0; i < std::min(length, 40); ++i) {
    std::snprintf(hex, sizeof hex, " %02x", p[i]);
    line += hex;
  }
  reinterpret_cast<std::vector<std::string>*>(user)->push_back(line);
}

int32_t Source::next(uint8_t* buf, int32_t size, int32_t* consumed, int32_t* control) {
  ++reads;
  if (unit >= units.size()) return -1;
  const Unit& u = units[unit];
  if (framed) {
    if (static_cast<int32_t>(u.data.size()) > size) return -1;
    std::memcpy(buf, u.data.data(), u.data.size());
    if (consumed) *consumed = u.consumed;
    if (control) *control = u.control;
    ++unit;
    return static_cast<int32_t>(u.data.size());
  }
  size_t n = std::min<size_t>(static_cast<size_t>(size), u.data.size() - off);
  if (maxChunk != 0) n = std::min<size_t>(n, 1 + static_cast<unsigned>(rng()) % maxChunk);
  std::memcpy(buf, u.data.data() + off, n);
  off += n;
  if (off == u.data.size()) {
    ++unit;
    off = 0;
  }
  if (consumed) *consumed = 0;
  if (control) *control = 0;
  return static_cast<int32_t>(n);
}

int32_t read1(void* user, uint8_t* buf, int32_t size, int32_t, CompressError*) {
  return static_cast<Source*>(user)->next(buf, size, nullptr, nullptr);
}
int32_t read2(void* user, uint8_t* buf, int32_t size, int32_t, int32_t* consumed, CompressError*) {
  return static_cast<Source*>(user)->next(buf, size, consumed, nullptr);
}
int32_t read3(void* user, uint8_t* buf, int32_t size, int32_t, int32_t* consumed, int32_t* control,
              CompressError*) {
  return static_cast<Source*>(user)->next(buf, size, consumed, control);
}
void sizeOf(void* user, int64_t* size, CompressError*, CompressTrace*) {
  *size = static_cast<Source*>(user)->size;
}

void write1(void* user, const uint8_t* data, int32_t len, int32_t record, CompressError* e) {
  auto* s = static_cast<Sink*>(user);
  if (s->calls++ == s->failAfter) {
    e->number = 5;
    return;
  }
  if (record) {
    s->units.push_back(Unit{std::string(reinterpret_cast<const char*>(data), len), 0, 0});
  } else {
    s->bytes.append(reinterpret_cast<const char*>(data), len);
  }
  s->recordFlags.push_back(record);
}

void write3(void* user, const uint8_t* data, int32_t len, int32_t record, int32_t control,
            CompressError* e) {
  auto* s = static_cast<Sink*>(user);
  if (s->calls++ == s->failAfter) {
    e->number = 5;
    return;
  }
  s->units.push_back(Unit{std::string(reinterpret_cast<const char*>(data), len), control, 0});
  s->recordFlags.push_back(record);
}

std::string hex(const std::string& s, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < std::min(n, s.size()); ++i) {
    std::snprintf(b, sizeof b, "%02X ", static_cast<uint8_t>(s[i]));
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string compressAll(CompressStream* s, size_t readSize, CompressError* e, uint64_t* positions) {
  std::string out;
  std::mt19937 rng(11);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::vector<uint8_t> buf(std::min<size_t>(readSize ? readSize : 70000, 1 << 20));
  for (;;) {
    size_t want = readSize ? readSize : 1 + R() % 70000;
    want = std::min(want, buf.size());
    const int32_t n = csRead(s, buf.data(), static_cast<int32_t>(want), e);
    (void)positions;
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

int32_t feed(DecompressStream* d, const std::string& stream, int pattern, CompressError* e) {
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t off = 0;
  std::mt19937 rng(5);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  while (off < stream.size()) {
    size_t n = stream.size() - off;
    if (pattern == 1) n = 1;
    if (pattern == 2) n = std::min<size_t>(n, R() % 3 == 0 ? 1 + R() % 16 : 1 + R() % 9000);
    if (dcsWrite(d, p + off, static_cast<int32_t>(n), e) != 0) return e->number;
    off += n;
  }
  return 0;
}

namespace {
const char* const kWords[] = {"the",    "agent",    "transfer", "file",     "job",   "server",
                              "status", "restart",  "record",   "window",   "data",  "of",
                              "and",    "compress", "stream",   "position", "block", "to",
                              "a",      "is",       "with",     "for",      "table", "queue"};
}

std::string makeText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s;
  size_t col = 0;
  while (s.size() < n) {
    const char* w = kWords[R() % (sizeof kWords / sizeof *kWords)];
    s += w;
    col += std::strlen(w) + 1;
    if (col > 60 + R() % 20) {
      s += R() % 5 == 0 ? ".\r\n" : "\n";
      col = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(n);
  return s;
}

std::string makeLog(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s;
  unsigned t = 0;
  char line[200];
  while (s.size() < n) {
    t += R() % 900;
    std::snprintf(line, sizeof line, "2026%02u%02u/%02u%02u%02u.%03u - U%08u job %u ended rc=%u\n",
                  1 + (t / 100000) % 12, 1 + (t / 10000) % 28, (t / 3600) % 24, (t / 60) % 60,
                  t % 60, R() % 1000, 2000100 + R() % 50, R() % 100000, R() % 3);
    s += line;
  }
  s.resize(n);
  return s;
}

std::string makeCsv(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s = "id;name;size;owner;state\n";
  char line[200];
  unsigned id = 0;
  while (s.size() < n) {
    std::snprintf(line, sizeof line, "%u;%s_%u.dat;%u;user%u;%s\n", ++id, kWords[R() % 24],
                  R() % 1000, R() % 1000000, R() % 20, R() % 4 ? "done" : "waiting");
    s += line;
  }
  s.resize(n);
  return s;
}

std::string makeBinary(size_t n, unsigned seed) {
  // Structured binary: little-endian records with small counters and
  // pointers, like an object file's tables.
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s;
  uint32_t base = 0x400000;
  while (s.size() < n) {
    uint32_t rec[4] = {base, static_cast<uint32_t>(R() % 256), 0x00010000u | (R() % 8),
                       static_cast<uint32_t>(R())};
    base += 16 * (1 + R() % 4);
    s.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  s.resize(n);
  return s;
}

std::string makeRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(R());
  return s;
}

std::string makeRuns(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  auto R = [&rng] { return static_cast<unsigned>(rng()); };
  std::string s;
  while (s.size() < n) {
    const size_t len = R() % 3 == 0 ? 1 + R() % 40000 : 1 + R() % 50;
    s.append(len, R() % 4 == 0 ? '\0' : static_cast<char>('a' + R() % 3));
  }
  s.resize(n);
  return s;
}

}  // namespace cstest
