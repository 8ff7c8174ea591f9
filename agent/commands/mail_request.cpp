#include "agent/commands/mail_request.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "agent/core/agent_context.h"
#include "agent/core/secret_text.h"
#include "platform/logon.h"

namespace cmd {
namespace {

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Fixed offsets of both requests (the message table's SNDMAIL and SNDMAIL2).
constexpr std::size_t kSubject = 16;
constexpr std::size_t kSubjectSize = 255;
constexpr std::size_t kId = 272;
constexpr std::size_t kDist = 276;
constexpr std::size_t kEntries = 280;
constexpr std::size_t kFixedEnd = 284;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text up to its first NUL within `length`.
std::string cText(const char* text, std::size_t length) {
  return std::string(text, strnlen(text, length));
}

std::vector<const char*> pointers(const std::vector<std::string>& list) {
  std::vector<const char*> out;
  out.reserve(list.size() + 1);
  for (const auto& entry : list) out.push_back(entry.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void splitMailList(const char* text, std::size_t length, std::vector<std::string>& out) {
  std::string entry;
  char quote = 0;
  auto flush = [&] {
    if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') &&
        entry.back() == entry.front()) {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty()) out.push_back(entry);
    entry.clear();
  };
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      flush();
      continue;
    }
    entry.push_back(c);
  }
  flush();
}

std::int32_t MailRequest::parse(const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < kFixedEnd) return kBadRequest;
  const bool sndMail2 = std::memcmp(message, "SNDMAIL2", 8) == 0;
  const std::size_t itemHeader = sndMail2 ? 8 : 4;
  subject_ = cText(reinterpret_cast<const char*>(message + kSubject), kSubjectSize);
  subject_.erase(subject_.find_last_not_of(' ') + 1);
  id_ = static_cast<std::int32_t>(load32(message + kId));
  const std::uint32_t dist = load32(message + kDist);
  const auto entries = static_cast<std::int32_t>(load32(message + kEntries));
  if (entries < 0 || dist > length) return kBadRequest;

  // Two passes: the X items are counted first, so that their entries never
  // move once they hold a password.
  std::size_t secrets = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t at = dist;
    for (std::int32_t i = 0; i < entries; ++i) {
      if (length - at < itemHeader) return kBadRequest;
      const std::uint8_t* item = message + at;
      const std::size_t textLength =
          sndMail2 ? load32(item + 4) : static_cast<std::size_t>(item[2] | (item[3] << 8));
      if (sndMail2 && static_cast<std::int32_t>(load32(item + 4)) < 0) return kBadRequest;
      if (length - at - itemHeader < textLength) return kBadRequest;
      const char type = static_cast<char>(std::toupper(item[0]));
      const char* text = reinterpret_cast<const char*>(item + itemHeader);
      if (pass == 0) {
        if (type == 'X') ++secrets;
      } else {
        const std::int32_t result = readItem(type, static_cast<char>(item[1]), text, textLength);
        if (result != 0) return result;
      }
      at += itemHeader + textLength;
    }
    if (pass == 0) attachments_.reserve(secrets);
  }
  // The A items first, then the X items.
  std::vector<std::vector<char>> all;
  all.reserve(files_.size() + attachments_.size());
  for (const auto& file : files_) {
    std::vector<char> entry(file.begin(), file.end());
    entry.insert(entry.end(), 3, '\0');
    all.push_back(std::move(entry));
  }
  for (auto& entry : attachments_) all.push_back(std::move(entry));
  attachments_.swap(all);
  return 0;
}

