// Whole messages through the composition's internal entry, sent to the
// aiosmtpd sink on loopback and read back by Python's email package
// (testdata/mime_oracle.py, policies compat32 and default): wire rules,
// headers, structure, parts and byte-exact round trips; attachments read as
// the test user.
#include "smtp/composition.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/base/principal.h"
#include "platform/logon.h"
#include "platform/thread_identity.h"
#include "smtp/smtp_test_util.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace {

using smtptest::Logged;
using smtptest::RecordingConfig;
using Lines = std::vector<std::string>;

// What the oracle said of one message.
struct Described {
  std::string data;  // as the server stored it
  Lines wireProblems;
  std::vector<jxtest::PeerRecord> headers, parts;
  jxtest::PeerRecord date, message;

  // The decoded value of the first header of that name; "-" when none.
  std::string header(const std::string& name) const {
    for (const jxtest::PeerRecord& h : headers) {
      if (h.fields.at("name") == name) return h.fields.at("decoded");
    }
    return "-";
  }
  const std::string& part(std::size_t i, const std::string& key) const {
    return parts.at(i).fields.at(key);
  }
};

Described describeMessage(const std::string& data) {
  Described described;
  described.data = data;
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("message"), data);
  jxtest::PeerProcess oracle("../../smtp/testdata/mime_oracle.py", {dir.file("message")});
  for (;;) {
    jxtest::PeerRecord record = jxtest::PeerRecord::next(oracle, "");
    if (record.event.empty() || record.event == "end") break;
    if (record.event == "wire") described.wireProblems.push_back(record.fields.at("problem"));
    if (record.event == "header") described.headers.push_back(record);
    if (record.event == "part") described.parts.push_back(record);
    if (record.event == "date") described.date = record;
    if (record.event == "message") described.message = record;
  }
  EXPECT_EQ(described.wireProblems, Lines{}) << data.substr(0, 2000);
  return described;
}

// A text as it arrives: every line end (CR LF or LF) as CR LF, the last line
// ended too.
std::string asLines(const std::string& text) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      lines.append("\r\n");
    } else {
      lines.push_back(text[i]);
    }
  }
  if (!text.empty() && text.back() != '\n') lines.append("\r\n");
  return lines;
}

// A data block naming its bytes.
struct Block {
  Block(const std::string& name, const std::string& bytes) : bytes_(bytes) {
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name - 1));
    record.data = bytes_.data();
    record.length = static_cast<std::int32_t>(bytes_.size());
  }
  std::string bytes_;
  jxsmtp_data_block record;
};

