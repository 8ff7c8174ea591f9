// The CMC module's HTTP response reader: the response is read into one
// growing buffer up to a size limit, the end of its header found by an
// incremental scanner, the status line and the fields parsed in place, and
// the body read by its Content-Length or to the peer's close.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/cmc/cmc.h"

namespace {

using zrpki::kCmcHttp;
using zrpki::kModCmc;

// The header scanner's states: after a CR, after a LF, after CR LF, after
// CR LF CR, inside a line (the start), and the header's end.
enum ScanState : int {
  kAfterCr = 7,
  kAfterLf,
  kAfterCrLf,
  kAfterCrLfCr,
  kInLine,
  kHeaderComplete,
};
constexpr int kReadChunk = 4096;

int httpFail(int version, const char* message) {
  ZRPKI_PUSH(version, kModCmc, kCmcHttp, message);
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Cuts the line at `line` at its end (CR, LF or CR LF), reduces every run
// of blanks in it to one space, and returns the start of the next line
// (the block's NUL when there is none).
char* takeLine(char* line) {
  char* end = line + std::strcspn(line, "\r\n");
  char* next = end;
  if (*next == '\r') ++next;
  if (*next == '\n') ++next;
  *end = '\0';
  char* out = line;
  for (const char* in = line; *in != '\0'; ++in) {
    if (blank(*in)) {
      if (out > line && out[-1] == ' ') continue;
      *out++ = ' ';
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return next;
}

// A decimal number of a status code or a Content-Length, clamped to the
// range of a long.
long decimal(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

extern "C" {

int zrpki_cmc_http_scan_header(int /*version*/, unsigned char** cursor, const unsigned char* end,
                               int state) {
  unsigned char* at = *cursor;
  for (; at < end; ++at) {
    const unsigned char c = *at;
    unsigned char* cut = nullptr;
    switch (state) {
      case kAfterCr:
        state = c == '\n' ? kAfterCrLf : c == '\r' ? kHeaderComplete : kInLine;
        cut = at;
        break;
      case kAfterLf:
        state = c == '\n' ? kHeaderComplete : c == '\r' ? kAfterCr : kInLine;
        cut = at;
        break;
      case kAfterCrLf:
        state = c == '\n' ? kHeaderComplete : c == '\r' ? kAfterCrLfCr : kInLine;
        cut = at;
        break;
      case kAfterCrLfCr:
        state = c == '\n' || c == '\r' ? kHeaderComplete : kInLine;
        cut = at - 1;
        break;
      default:
        state = c == '\n' ? kAfterLf : c == '\r' ? kAfterCr : kInLine;
        break;
    }
    if (state == kHeaderComplete) {
      *cut = '\0';
      *cursor = at + 1;
      return state;
    }
  }
  *cursor = at;
  return state;
}

int zrpki_cmc_http_parse_status(int version, char* header, int* status, char** content_type,
                                long* content_length) {
  char* next = takeLine(header);
  char* space = std::strchr(header, ' ');
  if (space == nullptr) return httpFail(version, "Missing HTTP protocol version\n");
  *space = '\0';
  if (strcasecmp(header, "HTTP/1.0") != 0 && strcasecmp(header, "HTTP/1.1") != 0) {
    return httpFail(version, "Unknown HTTP protocol version\n");
  }
  char* code = space + 1;
  char* second = std::strchr(code, ' ');
  if (second == nullptr) return httpFail(version, "Bad HTTP message\n");
  *second = '\0';
  const long value = decimal(code);
  if (value <= 0) return httpFail(version, "Bad HTTP status code (negative)\n");
  *status = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return zrpki_cmc_http_parse_fields(version, next, content_type, content_length);
}

int zrpki_cmc_http_parse_fields(int version, char* line, char** content_type,
                                long* content_length) {
  *content_type = nullptr;
  *content_length = -1;
  while (*line != '\0') {
    char* next = takeLine(line);
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) return httpFail(version, "Bad HTTP header line format\n");
    *colon = '\0';
    char* value = colon + 1;
    if (*value == ' ') ++value;
    if (strcasecmp(line, "CONTENT-TYPE") == 0) {
      *content_type = value;
    } else if (strcasecmp(line, "CONTENT-LENGTH") == 0) {
      *content_length = decimal(value);
    }
    line = next;
  }
  return 0;
}

char* zrpki_cmc_http_error_text(int version, int status, const unsigned char* /*body*/,
                                char** out) {
  const char* text = "";
  switch (status) {
    case 400:
      text = "The server received a request that it could not understand.";
      break;
    case 404:
      text = "The requested url was not found on this server.";
      break;
    case 406:
      text = "The server recieved a request containg an unacceptable media type.";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    case 501:
      text = "The server does not support the functionaltiy required to fulfill the request.";
      break;
    default:
      break;
  }
  char area[512];
  std::snprintf(area, sizeof area, "HTTP error: %d, %s", status, text);
  char* copy = zrpki_mem_strdup(version, area);
  if (out != nullptr) *out = copy;
  return copy;
}

int zrpki_cmc_http_read_response(int version, uint64_t sock, const Zrpki_Time* deadline, int limit,
                                 unsigned char** buffer, char** content_type, unsigned char** body,
                                 int* body_length) {
  *buffer = nullptr;
  if (content_type != nullptr) *content_type = nullptr;
  if (body != nullptr) *body = nullptr;
  if (body_length != nullptr) *body_length = 0;
  enum class Phase { kHeader, kCounted, kToClose } phase = Phase::kHeader;
  unsigned char* data = nullptr;
  int64_t capacity = 0;
  int64_t held = 0;
  int64_t owed = 0;
  int64_t scanned = 0;  // the scanner's cursor as an offset
  int64_t bodyStart = -1;
  int state = kInLine;
  int status = -1;
  char* type = nullptr;
  const auto failed = [&](const char* message) {
    zrpki_mem_free(version, data);
    return httpFail(version, message);
  };
  for (;;) {
    int64_t size = kReadChunk;
    if (phase == Phase::kCounted) {
      if (owed == 0) break;
      size = owed;
    } else if (limit - held > 0 && limit - held < size) {
      size = limit - held;
    }
    if (size > limit - held) return failed("HTTP response is too large\n");
    if (held + size > capacity) {
      const int64_t grown = 2 * (held + size) - capacity;
      auto* moved =
          static_cast<unsigned char*>(zrpki_mem_realloc(version, data, static_cast<size_t>(grown)));
      if (moved == nullptr) return failed("Memory reallocation failed\n");
      data = moved;
      capacity = grown;
    }
    const int64_t got = zrpkiex_ssock_read(version, sock, data + held, static_cast<size_t>(size));
    if (got > 0) {
      held += got;
      if (phase == Phase::kCounted) owed -= got;
      if (phase != Phase::kHeader) continue;
      unsigned char* cursor = data + scanned;
      state = zrpki_cmc_http_scan_header(version, &cursor, data + held, state);
      scanned = cursor - data;
      if (state != kHeaderComplete) continue;
      bodyStart = scanned;
      long length = -1;
      if (zrpki_cmc_http_parse_status(version, reinterpret_cast<char*>(data), &status, &type,
                                      &length) != 0) {
        zrpki_mem_free(version, data);
        return -1;
      }
      if (status < 200 || status > 299 || body == nullptr) break;
      if (length < 0) {
        phase = Phase::kToClose;
        continue;
      }
      const int64_t already = held - bodyStart;
      if (already >= length) {
        held = bodyStart + length;
        break;
      }
      phase = Phase::kCounted;
      owed = length - already;
      continue;
    }
    if (got == 0 && phase != Phase::kCounted) break;
    if (zrpkiex_ssock_should_retry(version, sock) == 0) {
      return failed("Read failed, cannot retry\n");
    }
    const int waited = zrpkiex_ssock_wait_abs(version, sock, deadline);
    if (waited == 0) return failed("Read failed, timed out waiting for socket\n");
    if (waited < 0) return failed("Read failed, waiting for socket to get ready\n");
  }
  if (state != kHeaderComplete) {
    zrpki_mem_free(version, data);
    return -1;
  }
  *buffer = data;
  if (content_type != nullptr) *content_type = type;
  if (body != nullptr) *body = data + bodyStart;
  if (body_length != nullptr) *body_length = static_cast<int>(held - bodyStart);
  return status;
}

}  // extern "C"
