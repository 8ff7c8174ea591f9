// The CMC module ("zrpki_cmc", module number 14): enrolment with a
// certification authority over CMC (RFC 2797). The structures live in the
// crypto companion (openssl_cmc.h); here are the module's start and stop,
// the building blocks of requests and responses (controls, the request
// body, encrypted key contents, status look-up) and the request messages.
#pragma once

#include <cstdint>

#include "crypto_thunks.h"
#include "mvpki_interface.h"
#include "pki/cmc/openssl_cmc.h"
#include "pki/crypto/key.h"
#include "pki/pkcs10/pkcs10.h"
#include "pki/pkcs7/pkcs7.h"

extern "C" {

// Counted: the first start starts the crypto, certificate-database and
// certificate modules and makes the key archival objects (from the
// settings MVPKI_CMC_KEY_ARCHIVAL_OID, MVPKI_CMC_KEY_RECOVER_REQ_OID and
// MVPKI_CMC_KEY_RECOVERY_RSP_OID, by default kCmcDefaultArc .1, .2, .3). A
// failing start undoes what it started and leaves the count: -1.
int zrpki_libcmc_init(int version, int fips_mode, const char* lib_dir);
// Drops one start; the last stops the modules. The starts left.
int zrpki_libcmc_cleanup(int version);
// The OpenSSL object number of a key archival control (while started).
int zrpki_cmc_nid_key_archival(void);
int zrpki_cmc_nid_key_recover_req(void);
int zrpki_cmc_nid_key_recovery_rsp(void);
// A new transaction id: a positive 31-bit value from OpenSSL's generator.
int zrpki_cmc_new_transaction_id(int version, long* id);

// The request body.
int zrpki_cmc_pkidata_create(int version, PKIData** data);
void zrpki_cmc_pkidata_free(int version, PKIData* data);
// Its DER in a new buffer (`*buffer` null) or the caller's: the length, or -1.
int zrpki_cmc_pkidata_to_der(int version, PKIData* data, unsigned char** buffer);

// Controls. Every control the library writes holds one value: an OCTET
// STRING whose contents are the DER of the value type.
int zrpki_cmc_attr_create(int version, TaggedAttribute** attr);
void zrpki_cmc_attr_free(int version, TaggedAttribute* attr);
int zrpki_cmc_attr_encoded(int version, i2d_of_void* encoder, const void* value, long body_part,
                           int nid, TaggedAttribute** attr);
// Fills the empty `attr` with the object, the body part id and the bytes
// as its value, and appends it to `list` (which then owns it).
int zrpki_cmc_attr_add_der(int version, TaggedAttribute* attr, int nid, long body_part,
                           const unsigned char* der, int length, STACK_OF(TaggedAttribute) * list);
int zrpki_cmc_attr_key_archival(int version, long body_part, long request_part, long content_part,
                                TaggedAttribute** attr);
int zrpki_cmc_attr_key_recover_req(int version, long body_part, Zrpki_Key* key,
                                   TaggedAttribute** attr);
int zrpki_cmc_attr_transaction_id(int version, long value, TaggedAttribute** attr);
int zrpki_cmc_attr_data_return(int version, const unsigned char* bytes, int length,
                               TaggedAttribute** attr);
int zrpki_cmc_attr_get_type(int version, TaggedAttribute* attr, int* nid);
int zrpki_cmc_attr_recovery_bpid(int version, TaggedAttribute* attr, long* body_part);

// A tcr request holding a copy of the certification request.
int zrpki_cmc_tagged_request_from_p10(int version, Zrpki_Pkcs10* p10, long body_part,
                                      TaggedRequest** request);

// Encrypted key contents: a data message holding bytes encrypted with the
// session key (triple-DES CBC, all-zero IV, PKCS#5 padding).
int zrpki_cmc_tci_set_content(int version, TaggedContentInfo* tci, Zrpki_Pkcs7* p7);
int zrpki_cmc_tci_encrypt(int version, const unsigned char* bytes, int length, long body_part,
                          Zrpki_Key* session, TaggedContentInfo** tci);
int zrpki_cmc_tci_from_key(int version, Zrpki_Key* key, long body_part, Zrpki_Key* session,
                           TaggedContentInfo** tci);
int zrpki_cmc_find_tci(STACK_OF(TaggedContentInfo) * list, long body_part, TaggedContentInfo** tci);
// The decrypted bytes in a new buffer (wiped and freed by the caller).
int zrpki_cmc_tci_decrypt(int version, TaggedContentInfo* tci, Zrpki_Key* session,
                          unsigned char** bytes, int* length);
int zrpki_cmc_tci_to_key(int version, TaggedContentInfo* tci, Zrpki_Key* session, Zrpki_Key** key);

// Responses: the body of a PKIResponse message (null when it has none),
// and its status for a body part (0 not a failure; -1 otherwise, with an
// entry for a failure status).
ResponseBody* zrpki_cmc_response_body(int version, Zrpki_Pkcs7* p7);
int zrpki_cmc_check_status(int version, ResponseBody* body, long body_part, const char* context);
int zrpki_cmc_report_status(int version, CMCStatusInfo* info, const char* context);

// Request messages: the HTTP request (header and DER body in one buffer
// from zrpki_mem_alloc) in `*out`; its length, or -1 with `*out` null.
int zrpki_cmc_build_simple_enroll(int version, const char* url, Zrpki_Pkcs10* request,
                                  unsigned char** out);
int zrpki_cmc_build_enroll_request(int version, const char* url, Zrpki_Pkcs10* request,
                                   long transaction_id, Zrpki_Key* key, Zrpki_Cert* ca_cert,
                                   unsigned char** out);
int zrpki_cmc_build_recovery_request(int version, const char* url, long transaction_id,
                                     Zrpki_Cert* signer, Zrpki_Key* signer_key, Zrpki_Cert* cert,
                                     Zrpki_Cert* ca_cert, Zrpki_Key** session, unsigned char** out);
int zrpki_cmc_build_revoke_request(int version, const char* url, const char* issuer,
                                   const char* serial, const unsigned char* secret,
                                   int secret_length, int reason, const Zrpki_Time* invalidity,
                                   const char* comment, Zrpki_Key* key, Zrpki_Cert* signer,
                                   long body_part, unsigned char** out);
int zrpki_cmc_build_getcrl_request(int version, const char* url, const char* issuer,
                                   const Zrpki_Time* time, Zrpki_Key* key, Zrpki_Cert* signer,
                                   long body_part, unsigned char** out);
int zrpki_cmc_build_getcert_request(int version, const char* url, const char* issuer,
                                    const char* serial, Zrpki_Key* key, Zrpki_Cert* signer,
                                    long body_part, unsigned char** out);

// Request bodies: the PKIData, or its DER in a new buffer (the length).
int zrpki_cmc_pkidata_revoke(int version, const char* issuer, const char* serial,
                             const unsigned char* secret, int secret_length, int reason,
                             const Zrpki_Time* invalidity, const char* comment, long body_part,
                             PKIData** data);
int zrpki_cmc_revoke_der(int version, const char* issuer, const char* serial,
                         const unsigned char* secret, int secret_length, int reason,
                         const Zrpki_Time* invalidity, const char* comment, long body_part,
                         unsigned char** der);
int zrpki_cmc_pkidata_getcrl(int version, const char* issuer, const Zrpki_Time* time,
                             long body_part, PKIData** data);
int zrpki_cmc_getcrl_der(int version, const char* issuer, const Zrpki_Time* time, long body_part,
                         unsigned char** der);
int zrpki_cmc_pkidata_getcert(int version, const char* issuer, const char* serial, long body_part,
                              PKIData** data);
int zrpki_cmc_getcert_der(int version, const char* issuer, const char* serial, long body_part,
                          unsigned char** der);

// The request path of a URL: a pointer into it, or to "/".
const char* zrpki_cmc_url_path(int version, const char* url);
// The request header for a body of `length` bytes into `text` (room for
// kCmcHeaderRoom bytes): its length, or -1 when it does not fit or the URL
// holds a blank or a control character. `pkcs10` selects the simple
// enrolment's Accept and Content-Type lines.
int zrpki_cmc_http_header(int version, const char* url, int pkcs10, int length, char* text);

// The HTTP exchange with the authority. A connection to the URL (plain
// with a null policy, else registered with it as a TLS client; over TLS
// with a trust policy the authority's certificate must name the URL's
// host): the socket, or zrpki::kNoSocket with an entry.
uint64_t zrpki_cmc_connect(int version, const char* url, Zrpki_Security* policy,
                           const Zrpki_Time* timeout);
// Reads one response of at most `limit` bytes until the deadline (null: no
// limit). The status (-1 when the response ended inside its header or on a
// failure, which frees the buffer and leaves an entry). `*buffer` holds
// everything read (zrpki_mem_free), the header cut by a NUL at its empty
// line; the content type (the last field's value) and the body point into
// it. With `body` null only the header is read.
int zrpki_cmc_http_read_response(int version, uint64_t sock, const Zrpki_Time* deadline, int limit,
                                 unsigned char** buffer, char** content_type, unsigned char** body,
                                 int* body_length);
// Scans from `*cursor` to `end` for the header's end, resuming in `state`
// (11 at the start): 12 with the NUL in place and the cursor at the body,
// else the state to resume with.
int zrpki_cmc_http_scan_header(int version, unsigned char** cursor, const unsigned char* end,
                               int state);
// The status line and the fields of a NUL-ended header block, parsed in
// place: 0, or -1 with an entry.
int zrpki_cmc_http_parse_status(int version, char* header, int* status, char** content_type,
                                long* content_length);
int zrpki_cmc_http_parse_fields(int version, char* line, char** content_type, long* content_length);
// "HTTP error: <status>, " and the status's text (zrpki_mem_free), also in
// `*out` when it is not null.
char* zrpki_cmc_http_error_text(int version, int status, const unsigned char* body, char** out);

}  // extern "C"

