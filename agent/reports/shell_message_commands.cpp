// The shell's commands on messages: CHK_MSG rebuilds a frame from the hex
// dump lines the agent's trace writes (TraceLog::dump) and runs the frame
// parser over it; PUT_BIN sends a file of the host to a storage object of
// the server in a BIN_PUT message.
//
// A dump row reads "<blanks>OOOOOOOOm  HHHHHHHH HHHHHHHH HHHHHHHH HHHHHHHH  >text<"
// with the offset O, the marker m ('=' when the rows up to the next printed
// offset repeat this one) and up to 16 bytes in four groups. The rebuilt
// frame is at most 32768 bytes; a dump that goes beyond, or whose offsets
// run backwards past a repeated row, ends the parse with an error line.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/line_reader.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/string_tokenizer.h"
#include "agent/core/agent_context.h"
#include "agent/core/crs_frame.h"
#include "agent/protocol/frame_format.h"
#include "agent/protocol/packet.h"
#include "agent/reports/shell_commands.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace rep::shell {
namespace {

constexpr std::size_t kAreaSize = 32768;
constexpr std::size_t kMarkerColumn = 8;  // behind the offset
constexpr std::size_t kBytesColumn = 11;  // the marker and two blanks
constexpr std::uint32_t kDefaultMaxMessage = 500000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::size_t skipHexPrefix(const std::string& line, std::size_t at) {
  return line.compare(at, 2, "0x") == 0 ? at + 2 : at;
}

// Up to 8 hex digits at `at`; false when there is none.
bool readOffset(const std::string& line, std::size_t at, std::uint32_t& offset) {
  at = skipHexPrefix(line, at);
  offset = 0;
  std::size_t digits = 0;
  for (; digits < 8 && at + digits < line.size(); ++digits) {
    const int v = hexValue(line[at + digits]);
    if (v < 0) break;
    offset = offset << 4 | static_cast<std::uint32_t>(v);
  }
  return digits > 0;
}

// The row's bytes: up to four groups of up to four bytes, one separating
// character after each group; a blank where a byte begins ends the row.
std::vector<std::uint8_t> readRowBytes(const std::string& line, std::size_t at) {
  std::vector<std::uint8_t> bytes;
  for (int group = 0; group < 4; ++group) {
    for (int i = 0; i < 4; ++i) {
      if (at >= line.size() || line[at] == ' ') return bytes;
      at = skipHexPrefix(line, at);
      const int high = at < line.size() ? hexValue(line[at]) : -1;
      const int low = at + 1 < line.size() ? hexValue(line[at + 1]) : -1;
      if (high < 0 || low < 0) return bytes;
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
      at += 2;
    }
    ++at;  // the separator
  }
  return bytes;
}

// The frame being rebuilt, with the repeated row that waits for its end.
class Rebuild {
 public:
  // False with an error line when the dump cannot go on.
  bool addLine(ShellOutput& out, const std::string& line, std::size_t column, int lineNumber) {
    std::uint32_t offset = 0;
    if (column >= line.size() || !readOffset(line, column, offset)) {
      out.print("Unable to parse message, no offset on line %d.\n", lineNumber);
      return false;
    }
    if (!repeat_.empty()) {
      if (offset < repeatOffset_) {
        out.print(
            "Unable to parse message, offset %.8X on line %d lies below the repeated offset "
            "%.8X.\n",
            offset, lineNumber, repeatOffset_);
        return false;
      }
      const std::size_t count = offset - repeatOffset_;
      if (!fits(out, count)) return false;
      for (std::size_t i = 0; i < count; ++i) bytes_.push_back(repeat_[i % repeat_.size()]);
      repeat_.clear();
    }
    const std::vector<std::uint8_t> row = readRowBytes(line, column + kBytesColumn);
    const bool repeated =
        column + kMarkerColumn < line.size() && line[column + kMarkerColumn] == '=';
    if (repeated) {
      // The rows from here to the next printed offset repeat this one.
      if (row.empty()) {
        out.print("Unable to parse message, repeated line %d holds no bytes.\n", lineNumber);
        return false;
      }
      repeat_ = row;
      repeatOffset_ = offset;
      return true;
    }
    if (!fits(out, row.size())) return false;
    bytes_.insert(bytes_.end(), row.begin(), row.end());
    return true;
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  bool fits(ShellOutput& out, std::size_t more) {
    if (bytes_.size() + more <= kAreaSize) return true;
    out.print("Unable to parse message, the message exceeds %d bytes.\n",
              static_cast<int>(kAreaSize));
    return false;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> repeat_;
  std::uint32_t repeatOffset_ = 0;
};

// The message length: the digits (at most 8) of the 8 characters before
// the eyecatcher.
std::uint32_t lengthBefore(const std::string& line, std::size_t eyecatcher) {
  const std::size_t from = eyecatcher >= 8 ? eyecatcher - 8 : 0;
  std::uint32_t n = 0;
  for (std::size_t i = from; i < eyecatcher && line[i] >= '0' && line[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint32_t>(line[i] - '0');
  }
  return n;
}

void checkFrame(ShellOutput& out, std::vector<std::uint8_t>& bytes, std::uint32_t length) {
  out.write("Check message consistency.\n");
  try {
    // The frame as far as it was rebuilt; what the header promises beyond
    // that is missing.
    if (length > bytes.size() || jx7::PacketHeader::check(bytes.data(), length) == 0) {
      throw jx7::JXException(1002203, "Length|");
    }
    const jx7::AgentContext* context = jx7::AgentContext::instance();
    jx7::LogicalPacket packet;
    jx7::PhysicalPacket::parseInternal(packet, bytes.data(), length,
                                       context != nullptr ? &context->conversion : nullptr);
    out.write("Message check completed successfully.\n");
  } catch (jx7::JXException& e) {
    out.print("Message check completed with error: '%d - %s'.\n", static_cast<int>(e.code()),
              e.what());
  }
}

// The largest file PUT_BIN loads: the frame limit of the agent's links.
std::uint32_t binaryFileLimit() {
  const jx7::CrsFrame* frame = jx7::mainWindow();
  if (frame == nullptr) return kDefaultMaxMessage;
  return frame->maxMessageSize > 0 ? frame->maxMessageSize : frame->maxServerMessageSize;
}

// The whole regular file; sys::IOException when it cannot be read.
std::vector<std::uint8_t> readWholeFile(const tstring& path, std::int64_t limit,
                                        std::int64_t& size) {
  sys::descriptor file = sys::openFile(path, sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  std::vector<std::uint8_t> bytes;
  try {
    struct stat st;
    if (::fstat(static_cast<int>(file.handle), &st) != 0) sys::throwIOError();
    size = st.st_size;
    if (size > limit) {
      file.close();
      return bytes;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::int64_t n = io_read(file, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw sys::IOException::withText("The file ended before its size.", "io_read");
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    file.close();
    throw;
  }
  file.close();
  return bytes;
}

}  // namespace

void chkMsg(ShellOutput& out, const tstring* arguments) {
  const std::string path = arguments != nullptr ? trimBlanks(arguments->c_str()) : std::string();
  // A FIFO or device is refused rather than waited for.
  sys::descriptor file =
      sys::openFile(path.c_str(), sys::OPEN_READ | sys::OPEN_REGULAR_NONBLOCKING);
  LineNumberReader reader;
  struct Closer {
    LineNumberReader& reader;
    sys::descriptor& file;
    ~Closer() {
      reader.close();
      file.close();
    }
  } closer{reader, file};
  reader.attach(file, kAreaSize);
  out.write("Parsing new message.\n");

  Rebuild rebuild;
  std::uint32_t length = 0;
  std::size_t column = 0;
  int lines = 0;
  tstring text;
  while (reader.readLine(text) != -1) {
    ++lines;
    const std::string line(text.c_str(), text.length());
    if (lines == 1) {
      const std::size_t start = line.find("00000000 ");
      if (start == std::string::npos || start == 0) {
        out.write("Unable to parse message, begin of message is missing or invalid.\n");
        break;
      }
      const std::size_t eyecatcher = line.find("JX7:glob<");
      if (eyecatcher == std::string::npos || eyecatcher == 0) {
        out.write("Unable to parse message, JX7 Eyecatcher was not found on first line.\n");
        break;
      }
      column = start;
      length = lengthBefore(line, eyecatcher);
      out.print("Message length:\t%d.\n", static_cast<int>(length));
    }
    if (!rebuild.addLine(out, line, column, lines)) break;
  }
  out.print("Parsing completed, lines readed %d.\n", lines);
  checkFrame(out, rebuild.bytes(), length);
}

void putBin(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_put_bin");
  std::uint16_t client = 0;
  std::string storage;
  std::string resource;
  char overwrite = 'Y';
  std::string object;
  tstring path = ".";
  if (arguments != nullptr) {
    int item = 0;
    for (const tstring& token : StringTokenizer(*arguments, ",")) {
      const std::string value(token.c_str(), token.length());
      switch (item++) {
        case 0:
          client = static_cast<std::uint16_t>(leadingNumber(value, 0xFFFF));
          out.print("Client\t: %d\n", client);
          object = value + ":";
          break;
        case 1:
          storage = value;
          out.print("Storage\t: %s\n", value.c_str());
          object += value + "/";
          break;
        case 2:
          resource = value;
          out.print("Ressource\t: %s\n", value.c_str());
          object += value;
          break;
        case 3:
          overwrite = value[0];
          out.print("Overwrite\t: %c\n", overwrite);
          break;
        case 4:
          path = value.c_str();
          out.print("File\t: %s\n", value.c_str());
          break;
        default:
          break;
      }
    }
  }
  const tstring absolute = sys::Path(path).toAbsolutePath().getText();
  if (!sys::Path(absolute).exists()) {
    out.print("File '%s' was not found.\n", absolute.c_str());
    return;
  }
  const std::int64_t limit = binaryFileLimit();
  std::int64_t size = 0;
  std::vector<std::uint8_t> content;
  try {
    content = readWholeFile(absolute, limit, size);
  } catch (sys::IOException& e) {
    jx7::agentLog().trace("Unable read binary file, reason: '%s'.", e.what());
    return;
  }
  if (size > limit) {
    jx7::agentLog().trace(
        "PUT_BIN refused file '%s' of %lld bytes for storage object '%s': over %lld bytes.",
        absolute.c_str(), static_cast<long long>(size), object.c_str(),
        static_cast<long long>(limit));
    out.print("File '%s' exceeds the size limit of %lld bytes.\n", absolute.c_str(),
              static_cast<long long>(limit));
    return;
  }

  namespace f = msg::BIN_PUT;
  msg::Builder builder(f::kRow, 0, client);
  builder.setText(f::name, storage);
  builder.setText(f::subname, resource);
  builder.setText(f::overwrite, std::string(1, overwrite));
  builder.append(f::content, content);
  const std::vector<std::uint8_t> message = builder.take();

  jx7::AgentContext* context = jx7::AgentContext::instance();
  auto packet = std::make_unique<jx7::LogicalPacket>();
  packet->setByteContent(message.data(), message.size(), false);
  packet->setServerName("*SERVER");
  packet->setRoutineName("JXVAREXR");
  packet->setCallBackRoutineName("JXEXVAR ");
  packet->setCallBackServerName(context != nullptr ? context->agentName.c_str() : "");
  jx7::agentLog().trace("PUT_BIN loads file '%s', %lld bytes, into storage object '%s'.",
                        absolute.c_str(), static_cast<long long>(size), object.c_str());
  if (context != nullptr) context->enqueuePacket(packet.release());
  out.print("File '%s', %lld bytes loaded into storage Object '%s'.\n", absolute.c_str(),
            static_cast<long long>(size), object.c_str());
}

}  // namespace rep::shell
