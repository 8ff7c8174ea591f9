// Fuzz target of the file-request module ("GETFILE "): the server's XML
// requests (the envelope, its request id, its base64 record), RES_DATA and
// QUITT answering a login object, through GetFileModule with its reads on
// the worker pool, on a fixture of files: binary, text in each byte order
// mark's encoding, empty, a FIFO (refused without waiting), a directory and
// a link. Every reply must be a well-formed envelope; a data block's length
// must be what it holds, and a binary file's block the file's bytes before
// the position the block names.
//
// One input is a run of messages, each led by a pick byte whose low 3 bits
// choose it: 0 a request record (then: the request id (a byte: one of four),
// the file (a byte: the fixture's, or from 0xF0 on that many - 0xEF bytes
// of the input as the name), a flags byte (bits 0-1 the file type B, T, T
// or other; 2-3 the direction ' ', 'E', 'B'; 4-5 the record type GETFILE,
// GET_FILE or another; 6-7 the position: the request's, 0 or 7), blocksize
// and records (2 bytes each, little-endian)); an id keeps the file, type and
// direction of its first record in the input; 1 the next n bytes (n the
// byte after) as the message; 2 RES_DATA for a request (id byte, n, then n
// bytes of login text); 3 QUITT "NK" for a request; 4 a record as 0, then
// cut or padded to 4 * n bytes (n the byte after); 5-7 as 0. The pick's bit
// 3 makes the requests need a logon (the agent asks for the login object;
// logons are refused), bit 4 gives a record a blank login object. Requests
// are read as the agent, in the fuzz sandbox (fuzz_sandbox.h).
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/agent_context.h"
#include "agent/core/message_context.h"
#include "agent/files/file_request.h"
#include "agent/files/get_file_module.h"
#include "agent/protocol/base64.h"
#include "agent/protocol/packet.h"
#include "tests/support/fuzz_agent.h"