namespace zrpki {

inline constexpr char kModCmc[] = "zrpki_cmc";
inline constexpr int32_t kCmcConnect = 0xE0001;
inline constexpr int32_t kCmcHttp = 0xE0002;
inline constexpr int32_t kCmcFailed = 0xE0003;
inline constexpr int32_t kCmcPending = 0xE0004;
inline constexpr int32_t kCmcNoSupport = 0xE0005;
inline constexpr int32_t kCmcConfirmRequired = 0xE0006;
inline constexpr int32_t kCmcAttribute = 0xE0007;
inline constexpr int32_t kCmcContent = 0xE0008;

// OpenSSL's objects of the controls.
inline constexpr int kNidCmcStatusInfo = 327;
inline constexpr int kNidCmcDataReturn = 330;
inline constexpr int kNidCmcTransactionId = 331;
inline constexpr int kNidCmcGetCert = 338;
inline constexpr int kNidCmcGetCrl = 339;
inline constexpr int kNidCmcRevokeRequest = 340;

// Body part ids of the requests.
inline constexpr long kBodyPartControl = 0;
inline constexpr long kBodyPartRequest = 1;
inline constexpr long kBodyPartRecoverReq = 1;
inline constexpr long kBodyPartKeyContent = 2;
inline constexpr long kBodyPartArchival = 3;

// The session key's cipher code: CBC with the key's own algorithm.
inline constexpr int kCmcCipherCbc = 1024;

// The default arc of the key archival objects (a UUID arc of X.667).
inline constexpr char kCmcDefaultArc[] = "2.25.268928889164586922218508922557681512432";

// The largest response the operations read.
inline constexpr int kCmcResponseLimit = 0x100000;
// The response content types the operations accept.
inline constexpr char kCertsOnlyType[] = "application/pkcs7-mime; smime-type=certs-only";
inline constexpr char kCmcResponseType[] = "application/pkcs7-mime; smime-type=CMC-response";

// Room for a request header in front of the body.
inline constexpr int kCmcHeaderRoom = 4096;

// The one T that a control's OCTET STRING value holds, with nothing after
// it; null for a value of another type or contents that do not decode.
template <typename T>
T* decodeOctets(const ASN1_TYPE* value, T* (*d2i)(T**, const unsigned char**, long),
                void (*release)(T*)) {
  if (value == nullptr || value->type != V_ASN1_OCTET_STRING) return nullptr;
  const unsigned char* bytes = mvopenssl_ASN1_STRING_get0_data(value->value.octet_string);
  const int length = mvopenssl_ASN1_STRING_length(value->value.octet_string);
  const unsigned char* cursor = bytes;
  T* decoded = bytes != nullptr && length > 0 ? d2i(nullptr, &cursor, length) : nullptr;
  if (decoded != nullptr && cursor != bytes + length) {
    release(decoded);
    return nullptr;
  }
  return decoded;
}

}  // namespace zrpki
