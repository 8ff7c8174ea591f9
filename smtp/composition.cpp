#include "smtp/composition.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/base/clock.h"
#include "agent/base/exceptions.h"
#include "agent/base/principal.h"
#include "platform/errors.h"
#include "smtp/mime.h"

namespace smtp {
namespace {

// Files and blocks are read in chunks of this size.
constexpr std::size_t kChunk = 4096;

// Where a part's content comes from. A failure gives the system's code.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes; *got is 0 at the end.
  virtual bool read(char* buffer, std::size_t size, std::size_t* got, int* code) = 0;
  virtual bool rewind(int* code) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  bool read(char* buffer, std::size_t size, std::size_t* got, int*) override {
    *got = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, *got);
    at_ += *got;
    return true;
  }
  bool rewind(int*) override {
    at_ = 0;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool read(char* buffer, std::size_t size, std::size_t* got, int* code) override {
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *code = platform::codeFromErrno(errno);
      return false;
    }
    *got = static_cast<std::size_t>(n);
    return true;
  }
  bool rewind(int* code) override {
    if (::lseek(fd_, 0, SEEK_SET) == 0) return true;
    *code = platform::codeFromErrno(errno);
    return false;
  }

 private:
  int fd_;
};

enum class Encoding { kPlain, kQuotedPrintable, kBase64 };

// An attachment's or the body's content on its way into the chain.
struct Content {
  std::string path;  // the attachment path or block name; empty for the body
  std::unique_ptr<Source> source;
  Classifier kind;
};

Inserts fileErrorInserts(std::string_view path, int code) {
  const char* text = platform::errorText(code);
  Inserts inserts;
  inserts.addPath(path).add(code).add(text != nullptr ? text : "");
  return inserts;
}

// Reads a whole source through `consume` (which may stop early by returning
// false), then rewinds it; a read failure is 50013.
template <class Consume>
Outcome scan(const Output& output, Content& content, Consume consume) {
  std::vector<char> buffer(kChunk);
  int code = 0;
  for (;;) {
    std::size_t got = 0;
    if (!content.source->read(buffer.data(), buffer.size(), &got, &code)) break;
    if (got == 0 || !consume(std::string_view(buffer.data(), got))) {
      if (content.source->rewind(&code)) return Outcome{};
      break;
    }
  }
  return output.fail(kAttachmentRead, fileErrorInserts(content.path, code));
}

Outcome classify(const Output& output, Content& content) {
  Outcome outcome = scan(output, content, [&](std::string_view bytes) {
    content.kind.feed(bytes);
    return !content.kind.decided();
  });
  content.kind.finish();
  return outcome;
}

// A part that pulls its content lines from a source chunk by chunk and
// releases the source (closing a file) as soon as its last line was made.
class ContentPart : public MessagePart {
 public:
  ContentPart(const Output& output, Content content, Encoding encoding)
      : output_(output),
        path_(std::move(content.path)),
        source_(std::move(content.source)),
        encoding_(encoding) {}

  Outcome read(std::string* lines, bool* end) override {
    *end = false;
    const std::size_t held = pending_.size();
    pending_.resize(held + kChunk);
    std::size_t got = 0;
    int code = 0;
    if (!source_->read(pending_.data() + held, kChunk, &got, &code)) {
      source_.reset();
      return output_.fail(kAttachmentRead, fileErrorInserts(path_, code));
    }
    pending_.resize(held + got);
    const bool last = got == 0;
    std::size_t used = 0;
    switch (encoding_) {
      case Encoding::kPlain: {
        // The dialogue ends each line in CR LF: whole lines only, and the
        // last one without a line end as it is.
        const std::size_t lf = pending_.rfind('\n');
        used = last ? pending_.size() : (lf == std::string::npos ? 0 : lf + 1);
        lines->append(pending_, 0, used);
        break;
      }
      case Encoding::kQuotedPrintable:
        for (std::size_t lf; (lf = pending_.find('\n', used)) != std::string::npos; used = lf + 1) {
          std::string_view line(pending_.data() + used, lf - used);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          quotedPrintableLine(line, lines);
        }
        if (last && used < pending_.size()) {
          quotedPrintableLine(std::string_view(pending_).substr(used), lines);
          used = pending_.size();
        }
        break;
      case Encoding::kBase64:
        used = last ? pending_.size() : pending_.size() / 57 * 57;
        base64Lines(std::string_view(pending_.data(), used), lines);
        break;
    }
    pending_.erase(0, used);
    if (last) {
      source_.reset();
      *end = true;
    }
    return Outcome{};
  }

