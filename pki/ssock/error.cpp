// The secure sockets' codes: the failure mapping after a session operation,
// the system error mapping and the table from OpenSSL's SSL reasons to the
// module's codes.
#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/crypto/der.h"
#include "pki/socket/socket.h"
#include "pki/ssock/security.h"
#include "pki/ssock/ssock.h"
#include "platform/errors.h"
#include "ssl_thunks.h"

namespace zrpki::ssock {

namespace {

struct ReasonCode {
  int reason;  // OpenSSL's SSL_R_ value
  int number;  // the module code is 0x110000 plus this
};

// The reasons the module has a code for, by OpenSSL's names (reasons whose
// names OpenSSL 3 no longer has cannot occur; their numbers may now stand
// for other reasons, which stay unlisted).
constexpr ReasonCode kReasons[] = {
    {SSL_R_APP_DATA_IN_HANDSHAKE, 20},
    {SSL_R_BAD_CHANGE_CIPHER_SPEC, 24},
    {SSL_R_BAD_HELLO_REQUEST, 33},
    {SSL_R_BAD_DATA_RETURNED_BY_CALLBACK, 26},
    {SSL_R_BAD_DECOMPRESSION, 27},
    {SSL_R_BAD_DIGEST_LENGTH, 31},
    {SSL_R_BAD_PACKET_LENGTH, 37},
    {SSL_R_BAD_PROTOCOL_VERSION_NUMBER, 38},
    {SSL_R_BAD_RSA_ENCRYPT, 41},
    {SSL_R_BAD_SIGNATURE, 45},
    {SSL_R_BAD_SSL_FILETYPE, 46},
    {SSL_R_BAD_WRITE_RETRY, 49},
    {SSL_R_BIO_NOT_SET, 50},
    {SSL_R_BLOCK_CIPHER_PAD_IS_WRONG, 51},
    {SSL_R_BN_LIB, 52},
    {SSL_R_CA_DN_LENGTH_MISMATCH, 53},
    {SSL_R_CCS_RECEIVED_EARLY, 55},
    {SSL_R_CERTIFICATE_VERIFY_FAILED, 56},
    {SSL_R_CERT_LENGTH_MISMATCH, 57},
    {SSL_R_CIPHER_CODE_WRONG_LENGTH, 59},
    {SSL_R_COMPRESSED_LENGTH_TOO_LONG, 62},
    {SSL_R_COMPRESSION_FAILURE, 63},
    {SSL_R_COMPRESSION_LIBRARY_ERROR, 64},
    {SSL_R_CONNECTION_TYPE_NOT_SET, 66},
    {SSL_R_DATA_BETWEEN_CCS_AND_FINISHED, 67},
    {SSL_R_DATA_LENGTH_TOO_LONG, 68},
    {SSL_R_DECRYPTION_FAILED, 69},
    {SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG, 70},
    {SSL_R_DIGEST_CHECK_FAILED, 71},
    {SSL_R_ENCRYPTED_LENGTH_TOO_LONG, 72},
    {SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST, 74},
    {SSL_R_EXCESSIVE_MESSAGE_SIZE, 75},
    {SSL_R_EXTRA_DATA_IN_MESSAGE, 76},
    {SSL_R_GOT_A_FIN_BEFORE_A_CCS, 77},
    {SSL_R_HTTPS_PROXY_REQUEST, 78},
    {SSL_R_HTTP_REQUEST, 79},
    {SSL_R_LENGTH_MISMATCH, 85},
    {SSL_R_LENGTH_TOO_SHORT, 86},
    {SSL_R_LIBRARY_HAS_NO_CIPHERS, 88},
    {SSL_R_MISSING_DSA_SIGNING_CERT, 92},
    {SSL_R_MISSING_RSA_CERTIFICATE, 95},
    {SSL_R_MISSING_RSA_ENCRYPTING_CERT, 96},
    {SSL_R_MISSING_RSA_SIGNING_CERT, 97},
    {SSL_R_MISSING_TMP_DH_KEY, 98},
    {SSL_R_NO_CERTIFICATES_RETURNED, 103},
    {SSL_R_NO_CERTIFICATE_ASSIGNED, 104},
    {SSL_R_NO_CERTIFICATE_SET, 106},
    {SSL_R_NO_CIPHERS_AVAILABLE, 108},
    {SSL_R_NO_CIPHERS_SPECIFIED, 110},
    {SSL_R_NO_CIPHER_MATCH, 112},
    {SSL_R_NO_COMPRESSION_SPECIFIED, 114},
    {SSL_R_NO_METHOD_SPECIFIED, 115},
    {SSL_R_NO_PRIVATE_KEY_ASSIGNED, 117},
    {SSL_R_NO_PROTOCOLS_AVAILABLE, 118},
    {SSL_R_NO_SHARED_CIPHER, 120},
    {SSL_R_NULL_SSL_CTX, 122},
    {SSL_R_NULL_SSL_METHOD_PASSED, 123},
    {SSL_R_OLD_SESSION_CIPHER_NOT_RETURNED, 124},
    {SSL_R_PACKET_LENGTH_TOO_LONG, 125},
    {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, 127},
    {SSL_R_PROTOCOL_IS_SHUTDOWN, 135},
    {SSL_R_READ_BIO_NOT_SET, 139},
    {SSL_R_RECORD_LENGTH_MISMATCH, 141},
    {SSL_R_REQUIRED_CIPHER_MISSING, 144},
    {SSL_R_SIGNATURE_FOR_NON_SIGNING_CERTIFICATE, 150},
    {SSL_R_SSL_CTX_HAS_NO_DEFAULT_SSL_VERSION, 169},
    {SSL_R_SSL_HANDSHAKE_FAILURE, 170},
    {SSL_R_SSL_LIBRARY_HAS_NO_CIPHERS, 171},
    {SSL_R_UNABLE_TO_FIND_PUBLIC_KEY_PARAMETERS, 193},
    {SSL_R_UNABLE_TO_LOAD_SSL3_MD5_ROUTINES, 196},
    {SSL_R_UNABLE_TO_LOAD_SSL3_SHA1_ROUTINES, 197},
    {SSL_R_UNEXPECTED_MESSAGE, 198},
    {SSL_R_UNEXPECTED_RECORD, 199},
    {SSL_R_UNKNOWN_ALERT_TYPE, 201},
    {SSL_R_UNKNOWN_CERTIFICATE_TYPE, 202},
    {SSL_R_UNKNOWN_CIPHER_RETURNED, 203},
    {SSL_R_UNKNOWN_CIPHER_TYPE, 204},
    {SSL_R_UNKNOWN_KEY_EXCHANGE_TYPE, 205},
    {SSL_R_UNKNOWN_PKEY_TYPE, 206},
    {SSL_R_UNKNOWN_PROTOCOL, 207},
    {SSL_R_UNKNOWN_SSL_VERSION, 209},
    {SSL_R_UNKNOWN_STATE, 210},
    {SSL_R_UNSUPPORTED_COMPRESSION_ALGORITHM, 212},
    {SSL_R_UNSUPPORTED_PROTOCOL, 214},
    {SSL_R_UNSUPPORTED_SSL_VERSION, 215},
    {SSL_R_WRONG_CIPHER_RETURNED, 217},
    {SSL_R_WRONG_SIGNATURE_LENGTH, 220},
    {SSL_R_WRONG_SIGNATURE_SIZE, 221},
    {SSL_R_WRONG_SSL_VERSION, 222},
    {SSL_R_WRONG_VERSION_NUMBER, 223},
    {SSL_R_X509_LIB, 224},
    {SSL_R_X509_VERIFICATION_SETUP_PROBLEMS, 225},
    {SSL_R_PATH_TOO_LONG, 126},
    {SSL_R_BAD_LENGTH, 34},
    {SSL_R_ATTEMPT_TO_REUSE_SESSION_IN_DIFFERENT_CONTEXT, 21},
    {SSL_R_LIBRARY_BUG, 87},
    {SSL_R_UNINITIALIZED, 200},
    {SSL_R_SESSION_ID_CONTEXT_UNINITIALIZED, 148},
    {SSL_R_INVALID_COMMAND, 82},
    {SSL_R_RECORD_TOO_SMALL, 143},
    {SSL_R_SSLV3_ALERT_UNEXPECTED_MESSAGE, 166},
    {SSL_R_SSLV3_ALERT_BAD_RECORD_MAC, 154},
    {SSL_R_TLSV1_ALERT_DECRYPTION_FAILED, 176},
    {SSL_R_TLSV1_ALERT_RECORD_OVERFLOW, 183},
    {SSL_R_SSLV3_ALERT_DECOMPRESSION_FAILURE, 158},
    {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, 159},
    {SSL_R_SSLV3_ALERT_NO_CERTIFICATE, 161},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, 153},
    {SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, 168},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, 156},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, 155},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, 157},
    {SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER, 160},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, 184},
    {SSL_R_TLSV1_ALERT_ACCESS_DENIED, 174},
    {SSL_R_TLSV1_ALERT_DECODE_ERROR, 175},
    {SSL_R_TLSV1_ALERT_DECRYPT_ERROR, 177},
    {SSL_R_TLSV1_ALERT_EXPORT_RESTRICTION, 178},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, 182},
    {SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY, 179},
    {SSL_R_TLSV1_ALERT_INTERNAL_ERROR, 180},
    {SSL_R_TLSV1_ALERT_USER_CANCELLED, 185},
    {SSL_R_TLSV1_ALERT_NO_RENEGOTIATION, 181},
    // Alerts of TLS 1.3 and later RFCs take the code of the nearest
    // alert of the list.
    {SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK, 182},     // protocol version
    {SSL_R_TLSV13_ALERT_MISSING_EXTENSION, 159},         // handshake failure
    {SSL_R_TLSV1_UNSUPPORTED_EXTENSION, 160},            // illegal parameter
    {SSL_R_TLSV1_CERTIFICATE_UNOBTAINABLE, 157},         // certificate unknown
    {SSL_R_TLSV1_UNRECOGNIZED_NAME, 159},                // handshake failure
    {SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE, 153},  // bad certificate
    {SSL_R_TLSV1_BAD_CERTIFICATE_HASH_VALUE, 153},       // bad certificate
    {SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY, 174},       // access denied
    {SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED, 161},      // no certificate
    {SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL, 159},    // handshake failure
};

}  // namespace

