#include "agent/protocol/packet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/exceptions.h"
#include "agent/protocol/gss.h"
#include "shared-c/msgconv.h"

namespace jx7 {

namespace {

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A name or text is empty when its first byte is NUL or a blank.
bool isEmptyName(const char* name) { return name[0] == '\0' || name[0] == ' '; }

char traceLevelOf(const MsgConvContext* context) {
  return context && context->traceLevel ? context->traceLevel[0] : '0';
}

// One line through the context's trace callback.
__attribute__((format(printf, 2, 3))) void traceLine(const MsgConvContext* context,
                                                     const char* format, ...) {
  if (!context || !context->trace) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  context->trace(context->user, line);
}

void dump(const MsgConvContext* context, const char* title, const void* bytes, std::size_t n) {
  if (context && context->dump) context->dump(context->user, title, bytes, n);
}

void copyPadded(char* field, std::size_t width, const char* text, std::size_t length) {
  const std::size_t n = length < width ? length : width;
  std::memcpy(field, text, n);
  std::memset(field + n, ' ', width - n);
}

// Copies a C text of at most 32 characters into a 33-byte name field.
void copyServerName(char* field, const char* text, std::size_t length) {
  const std::size_t n =
      length < MessageAddressInfo::kServerNameSize ? length : MessageAddressInfo::kServerNameSize;
  std::memcpy(field, text, n);
  std::memset(field + n, 0, MessageAddressInfo::kServerNameSize + 1 - n);
}

std::size_t serverNameLength(const char* name) {
  return strnlen(name, MessageAddressInfo::kServerNameSize);
}

[[noreturn]] void throwRecordLength(std::size_t offset, std::uint8_t flag, std::uint64_t length) {
  char text[64];
  std::snprintf(text, sizeof text, "%ld|%.2x|%llu|", static_cast<long>(offset), flag,
                static_cast<unsigned long long>(length));
  throw JXException(kErrRecordLength, text);
}

[[noreturn]] void throwCutShort(std::size_t offset, std::uint8_t flag) {
  char text[64];
  std::snprintf(text, sizeof text, "%ld|%.2x|", static_cast<long>(offset), flag);
  throw JXException(kErrRecordCutShort, text);
}

// Bytes of the content record of `kind` for `size` content bytes; a content
// that the kind's length field cannot state, or the invalid kind 0x00,
// throws kErrRecordLength (offset: where the record would start).
std::uint64_t contentRecordSize(std::uint8_t kind, std::size_t size, std::size_t offset) {
  if (kind == 0 || kind == kAttrTwoByteLength || size > maxFieldLength(kind)) {
    throwRecordLength(offset, kind, size);
  }
  return recordSize(kind, size);
}

// Writes a record's flag and length field; returns the bytes written.
std::size_t putRecordHead(std::uint8_t* out, std::uint8_t flag, std::size_t length) {
  out[0] = flag;
  switch (lengthFieldSize(flag)) {
    case 1:
      out[1] = static_cast<std::uint8_t>(length);
      return 2;
    case 7: {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(length));
      std::memcpy(out + 1, digits, 7);
      return 8;
    }
    case 2:
      store16(out + 1, static_cast<std::uint32_t>(length));
      return 3;
    default:
      store32(out + 1, static_cast<std::uint32_t>(length));
      return 5;
  }
}

std::size_t putRecord(std::uint8_t* out, std::uint8_t flag, const void* value, std::size_t n) {
  const std::size_t head = putRecordHead(out, flag, n);
  if (n != 0) std::memcpy(out + head, value, n);
  return head + n;
}

// A binary or XML message travels as UserData below 64 KB, else UserDataLong.
std::uint8_t messageKind(std::size_t size) {
  return size < 0x10000 ? kAttrUserData : kAttrUserDataLong;
}

bool isMessageKind(std::uint8_t kind) { return kind == kAttrUserData || kind == kAttrUserDataLong; }

void checkFrameLength(std::uint64_t length) {
  if (length > kMaxFrameLength) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu|", static_cast<unsigned long long>(length));
    throw JXException(kErrFrameTooLong, text);
  }
}

// The name, client and user id of a message for the Send and Rcv lines;
// blanks and -1 where the content holds none.
struct MessageSummary {
  char name[9];
  int client = -1;
  int userId = -1;

