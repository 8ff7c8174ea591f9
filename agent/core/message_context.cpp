#include "agent/core/message_context.h"

#include <cstring>
#include <span>
#include <string_view>

#include "agent/base/fields.h"
#include "shared-c/msg_view.h"

namespace jx7 {
namespace {

void fillRoute(MessageRoute& route, const char* connection, const char* module,
               std::int32_t conversation) {
  const char* c = connection != nullptr ? connection : "";
  const char* m = module != nullptr ? module : "";
  padToField(c, route.connection, kConnectionNameSize, ::strnlen(c, kConnectionNameSize));
  padToField(m, route.module, kModuleNameSize, ::strnlen(m, kModuleNameSize));
  route.conversation = conversation;
}

// Which element of a message is its request number. Messages whose first
// element is a structure carry it as that structure's first element.
struct IdElement {
  const char* message;
  const char* element;
  const char* inner;  // the element inside `element`, or null
};

constexpr IdElement kIdElements[] = {
    {"ANMELD", "sess_id", nullptr},
    {"ANMELD2", "sess_id", nullptr},
    {"CHGLOG", "ah_idnr", nullptr},
    {"ESTOP", "ah_idnr", nullptr},
    {"EXMLDJ", "ah_idnr", nullptr},
    {"WRITE", "ah_idnr", nullptr},
    {"CHGLOGQU", "ah_idnr_new", nullptr},
    {"CHNGLOG", "ah_idnr", nullptr},
    {"EXSTART", "ah_idnr", nullptr},
    {"EXSTART2", "ah_idnr", nullptr},
    {"EXSTARTQ", "ah_idnr", nullptr},
    {"EXSTRTQ2", "ah_idnr", nullptr},
    {"FH_AQUIT", "ah_idnr", nullptr},
    {"FH_DEL", "ah_idnr", nullptr},
    {"FH_PINF", "ah_idnr", nullptr},
    {"SNDMAIL", "ah_idnr", nullptr},
    {"SNDMAIL2", "ah_idnr", nullptr},
    {"BIN_DATA", "ah_idnr", nullptr},
    {"BIN_GET", "ah_idnr", nullptr},
    // The first element after the header.
    {"EV_CREAT", "ah_idnr", nullptr},
    {"EV_DELET", "ah_idnr", nullptr},
    {"EV_EVENT", "ev_event", "ah_idnr"},
    {"EV_MCREA", "ah_idnr", nullptr},
    {"EV_MDELE", "ah_idnr", nullptr},
    {"EV_S1CRE", "ah_idnr", nullptr},
    {"EV_S1EVT", "ev_s1evt", "ah_idnr"},
    {"EV_S2CRE", "ah_idnr", nullptr},
    {"EV_S2EVT", "ev_s2evt", "ah_idnr"},
    {"EV_S3CRE", "ah_idnr", nullptr},
    {"EV_S3EVT", "ev_s3evt", "ah_idnr"},
    {"EV_SDELE", "ah_idnr", nullptr},
    {"EVENTQU", "ah_idnr", nullptr},
    {"EXAKTJ", "ah_idnr", nullptr},
    {"EXMLDJ2", "ah_idnr", nullptr},
    {"EXREQCAN", "ah_idnr", nullptr},
    {"EXREQCMD", "ah_idnr", nullptr},
    {"EXRESCMD", "ah_idnr", nullptr},
    {"EXSTAJ", "ah_idnr", nullptr},
    {"EXSTAJQU", "ah_idnr", nullptr},
    {"FH_CHK", "ah_idnr", nullptr},
    {"FH_CONT", "ah_idnr", nullptr},
    {"FH_EVENT", "ah_idnr", nullptr},
    {"FH_HIT", "ah_idnr", nullptr},
    {"FH_WADEL", "ah_idnr", nullptr},
    {"FH_WATCH", "ah_idnr", nullptr},
    {"FSCAN", "ah_idnr", nullptr},
    {"FSCANQU", "ah_idnr", nullptr},
    {"FT_CAN", "ah_idnr", nullptr},
    {"FT_DATA", "i4transid", nullptr},
    {"FT_DIR", "ah_idnr", nullptr},
    {"FT_END", "i4transid", nullptr},
    {"FT_FILE", "ah_idnr", nullptr},
    {"FT_QUIT", "ah_idnr", nullptr},
    {"FT_RECV", "ft_recv", "ah_idnr"},
    {"FT_SEND", "ft_send", "ah_idnr"},
    {"FT_STA", "ah_idnr", nullptr},
    {"FT_STOP", "i4transid", nullptr},
    {"FTXCANC", "ah_idnr", nullptr},
    {"FTXDATA", "ah_idnr", nullptr},
    {"FTXDEL", "ah_idnr", nullptr},
    {"FTXEND", "ah_idnr", nullptr},
    {"FTXENDQ", "ah_idnr", nullptr},
    {"FTXINF", "ah_idnr", nullptr},
    {"FTXQUIT", "ah_idnr", nullptr},
    {"FTXRECV", "ftxsndrcv", "ah_idnr"},
    {"FTXRECVQ", "ah_idnr", nullptr},
    {"FTXREPG", "ah_idnr", nullptr},
    {"FTXSEND", "ftxsndrcv", "ah_idnr"},
    {"FTXSENDQ", "ah_idnr", nullptr},
    {"FTXSTA", "ah_idnr", nullptr},
    {"FTXWRITE", "ah_idnr", nullptr},
    {"GET", "ah_idnr", nullptr},
    {"JCHILDQU", "ah_idnr", nullptr},
    {"JOB_CAN", "ah_idnr", nullptr},
    {"JOB_DEL", "ah_idnr", nullptr},
    {"JOB_INF", "ah_idnr", nullptr},
    {"JOB_SMF", "ah_idnr", nullptr},
    {"JOB_SMFQ", "ah_idnr", nullptr},
    {"PRCWRITE", "ah_idnr", nullptr},
    {"PROMPT", "ah_idnr", nullptr},
    {"QUE_ACT", "ah_idnr", nullptr},
    {"QUE_ACTQ", "ah_idnr", nullptr},
    {"QUE_CHK", "ah_idnr", nullptr},
    {"QUE_MOD", "ah_idnr", nullptr},
    {"REP_DATA", "ah_idnr", nullptr},
    {"REP_END", "ah_idnr", nullptr},
    {"REP_GET", "ah_idnr", nullptr},
    {"REP_QUIT", "ah_idnr", nullptr},
    {"ROLLBACK", "ah_idnr", nullptr},
    {"EX_UPGRD", "ah_idnr", nullptr},
    {"EX_CLEAN", "ah_idnr", nullptr},
};

// The message's name without its trailing blanks.
std::string_view contextMessageName(const std::uint8_t* message) {
  std::string_view name(reinterpret_cast<const char*>(message), kModuleNameSize);
  const std::size_t end = name.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
}

}  // namespace

void setMessageReceiver(MessageContext& context, const char* connection, const char* module,
                        std::int32_t conversation) {
  fillRoute(context.receiver, connection, module, conversation);
}

void setMessageSender(MessageContext& context, const char* connection, const char* module,
                      std::int32_t conversation) {
  fillRoute(context.sender, connection, module, conversation);
}

void swapMessageRoute(MessageContext& context) {
  const MessageRoute receiver = context.receiver;
  context.receiver = context.sender;
  context.sender = receiver;
}

void exReplyToSender(MessageContext& context) {
  context.receiver = context.sender;
  fillRoute(context.sender, nullptr, nullptr, 0);
}

std::int32_t messageIdOf(const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < kMessageHeaderSize) return 0;
  const std::string_view name = contextMessageName(message);
  for (const IdElement& e : kIdElements) {
    if (name != e.message) continue;
    const msg::View view = msg::View::message(std::span<const std::uint8_t>(message, length));
    if (!view.valid()) return 0;
    const std::optional<msg::Field> field = msg::findField(view.row(), e.element);
    if (!field) return 0;
    if (e.inner == nullptr) return static_cast<std::int32_t>(view.getInt(*field));
    const msg::View inner = view.record(*field);
    const std::optional<msg::Field> innerField =
        inner.valid() ? msg::findField(inner.row(), e.inner) : std::nullopt;
    return innerField ? static_cast<std::int32_t>(inner.getInt(*innerField)) : 0;
  }
  return 0;
}

}  // namespace jx7
