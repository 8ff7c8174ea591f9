// The packets of the agent's links and the frame they travel in: the 48-byte
// frame header (PacketHeader), the 16-byte header of a binary message
// (MessageHeader), the address attributes that route a message to a routine
// and back (MessageAddressInfo), and the packet classes that serialise and
// parse frames: PhysicalPacket (one control record, such as the AgentData
// greeting) and LogicalPacket (address attributes and a message). Parsing
// throws jx7::JXException; traces go through the caller's MsgConvContext.
//
// A packet is used by one thread at a time. A parsed packet's content is a
// view into the frame, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/base/buffer.h"
#include "agent/base/jx_exception.h"
#include "agent/base/tstring.h"
#include "agent/protocol/frame_format.h"

struct MsgConvContext;

namespace jx7 {

// Message numbers of the packet layer.
inline constexpr std::int32_t kErrUnknownByte = 11058;       // flag 0x00 in a frame
inline constexpr std::int32_t kErrRecordLength = 1002204;    // a length out of bounds
inline constexpr std::int32_t kErrRecordCutShort = 1002205;  // a record past the frame end
inline constexpr std::int32_t kErrFrameTooLong = 1002210;    // longer than 8 digits can state

// A view of N bytes: either into someone's bytes or over its own copy.
template <std::size_t N>
class FixedBytesView {
 public:
  static constexpr std::size_t kSize = N;
  FixedBytesView(const FixedBytesView&) = delete;
  FixedBytesView& operator=(const FixedBytesView&) = delete;

  std::uint8_t* bytes() noexcept { return at_; }
  const std::uint8_t* bytes() const noexcept { return at_; }

 protected:
  FixedBytesView() noexcept : at_(own_) {}
  explicit FixedBytesView(std::uint8_t* at) noexcept : at_(at) {}

 private:
  std::uint8_t* at_;
  std::uint8_t own_[N] = {};
};

// The 48 bytes of the frame header.
class PacketHeader : public FixedBytesView<kFrameHeaderSize> {
 public:
  PacketHeader() noexcept = default;
  // A view of the header at the start of a frame (48 bytes).
  explicit PacketHeader(std::uint8_t* frame) noexcept : FixedBytesView(frame) {}

  // "00000000", the eyecatcher, "001", "NAT", 24 blanks.
  void init() noexcept;
  // The length as 8 decimal digits (n mod 10^8).
  void setLength(std::uint32_t n) noexcept;
  // The three protocol characters ("NAT", "XML", "GSS", "IPC").
  void setProtocol(const char* protocol) noexcept;

  // 0 when len < 48, the eyecatcher differs or the protocol is none of
  // "NAT", "XML", "GSS"; else the number formed by the leading digits of the
  // length field. Throws nothing.
  static std::uint32_t check(const void* bytes, std::size_t len) noexcept;
};

// The 16-byte header of a binary message: name (8, blank-padded), version
// ("0" and a digit), client (16 bits), user id (32 bits).
class MessageHeader : public FixedBytesView<16> {
 public:
  MessageHeader() noexcept = default;
  // A view of the header at the start of a message (16 bytes).
  explicit MessageHeader(std::uint8_t* message) noexcept : FixedBytesView(message) {}

  tstring getName() const;
  // Name blank-padded to 8 (longer names cut); client and userId written
  // only when not 0; version "0" and the digit ("01" for 0).
  void setName(const char* name, std::uint16_t client = 0, std::int32_t userId = 0,
               int version = 0) noexcept;
  int version() const noexcept;  // the two version digits' value
  std::uint16_t client() const noexcept;
  std::int32_t userId() const noexcept;
};

// Where a message goes and where its reply goes back to.
struct MessageAddressInfo {
  static constexpr std::size_t kRoutineNameSize = 8;
  static constexpr std::size_t kServerNameSize = 32;

  std::uint32_t conversationAddr = 0;          // the receiver's conversation
  std::uint32_t callBackConversationAddr = 0;  // the sender's, for the reply
  char routineName[kRoutineNameSize] = {};     // receiving module, blank-padded
  char callBackRoutineName[kRoutineNameSize] = {};
  char serverName[kServerNameSize + 1] = {};  // local destination; never sent
  char callBackServerName[kServerNameSize + 1] = {};