  MessageSummary(bool isMessage, const std::uint8_t* content, std::size_t size) {
    std::memset(name, ' ', 8);
    name[8] = '\0';
    if (!isMessage) return;
    std::memcpy(name, content, size < 8 ? size : 8);
    if (size >= MessageHeader::kSize) {
      MessageHeader header(const_cast<std::uint8_t*>(content));
      client = header.client();
      userId = header.userId();
    }
  }
};

void hide(std::uint8_t* from, const std::uint8_t* end) {
  if (from < end) std::memset(from, '*', static_cast<std::size_t>(end - from));
}

// The records of a NAT frame body, read as parseInternal reads them; false
// when the reading stopped before `end` (the rest is then hidden).
bool maskRecords(std::uint8_t* at, std::uint8_t* end) {
  const std::uint8_t* groupEnd = at;  // sub-records of CallBackInfo end by here
  while (at < end) {
    const std::uint8_t* start = at;
    const std::uint8_t flag = *at++;
    const std::uint8_t* limit = start < groupEnd ? groupEnd : end;
    const std::size_t field = lengthFieldSize(flag);
    if (flag == 0 || static_cast<std::size_t>(limit - at) < field) {
      hide(at, end);
      return false;
    }
    std::uint32_t length = 0;
    encodeLength(flag, at, &length);
    at += field;
    if (recordSize(flag, length) > static_cast<std::uint64_t>(limit - start)) {
      hide(at, end);
      return false;
    }
    if (flag == kAttrTwoByteLength) {
      length = 0;  // the 2 bytes were the value
    } else if (flag == kAttrCallBackInfo) {
      groupEnd = at + length;
      length = 0;  // its records follow as records of their own
    } else if (isMessageKind(flag)) {
      msgMaskSecrets(at, length);
    }
    at += length;
  }
  return true;
}

// A "GSS" body: a sealed message's data part is hidden; tokens and key store
// packages are enciphered or hold no secret.
void maskGssBody(std::uint8_t* body, std::size_t length) {
  const gss_buffer_desc sealed{length, body};
  const unsigned char* inner = nullptr;
  std::size_t contentLength = 0, dataLength = 0;
  if (parseSealdMsgHeader(&sealed, &inner, &contentLength, &dataLength) == 0) {
    hide(body + (inner - body) + (contentLength - dataLength), body + length);
  }
}

}  // namespace

void maskFrames(std::uint8_t* bytes, std::size_t length) {
  std::uint8_t* at = bytes;
  std::uint8_t* const end = bytes + length;
  while (at < end) {
    const std::size_t left = static_cast<std::size_t>(end - at);
    const std::uint32_t announced = PacketHeader::check(at, left);
    if (announced <= kFrameHeaderSize) {
      hide(at, end);  // not the start of a frame: nothing says what it holds
      return;
    }
    const std::size_t frameLength = announced < left ? announced : left;
    std::uint8_t* body = at + kFrameHeaderSize;
    std::uint8_t* frameEnd = at + frameLength;
    if (std::memcmp(at + kProtocolOffset, "NAT", kProtocolSize) == 0) {
      // A secured link sends its sealed bodies in "NAT" frames; under qop 0
      // their data travels in clear, and read as records it could slip by.
      const gss_buffer_desc sealed{static_cast<std::size_t>(frameEnd - body), body};
      if (frameLength == announced &&
          parseSealdMsgHeader(&sealed, nullptr, nullptr, nullptr) == 0) {
        maskGssBody(body, frameLength - kFrameHeaderSize);
      } else if (frameLength < announced && body < frameEnd && body[0] == 3) {
        hide(body, end);  // cut short, it may be a sealed body (its first byte)
        return;
      } else if (!maskRecords(body, frameEnd)) {
        return;
      }
    } else if (std::memcmp(at + kProtocolOffset, "GSS", kProtocolSize) == 0) {
      if (frameLength < announced) {
        hide(body, end);  // a sealed body cut short cannot be told from a token
        return;
      }
      maskGssBody(body, frameLength - kFrameHeaderSize);
    }
    at = frameEnd;
  }
}

std::vector<std::uint8_t> maskedFrames(const void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  std::vector<std::uint8_t> copy(b, b + length);
  maskFrames(copy.data(), copy.size());
  return copy;
}