int32_t codeOfReason(unsigned long error) {
  if (ERR_SYSTEM_ERROR(error) || ERR_GET_LIB(error) != ERR_LIB_SSL) return kTlsFailure;
  const int reason = ERR_GET_REASON(error);
  for (const ReasonCode& r : kReasons) {
    if (r.reason == reason) return 0x110000 + r.number;
  }
  return kTlsFailure;
}

int waitCondition(int32_t code) {
  switch (code) {
    case kNone:
      return 3;
    case kWantRead:
      return 1;
    case kWantWrite:
    case kWantConnect:
      return 2;
    default:
      return 0;
  }
}

bool retryCode(int32_t code) { return waitCondition(code) != 0; }

void push(int version, int32_t code, const char* message) {
  ZRPKI_PUSH(version, kModSsock, code, message);
}

void mapSystemError(int version, Zrpki_SSockEntry* entry) {
  const int code = zrpkiex_socket_errno(version);
  // EPIPE and ECONNRESET both read as WSAECONNRESET: the peer has gone.
  entry->lastCode = code == platform::WSAECONNRESET || code == 32 ? kClosed : kSysError;
  const int sysErrno = lastSocketErrno();
  if (sysErrno != 0) errno = sysErrno;
  const std::string text = platform::describe(code, sysErrno);
  ZRPKI_PUSHF(version, kModSsock, kSysError, "socket: %lu syserror: %d: %s",
              static_cast<unsigned long>(entry->socket), code, text.c_str());
}

