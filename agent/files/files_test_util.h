// Test support of the file requests: request messages built by Python
// (struct, base64) independently of the code under test, and replies read
// back by Python's XML parser.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace filestest {

inline constexpr std::int64_t kMaxBlock = 370000;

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

inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Runs a Python script over an input file; its output lines.
inline std::vector<std::string> runPython(const std::string& script, const std::string& input) {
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

// The request messages, built by Python (struct and base64), one per input line;
// and the CRC-32/BZIP2 key of each id's 64-byte field.
inline const char* kBuildScript = R"PY(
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

inline std::vector<BuiltRequest> buildRequests(const std::vector<RequestSpec>& specs) {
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
inline const char* kReadScript = R"PY(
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

inline std::vector<std::string> readReplies(const std::vector<std::string>& replies) {
  std::string input;
  for (const std::string& r : replies) input += r + "\n";
  return runPython(kReadScript, input);
}

inline std::string hexOf(const std::string& bytes) { return hex(bytes) == "-" ? "" : hex(bytes); }

// Tests over files of their own in a temporary directory.
class FilesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    jxtest::writeFile(path, content);
    return path;
  }
  jxtest::TempDir dir_;
};

}  // namespace filestest
