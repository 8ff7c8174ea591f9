// The message context of a message being handled: its length, its reply's
// length and two routes, the receiver's and the sender's, each a connection
// name (32 characters), a module name (8) and a conversation number. The
// frame reception fills it from a received frame; a module's reply goes out
// after the routes were swapped. Also messageIdOf, the request number that a
// message carries, for log inserts and refusals.
//
// Everything here runs on the loop thread, except where a thread fills a
// context of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jx7 {

inline constexpr std::size_t kConnectionNameSize = 32;
inline constexpr std::size_t kModuleNameSize = 8;
inline constexpr std::size_t kMessageHeaderSize = 16;

// One route; every text blank-padded, no NUL.
struct MessageRoute {
  char connection[kConnectionNameSize];
  char module[kModuleNameSize];
  std::int32_t conversation;
};

struct MessageContext {
  std::int32_t inputLength = 0;
  std::int32_t replyLength = 0;
  MessageRoute receiver{};
  MessageRoute sender{};
};

// A message or an area for one: {length or size, bytes}. The input of
// Module::process holds the received message (its 16-byte header first), the
// output the room where the reply is built.
struct MessageBuffer {
  std::int32_t length = 0;
  std::uint8_t* data = nullptr;
};

// The route operations. Texts are taken up to their NUL and cut to the
// field (32 and 8 characters); a null text fills the field with blanks.
void setMessageReceiver(MessageContext& context, const char* connection, const char* module,
                        std::int32_t conversation);
void setMessageSender(MessageContext& context, const char* connection, const char* module,
                      std::int32_t conversation);
inline void exSetReceiver(MessageContext& context, const char* connection, const char* module,
                          std::int32_t conversation) {
  setMessageReceiver(context, connection, module, conversation);
}
inline void exSetSender(MessageContext& context, const char* connection, const char* module,
                        std::int32_t conversation) {
  setMessageSender(context, connection, module, conversation);
}
// Exchanges the receiver route with the sender route: a request's context
// becomes its reply's.
void swapMessageRoute(MessageContext& context);
// The receiver route becomes the sender route; the sender route becomes
// blanks and conversation 0.
void exReplyToSender(MessageContext& context);

// The request number of a message (`length` bytes received): the element
// that its name selects (ah_idnr in most messages, sess_id of ANMELD and
// ANMELD2, ...), read by name at the message's own version; 0 for other
// names and when the element does not lie wholly inside the message.
std::int32_t messageIdOf(const std::uint8_t* message, std::size_t length);

}  // namespace jx7