std::int32_t MailRequest::readItem(char type, char flag, const char* text, std::size_t length) {
  switch (type) {
    case 'S':
      server_ = cText(text, length);
      hasServer_ = true;
      break;
    case 'F':
      sender_ = cText(text, length);
      hasSender_ = true;
      break;
    case 'R':
      splitMailList(text, length, to_);
      break;
    case 'C':
      splitMailList(text, length, cc_);
      break;
    case 'A':
      splitMailList(text, length, files_);
      break;
    case 'D':
      if (dataBlocks_.size() < kMaxDataBlocks) dataBlocks_.push_back(cText(text, length));
      break;
    case 'T':
      if (flag != ' ') break;
      text_ = cText(text, length);
      if (text_.empty() || text_.back() != '\n') text_ += "\r\n";
      hasText_ = true;
      break;
    case 'L': {
      std::memset(logonPassword_, 0, sizeof logonPassword_);
      return readLogon(text, length, logonUser_, logonPassword_);
    }
    case 'X': {
      const std::size_t nameLength = strnlen(text, length);
      const std::size_t rest = nameLength < length ? nameLength + 1 : length;
      std::string user;
      char password[kMaxPassword + 1] = {};
      const std::int32_t result = readLogon(text + rest, length - rest, user, password);
      if (result == 0) {
        std::vector<char> entry(text, text + nameLength);
        entry.push_back('\0');
        entry.insert(entry.end(), user.begin(), user.end());
        entry.push_back('\0');
        entry.insert(entry.end(), password, password + std::strlen(password) + 1);
        attachments_.push_back(std::move(entry));
      }
      platform::wipe(password, sizeof password);
      return result;
    }
    case 'I':
      timeout_ = static_cast<std::int32_t>(std::strtol(cText(text, length).c_str(), nullptr, 10));
      break;
    case 'P': {
      const long priority = std::strtol(cText(text, length).c_str(), nullptr, 10);
      priority_[0] = priority == 1 ? 2 : priority == 3 ? 1 : 0;
      break;
    }
    default:
      break;
  }
  return 0;
}

std::int32_t MailRequest::readLogon(const char* text, std::size_t length, std::string& user,
                                    char* out) {
  const std::size_t userLength = strnlen(text, length);
  user.assign(text, userLength);
  const char* field = text + userLength;
  std::size_t fieldLength = 0;
  if (userLength < length) {
    ++field;
    fieldLength = strnlen(field, length - userLength - 1);
  }
  if (fieldLength == 0) return 0;  // no password
  // Hexadecimal: ten digits of the cipher's length n, then the n cipher bytes.
  if (fieldLength % 2 != 0 || fieldLength < 20) return kBadRequest;
  std::string cipher(fieldLength / 2, '\0');
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    const int high = hexDigit(field[2 * i]);
    const int low = hexDigit(field[2 * i + 1]);
    if (high < 0 || low < 0) return kBadRequest;
    cipher[i] = static_cast<char>(high * 16 + low);
  }
  jx7::AgentContext* agent = jx7::AgentContext::instance();
  if (agent == nullptr) return kBadRequest;
  jx7::SecretText plain;
  agent->decryptPassword(plain, tstring(cipher.data(), cipher.size()),
                         static_cast<std::uint32_t>(id_));
  const std::size_t plainLength = std::strlen(plain.c_str());
  if (plainLength > kMaxPassword) return kBadRequest;
  std::memcpy(out, plain.c_str(), plainLength + 1);
  return 0;
}

std::int32_t MailRequest::check() const {
  if (!hasServer_ || !hasSender_ || server_.empty() || sender_.empty()) return 50001;
  if (to_.empty() && cc_.empty()) return 50016;
  return 0;
}

bool MailRequest::isHtml() const {
  if (!hasText_ || text_.size() < 5) return false;
  char head[6] = {};
  for (int i = 0; i < 5; ++i) head[i] = static_cast<char>(std::toupper(text_[i]));
  return std::strcmp(head, "<HTML") == 0 || std::strcmp(head, "<!DOC") == 0;
}

std::uint32_t MailRequest::send(const SmtpFunctions& smtp, char* result) {
  const std::vector<const char*> replyTo = pointers(dataBlocks_);
  const std::vector<const char*> to = pointers(to_);
  const std::vector<const char*> cc = pointers(cc_);
  std::vector<const char*> files;
  files.reserve(attachments_.size() + 1);
  for (const auto& entry : attachments_) files.push_back(entry.data());
  files.push_back(nullptr);
  const char* body = hasText_ ? text_.c_str() : nullptr;
  std::uint32_t code;
  if (isHtml()) {
    code = smtp.sendMail4(server_.c_str(), sender_.c_str(), replyTo.data(), to.data(), cc.data(),
                          subject_.c_str(), body, files.data(), id_, nullptr, logonUser_.c_str(),
                          logonPassword_, timeout_, result, priority_, "H");
  } else {
    code = smtp.sendMail3(server_.c_str(), sender_.c_str(), replyTo.data(), to.data(), cc.data(),
                          subject_.c_str(), body, files.data(), id_, nullptr, logonUser_.c_str(),
                          logonPassword_, timeout_, result, priority_);
  }
  wipe();
  return code;
}

void MailRequest::wipe() noexcept {
  platform::wipe(logonPassword_, sizeof logonPassword_);
  for (auto& entry : attachments_) platform::wipe(entry.data(), entry.size());
}

}  // namespace cmd