  // Writes the address attributes at `out` and returns their byte count
  // (encodedLength()); a null `out` only counts.
  std::size_t encode(std::uint8_t* out) const noexcept;
  std::size_t encodedLength() const noexcept { return encode(nullptr); }
  // Turns a received message's address into its reply's.
  void swapAddresses() noexcept;
  tstring getServerName() const;
  tstring getCallBackServerName() const;
  void setRoutineName(const char* name) noexcept;  // blank-padded to 8
  void setCallBackRoutineName(const char* name) noexcept;
  void setServerName(const char* name) noexcept;  // cut at 32
  void setCallBackServerName(const char* name) noexcept;
};

// A packet: an address and a content that serialises into a frame.
class Packet : public MessageAddressInfo {
 public:
  virtual ~Packet() = default;
  // Bytes of the frame toBytes writes.
  virtual std::size_t getLength() const = 0;
  // Writes the frame into out[0..outSize); returns its length. A size below
  // getLength() throws OutOfBoundsException (needed, size) and writes
  // nothing; a null out returns 0.
  virtual std::size_t toBytes(std::uint8_t* out, std::size_t outSize) const = 0;
  virtual void freeContent() noexcept = 0;
};

// A packet whose content is the Buffer part: owned bytes or a view.
class BytePacket : public Packet, public Buffer {
 public:
  BytePacket() noexcept : Buffer(nullptr, 0) {}
  std::size_t getLength() const override { return contentSize(); }
  // Frees owned content; the content is then empty.
  void freeContent() noexcept override;
  // Frees owned content; the content becomes a view of the bytes (no copy).
  void setContent(const void* bytes, std::size_t len) noexcept;

  std::size_t contentSize() const noexcept { return size; }
  const std::uint8_t* contentBytes() const noexcept { return bytes(); }
};

// A packet of one record of kind `contentKind` after the frame header.
class PhysicalPacket : public BytePacket {
 public:
  std::uint8_t contentKind = 0;  // the record's flag; set it before toBytes

  // Header, flag, length field and content (content + 50 for a control
  // record with a 1-byte length).
  std::size_t getLength() const override;
  // Throws JXException kErrRecordLength when the content does not fit the
  // kind's length field or the kind is 0x00 (or 0xA0, which has no content),
  // and kErrFrameTooLong for a frame longer than 8 digits can state.
  std::size_t toBytes(std::uint8_t* out, std::size_t outSize) const override;

  // With view true a view of the bytes, else an owned copy.
  void setByteContent(const void* bytes, std::size_t len, bool view);

  // The attribute's name for traces ("RoutineName", ..., "Unknown Attribute").
  static const char* flagToString(std::uint8_t flag) noexcept;

  // Parses a received frame of `len` bytes into the packet: address fields,
  // content kind and content (a view into the frame). A binary message is
  // converted and checked by processLogicalContent. Reads nothing past
  // frame[len - 1]. Throws JXException: kErrUnknownByte for flag 0x00,
  // kErrRecordCutShort for a record that runs past the frame or its
  // CallBackInfo group, kErrRecordLength for a ConversationsAddr of a length
  // other than 4, and the conversion's number when it fails. Returns true.
  static bool parseInternal(PhysicalPacket& packet, void* frame, std::size_t len,
                            const MsgConvContext* context);
};

// A view of a packet's content.
struct LogicalContent {
  std::uint32_t length = 0;
  std::uint8_t* data = nullptr;

  // Converts the content to the protocol's layout (ToLAN, in place); a
  // failure throws JXException with the conversion's number and insert.
  void adaptForNetwork(const MsgConvContext* context);
};

// A message with its address: address attributes, then the content record
// (UserData/UserDataLong for binary and XML messages).
class LogicalPacket : public PhysicalPacket {
 public:
  LogicalPacket() noexcept { contentKind = kAttrUserData; }

  std::size_t getLength() const override;
  std::size_t toBytes(std::uint8_t* out, std::size_t outSize) const override {
    return toBytes(out, outSize, nullptr);
  }
  // With a context, traces the "Send" line at its trace level.
  std::size_t toBytes(std::uint8_t* out, std::size_t outSize, const MsgConvContext* context) const;

  LogicalContent getContent() noexcept {
    return {static_cast<std::uint32_t>(contentSize()), bytes()};
  }
};

// Masks, in place, what a trace or dump of link bytes must not show. The
// bytes are read as consecutive frames from their start: the message of
// every UserData record is masked by msgMaskSecrets, and the data part of a
// sealed body (which may travel in clear), in a "GSS" frame or in the "NAT"
// frame of a secured link, becomes '*'; so does the body of a "NAT" frame
// cut short that begins as a sealed one does. Bytes that
// cannot be read as frames (no frame header at their start, a record with
// the invalid flag 0x00 or one cut short) become '*' from where the reading
// stops. Every dump of frames and messages of the link layer shows them
// through this routine or msgMaskSecrets.
void maskFrames(std::uint8_t* bytes, std::size_t length);
// A masked copy of the bytes.
std::vector<std::uint8_t> maskedFrames(const void* bytes, std::size_t length);

// Converts and checks a received binary message with ToHOST: with a context
// in place and with its checks, reporting the error and the warnings
// through its error callback; without one silently, in a scratch copy, with
// no checks. A failed conversion throws JXException (number, insert).
// Returns data.
std::uint8_t* processLogicalContent(const MsgConvContext* context, std::uint8_t* data,
                                    std::size_t len);

}  // namespace jx7