// An attachment entry: path, user and password, one after the other.
std::string attachmentEntry(const std::string& path, const std::string& user = "",
                            const std::string& password = "") {
  return path + '\0' + user + '\0' + password + '\0';
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

const char* const kTo[] = {"b@y", nullptr};

// The sink on a port of its own, and sends to it through the internal entry.
class MailSink {
 public:
  MailSink() : sink_(std::make_unique<jxtest::PeerProcess>("smtp_sink.py", Lines{})) {
    const jxtest::PeerRecord ready = jxtest::PeerRecord::next(*sink_, "ready");
    EXPECT_EQ(ready.event, "ready");
    if (ready.event == "ready") {
      port_ = static_cast<std::uint16_t>(std::stoi(ready.fields.at("ports")));
    }
  }

  smtp::MailRequest request(const char* body, const char* subject = "s") {
    smtp::MailRequest r;
    r.sender = "a@x";
    r.to = kTo;
    r.subject = subject;
    r.body = body;
    return r;
  }
  // Attachments and blocks as the request's null-terminated lists.
  void attach(smtp::MailRequest* r, const Lines& entries, std::vector<Block*> blocks = {}) {
    entries_ = entries;
    entryPointers_.clear();
    for (const std::string& e : entries_) entryPointers_.push_back(e.c_str());
    entryPointers_.push_back(nullptr);
    r->attachments = entries_.empty() ? nullptr : entryPointers_.data();
    blockPointers_.clear();
    for (Block* b : blocks) blockPointers_.push_back(&b->record);
    blockPointers_.push_back(nullptr);
    r->dataBlocks = blocks.empty() ? nullptr : blockPointers_.data();
  }
  // To the sink, or to `port` when given.
  smtp::Outcome send(const smtp::MailRequest& r, std::uint16_t port = 0) {
    smtp::Environment environment;
    environment.port = port != 0 ? port : port_;
    environment.tickCount = [] { return std::uint64_t{0}; };
    environment.sleep = [](std::uint32_t) {};
    smtp::Session session;
    session.server = "127.0.0.1";
    session.computerName = "client.test";
    session.timeoutSeconds = 10;
    return smtp::composeAndSend(output_, environment, mapi_, session, r);
  }
  // Sends and describes what arrived.
  Described sent(const smtp::MailRequest& r) {
    const smtp::Outcome outcome = send(r);
    EXPECT_TRUE(outcome.ok()) << outcome.number << " " << outcome.inserts;
    return received();
  }
  Described received() {
    const jxtest::PeerRecord message = jxtest::PeerRecord::next(*sink_, "message");
    EXPECT_EQ(message.event, "message");
    if (message.event.empty()) return Described{};
    envelope = message.lists.at("to");
    return describeMessage(message.fields.at("data"));
  }

  RecordingConfig recorder;
  Lines envelope;  // of the last message received

 private:
  const smtp::Output output_{&recorder.config, smtp::Output::Route::kCallbacks};
  smtp::Mapi mapi_;
  std::unique_ptr<jxtest::PeerProcess> sink_;
  std::uint16_t port_ = 0;
  Lines entries_;
  std::vector<const char*> entryPointers_;
  std::vector<const jxsmtp_data_block*> blockPointers_;
};

class CompositionTest : public ::testing::Test {
 protected:
  MailSink mail;
};

// The address lines, the envelope, a long plain subject, the priorities.
TEST_F(CompositionTest, AddressesSubjectAndPriority) {
  const char* to[] = {"b@y", "c@y", nullptr};
  const char* cc[] = {"d@y", nullptr};
  const char* replyTo[] = {"r@y", "s@y", nullptr};
  const std::string longSubject(1200, 'S');
  smtp::MailRequest r = mail.request("body\n", longSubject.c_str());
  r.to = to;
  r.cc = cc;
  r.replyTo = replyTo;
  Described d = mail.sent(r);
  EXPECT_EQ(mail.envelope, (Lines{"b@y", "c@y", "d@y"}));
  EXPECT_NE(d.data.find("\r\nFrom: <a@x>\r\nTo: <b@y>,\r\n <c@y>\r\nCc: <d@y>\r\n"
                        "Reply-To: <r@y>,\r\n <s@y>\r\nSubject: =?iso-8859-1?Q?SSS"),
            std::string::npos)
      << d.data.substr(0, 300);
  EXPECT_EQ(d.header("Subject"), longSubject);
  EXPECT_EQ(d.header("X-Priority"), "-");

  // A Reply-To address longer than a line leaves its header's name alone
  // on the first; the oracle finds no line over 998 octets.
  const std::string longAddress = std::string(990, 'r') + "@y.z";
  const char* longReply[] = {longAddress.c_str(), nullptr};
  smtp::MailRequest lr = mail.request("body\n");
  lr.replyTo = longReply;
  d = mail.sent(lr);
  EXPECT_NE(d.data.find("\r\nReply-To:\r\n <" + longAddress + ">\r\n"), std::string::npos);
  std::string unfolded = d.header("Reply-To");  // unfolded: the CR LF goes
  unfolded.erase(0, unfolded.find_first_not_of("\r\n "));
  EXPECT_EQ(unfolded, "<" + longAddress + ">");

  const struct {
    const char* flags;
    const char* lines;
  } priorities[] = {
      {"\x01", "X-Priority: 5\r\nPriority: non-urgent\r\nImportance: low\r\n"},
      {"\x02", "X-Priority: 1\r\nPriority: urgent\r\nImportance: high\r\n"},
      {"\x03", "X-Priority: 5\r\nPriority: non-urgent\r\nImportance: low\r\n"},
  };
  for (const auto& p : priorities) {
    smtp::MailRequest pr = mail.request("b");
    pr.priority = p.flags;
    d = mail.sent(pr);
    EXPECT_NE(d.data.find("Subject: s\r\n" + std::string(p.lines) + "\r\nb\r\n"), std::string::npos)
        << d.data;
  }
}

// Address lines stay within 998 octets: a fold before the address, after a
// long name or after the header's name; a short line stands as it was.
TEST(AddressLines, FoldedBeforeTheyPass998Octets) {
  const std::string name990(990, 'N'), address995 = std::string(991, 'a') + "@b.c";
  struct Case {
    std::string prefix, name, address;
    bool more;
    std::string line;
  };
  const Case cases[] = {
      {"To: ", "Alice Example", "alice@x", true, "To: Alice Example <alice@x>,\r\n"},
      {"To: ", "", "b@y", false, "To: <b@y>\r\n"},
      {"To: ", name990, "b@y", true, "To: " + name990 + "\r\n <b@y>,\r\n"},
      {"From: ", "", address995, false, "From:\r\n <" + address995 + ">\r\n"},
      {" ", "", address995, true, " <" + address995 + ">,\r\n"},  // nowhere to fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const std::string line = smtp::addressLine(c.prefix, {c.name, c.address}, c.more);
    EXPECT_EQ(line, c.line);
    for (std::size_t start = 0, stop; start < line.size(); start = stop + 2) {
      stop = line.find("\r\n", start);
      ASSERT_NE(stop, std::string::npos);
      if (c.prefix != " ") {
        EXPECT_LE(stop - start, 998u);
      }
    }
  }
}

// Plain subjects stand; others become Q-words that decode to the same bytes.
TEST_F(CompositionTest, SubjectsEncodedOnlyWhenNeeded) {
  const std::string subjects[] = {
      "Plain (ASCII) subject: a=b?",      "bell\x07 and tab\t",     "caf\xe9 cr\r lf\n end",
      "looks =?iso-8859-1?Q?x?= encoded", std::string(300, '\xe4'),
  };
  for (const std::string& subject : subjects) {
    const Described d = mail.sent(mail.request("b", subject.c_str()));
    EXPECT_EQ(d.header("Subject"), subject);
    const bool plain = subject[0] == 'P';
    const std::size_t at = d.data.find("\r\nSubject: ");
    const std::size_t end = d.data.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string field = d.data.substr(at + 2, end - at - 2);
    EXPECT_EQ(field == "Subject: " + subject, plain) << field;
    for (std::size_t start = 0, stop; start < field.size(); start = stop + 2) {
      stop = std::min(field.find("\r\n", start), field.size());
      EXPECT_LE(stop - start, 76u) << field;
    }
  }
}

TEST_F(CompositionTest, DateUnderForcedZones) {
  jxtest::FixedClock clock;
  jxtest::InstalledClock installed(clock);
  smtptest::ForcedTimeZone zone;
  const struct {
    const char* tz;
    const char* iso;
  } zones[] = {{"XST-2", "2024-03-05T16:07:09+02:00"}, {"YST1:30", "2024-03-05T12:37:09-01:30"}};
  for (const auto& z : zones) {
    zone.set(z.tz);
    const Described d = mail.sent(mail.request("b"));
    EXPECT_EQ(d.date.fields.at("iso"), z.iso);
    EXPECT_EQ(d.data.substr(0, 6), "Date: ");
  }
}

// Lines that begin with dots arrive as they were, plain and quoted-printable
// (a soft-broken line that begins with "." included).
TEST_F(CompositionTest, DotsArriveExact) {
  const std::string plain = ".\n..\n.x\nend";
  Described d = mail.sent(mail.request(plain.c_str()));
  EXPECT_EQ(d.part(0, "payload"), asLines(plain));
  EXPECT_EQ(d.header("MIME-Version"), "-");

  const std::string qp = ".\n..\n\xe4" + std::string(72, 'a') + ".x\n.\xe4\n";
  d = mail.sent(mail.request(qp.c_str()));
  EXPECT_NE(d.data.find("=E4" + std::string(72, 'a') + "=\r\n.x\r\n"), std::string::npos) << d.data;
  EXPECT_EQ(d.part(0, "cte"), "quoted-printable");
  EXPECT_EQ(d.part(0, "payload"), asLines(qp));
  EXPECT_EQ(d.part(0, "content"), asLines(qp));
}

TEST_F(CompositionTest, BodyStructure) {
  const struct {
    const char* body;
    bool html;
    const char* mimeVersion;
    const char* type;
    const char* cte;
  } cases[] = {
      {"seven bit\n", false, "-", "text/plain", ""},
      {"b\xe4r\n", false, "1.0", "text/plain", "quoted-printable"},
      {"<p>hi</p>", true, "1.0", "text/html", ""},
      {"<p>h\xe4</p>", true, "1.0", "text/html", "quoted-printable"},
  };
  for (const auto& c : cases) {
    smtp::MailRequest r = mail.request(c.body);
    r.html = c.html;
    const Described d = mail.sent(r);
    EXPECT_EQ(d.header("MIME-Version"), c.mimeVersion) << c.body;
    EXPECT_EQ(d.part(0, "type"), c.type) << c.body;
    EXPECT_EQ(d.part(0, "cte"), c.cte) << c.body;
    EXPECT_EQ(d.part(0, "payload"), asLines(c.body)) << c.body;
    if (std::string(c.cte).empty()) continue;
    EXPECT_EQ(d.part(0, "charset"), "iso-8859-1");
    EXPECT_NE(d.data.find("=E4"), std::string::npos);
  }
  // No MIME header lines at all for a 7-bit plain body.
  const Described d = mail.sent(mail.request("x"));
  EXPECT_EQ(d.header("Content-Type"), "-");
  EXPECT_EQ(d.data.substr(d.data.size() - 7), "\r\n\r\nx\r\n");
}

// The boundary grows over content lines (first ones too) that begin with it.
TEST_F(CompositionTest, BoundaryGrows) {
  const struct {
    std::string body, content;
    bool grows;
  } cases[] = {
      {"see the part\n", "no delimiter here\n", false},
      {"see the part\n", "--=jx7=\nfirst line\n", true},
      {"see the part\n", "line\n--=jx7=A and more\n--=jx7=B\n", true},
      {"see the part\n", "--=jx7=", true},
      {"--=jx7=Q in the body\n", "x", true},
  };
  for (const auto& c : cases) {
    Block block("part.txt", c.content);
    smtp::MailRequest r = mail.request(c.body.c_str());
    mail.attach(&r, {}, {&block});
    const Described d = mail.sent(r);
    const std::string boundary = d.message.fields.at("boundary");
    EXPECT_EQ(d.message.fields.at("multipart"), "1");
    EXPECT_EQ(boundary != "=jx7=", c.grows) << boundary;
    EXPECT_NE(d.data.find("boundary=\"" + boundary + "\"\r\n"), std::string::npos);
    ASSERT_EQ(d.parts.size(), 2u);
    EXPECT_EQ(d.part(0, "payload"), asLines(c.body));
    EXPECT_EQ(d.part(1, "payload"), asLines(c.content));
    EXPECT_EQ(d.part(1, "filename"), "part.txt");
  }
}

// Types, encodings and names of attachment parts; files and blocks alike.
TEST_F(CompositionTest, AttachmentParts) {
  jxtest::TempDir dir;
  const std::string gif = std::string("GIF89a\x01\0\x01\0\x80\0\0", 13) + std::string(300, '\0');
  const std::string latin = "caf\xe9\nna\xefve\n";
  const std::string longAscii(150, 'n');
  const std::string longLatin = std::string(40, '\xe9') + "-" + std::string(40, 'x') + ".bin";
  const struct {
    std::string name;
    std::string bytes;
    const char* type;
    const char* cte;
    const char* raw;  // in the message
  } cases[] = {
      {"pic.GIF", gif, "image/gif", "base64", "Content-Type: image/gif; name=pic.GIF\r\n"},
      {"photo.jpeg", latin, "image/jpeg", "base64", nullptr},
      {"notes.txt", latin, "text/plain", "quoted-printable",
       "Content-Type: text/plain; charset=iso-8859-1; name=notes.txt\r\n"},
      {"plain name.txt", "seven\n", "text/plain", "",
       "Content-Disposition: attachment; filename=\"plain name.txt\"\r\n"},
      {"r\xe9sum\xe9.bin", gif, "application/octet-stream", "base64",
       "filename*=iso-8859-1''r%E9sum%E9.bin"},
      {longAscii, latin, "text/plain", "quoted-printable", "filename*0=\"nnn"},
      {longLatin, gif, "application/octet-stream", "base64", "filename*0*=iso-8859-1''%E9"},
  };
  for (const auto& c : cases) {
    for (const bool file : {true, false}) {
      Block block(c.name, c.bytes);
      smtp::MailRequest r = mail.request("see attached\n");
      if (file) {
        jxtest::writeFile(dir.file(c.name), c.bytes);
        mail.attach(&r, {attachmentEntry(dir.file(c.name))});
      } else {
        mail.attach(&r, {}, {&block});
      }
      const Described d = mail.sent(r);
      ASSERT_EQ(d.parts.size(), 2u) << c.name;
      EXPECT_EQ(d.part(1, "type"), c.type) << c.name;
      EXPECT_EQ(d.part(1, "cte"), c.cte) << c.name;
      EXPECT_EQ(d.part(1, "filename"), c.name);
      EXPECT_EQ(d.part(1, "filename2"), c.name);
      EXPECT_EQ(d.part(1, "payload"), std::string(c.cte) == "base64" ? c.bytes : asLines(c.bytes));
      if (c.raw != nullptr) {
        EXPECT_NE(d.data.find(c.raw), std::string::npos) << d.data;
      }
      if (std::string(c.cte).empty()) {
        EXPECT_EQ(d.part(1, "name"), "");
      }
    }
  }
}

// Base64 parts arrive byte-exact; text parts with every line end as CR LF.
TEST_F(CompositionTest, RoundTrips) {
  // A CR as the last byte of the first 4096-byte chunk, its LF the next one's first.
  std::string chunkEnd;
  while (chunkEnd.size() < 4000) chunkEnd += std::string(89, 'a') + "\n";
  chunkEnd.resize(4095, 'a');
  chunkEnd += "\r\nb\xe9\n";
  const struct {
    std::string bytes;
    const char* cte;
  } cases[] = {
      {std::string("\0\x01\x02\xff\0binary\0", 12), "base64"},
      {"cr\ronly\rline ends\r", "base64"},
      {std::string(4097, 'a') + '\0' + "tail", "base64"},
      {std::string(999, 'l') + "\n", "base64"},
      {"mixed\r\nline\nends", ""},
      {"trailing \nblanks\t \nand tabs\t\n\xe4", "quoted-printable"},
      {"trailing \nblanks\t\n", ""},
      {std::string(998, 'x') + "\n" + std::string(998, 'y'), ""},
      {chunkEnd, "quoted-printable"},
  };
  for (const auto& c : cases) {
    jxtest::TempDir dir;
    jxtest::writeFile(dir.file("data"), c.bytes);
    smtp::MailRequest r = mail.request("b");
    mail.attach(&r, {attachmentEntry(dir.file("data"))});
    const Described d = mail.sent(r);
    ASSERT_EQ(d.parts.size(), 2u);
    EXPECT_EQ(d.part(1, "cte"), c.cte) << c.bytes.substr(0, 20);
    const bool binary = std::string(c.cte) == "base64";
    EXPECT_EQ(d.part(1, "payload"), binary ? c.bytes : asLines(c.bytes)) << c.bytes.substr(0, 20);
  }
  // A body line of 1000 ASCII characters makes the body quoted-printable.
  const std::string body = "short\n" + std::string(1000, 'z') + "\nend \n";
  const Described d = mail.sent(mail.request(body.c_str()));
  EXPECT_EQ(d.part(0, "cte"), "quoted-printable");
  EXPECT_EQ(d.part(0, "content"), asLines(body));
}

// A missing file is refused before anything is sent; no failure leaves a
// file open.
TEST_F(CompositionTest, FailuresCloseEveryFile) {
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("there"), "x");
  const std::size_t before = openDescriptors();
  smtp::MailRequest r = mail.request("b");
  mail.attach(&r,
              {attachmentEntry(dir.file("there")), attachmentEntry(dir.file("missing"), "u", "p")});
  const smtp::Outcome outcome = mail.send(r);
  EXPECT_EQ(outcome.number, 50014u);
  EXPECT_EQ(outcome.inserts,
            dir.file("missing") + "|2|ENOENT: No such file or directory|");
  EXPECT_TRUE(mail.recorder.traced.empty());  // no connection
  EXPECT_EQ(openDescriptors(), before);
  mail.attach(&r, {attachmentEntry(dir.path())});
  EXPECT_EQ(mail.send(r).number, 50014u);
  EXPECT_EQ(openDescriptors(), before);

  // A port where nobody listens (bound, so that nobody takes it): refused.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::size_t withSocket = openDescriptors();
  mail.attach(&r, {attachmentEntry(dir.file("there"))});
  EXPECT_EQ(mail.send(r, ntohs(address.sin_port)).number, 50029u);
  EXPECT_EQ(openDescriptors(), withSocket);
  close(bound);
}