void mapFailure(int version, Zrpki_SSockEntry* entry, int result, Op op) {
  // The socket BIO leaves errno; it is the socket layer's error here.
  const int savedErrno = errno;
  const int kind = mvopenssl_SSL_get_error(entry->session, result);
  switch (kind) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_SSL: {
      const unsigned long oldest = mvopenssl_ERR_peek_error();
      if (ERR_GET_LIB(oldest) == ERR_LIB_SSL &&
          ERR_GET_REASON(oldest) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // OpenSSL 3 words a peer that closed without close_notify so; it
        // is the silent close the socket layer reports as no error.
        zrpkiex_socket_set_errno(version, 0);
        mapSystemError(version, entry);
        break;
      }
      entry->lastCode = codeOfReason(oldest);
      zrpki_error_push_openssl(version, kModSsock, __FILE_NAME__, __LINE__, entry->lastCode,
                               "error performing secure socket I/O");
      break;
    }
    case SSL_ERROR_WANT_READ:
      entry->lastCode = kWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      entry->lastCode = kWantWrite;
      break;
    case SSL_ERROR_SYSCALL: {
      errno = savedErrno;
      if (savedErrno != 0) {
        setSocketErrorFromErrno();
      } else {
        zrpkiex_socket_set_errno(version, 0);
      }
      const int code = zrpkiex_socket_errno(version);
      if (code != 0 && zrpkiex_socket_nonfatal_error(version, code) != 0 && op != Op::kOther) {
        entry->lastCode = op == Op::kWrite ? kWantWrite : kWantRead;
      } else {
        mapSystemError(version, entry);
      }
      break;
    }
    case SSL_ERROR_ZERO_RETURN:
      entry->lastCode = kClosed;
      break;
    case SSL_ERROR_WANT_CONNECT:
      entry->lastCode = kWantConnect;
      break;
    default:
      mapSystemError(version, entry);
      break;
  }
  mvopenssl_ERR_clear_error();
}

}  // namespace zrpki::ssock
