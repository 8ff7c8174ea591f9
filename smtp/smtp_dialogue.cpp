#include "smtp/smtp_dialogue.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "agent/protocol/base64.h"

namespace smtp {
namespace {

// A server's base64 challenge decoded; the text as it came when it is no
// base64.
std::string decodeChallenge(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::vector<std::uint8_t> bytes;
  if (!jx7::base64Decode(text, &bytes)) return std::string(text);
  return std::string(bytes.begin(), bytes.end());
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A comma-separated list for an insert that is followed by the server's: the
// items while the list stays within 1021 characters less the server text's
// length; when one does not fit, the list ends with ",..." instead.
std::string listInsert(const std::vector<std::string>& items, std::string_view server) {
  const std::size_t limit = Inserts::kMax - 2 - server.size();
  static constexpr std::string_view kMore = ",...";
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t grown = list.size() + (list.empty() ? 0 : 1) + items[i].size();
    const bool last = i + 1 == items.size();
    if (grown + (last ? 0 : kMore.size()) > limit) {
      list.append(kMore);
      break;
    }
    if (!list.empty()) list.push_back(',');
    list.append(items[i]);
  }
  return list;
}

class Dialogue {
 public:
  Dialogue(const Output& output, const Environment& environment, const Session& session)
      : output_(output),
        session_(session),
        connection_(output, environment, session.server, session.timeoutSeconds) {}

  // Connect, greeting, EHLO or HELO, login, MAIL FROM.
  Outcome open(std::string_view sender);
  // RCPT TO for every recipient; 50028 when none was accepted.
  Outcome envelope(const std::vector<std::string>& recipients);
  // DATA, the message, the final dot.
  Outcome data(MessageChain& message);
  // RSET (when `reset` and the result is a failure) and QUIT over an open
  // dialogue, then the close.
  Outcome end(Outcome result, bool reset);

  // 50007 with the refused replies when recipients were refused.
  Outcome refusedResult() const {
    if (refusedReplies_.empty()) return Outcome{};
    Inserts inserts;
    inserts.add(listInsert(refusedReplies_, server())).add(server());
    return Outcome{kRecipientRefused, inserts.text()};
  }

 private:
  std::string_view server() const { return serverInsert(session_.server); }
  // A refusal: the message with the last reply line and the server.
  Outcome refused(std::uint32_t number) {
    return output_.fail(number, Inserts().add(connection_.lastLine()).add(server()));
  }
  Outcome command(const std::string& line) {
    Outcome outcome = connection_.sendLine(line);
    return outcome.ok() ? connection_.readReply() : outcome;
  }
  // A login line: the base64 form of the bytes, traced as "***"; the bytes
  // and the line are cleared after the send.
  Outcome secretCommand(std::string& bytes) {
    std::string line = jx7::base64Encode(bytes.data(), bytes.size()) + "\r\n";
    Outcome outcome = connection_.sendLine(line, true);
    std::fill(bytes.begin(), bytes.end(), '\0');
    std::fill(line.begin(), line.end(), '\0');
    return outcome.ok() ? connection_.readReply() : outcome;
  }
  Outcome hello();
  Outcome authenticate();

