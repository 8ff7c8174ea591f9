// The CMC module's HTTP response reader against a scripted peer: a
// sequenced-packet socket pair delivers every scripted piece to exactly one
// read, so "one byte per read" is what the reader sees. Status line and
// field refusals, the size limit, Content-Length and read-to-close bodies,
// and the HTTP error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pki/cmc/cmc_test_util.h"
#include "pki/ssock/ssock_test_util.h"
#include "pki/time_values.h"

namespace cmchttp {

using cmctest::kVersion;

// A response script: the pieces, each delivered by one read.
std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

struct Read {
  int status = 0;
  bool hasType = false;
  std::string type;
  std::string body;
  std::string entry;  // the newest entry, "code|message"
};

// Reads a scripted response (the peer closes after the last piece unless
// `keepOpen`) with the given limit and deadline.
Read readScripted(const std::vector<std::string>& pieces, bool wantBody = true,
                  int limit = zrpki::kCmcResponseLimit, bool keepOpen = false,
                  const Zrpki_Time* deadline = nullptr) {
  int pair[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  for (const std::string& piece : pieces) {
    EXPECT_EQ(send(pair[1], piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
  }
  if (!keepOpen) close(pair[1]);
  EXPECT_EQ(fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
  const auto sock = static_cast<uint64_t>(pair[0]);
  EXPECT_EQ(zrpkiex_ssock_register(kVersion, sock, nullptr, 0), 0);
  zrpkiex_error_clear(kVersion);
  unsigned char* buffer = nullptr;
  char* type = nullptr;
  unsigned char* body = nullptr;
  int length = -1;
  Read read;
  read.status = zrpki_cmc_http_read_response(kVersion, sock, deadline, limit, &buffer, &type,
                                             wantBody ? &body : nullptr, &length);
  read.hasType = type != nullptr;
  if (type != nullptr) read.type = type;
  if (body != nullptr) read.body.assign(reinterpret_cast<char*>(body), length);
  if (read.status < 0) {
    EXPECT_EQ(buffer, nullptr);
  }
  zrpki_mem_free(kVersion, buffer);
  read.entry = cmctest::newestEntry();
  zrpkiex_ssock_shutdown(kVersion, sock, nullptr);
  close(pair[0]);
  if (keepOpen) close(pair[1]);
  return read;
}

class CmcHttp : public ::testing::Test {
 protected:
  ssocktest::SslModule ssl_;
  cmctest::CmcModule module_;
};

constexpr char kHttpCode[] = "0xe0002|";  // 0xE0002

TEST_F(CmcHttp, ScriptedResponses) {
  const std::string ok3 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
    int status;
    const char* type;  // null: no content type
    const char* body;
    const char* error;  // the newest entry's message, null for none
  };
  const Case cases[] = {
      {"at once", {ok3}, 200, nullptr, "abc", nullptr},
      {"one byte per read", bytewise(ok3), 200, nullptr, "abc", nullptr},
      {"LF-only lines", bytewise("HTTP/1.1 200 OK\nContent-Type: a/b\n\nxyz"), 200, "a/b", "xyz",
       nullptr},
      {"two Content-Type fields",
       {"HTTP/1.1 200 OK\r\nContent-Type: first/one\r\ncontent-type: second/one\r\n\r\n"},
       200,
       "second/one",
       "",
       nullptr},
      {"blanks reduced",
       {"HTTP/1.0\t 200   Fine  day\r\nContent-Type:\t application/pkcs7-mime;  "
        "smime-type=certs-only\r\n\r\n"},
       200,
       "application/pkcs7-mime; smime-type=certs-only",
       "",
       nullptr},
      {"404 with a two-word reason",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
       404,
       nullptr,
       "nope",
       nullptr},
      {"Content-Length 10 with 15 bytes held",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde"},
       200,
       nullptr,
       "0123456789",
       nullptr},
      {"Content-Length 10 over pieces",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "456", "789"},
       200,
       nullptr,
       "0123456789",
       nullptr},
      {"body to the close",
       {"HTTP/1.1 200 OK\r\n\r\n", "hel", "lo"},
       200,
       nullptr,
       "hello",
       nullptr},
      {"close after 4 of 10 body bytes",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123"},
       -1,
       nullptr,
       "",
       "Read failed, cannot retry\n"},
      {"2,000,000 announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n"},
       -1,
       nullptr,
       "",
       "HTTP response is too large\n"},
      {"status line with a leading blank",
       {" HTTP/1.1 200 OK\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Unknown HTTP protocol version\n"},
      {"other protocol",
       {"HTTP/2 200 OK\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Unknown HTTP protocol version\n"},
      {"status line without a blank",
       {"HTTP/1.1\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Missing HTTP protocol version\n"},
      {"no reason phrase", {"HTTP/1.1 200\r\n\r\n"}, -1, nullptr, "", "Bad HTTP message\n"},
      {"status 0",
       {"HTTP/1.1 0 Zero\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Bad HTTP status code (negative)\n"},
      {"negative status",
       {"HTTP/1.1 -200 OK\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Bad HTTP status code (negative)\n"},
      {"field without a colon",
       {"HTTP/1.1 200 OK\r\nContent-Type a/b\r\n\r\n"},
       -1,
       nullptr,
       "",
       "Bad HTTP header line format\n"},
      {"ended inside the header", {"HTTP/1.1 200 OK\r\nA: b\r\n"}, -1, nullptr, "", nullptr},
      {"CR CR ends the header", {"HTTP/1.1 200 OK\r\rbody"}, 200, nullptr, "body", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Read read = readScripted(c.pieces);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.hasType, c.type != nullptr);
    if (c.type != nullptr) {
      EXPECT_EQ(read.type, c.type);
    }
    EXPECT_EQ(read.body, c.body);
    EXPECT_EQ(read.entry, c.error != nullptr ? std::string(kHttpCode) + c.error : "");
  }
}

// A status outside 2xx, or a caller that wants no body, ends with the
// header; a limit the response would pass fails.
TEST_F(CmcHttp, HeaderOnlyAndLimit) {
  const Read error = readScripted({"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\n"}, true,
                                  zrpki::kCmcResponseLimit, true);
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.entry, "");
  const Read headerOnly = readScripted({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"}, false,
                                       zrpki::kCmcResponseLimit, true);
  EXPECT_EQ(headerOnly.status, 200);
  const Read tooLarge = readScripted({"HTTP/1.1 200 OK\r\n\r\n", std::string(40, 'x')}, true, 48);
  EXPECT_EQ(tooLarge.status, -1);
  EXPECT_EQ(tooLarge.entry, std::string(kHttpCode) + "HTTP response is too large\n");
}

// A deadline that has passed ends a wait for owed bytes.
TEST_F(CmcHttp, DeadlinePassed) {
  Zrpki_Time now{};
  ASSERT_EQ(zrpki_time_now(&now), 0);
  const Read read = readScripted({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"}, true,
                                 zrpki::kCmcResponseLimit, true, &now);
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.entry, std::string(kHttpCode) + "Read failed, timed out waiting for socket\n");
}

TEST_F(CmcHttp, ErrorTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {400, "HTTP error: 400, The server received a request that it could not understand."},
      {404, "HTTP error: 404, The requested url was not found on this server."},
      {406, "HTTP error: 406, The server recieved a request containg an unacceptable media type."},
      {500, "HTTP error: 500, Internal Server Error"},
      {501,
       "HTTP error: 501, The server does not support the functionaltiy required to fulfill the "
       "request."},
      {503, "HTTP error: 503, "},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    char* text = zrpki_cmc_http_error_text(kVersion, c.status, nullptr, &out);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, out);
    EXPECT_STREQ(text, c.text);
    zrpki_mem_free(kVersion, text);
  }
}

// The scanner keeps its state between pieces and cuts the header at its
// empty line.
TEST_F(CmcHttp, ScannerResumes) {
  struct Case {
    const char* text;
    size_t bodyAt;
    const char* header;
  } cases[] = {
      {"A\r\n\r\nB", 5, "A\r\n"},
      {"A\n\nB", 3, "A\n"},
      {"A\r\n\nB", 4, "A\r\n"},
      {"A\r\rB", 3, "A\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    auto* start = reinterpret_cast<unsigned char*>(text.data());
    unsigned char* cursor = start;
    int state = 11;
    for (size_t i = 1; i <= text.size() && state != 12; ++i) {
      state = zrpki_cmc_http_scan_header(kVersion, &cursor, start + i, state);
    }
    EXPECT_EQ(state, 12);
    EXPECT_EQ(static_cast<size_t>(cursor - start), c.bodyAt);
    EXPECT_STREQ(text.c_str(), c.header);
  }
}

}  // namespace cmchttp