std::size_t encodeLength(std::uint8_t flag, const std::uint8_t* at, std::uint32_t* value) {
  if (flag == 0) {
    *value = 0xFFFFFFFF;
    return 0;
  }
  const std::size_t n = lengthFieldSize(flag);
  switch (n) {
    case 1:
      *value = at[0];
      break;
    case 7: {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 7 && isDigit(at[i]); ++i) v = v * 10 + (at[i] - '0');
      *value = v;
      break;
    }
    case 2:
      *value = load16(at);
      break;
    default:
      *value = load32(at);
  }
  return n;
}

// ---- headers

void PacketHeader::init() noexcept {
  std::uint8_t* h = bytes();
  std::memset(h, '0', kFrameLengthDigits);
  std::memcpy(h + kEyeCatcherOffset, kEyeCatcher, kEyeCatcherSize);
  std::memcpy(h + kHeaderVersionOffset, kHeaderVersion, 3);
  std::memcpy(h + kProtocolOffset, "NAT", kProtocolSize);
  std::memset(h + kProtocolOffset + kProtocolSize, ' ',
              kFrameHeaderSize - kProtocolOffset - kProtocolSize);
}

void PacketHeader::setLength(std::uint32_t n) noexcept {
  std::uint8_t* h = bytes();
  for (int i = kFrameLengthDigits - 1; i >= 0; --i) {
    h[i] = static_cast<std::uint8_t>('0' + n % 10);
    n /= 10;
  }
}

void PacketHeader::setProtocol(const char* protocol) noexcept {
  std::memcpy(bytes() + kProtocolOffset, protocol, kProtocolSize);
}

std::uint32_t PacketHeader::check(const void* frame, std::size_t len) noexcept {
  const auto* h = static_cast<const std::uint8_t*>(frame);
  if (len < kFrameHeaderSize) return 0;
  if (std::memcmp(h + kEyeCatcherOffset, kEyeCatcher, kEyeCatcherSize) != 0) return 0;
  const char* protocol = reinterpret_cast<const char*>(h + kProtocolOffset);
  if (std::memcmp(protocol, "NAT", 3) != 0 && std::memcmp(protocol, "XML", 3) != 0 &&
      std::memcmp(protocol, "GSS", 3) != 0) {
    return 0;
  }
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kFrameLengthDigits && isDigit(h[i]); ++i) n = n * 10 + (h[i] - '0');
  return n;
}

tstring MessageHeader::getName() const {
  return tstring(reinterpret_cast<const char*>(bytes()), 8);
}

void MessageHeader::setName(const char* name, std::uint16_t client, std::int32_t userId,
                            int version) noexcept {
  std::uint8_t* h = bytes();
  copyPadded(reinterpret_cast<char*>(h), 8, name, strnlen(name, 8));
  if (version <= 0 || version > 99) version = 1;
  h[8] = static_cast<std::uint8_t>('0' + version / 10);
  h[9] = static_cast<std::uint8_t>('0' + version % 10);
  if (client != 0) store16(h + 10, client);
  if (userId != 0) store32(h + 12, static_cast<std::uint32_t>(userId));
}

int MessageHeader::version() const noexcept {
  const std::uint8_t* h = bytes();
  int v = 0;
  for (int i = 8; i < 10 && isDigit(h[i]); ++i) v = v * 10 + (h[i] - '0');
  return v;
}

std::uint16_t MessageHeader::client() const noexcept { return load16(bytes() + 10); }

std::int32_t MessageHeader::userId() const noexcept {
  return static_cast<std::int32_t>(load32(bytes() + 12));
}

// ---- address