  const Output& output_;
  const Session& session_;
  Connection connection_;
  AuthMechanisms mechanisms_;
  std::vector<std::string> refusedAddresses_;
  std::vector<std::string> refusedReplies_;
};

Outcome Dialogue::open(std::string_view sender) {
  Outcome outcome = connection_.connect();
  if (!outcome.ok()) return outcome;
  outcome = connection_.readReply();
  if (!outcome.ok()) return outcome;
  if (connection_.code() != 220) return refused(kSessionRefused);
  outcome = hello();
  if (!outcome.ok()) return outcome;
  if (session_.user != nullptr && *session_.user != '\0' && session_.password != nullptr) {
    outcome = authenticate();
    if (!outcome.ok()) return outcome;
  }
  // A line break would end the command early and start another.
  if (hasLineBreak(sender)) {
    return output_.fail(kSenderRefused, Inserts().add("invalid address").add(server()));
  }
  outcome = command("MAIL FROM:<" + std::string(sender) + ">\r\n");
  if (!outcome.ok()) return outcome;
  return connection_.code() == 250 ? Outcome{} : refused(kSenderRefused);
}

Outcome Dialogue::hello() {
  Outcome outcome = connection_.sendLine("EHLO " + session_.computerName + "\r\n");
  if (outcome.ok()) outcome = connection_.readLine();
  while (outcome.ok() && connection_.lastLine().size() > 3 && connection_.lastLine()[3] == '-') {
    outcome = connection_.readLine();
    if (outcome.ok()) scanAuthLine(connection_.lastLine(), &mechanisms_);
  }
  if (!outcome.ok()) return outcome;
  if (connection_.code() != 250) {
    outcome = command("HELO " + session_.computerName + "\r\n");
    if (!outcome.ok()) return outcome;
    if (connection_.code() != 250) return refused(kSessionRefused);
  }
  connection_.setOpen();
  return Outcome{};
}

Outcome Dialogue::authenticate() {
  if (mechanisms_.plain) {
    Outcome outcome = command("AUTH PLAIN\r\n");
    if (outcome.ok() && connection_.code() == 334) {
      std::string credentials;
      credentials.append(1, '\0').append(session_.user).append(1, '\0').append(session_.password);
      outcome = secretCommand(credentials);
    }
    if (!outcome.ok()) return outcome;
    return connection_.code() == 235 ? Outcome{} : refused(kLoginRefused);
  }
  if (!mechanisms_.login) return Outcome{};
  Outcome outcome = command("AUTH LOGIN\r\n");
  const struct {
    std::string_view prompt;
    const char* value;
  } steps[] = {{"Username:", session_.user}, {"Password:", session_.password}};
  for (const auto& step : steps) {
    if (!outcome.ok()) return outcome;
    if (connection_.code() != 334) continue;
    const std::string& line = connection_.lastLine();
    const std::string challenge = decodeChallenge(line.size() > 4 ? line.substr(4) : "");
    if (!equalsIgnoreCase(challenge, step.prompt)) {
      return output_.fail(kLoginRefused, Inserts().add(challenge).add(server()));
    }
    std::string value(step.value);
    outcome = secretCommand(value);
  }
  if (!outcome.ok()) return outcome;
  return connection_.code() == 235 ? Outcome{} : refused(kLoginRefused);
}

Outcome Dialogue::envelope(const std::vector<std::string>& recipients) {
  int accepted = 0;
  for (const std::string& address : recipients) {
    if (hasLineBreak(address)) {
      static constexpr std::string_view kInvalid = "invalid address";
      output_.log(kRecipientRefused, Inserts().add(kInvalid).add(server()));
      refusedAddresses_.push_back(address.substr(0, address.find_first_of("\r\n")));
      refusedReplies_.emplace_back(kInvalid);
      continue;
    }
    Outcome outcome = command("RCPT TO:<" + address + ">\r\n");
    if (!outcome.ok()) return outcome;
    if (connection_.code() == 250 || connection_.code() == 251) {
      ++accepted;
      continue;
    }
    refused(kRecipientRefused);
    refusedAddresses_.push_back(address);
    refusedReplies_.push_back(connection_.lastLine());
  }
  if (accepted > 0) return Outcome{};
  return output_.fail(kNoRecipient,
                      Inserts().add(listInsert(refusedAddresses_, server())).add(server()));
}

Outcome Dialogue::data(MessageChain& message) {
  Outcome outcome = command("DATA\r\n");
  if (!outcome.ok()) return outcome;
  if (connection_.code() != 354) return refused(kDataRefused);
  std::string lines;
  for (std::unique_ptr<MessagePart>& part : message) {
    for (bool end = false; !end;) {
      lines.clear();
      outcome = part->read(&lines, &end);
      if (!outcome.ok()) {
        // Mid-message no command can follow: the close drops the mail.
        connection_.close();
        return outcome;
      }
      outcome = connection_.sendContent(lines);
      if (!outcome.ok()) return outcome;
    }
    part.reset();  // a finished part frees its buffer and closes its file
  }
  outcome = command(".\r\n");
  if (!outcome.ok()) return outcome;
  return connection_.code() == 250 ? Outcome{} : refused(kEndRefused);
}

Outcome Dialogue::end(Outcome result, bool reset) {
  if (connection_.isOpen() && reset && !result.ok()) command("RSET\r\n");
  if (connection_.isOpen()) {
    const Outcome quit = command("QUIT\r\n");
    if (quit.ok() && connection_.code() != 221) {
      output_.log(kEndRefused, Inserts().add(connection_.lastLine()).add(server()));
    }
    if (!quit.ok() && result.ok()) result = quit;
  }
  connection_.close();
  return result;
}

}  // namespace

Outcome TextPart::read(std::string* lines, bool* end) {
  lines->append(lines_);
  lines_.clear();
  *end = true;
  return Outcome{};
}

void scanAuthLine(std::string_view line, AuthMechanisms* mechanisms) {
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.size() <= 4) return;
  std::string_view text = line.substr(4);
  std::size_t word = 0;
  while (word < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[word])) || text[word] == '-')) {
    ++word;
  }
  if (word < 4 || strncasecmp(text.data(), "AUTH", 4) != 0) return;
  text.remove_prefix(word);
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" =");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t stop = std::min(text.find_first_of(" ="), text.size());
    const std::string_view item = text.substr(0, stop);
    text.remove_prefix(stop);
    if (item.size() < 5) continue;
    if (strncasecmp(item.data(), "LOGIN", 5) == 0) mechanisms->login = true;
    if (strncasecmp(item.data(), "PLAIN", 5) == 0) mechanisms->plain = true;
  }
}

Outcome sendMail(const Output& output, const Environment& environment, const Session& session,
                 std::string_view sender, const std::vector<std::string>& recipients,
                 MessageChain& message) {
  Dialogue dialogue(output, environment, session);
  Outcome outcome = dialogue.open(sender);
  if (outcome.ok()) outcome = dialogue.envelope(recipients);
  if (outcome.ok()) outcome = dialogue.data(message);
  outcome = dialogue.end(std::move(outcome), true);
  return outcome.ok() ? dialogue.refusedResult() : outcome;
}

Outcome checkServer(const Output& output, const Environment& environment, const Session& session,
                    std::string_view sender) {
  Dialogue dialogue(output, environment, session);
  return dialogue.end(dialogue.open(sender), false);
}

}  // namespace smtp