 private:
  const Output& output_;
  std::string path_;
  std::unique_ptr<Source> source_;
  Encoding encoding_;
  std::string pending_;
};

template <class T>
bool isEmpty(const T* const* list) {
  return list == nullptr || *list == nullptr;
}

// The address lines of one list ("To: <a>,", " <b>"), adding each resolved
// address to *envelope when given.
void addressLines(std::string* header, std::string_view prefix, const char* const* list,
                  const Mapi& mapi, std::vector<std::string>* envelope) {
  if (isEmpty(list)) return;
  for (const char* const* entry = list; *entry != nullptr; ++entry) {
    const ResolvedAddress resolved = mapi.resolve(*entry);
    header->append(addressLine(entry == list ? prefix : " ", resolved, entry[1] != nullptr));
    if (envelope != nullptr) envelope->push_back(resolved.address);
  }
}

// Opens an attachment read-only, close-on-exec; a directory counts as a file
// that cannot be read.
int openFile(const char* path, int* code) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *code = platform::codeFromErrnoForPath(errno, path);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *code = platform::ERROR_ACCESS_DENIED;
    ::close(fd);
    return -1;
  }
  return fd;
}

// 11439 and 11440 carry the code and its text as one insert.
std::string codeAndText(int code) {
  const char* text = platform::errorText(code);
  std::string insert = std::to_string(code);
  if (text != nullptr) insert.append(" (").append(text).append(")");
  return insert;
}

// Opens an attachment as `user` ("domain\user", or "user" on this computer):
// a logon, that user's identity on this thread for the open only.
int openAsUser(const Output& output, const char* path, std::string_view user, const char* password,
               int* code) {
  const std::size_t slash = user.find('\\');
  const std::string domain(slash == std::string_view::npos ? "." : user.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? user : user.substr(slash + 1));
  // "." is this computer: the principal then takes the name alone.
  sys::UserPrincipal principal(tstring((domain == "." ? name : domain + "\\" + name).c_str()));
  try {
    principal.logon(password != nullptr ? password : "", 0, nullptr);
  } catch (const sys::IOException& e) {
    *code = e.code();
    output.log(kAttachmentLogon, Inserts().add(domain + "\\" + name).add(codeAndText(e.code())));
    return -1;
  }
  try {
    sys::Impersonation impersonation(principal, nullptr, 0, nullptr);
    return openFile(path, code);  // the identity reverts before the return completes
  } catch (const sys::IOException& e) {
    *code = e.code();
    output.log(kAttachmentImpersonation, Inserts().add(codeAndText(e.code())));
    return -1;
  }
}

// The message header lines up to the parts.
std::string headerLines(const MailRequest& request, const Mapi& mapi, std::string* envelopeSender,
                        std::vector<std::string>* recipients) {
  std::string header = dateLine(sys::installedClock().now()) + "\r\n";
  const ResolvedAddress sender = mapi.resolve(request.sender);
  *envelopeSender = sender.address;
  header.append(addressLine("From: ", sender, false));
  addressLines(&header, "To: ", request.to, mapi, recipients);
  addressLines(&header, "Cc: ", request.cc, mapi, recipients);
  addressLines(&header, "Reply-To: ", request.replyTo, mapi, nullptr);
  if (request.subject != nullptr) {
    static constexpr std::string_view kSubject = "Subject: ";
    std::size_t last = 0;
    header.append(kSubject).append(headerText(kSubject.size(), request.subject, &last));
    header.append("\r\n");
  }
  const unsigned char flags = request.priority != nullptr ? *request.priority : 0;
  if ((flags & JXSMTP_PRIORITY_LOW) != 0) {
    header.append("X-Priority: 5\r\nPriority: non-urgent\r\nImportance: low\r\n");
  } else if ((flags & JXSMTP_PRIORITY_HIGH) != 0) {
    header.append("X-Priority: 1\r\nPriority: urgent\r\nImportance: high\r\n");
  }
  return header;
}