std::size_t MessageAddressInfo::encode(std::uint8_t* out) const noexcept {
  // Sizes first; out == nullptr only counts.
  std::size_t n = 0;
  auto record = [&](std::uint8_t flag, const void* value, std::size_t length) {
    if (out) putRecord(out + n, flag, value, length);
    n += 2 + length;
  };
  auto putAddr = [&](std::uint32_t addr) {
    std::uint8_t v[4];
    store32(v, addr);
    record(kAttrConversationsAddr, v, 4);
  };

  if (!isEmptyName(routineName)) record(kAttrRoutineName, routineName, kRoutineNameSize);
  if (conversationAddr != 0) putAddr(conversationAddr);
  const std::size_t serverLength =
      isEmptyName(callBackServerName) ? 0 : serverNameLength(callBackServerName);
  if (callBackConversationAddr == 0 && isEmptyName(callBackRoutineName)) {
    if (serverLength != 0) record(kAttrServerNameVar, callBackServerName, serverLength);
    return n;
  }
  const std::size_t group = n;
  n += 3;
  if (!isEmptyName(callBackRoutineName)) {
    record(kAttrRoutineName, callBackRoutineName, kRoutineNameSize);
  }
  if (callBackConversationAddr != 0) putAddr(callBackConversationAddr);
  if (serverLength != 0) record(kAttrServerNameVar, callBackServerName, serverLength);
  if (out) {
    out[group] = kAttrCallBackInfo;
    store16(out + group + 1, static_cast<std::uint32_t>(n - group - 3));
  }
  return n;
}

void MessageAddressInfo::swapAddresses() noexcept {
  std::swap(conversationAddr, callBackConversationAddr);
  std::swap(routineName, callBackRoutineName);
  char t[kServerNameSize];
  std::memcpy(t, serverName, kServerNameSize);
  std::memcpy(serverName, callBackServerName, kServerNameSize);
  std::memcpy(callBackServerName, t, kServerNameSize);
}

tstring MessageAddressInfo::getServerName() const {
  return tstring(serverName, serverNameLength(serverName));
}

tstring MessageAddressInfo::getCallBackServerName() const {
  return tstring(callBackServerName, serverNameLength(callBackServerName));
}

void MessageAddressInfo::setRoutineName(const char* name) noexcept {
  copyPadded(routineName, kRoutineNameSize, name, strnlen(name, kRoutineNameSize));
}

void MessageAddressInfo::setCallBackRoutineName(const char* name) noexcept {
  copyPadded(callBackRoutineName, kRoutineNameSize, name, strnlen(name, kRoutineNameSize));
}

void MessageAddressInfo::setServerName(const char* name) noexcept {
  copyServerName(serverName, name, std::strlen(name));
}

void MessageAddressInfo::setCallBackServerName(const char* name) noexcept {
  copyServerName(callBackServerName, name, std::strlen(name));
}

// ---- content

void BytePacket::freeContent() noexcept {
  destroy();
  data = nullptr;
  size = 0;
  owned = false;
  length_ = 0;
}

void BytePacket::setContent(const void* content, std::size_t len) noexcept {
  freeContent();
  data = const_cast<void*>(content);
  size = len;
  length_ = len;
}

void PhysicalPacket::setByteContent(const void* content, std::size_t len, bool view) {
  if (view) {
    setContent(content, len);
    return;
  }
  // A copy first: the bytes may be this packet's own content.
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(content),
                                 static_cast<const std::uint8_t*>(content) + len);
  if (!owned) {
    data = nullptr;
    size = 0;
    owned = true;
  }
  resize(len);
  if (len != 0) std::memcpy(data, copy.data(), len);
  length_ = len;
}

// ---- physical packet

std::size_t PhysicalPacket::getLength() const {
  return kFrameHeaderSize + recordSize(contentKind, contentSize());
}

std::size_t PhysicalPacket::toBytes(std::uint8_t* out, std::size_t outSize) const {
  traceFunctionEntry("jx7::PhysicalPacket::toBytes");
  const std::uint64_t length =
      kFrameHeaderSize + contentRecordSize(contentKind, contentSize(), kFrameHeaderSize);
  checkFrameLength(length);
  if (outSize < length) throw OutOfBoundsException(length, outSize);
  if (out == nullptr) return 0;
  PacketHeader header(out);
  header.init();
  header.setLength(static_cast<std::uint32_t>(length));
  putRecord(out + kFrameHeaderSize, contentKind, contentBytes(), contentSize());
  return length;
}

