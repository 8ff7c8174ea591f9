#include "smtp/composition.h"

#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace smtp {
namespace {

// A header text on one line: line breaks become blanks, so no text starts a
// header line of its own.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

// The address lines of one list ("To: a,", " b"), adding each resolved
// address to *envelope when given.
void addressLines(std::string* header, const char* prefix, const char* const* list,
                  const Mapi& mapi, std::vector<std::string>* envelope) {
  if (list == nullptr || *list == nullptr) return;
  for (const char* const* entry = list; *entry != nullptr; ++entry) {
    const ResolvedAddress resolved = mapi.resolve(*entry);
    header->append(entry == list ? prefix : " ");
    if (!resolved.displayName.empty()) header->append(oneLine(resolved.displayName)).append(" ");
    header->append("<").append(oneLine(resolved.address)).append(">");
    header->append(entry[1] != nullptr ? ",\r\n" : "\r\n");
    if (envelope != nullptr) envelope->push_back(resolved.address);
  }
}

template <class T>
bool isEmpty(const T* const* list) {
  return list == nullptr || *list == nullptr;
}

}  // namespace

Outcome composeAndSend(const Output& output, const Environment& environment, const Mapi& mapi,
                       const Session& session, const MailRequest& request) {
  if (!isEmpty(request.attachments) || !isEmpty(request.dataBlocks)) {
    const std::string_view name =
        !isEmpty(request.attachments)
            ? std::string_view(request.attachments[0])
            : std::string_view(
                  request.dataBlocks[0]->name,
                  strnlen(request.dataBlocks[0]->name, sizeof request.dataBlocks[0]->name));
    Inserts inserts;
    inserts.add(name).add(platform::ERROR_NOT_SUPPORTED);
    inserts.add(platform::errorText(platform::ERROR_NOT_SUPPORTED));
    return output.fail(kAttachmentOpen, inserts);
  }
  std::string header;
  const ResolvedAddress sender = mapi.resolve(request.sender);
  header.append("From: ");
  if (!sender.displayName.empty()) header.append(oneLine(sender.displayName)).append(" ");
  header.append("<").append(oneLine(sender.address)).append(">\r\n");
  std::vector<std::string> recipients;
  addressLines(&header, "To: ", request.to, mapi, &recipients);
  addressLines(&header, "Cc: ", request.cc, mapi, &recipients);
  addressLines(&header, "Reply-To: ", request.replyTo, mapi, nullptr);
  if (request.subject != nullptr) {
    header.append("Subject: ").append(oneLine(request.subject)).append("\r\n");
  }
  if (request.html) {
    header.append("MIME-Version: 1.0\r\nContent-Type: text/html; charset=iso-8859-1\r\n");
  }
  header.append("\r\n");

  MessageChain message;
  message.push_back(std::make_unique<TextPart>(std::move(header)));
  // The dialogue ends every line of it in CR LF.
  message.push_back(std::make_unique<TextPart>(request.body != nullptr ? request.body : ""));
  return sendMail(output, environment, session, sender.address, recipients, message);
}

}  // namespace smtp