bool endsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// An attachment's part headers; sets its encoding.
std::string attachmentHeaders(const Content& content, Encoding* encoding) {
  const std::string_view name = attachmentName(content.path);
  std::string headers;
  if (content.kind.sevenBit()) {
    *encoding = Encoding::kPlain;
  } else {
    const bool image = endsWith(name, ".jpg") || endsWith(name, ".jpeg") || endsWith(name, ".gif");
    std::string type;
    if (content.kind.text() && !image) {
      type = "Content-Type: text/plain; charset=" + std::string(kCharset) + ";";
      *encoding = Encoding::kQuotedPrintable;
    } else {
      type = endsWith(name, ".gif") ? "Content-Type: image/gif;"
             : image                ? "Content-Type: image/jpeg;"
                                    : "Content-Type: application/octet-stream;";
      *encoding = Encoding::kBase64;
    }
    headers.append(type).append(nameParameter(name, type.size())).append("\r\n");
    headers.append(*encoding == Encoding::kBase64
                       ? "Content-Transfer-Encoding: base64\r\n"
                       : "Content-Transfer-Encoding: quoted-printable\r\n");
  }
  static constexpr std::string_view kDisposition = "Content-Disposition: attachment";
  headers.append(kDisposition);
  if (!name.empty()) {
    headers.append(";").append(filenameParameter(name, kDisposition.size() + 1));
  }
  return headers.append("\r\n");
}

// The boundary that no line of the 7-bit contents begins with.
Outcome findBoundary(const Output& output, std::vector<Content>& contents, std::string* boundary) {
  boundary->assign(BoundarySearch::kStart);
  for (;;) {
    BoundarySearch search(*boundary);
    for (Content& content : contents) {
      if (!content.kind.sevenBit()) continue;
      search.beginPart();
      Outcome outcome = scan(output, content, [&](std::string_view bytes) {
        search.feed(bytes);
        return true;
      });
      if (!outcome.ok()) return outcome;
      search.endPart();
    }
    if (!search.anyCounted()) return Outcome{};
    std::size_t count = 0;
    boundary->push_back(search.rarest(&count));
    if (count == 0) return Outcome{};
  }
}

}  // namespace

std::string addressLine(std::string_view prefix, const ResolvedAddress& resolved, bool more) {
  // A line break in an address would start a header line of its own.
  std::string address(resolved.address);
  for (char& c : address) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const std::string tail = "<" + address + (more ? ">," : ">");
  std::string line;
  if (!resolved.displayName.empty()) {
    std::size_t last = 0;
    const std::string name = headerText(prefix.size(), resolved.displayName, &last);
    const bool encoded = name != resolved.displayName;
    // The address goes on a line of its own when encoded words leave it no
    // room within 75 characters, and whenever the line would pass 998.
    const bool fold =
        (encoded && last + 1 + address.size() + 3 > 75) || last + 1 + tail.size() > kMaxLineLength;
    line.append(prefix).append(name).append(fold ? std::string(kFold) : " ");
  } else if (prefix.find_first_not_of(' ') != std::string_view::npos &&
             prefix.size() + tail.size() > kMaxLineLength) {
    // "To:" and a fold: the address begins the next line.
    std::string_view head = prefix;
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    line.append(head).append(kFold);
  } else {
    line.append(prefix);
  }
  return line.append(tail).append("\r\n");
}