namespace {

struct FlagName {
  std::uint8_t flag;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {0x01, "RoutineName"},
    {0x02, "ConversationsAddr"},
    {0x03, "ServerNameVar"},
    {0x04, "AgentData"},
    {0x05, "DefineAddr"},
    {0x06, "ChiffreKey"},
    {0x07, "CloseConn"},
    {0x08, "SwitchMode"},
    {0x09, "ChangeMode"},
    {0x0A, "PingRequest"},
    {0x0B, "PingResponse"},
    {0x0E, "ProcessCrashMsg"},
    {0x3B, "ChangeLogg"},
    {0x3D, "ServerData2"},
    {0x3E, "PwpReply"},
    {0x3F, "SrvUtcTime"},
    {0x40, "MsgInMQ"},
    {0x42, "ClientData"},
    {0x43, "ClientAccept"},
    {0x44, "CpServerList"},
    {0x45, "CpConnList"},
    {0xA0, "TwoByteLength"},
    {0xF4, "PingExecutorRequest"},
    {0xF5, "PingExecutorResponse"},
    {0xF6, "MonitorData"},
    {0xF7, "CrashMsg"},
    {0xF8, "ServerAdmin"},
    {0xF9, "SysShutDown"},
    {0xFB, "SrvDataExt"},
    {0xFC, "ServerNameList"},
    {0xFD, "CallBackInfo"},
    {0xFE, "UserData"},
    {0xFF, "UserDataLong"},
};

}  // namespace

const char* PhysicalPacket::flagToString(std::uint8_t flag) noexcept {
  for (const FlagName& f : kFlagNames) {
    if (f.flag == flag) return f.name;
  }
  return "Unknown Attribute";
}

bool PhysicalPacket::parseInternal(PhysicalPacket& packet, void* frameBytes, std::size_t len,
                                   const MsgConvContext* context) {
  traceFunctionEntry("jx7::PhysicalPacket::parseInternal");
  auto* frame = static_cast<std::uint8_t*>(frameBytes);
  const char level = traceLevelOf(context);
  bool inCallBack = false;
  std::size_t groupEnd = 0;  // sub-records of CallBackInfo end by here
  bool haveMessage = false;
  std::size_t pos = kFrameHeaderSize;

  while (pos < len) {
    const std::size_t start = pos;
    const std::uint8_t flag = frame[pos++];
    if (level >= '4') {
      traceLine(context, "Decoding flag 0x%.2X - '%s', at position %d", flag, flagToString(flag),
                static_cast<int>(pos));
    }
    if (flag == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "Unknown byte '0x%.2X' at position %d.",
                    pos < len ? frame[pos] : 0, static_cast<int>(pos));
      if (level != '0') {
        traceLine(context, "%s", text);
        const std::vector<std::uint8_t> shown = maskedFrames(frame, len);
        dump(context, "Invalid message", shown.data(), shown.size());
      }
      throw JXException(kErrUnknownByte, text);
    }

    // The record must lie in the frame, and a sub-record of CallBackInfo in its group.
    const std::size_t limit = start < groupEnd ? groupEnd : len;
    const std::size_t field = lengthFieldSize(flag);
    if (limit - pos < field) throwCutShort(start, flag);
    std::uint32_t length = 0;
    encodeLength(flag, frame + pos, &length);
    if (recordSize(flag, length) > limit - start) throwCutShort(start, flag);
    pos += field;
    const std::size_t value = pos;

    switch (flag) {
      case kAttrRoutineName: {
        if (level >= '4') traceLine(context, "Eencoded length %d", static_cast<int>(length));
        char* name = inCallBack ? packet.callBackRoutineName : packet.routineName;
        copyPadded(name, kRoutineNameSize, reinterpret_cast<const char*>(frame + value), length);
        if (level >= '4') traceLine(context, "Name '%.8s'", name);
        break;
      }
      case kAttrConversationsAddr:
        if (length != 4) throwRecordLength(start, flag, length);
        (inCallBack ? packet.callBackConversationAddr : packet.conversationAddr) =
            load32(frame + value);
        break;
      case kAttrServerNameVar:
        copyServerName(packet.callBackServerName, reinterpret_cast<const char*>(frame + value),
                       length);
        if (level >= '4') traceLine(context, "Name '%s'", packet.callBackServerName);
        break;
      case kAttrTwoByteLength:
        if (level >= '4') traceLine(context, "Encoded length %d", static_cast<int>(length));
        length = 0;  // the 2 bytes are the value
        break;
      case kAttrCallBackInfo:
        if (level >= '4') traceLine(context, "Encoded length %d", static_cast<int>(length));
        inCallBack = true;
        groupEnd = value + length;
        length = 0;  // its records follow as records of their own
        break;
      case kAttrUserData:
      case kAttrUserDataLong:
        if (level >= '4') {
          traceLine(context, "Decoded length %d", static_cast<int>(length));
          const std::vector<std::uint8_t> shown = msgMaskedCopy(frame + value, length);
          dump(context, "setContent", shown.data(), shown.size());
        }
        packet.setContent(frame + value, length);
        processLogicalContent(context, frame + value, length);
        packet.contentKind = flag;
        haveMessage = true;
        break;
      default:
        // A control record: its value, and whatever follows it, is the content.
        packet.contentKind = flag;
        packet.setContent(frame + value, len - value);
        haveMessage = false;
        break;
    }
    pos += length;
  }

  if (level != '0') {
    traceLine(context, "Parsing completed.");
    if (haveMessage) {
      const MessageSummary m(true, packet.contentBytes(), packet.contentSize());
      traceLine(context,
                "%.8s Rcv  %.8s frm %.32s %.8s b-acv: %.8X c-acv: %.8X, Client: %d UserID: %d",
                packet.routineName, m.name,
                packet.callBackServerName[0] ? packet.callBackServerName
                                             : "                                ",
                packet.callBackRoutineName, packet.callBackConversationAddr,
                packet.conversationAddr, m.client, m.userId);
    } else {
      dump(context, "Content:", packet.contentBytes(), packet.contentSize());
    }
  }
  return true;
}