namespace get_file_fuzz {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

const char* const kIds[] = {"r1", "r2", "a&<3>", "r4"};

// The reply's request id as the request had it.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

void putLittle(Bytes& b, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The request message around a record (any size).
std::string envelope(const std::string& id, const Bytes& record) {
  return "<jx-env request=\"" + id + "\" useridnr=\"4711\"><request><![CDATA[" +
         jx7::base64Encode(record.data(), record.size()) + "]]></request></jx-env>";
}

struct Harness {
  jxtest::FuzzAgent agent{
      "get_file_fuzz", {.sandbox = true, .workers = true, .anonymousFiles = true, .asRoot = true}};
  std::vector<std::string> files;
  std::map<std::string, std::string> contents;  // the fixture's files by path
  // Names that reach through the user's link or his second name of root's
  // file: what they may serve (empty: nothing).
  std::map<std::string, std::string> users;

  void usersDirectory(const std::string& dir);

  Harness() {
    // OpenSSL sets itself up on the thread that first uses it and keeps
    // that thread's error state: here, not on a worker thread that ends.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    const std::string& dir = agent.dir;
    std::string binary;
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 7 + i / 256);
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
    const auto widen = [&](const std::string& bom, const std::string& text, int width, bool big) {
      std::string out = bom;
      for (const char c : text) {
        std::string unit(static_cast<std::size_t>(width), '\0');
        unit[big ? unit.size() - 1 : 0] = c;
        out += unit;
      }
      return out;
    };
    const std::pair<const char*, std::string> fixture[] = {
        {"binary", binary},
        {"plain.txt", lines + "last without end"},
        {"utf8.txt", "\xEF\xBB\xBF" + lines},
        {"utf16le.txt", widen("\xFF\xFE", lines, 2, false)},
        {"utf16be.txt", widen("\xFE\xFF", lines, 2, true)},
        {"utf32le.txt", widen(std::string("\xFF\xFE\0\0", 4), lines, 4, false)},
        {"utf32be.txt", widen(std::string("\0\0\xFE\xFF", 4), lines, 4, true)},
        {"empty", ""},
        {"one line", "only\n"},
    };
    for (const auto& [name, content] : fixture) {
      const std::string path = dir + "/" + name;
      std::ofstream(path, std::ios::binary) << content;
      files.push_back(path);
      contents[path] = content;
    }
    ::mkfifo((dir + "/fifo").c_str(), 0644);
    files.push_back(dir + "/fifo");
    files.push_back(dir);
    ::symlink("binary", (dir + "/link").c_str());
    files.push_back(dir + "/link");
    files.push_back(dir + "/missing");
    if (::geteuid() == 0) usersDirectory(dir);
    // The request ids' keys are the agent's ah_idnr's for the passwords.
    jx7::AgentContext* context = jx7::AgentContext::instance();
    msg::Builder environment(msg::EXSTRTQ2::kRow, 2);
    environment.setText(msg::EXSTRTQ2::anonymous_job, "Y");
    environment.setText(msg::EXSTRTQ2::anonymous_ft, "Y");
    environment.setInt(msg::EXSTRTQ2::ah_idnr, 1000);
    const auto bytes = environment.bytes();
    context->setEnvironment(bytes.data(), bytes.size());
  }
};

// The user's directory home/ (uid 4201, no account) beside root's 0600
// secret; the directory that holds both is 0755 so that he may reach his.
void Harness::usersDirectory(const std::string& dir) {
  constexpr uid_t kUser = 4201;
  ::chmod(dir.c_str(), 0755);
  const std::string home = dir + "/home";
  std::string his, secret;
  for (int i = 0; i < 40; ++i) his += "his line " + std::to_string(i) + "\n";
  for (int i = 0; i < 40; ++i) secret += "ROOT SECRET " + std::to_string(i) + "\n";
  ::mkdir(home.c_str(), 0755);
  ::mkdir((dir + "/rootonly").c_str(), 0700);
  ::mkdir((dir + "/rootonly/hidden").c_str(), 0755);
  std::ofstream(dir + "/secret", std::ios::binary) << secret;
  ::chmod((dir + "/secret").c_str(), 0600);
  std::ofstream(home + "/his.txt", std::ios::binary) << his;
  check(::chown(home.c_str(), kUser, kUser) == 0 &&
        ::chown((home + "/his.txt").c_str(), kUser, kUser) == 0);
  check(::link((dir + "/secret").c_str(), (home + "/hard").c_str()) == 0);
  for (const auto& [name, target] : {std::pair<const char*, const char*>{"tohis", "his.txt"},
                                     {"tosecret", "../secret"},
                                     {"up", "."},
                                     {"peek", "../rootonly/hidden/../../home/his.txt"}}) {
    const std::string link = home + "/" + name;
    check(::symlink(target, link.c_str()) == 0 && ::lchown(link.c_str(), kUser, kUser) == 0);
  }
  contents[dir + "/secret"] = secret;
  contents[home + "/his.txt"] = his;
  files.push_back(dir + "/secret");
  files.push_back(home + "/his.txt");
  for (const auto& [name, served] : {std::pair<std::string, std::string>{home + "/tohis", his},
                                     {home + "/up/his.txt", his},
                                     {home + "/up/tohis", his},
                                     {home + "/tosecret", ""},
                                     {home + "/up/../secret", ""},
                                     {home + "/up/tosecret", ""},
                                     {home + "/hard", ""},
                                     {home + "/up/hard", ""},
                                     {home + "/peek", ""}}) {
    users[name] = served;
    files.push_back(name);
  }
}

// A request id's file and how it is read: fixed by the first message of an
// input that names the id, so that the replies can be checked against it.
struct Request {
  std::string name;
  char type = 'B';
  char direction = ' ';
};

// What the module sent, checked.
struct Replies {
  std::map<std::string, std::int64_t> position;  // per request id: the last block's pos
  bool raw = false;  // a message of the input's own bytes may have started any request