Outcome composeAndSend(const Output& output, const Environment& environment, const Mapi& mapi,
                       const Session& session, const MailRequest& request) {
  // Every content before the connection: the body, then the files that can
  // be opened, then the blocks.
  std::vector<Content> contents;
  const char* body = request.body != nullptr ? request.body : "";
  contents.push_back({"", std::make_unique<MemorySource>(body), Classifier()});
  Outcome leftOut;
  for (const char* const* entry = request.attachments; entry != nullptr && *entry != nullptr;
       ++entry) {
    const char* path = *entry;
    const char* user = request.attachmentsAsUser ? path + std::strlen(path) + 1 : "";
    int code = 0;
    int fd = -1;
    if (*user != '\0') {
      fd = openAsUser(output, path, user, user + std::strlen(user) + 1, &code);
      if (fd < 0) {
        const Outcome failed = output.fail(kAttachmentOpen, fileErrorInserts(path, code));
        if (leftOut.ok()) leftOut = failed;
        continue;
      }
    } else {
      fd = openFile(path, &code);
      if (fd < 0) return output.fail(kAttachmentOpen, fileErrorInserts(path, code));
    }
    contents.push_back({path, std::make_unique<FileSource>(fd), Classifier()});
  }
  for (const jxsmtp_data_block* const* block = request.dataBlocks;
       block != nullptr && *block != nullptr; ++block) {
    const jxsmtp_data_block& b = **block;
    const std::size_t length = b.data != nullptr && b.length > 0 ? b.length : 0;
    contents.push_back(
        {std::string(b.name, strnlen(b.name, sizeof b.name)),
         std::make_unique<MemorySource>(std::string_view(static_cast<const char*>(b.data), length)),
         Classifier()});
  }
  for (Content& content : contents) {
    Outcome outcome = classify(output, content);
    if (!outcome.ok()) return outcome;
  }
  const bool multipart = contents.size() > 1;
  std::string boundary;
  if (multipart) {
    Outcome outcome = findBoundary(output, contents, &boundary);
    if (!outcome.ok()) return outcome;
  }

  std::string sender;
  std::vector<std::string> recipients;
  std::string lines = headerLines(request, mapi, &sender, &recipients);
  const std::string delimiter = "\r\n--" + boundary + "\r\n";
  if (multipart) {
    lines.append("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"")
        .append(boundary)
        .append("\"\r\n")
        .append(delimiter);
  }
  const std::string bodyType = std::string(request.html ? "Content-Type: text/html; charset="
                                                        : "Content-Type: text/plain; charset=")
                                   .append(kCharset)
                                   .append("\r\n");
  Encoding encoding = Encoding::kPlain;
  if (!contents[0].kind.sevenBit()) {
    if (!multipart) lines.append("MIME-Version: 1.0\r\n");
    lines.append(bodyType).append("Content-Transfer-Encoding: quoted-printable\r\n");
    encoding = Encoding::kQuotedPrintable;
  } else if (request.html) {
    // A top-level Content-Type always comes with its MIME-Version.
    if (!multipart) lines.append("MIME-Version: 1.0\r\n");
    lines.append(bodyType);
  }
  lines.append("\r\n");

  MessageChain message;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) {
      Encoding partEncoding = Encoding::kPlain;
      lines.append(delimiter).append(attachmentHeaders(contents[i], &partEncoding)).append("\r\n");
      encoding = partEncoding;
    }
    message.push_back(std::make_unique<TextPart>(std::move(lines)));
    lines.clear();
    message.push_back(std::make_unique<ContentPart>(output, std::move(contents[i]), encoding));
  }
  if (multipart) message.push_back(std::make_unique<TextPart>("\r\n--" + boundary + "--\r\n"));

  Outcome outcome = sendMail(output, environment, session, sender, recipients, message);
  return outcome.ok() ? leftOut : outcome;
}

}  // namespace smtp