class AttachmentUserTest : public jxtest::UserTestBase {};

// Attachments opened as their user: one the user may read goes along, a
// root-only one and a wrong password leave theirs out; the mail goes out
// and the call returns 50014.
TEST_F(AttachmentUserTest, OpenedAsTheUser) {
  const std::string previousService = platform::pamService();
  platform::setPamService(user_.pamService());
  jxtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  jxtest::writeFile(dir.file("shared.txt"), "for the user\n");
  jxtest::writeFile(dir.file("private.txt"), "root only\n");
  ASSERT_EQ(chmod(dir.file("shared.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.file("private.txt").c_str(), 0600), 0);
  const std::string qualified = std::string(sys::getComputerName().c_str()) + "\\" + user_.name();
  const std::string wrong = std::string(".\\") + user_.name();
  struct Case {
    Lines entries;
    std::size_t parts;
    std::string inserts;
    std::vector<Logged> logged;
  };
  const Case cases[] = {
      {{attachmentEntry(dir.file("shared.txt"), qualified, jxtest::TestUser::kPassword),
        attachmentEntry(dir.file("private.txt"), user_.name(), jxtest::TestUser::kPassword)},
       2,
       dir.file("private.txt") + "|5|EACCES: Permission denied|",
       {{50014, dir.file("private.txt") + "|5|EACCES: Permission denied|"}}},
      {{attachmentEntry(dir.file("shared.txt"), user_.name(), "wrong password")},
       1,
       dir.file("shared.txt") + "|1326|The user name or password is incorrect.|",
       {{11439, wrong + "|1326 (The user name or password is incorrect.)|"},
        {50014, dir.file("shared.txt") + "|1326|The user name or password is incorrect.|"}}},
  };
  for (const Case& c : cases) {
    MailSink test;
    const std::size_t before = openDescriptors();
    smtp::MailRequest r = test.request("b");
    r.attachmentsAsUser = true;
    test.attach(&r, c.entries);
    const smtp::Outcome outcome = test.send(r);
    EXPECT_EQ(outcome.number, 50014u);
    EXPECT_EQ(outcome.inserts, c.inserts);
    EXPECT_EQ(test.recorder.logged, c.logged);
    const Described d = test.received();
    ASSERT_EQ(d.parts.size(), c.parts);
    if (c.parts == 2) {
      EXPECT_EQ(d.part(1, "payload"), "for the user\r\n");
    }
    EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
    EXPECT_EQ(openDescriptors(), before);
  }
  platform::setPamService(previousService);
}

// This thread without CAP_SETGID in its effective set (kept in the
// permitted one, so it comes back): taking another user's groups fails.
class WithoutSetgid {
 public:
  WithoutSetgid() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // the calling thread
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_SETGID);
    ok_ = ok_ && syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutSetgid() { syscall(SYS_capset, &header_, saved_); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// The logon succeeds, taking on the user's identity does not: 11440 with
// the code and its text, and the attachment is left out as unreadable.
TEST_F(AttachmentUserTest, AFailedImpersonationIsLoggedAsItsOwnNumber) {
  const std::string previousService = platform::pamService();
  platform::setPamService(user_.pamService());
  jxtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  jxtest::writeFile(dir.file("shared.txt"), "for the user\n");
  ASSERT_EQ(chmod(dir.file("shared.txt").c_str(), 0644), 0);
  MailSink test;
  smtp::MailRequest r = test.request("b");
  r.attachmentsAsUser = true;
  test.attach(&r,
              {attachmentEntry(dir.file("shared.txt"), user_.name(), jxtest::TestUser::kPassword)});
  smtp::Outcome outcome;
  {
    WithoutSetgid lowered;
    ASSERT_TRUE(lowered.ok());
    outcome = test.send(r);
  }
  platform::setPamService(previousService);
  EXPECT_EQ(outcome.number, 50014u);
  EXPECT_EQ(outcome.inserts, dir.file("shared.txt") + "|5|EACCES: Permission denied|");
  EXPECT_EQ(test.recorder.logged,
            (std::vector<Logged>{{11440, "5 (EACCES: Permission denied)|"},
                                 {50014, dir.file("shared.txt") + "|5|EACCES: Permission denied|"}}));
  EXPECT_EQ(test.received().parts.size(), 1u);  // the body alone
  EXPECT_EQ(platform::threadIdentity(), platform::processIdentity());
}

}  // namespace