  void take(const std::map<std::string, Request>& requests,
            const std::map<std::string, std::string>& contents,
            const std::map<std::string, std::string>& users) {
    jx7::AgentContext* agent = jx7::AgentContext::instance();
    while (jx7::LogicalPacket* packet = agent->sendQueue.take()) {
      std::unique_ptr<jx7::LogicalPacket> owned(packet);
      const jx7::LogicalContent content = packet->getContent();
      const std::string text(reinterpret_cast<const char*>(content.data), content.length);
      if (text.compare(0, 8, "RES_GET ") == 0) continue;
      check(text.compare(0, 17, "<jx-env request=\"") == 0);
      const std::size_t idEnd = text.find('"', 17);
      check(idEnd != std::string::npos);
      const std::string escapedId = text.substr(17, idEnd - 17);
      check(escapedId.find_first_of("<>") == std::string::npos);
      const std::string id = unescaped(escapedId);
      const std::string rest = text.substr(idEnd);
      const std::string error = "\"><error msgnr=\"";
      if (rest.compare(0, error.size(), error) == 0) {
        // The number, then the insert escaped: no quote or bracket of its own.
        std::size_t i = error.size();
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
        const std::string insert = "\" insert=\"";
        const std::string end = "\"/><response/></jx-env>";
        check(i > error.size() && rest.compare(i, insert.size(), insert) == 0 &&
              rest.size() >= i + insert.size() + end.size() &&
              rest.compare(rest.size() - end.size(), end.size(), end) == 0);
        const std::string inserted =
            rest.substr(i + insert.size(), rest.size() - end.size() - i - insert.size());
        check(inserted.find_first_of("\"<>") == std::string::npos);
        position.erase(id);
        continue;
      }
      const std::string head = "\"><error/><response><![CDATA[";
      const std::string tail = "]]></response></jx-env>";
      check(rest.compare(0, head.size(), head) == 0 && rest.size() >= head.size() + tail.size() &&
            rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0);
      std::vector<std::uint8_t> block;
      check(jx7::base64Decode(
          std::string_view(rest).substr(head.size(), rest.size() - head.size() - tail.size()),
          &block));
      check(block.size() >= jx7::kFileBlockHeaderSize);
      std::int64_t remaining = 0, pos = 0;
      std::uint32_t length = 0;
      for (int i = 7; i >= 0; --i) remaining = remaining << 8 | block[static_cast<std::size_t>(i)];
      for (int i = 15; i >= 8; --i) pos = pos << 8 | block[static_cast<std::size_t>(i)];
      for (int i = 19; i >= 16; --i) length = length << 8 | block[static_cast<std::size_t>(i)];
      check(remaining >= 0 && pos >= 0);
      check(length == block.size() - jx7::kFileBlockHeaderSize);
      const auto request = requests.find(id);
      // Through the user's link or his second name: his own bytes only.
      if (!raw && request != requests.end()) {
        const auto user = users.find(request->second.name);
        if (user != users.end() && length > 0) {
          const std::string served(
              reinterpret_cast<const char*>(block.data() + jx7::kFileBlockHeaderSize), length);
          check(!user->second.empty());
          check(request->second.type == 'B'
                    ? static_cast<std::uint64_t>(pos) <= user->second.size() && length <= pos &&
                          user->second.compare(static_cast<std::size_t>(pos) - length, length,
                                               served) == 0
                    : user->second.find(served) != std::string::npos);
        }
      }
      // A binary file's block: the file's bytes before the position.
      if (!raw && request != requests.end() && request->second.type == 'B') {
        const auto file = contents.find(request->second.name);
        if (file != contents.end()) {
          check(static_cast<std::uint64_t>(pos) <= file->second.size() && length <= pos);
          check(std::memcmp(block.data() + jx7::kFileBlockHeaderSize,
                            file->second.data() + pos - length, length) == 0);
        }
      }
      if (remaining == 0) {
        position.erase(id);
      } else {
        position[id] = pos;
      }
    }
  }
};

}  // namespace get_file_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace get_file_fuzz;
  if (size > 8192) return 0;
  static Harness harness;
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  jx7::GetFileModule module;
  check(module.open());
  Replies replies;
  std::map<std::string, Request> requests;
  std::size_t at = 0;
  const auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t pick = byte();
    agent->logon = (pick & 8) != 0;
    std::string message;
    std::uint32_t conversation = 0;
    const char* senderModule = "JXFILE";
    switch (pick & 7) {
      case 1: {
        replies.raw = true;
        const std::size_t n = std::min<std::size_t>(byte(), size - at);
        message.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        break;
      }
      case 2:
      case 3: {
        const std::string id = kIds[byte() % 4];
        conversation = jx7::fileRequestKey(id);
        senderModule = "JXVAREXR";
        Bytes m((pick & 7) == 2 ? 248 : 304, 0);
        std::memset(m.data(), ' ', 8);
        std::memcpy(m.data(), (pick & 7) == 2 ? "RES_DATA" : "QUITT", (pick & 7) == 2 ? 8 : 5);
        m[8] = '0';
        m[9] = '1';
        if ((pick & 7) == 2) {
          std::memcpy(m.data() + 16, "LOGIN   ", 8);
          std::memset(m.data() + 24, ' ', 200);
          std::memcpy(m.data() + 24, "LOGIN.OBJECT", 12);
          const std::size_t n = std::min<std::size_t>(byte(), size - at);
          Bytes content(210, ' ');
          std::memcpy(content.data(), data + at, std::min<std::size_t>(n, 200));
          at += n;
          content.insert(content.end(), 16, 'p');
          content[200] = '0';
          std::memcpy(content.data() + 200, "0000000016", 10);
          putLittle(m, 240, 248, 4);
          putLittle(m, 244, content.size(), 4);
          m.insert(m.end(), content.begin(), content.end());
        } else {
          std::memcpy(m.data() + 16, "NK", 2);
          std::memcpy(m.data() + 20, "RES_GET ", 8);
          putLittle(m, 36, 11402, 4);
          std::memcpy(m.data() + 40, "refused|", 8);
        }
        message.assign(m.begin(), m.end());
        break;
      }
      default: {
        const std::string id = kIds[byte() % 4];
        const std::uint8_t file = byte();
        const std::uint8_t flags = byte();
        const std::uint32_t blockSize = byte() | byte() << 8;
        const std::uint32_t records = byte() | byte() << 8;
        static const char kTypes[] = {'B', 'T', 'T', 'X'};
        static const char kDirections[] = {' ', 'E', 'B', ' '};
        auto known = requests.find(id);
        if (known == requests.end()) {
          Request r;
          if (file < 0xF0) {
            r.name = harness.files[file % harness.files.size()];
          } else {
            const std::size_t n = std::min<std::size_t>(file - 0xEF, size - at);
            r.name.assign(reinterpret_cast<const char*>(data + at), n);
            at += n;
          }
          r.type = kTypes[flags & 3];
          r.direction = kDirections[(flags >> 2) & 3];
          known = requests.emplace(id, r).first;
        }
        const Request& r = known->second;
        Bytes record(740, 0);
        static const char* const kRecordTypes[] = {"GETFILE ", "GET_FILE", "GETFILE ", "PUTFILE "};
        std::memcpy(record.data(), kRecordTypes[(flags >> 4) & 3], 8);
        std::memcpy(record.data() + 8, r.name.data(), std::min<std::size_t>(r.name.size(), 512));
        putLittle(record, 520, blockSize, 4);
        putLittle(record, 524, records, 4);
        const auto at = replies.position.find(id);
        const std::int64_t request = at != replies.position.end() ? at->second : 0;
        static const std::int64_t kOther[4] = {-1, 0, 7, -1};
        const std::int64_t pos = kOther[flags >> 6] < 0 ? request : kOther[flags >> 6];
        putLittle(record, 528, static_cast<std::uint64_t>(pos), 8);
        std::memset(record.data() + 536, ' ', 200);
        if ((pick & 0x10) == 0) std::memcpy(record.data() + 536, "LOGIN.OBJECT", 12);
        putLittle(record, 736, 1, 2);
        record[738] = static_cast<std::uint8_t>(r.type);
        record[739] = static_cast<std::uint8_t>(r.direction);
        if ((pick & 7) == 4) record.resize(byte() * 4u);
        message = envelope(id, record);
        break;
      }
    }
    jx7::MessageContext context;
    jx7::setMessageReceiver(context, "FUZZAGENT", "GETFILE",
                            static_cast<std::int32_t>(conversation));
    jx7::setMessageSender(context, "CPSERVER", senderModule, 31);
    // The message in a buffer of its own size: a read past it shows.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[message.size() + 1]);
    std::memcpy(input.get(), message.data(), message.size());
    Bytes output(32768);
    module.process(context, {static_cast<std::int32_t>(message.size()), input.get()},
                   {static_cast<std::int32_t>(output.size()), output.data()});
    harness.agent.settle();
    replies.take(requests, harness.contents, harness.users);
  }
  module.close(0);
  harness.agent.settle();
  replies.take(requests, harness.contents, harness.users);
  agent->logon = false;
  return 0;
}