// ---- logical packet

std::size_t LogicalPacket::getLength() const {
  std::size_t n = kFrameHeaderSize + encodedLength();
  if (contentSize() == 0) return n;
  const std::uint8_t kind = isMessageKind(contentKind) ? messageKind(contentSize()) : contentKind;
  return n + recordSize(kind, contentSize());
}

std::size_t LogicalPacket::toBytes(std::uint8_t* out, std::size_t outSize,
                                   const MsgConvContext* context) const {
  traceFunctionEntry("jx7::LogicalPacket::toBytes");
  const std::size_t address = encodedLength();
  const std::size_t size = contentSize();
  const bool isMessage = isMessageKind(contentKind);
  const std::uint8_t kind = isMessage ? messageKind(size) : contentKind;
  std::uint64_t length = kFrameHeaderSize + address;
  if (size != 0) length += contentRecordSize(kind, size, length);
  checkFrameLength(length);
  if (outSize < length) throw OutOfBoundsException(length, outSize);
  if (out == nullptr) return 0;

  std::size_t n = kFrameHeaderSize + encode(out + kFrameHeaderSize);
  if (size != 0) n += putRecord(out + n, kind, contentBytes(), size);

  if (traceLevelOf(context) != '0') {
    const MessageSummary m(isMessage && size != 0, contentBytes(), size);
    traceLine(context,
              "%.8s Send %.8s to  %.32s %.8s b-acv: %.8X c-acv: %.8X, Client: %d UserID: %d",
              callBackRoutineName, m.name, serverName, routineName, callBackConversationAddr,
              conversationAddr, m.client, m.userId);
  }
  PacketHeader header(out);
  header.init();
  header.setLength(static_cast<std::uint32_t>(n));
  return n;
}

void LogicalContent::adaptForNetwork(const MsgConvContext* context) {
  traceFunctionEntry("jx7::LogicalContent::adaptForNetwork");
  MsgConvError error;
  if (ToLAN(data, length, context, kMsgConvInPlace, &error) == kMsgConvFailed) {
    throw JXException(error.number, tstring(error.insert.c_str()));
  }
}

std::uint8_t* processLogicalContent(const MsgConvContext* context, std::uint8_t* data,
                                    std::size_t len) {
  traceFunctionEntry("processLogicalContent");
  MsgConvError error;
  const int rc = ToHOST(data, len, context, context ? kMsgConvInPlace : kMsgConvScratch, &error);
  if (rc == kMsgConvDone) return data;
  if (context && context->error) {
    if (error.number != 0) context->error(context->user, error.number, error.insert.c_str());
    for (const MsgConvWarning& w : error.warnings) {
      context->error(context->user, w.number, w.insert.c_str());
    }
  }
  if (rc == kMsgConvFailed) throw JXException(error.number, tstring(error.insert.c_str()));
  return data;
}

}  // namespace jx7
