// The CMC module's start and stop, the objects of the key archival
// controls, the transaction ids, the connection to the authority and the
// enrolment operations (enrolment with and without key archival,
// revocation, CRL and certificate retrieval, key recovery).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto_thunks.h"
#include "pki/base/counted_start.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/certdb/certdb.h"
#include "pki/cmc/cmc.h"
#include "pki/crl/crl.h"
#include "pki/crypto/crypto_module.h"
#include "pki/socket/socket.h"
#include "pki/ssock/ssock.h"
#include "pki/time_values.h"

namespace {

using zrpki::kModCmc;

// Starts, counted under the library's start-up lock as the other modules'.
int g_starts = 0;
// The crypto module, the secure sockets, the certificate database and
// certificates, stopped in reverse.
const zrpki::ModuleStart kNeeds[] = {{zrpki_libcrypto_init, zrpki_libcrypto_cleanup},
                                     {zrpki_libssock_init, zrpki_libssock_cleanup},
                                     {zrpki_libcertdb_init, zrpki_libcertdb_cleanup},
                                     {zrpki_libcert_init, zrpki_libcert_cleanup}};
constexpr int kNeedCount = 4;
// The key archival objects: archival, recovery request, recovery response.
std::atomic<int> g_nids[3] = {NID_undef, NID_undef, NID_undef};

constexpr const char* kObjectSettings[3] = {"MVPKI_CMC_KEY_ARCHIVAL_OID",
                                            "MVPKI_CMC_KEY_RECOVER_REQ_OID",
                                            "MVPKI_CMC_KEY_RECOVERY_RSP_OID"};

// The objects from the settings, each by default the next number under our
// arc.
bool makeObjects(int version) {
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    const char* setting = std::getenv(kObjectSettings[i]);
    texts[i] = setting != nullptr && *setting != '\0'
                   ? std::string(setting)
                   : std::string(zrpki::kCmcDefaultArc) + "." + std::to_string(i + 1);
  }
  int nids[3] = {NID_undef, NID_undef, NID_undef};
  if (mvopenssl_cmc_create_objects(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), nids) !=
          1 ||
      nids[0] == nids[1] || nids[1] == nids[2] || nids[0] == nids[2]) {
    mvopenssl_ERR_clear_error();
    ZRPKI_PUSHF(version, kModCmc, zrpki::kErrParameter,
                "key archival objects: %s, %s and %s must be three distinct dotted object "
                "identifiers",
                texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
    return false;
  }
  for (int i = 0; i < 3; ++i) g_nids[i].store(nids[i]);
  return true;
}

}  // namespace

extern "C" {

int zrpki_libcmc_init(int version, int fips_mode, const char* lib_dir) {
  if (g_starts > 0) {
    ++g_starts;
    return 0;
  }
  if (zrpki::startModules(kNeeds, kNeedCount, version, fips_mode, lib_dir) != 0) return -1;
  if (!makeObjects(version)) {
    zrpki::stopModules(kNeeds, kNeedCount, version);
    return -1;
  }
  g_starts = 1;
  return 0;
}

int zrpki_libcmc_cleanup(int version) {
  if (g_starts <= 0) return 0;
  if (--g_starts > 0) return g_starts;
  for (auto& nid : g_nids) nid.store(NID_undef);
  zrpki::stopModules(kNeeds, kNeedCount, version);
  return 0;
}

int zrpki_cmc_nid_key_archival(void) { return g_nids[0].load(); }
int zrpki_cmc_nid_key_recover_req(void) { return g_nids[1].load(); }
int zrpki_cmc_nid_key_recovery_rsp(void) { return g_nids[2].load(); }

int zrpki_cmc_new_transaction_id(int version, long* id) {
  unsigned char bytes[4] = {};
  if (id == nullptr || mvopenssl_RAND_bytes(bytes, sizeof bytes) != 1) {
    ZRPKI_PUSH(version, kModCmc, zrpki::kErrUnderlying, "making a transaction id");
    return -1;
  }
  const unsigned long value = (static_cast<unsigned long>(bytes[0] & 0x7F) << 24) |
                              (static_cast<unsigned long>(bytes[1]) << 16) |
                              (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  // Positive: 0 becomes 1.
  *id = value != 0 ? static_cast<long>(value) : 1;
  return 0;
}

}  // extern "C"

// The connection to the authority and the enrolment operations.
namespace {

using zrpki::kCmcConnect;
using zrpki::kCmcFailed;
using zrpki::kCmcHttp;
using zrpki::kNoSocket;

constexpr int kConnectAttempts = 6;

int fail(int version, int32_t code, const char* message) {
  ZRPKI_PUSH(version, kModCmc, code, message);
  return -1;
}

int fail(int version, const char* message) { return fail(version, kCmcFailed, message); }

// The host of a URL: after the scheme and any credentials, without the
// port and the brackets of an IPv6 address.
std::string hostOf(const char* url) {
  const char* scheme = std::strstr(url, "://");
  std::string host(scheme != nullptr ? scheme + 3 : url);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

// Over TLS with a trust policy: the handshake, then the authority's
// certificate must name the URL's host (a DNS name or an IP address);
// `*mismatch` tells a certificate naming another host.
bool authorityNamed(int version, uint64_t sock, const char* url, Zrpki_Security* policy,
                    const Zrpki_Time* timeout, bool* mismatch) {
  *mismatch = false;
  Zrpki_Trust* trust = nullptr;
  if (policy == nullptr || zrpkiex_security_get_trust_pol(version, policy, &trust) != 0 ||
      trust == nullptr) {
    return true;
  }
  zrpkiex_trust_release(version, trust);
  const std::string host = hostOf(url);
  Zrpki_Cert* peer = nullptr;
  X509* x509 = nullptr;
  bool named = zrpkiex_ssock_handshake(version, sock, timeout) == 1 &&
               zrpkiex_ssock_get_peer_cert(version, sock, &peer) == 0 &&
               zrpki_cert_get_x509(version, peer, &x509) == 0;
  if (named) {
    named = mvopenssl_X509_check_ip_asc(x509, host.c_str(), 0) == 1 ||
            mvopenssl_X509_check_host(x509, host.c_str(), host.size(), 0, nullptr) == 1;
    *mismatch = !named;
  }
  mvopenssl_X509_free(x509);
  zrpkiex_cert_release(version, peer);
  return named;
}

// Shuts the connection's session down until the deadline and closes the
// socket: the shutdown's result. The secure sockets empty the error stack
// when a peer ends without its close notice; the entries the operation
// pushed before are put back then.
int closeConnection(int version, uint64_t sock, const Zrpki_Time* deadline) {
  struct Entry {
    const char* module = nullptr;
    const char* file = nullptr;
    int line = 0;
    int code = 0;
    std::string message;
  };
  std::vector<Entry> kept;
  const int depth = zrpkiex_error_depth(version);
  for (int i = 0; i < depth; ++i) {
    Entry entry;
    const char* message = nullptr;
    if (zrpkiex_error_info_pos(version, i, &entry.module, &entry.file, &entry.line, &entry.code,
                               &message) != 0) {
      break;
    }
    entry.message = message != nullptr ? message : "";
    kept.push_back(std::move(entry));
  }
  const int result = zrpkiex_ssock_shutdown_abs(version, sock, deadline);
  const int fd = zrpki::descriptorOf(sock);
  if (fd >= 0) ::close(fd);
  if (kept.empty()) return result;
  const Entry& newest = kept.back();
  const char* message = nullptr;
  int code = 0;
  const bool intact = zrpkiex_error_depth(version) >= static_cast<int>(kept.size()) &&
                      zrpkiex_error_info_pos(version, static_cast<int>(kept.size()) - 1, nullptr,
                                             nullptr, nullptr, &code, &message) == 0 &&
                      code == newest.code && message != nullptr && newest.message == message;
  if (!intact) {
    zrpkiex_error_clear(version);
    for (const Entry& entry : kept) {
      zrpkiex_error_push_msg(version, entry.module, entry.file, entry.line, entry.code,
                             entry.message.c_str());
    }
  }
  return result;
}

// One operation's connection, request and response; the destructor
// closes what is open.
class Exchange {
 public:
  Exchange(int version, const char* url, Zrpki_Security* policy, const Zrpki_Time* timeout)
      : version_(version), url_(url), policy_(policy), timeout_(timeout) {
    if (timeout != nullptr) deadline_ = zrpki_time_deadline(&deadlineValue_, timeout);
  }
  ~Exchange() {
    close();
    dropResponse();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool open() {
    sock_ = zrpki_cmc_connect(version_, url_, policy_, timeout_);
    return sock_ != kNoSocket;
  }
  // Shuts the session down and closes the socket: the shutdown's result.
  int close() {
    if (sock_ == kNoSocket) return 0;
    const int result = closeConnection(version_, sock_, deadline_);
    sock_ = kNoSocket;
    return result;
  }
  void dropResponse() {
    zrpki_mem_free(version_, response_);
    response_ = nullptr;
    type_ = nullptr;
    body_ = nullptr;
    bodyLength_ = 0;
  }
  // Sends the request (which it frees) and reads a 2xx response.
  bool send(unsigned char* request, int length) {
    dropResponse();
    const bool written = zrpkiex_ssock_write_abs(version_, sock_, request,
                                                 static_cast<size_t>(length), deadline_) == length;
    zrpki_mem_free(version_, request);
    if (!written) return false;
    const int status =
        zrpki_cmc_http_read_response(version_, sock_, deadline_, zrpki::kCmcResponseLimit,
                                     &response_, &type_, &body_, &bodyLength_);
    if (status < 0) return fail(version_, kCmcHttp, "reading http response") == 0;
    if (status < 200 || status > 299) {
      char* text = zrpki_cmc_http_error_text(version_, status, body_, nullptr);
      ZRPKI_PUSH(version_, kModCmc, kCmcHttp, text != nullptr ? text : "HTTP error");
      zrpki_mem_free(version_, text);
      return false;
    }
    return true;
  }
  bool typeIs(const char* type) const { return type_ != nullptr && std::strcmp(type_, type) == 0; }
  bool certsOnly() const { return typeIs(zrpki::kCertsOnlyType); }
  bool cmcResponse() const { return typeIs(zrpki::kCmcResponseType); }
  // The body as a signed PKCS#7 (released by the caller), or null with
  // `undecoded` or `unsigned` pushed.
  Zrpki_Pkcs7* signedBody(const char* undecoded, const char* notSigned) const {
    Zrpki_Pkcs7* p7 = nullptr;
    if (zrpkiex_der_buf_to_p7(version_, body_, bodyLength_, &p7) != 0) {
      fail(version_, undecoded);
      return nullptr;
    }
    if (zrpki_p7_is_signed(p7) != 1) {
      zrpkiex_p7_release(version_, p7);
      fail(version_, notSigned);
      return nullptr;
    }
    return p7;
  }

 private:
  int version_;
  const char* url_;
  Zrpki_Security* policy_;
  const Zrpki_Time* timeout_;
  Zrpki_Time deadlineValue_{};
  const Zrpki_Time* deadline_ = nullptr;
  uint64_t sock_ = kNoSocket;
  unsigned char* response_ = nullptr;
  char* type_ = nullptr;
  unsigned char* body_ = nullptr;
  int bodyLength_ = 0;
};

// A refusal in a CMC-response: its status for body part 0 is reported.
// Always -1.
int refusal(int version, Zrpki_Pkcs7* p7, const char* bodyText, const char* context) {
  ResponseBody* body = zrpki_cmc_response_body(version, p7);
  if (body == nullptr) return fail(version, bodyText);
  zrpki_cmc_check_status(version, body, zrpki::kBodyPartControl, context);
  mvopenssl_ResponseBody_free(body);
  return -1;
}

// The certificate list of a certs-only answer into a new chain, and the
// certificate of the request's key from it.
int issuedCertificate(int version, Zrpki_Pkcs7* p7, Zrpki_Pkcs10* request, Zrpki_Cert** cert,
                      Zrpki_CertDB** chain) {
  if (zrpkiex_create_certdb(version, chain) != 0)
    return fail(version, "creating certificate chain");
  STACK_OF(X509)* list = nullptr;
  if (zrpki_p7_signed_get_certs(version, p7, &list) != 0) {
    return fail(version, "extracting cert bag from pkcs7");
  }
  if (zrpki_certdb_add_x509_stack(version, *chain, list) != 0) {
    return fail(version, "adding cert chain to the cert bag");
  }
  Zrpki_Key* key = nullptr;
  if (zrpkiex_p10_get_pubkey(version, request, &key) != 0) {
    return fail(version, "getting the public key from the PKCS10 request");
  }
  Zrpki_Iterator* found = nullptr;
  const int searched = zrpki_certdb_find_by_key(version, *chain, key, &found);
  zrpkiex_key_release(version, key);
  if (searched != 0) return fail(version, "looking for the issued certificate from the chain");
  const int next = zrpkiex_cert_iter_next(version, found, cert);
  zrpkiex_cert_iter_release(version, found);
  if (next != 1) return fail(version, "getting the certificate from the iterator");
  return 0;
}

// The authority's encryption certificate: the first of a certs-only
// answer's list (released by the caller), or null; `others` receives the
// whole list, the intermediates its chain may need.
Zrpki_Cert* encryptionCertificate(int version, Zrpki_Pkcs7* p7, Zrpki_CertDB** others) {
  STACK_OF(X509)* list = nullptr;
  if (zrpki_p7_signed_get_certs(version, p7, &list) != 0) {
    fail(version, "extracting cert bag from pkcs7");
    return nullptr;
  }
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(list);
  if (stack == nullptr || mvopenssl_OPENSSL_sk_num(stack) <= 0) {
    fail(version, "No encryption certificate returned");
    return nullptr;
  }
  Zrpki_Cert* cert = nullptr;
  if (zrpki_cert_from_x509(version, static_cast<X509*>(mvopenssl_OPENSSL_sk_value(stack, 0)),
                           &cert) != 0) {
    fail(version, "converting encryption certificate");
    return nullptr;
  }
  if (zrpkiex_create_certdb(version, others) != 0 ||
      zrpki_certdb_add_x509_stack(version, *others, list) != 0) {
    zrpkiex_cert_release(version, cert);
    fail(version, "converting encryption certificate");
    return nullptr;
  }
  return cert;
}

struct TrustRef {
  int version;
  Zrpki_Trust* trust;
  ~TrustRef() { zrpkiex_trust_release(version, trust); }
};

// The trust policy that the authority's encryption certificate must verify
// against before a key or a session key is wrapped for it (a reference
// the caller releases), or null with the failure pushed: without it,
// whoever answers the first round would receive the key.
Zrpki_Trust* archivalTrust(int version, Zrpki_Security* policy) {
  Zrpki_Trust* trust = nullptr;
  if (policy == nullptr || zrpkiex_security_get_trust_pol(version, policy, &trust) != 0 ||
      trust == nullptr) {
    fail(version, "no trust policy to verify the authority's encryption certificate with");
    return nullptr;
  }
  return trust;
}

// Whether the authority's encryption certificate chains to the trust
// policy's trusted database and may encipher keys.
bool encryptionTrusted(int version, Zrpki_Trust* trust, Zrpki_Cert* authority,
                       Zrpki_CertDB* others) {
  if (zrpkiex_trust_cert_verify(version, trust, 0, authority, others, nullptr) != 1) {
    fail(version, "the authority's encryption certificate is not trusted");
    return false;
  }
  X509* x509 = nullptr;
  const bool enciphers = zrpki_cert_get_x509(version, authority, &x509) == 0 &&
                         (mvopenssl_X509_get_key_usage(x509) & KU_KEY_ENCIPHERMENT) != 0;
  mvopenssl_X509_free(x509);
  if (!enciphers)
    fail(version, "the authority's encryption certificate does not allow key encipherment");
  return enciphers;
}

constexpr char kEnrolContext[] = "simple enrol request";
constexpr char kEnrolCreating[] = "creating SMIME/PKCS#10 enrolment request";
constexpr char kWrongType[] = "response has wrong content type";
constexpr char kUndecoded[] = "decoding pkcs7 response";
constexpr char kNotSigned[] = "pkcs7 response is not signed";
constexpr char kNoBody[] = "extracting PKCS7 response body";

// The answer of an enrolment or a first round: the signed PKCS#7 of a
// certs-only answer (released by the caller), or null after a refusal or a
// failure.
Zrpki_Pkcs7* certsOnlyAnswer(int version, const Exchange& exchange) {
  if (!exchange.certsOnly() && !exchange.cmcResponse()) {
    fail(version, kWrongType);
    return nullptr;
  }
  Zrpki_Pkcs7* p7 = exchange.signedBody(kUndecoded, kNotSigned);
  if (p7 != nullptr && exchange.cmcResponse()) {
    refusal(version, p7, kNoBody, kEnrolContext);
    zrpkiex_p7_release(version, p7);
    return nullptr;
  }
  return p7;
}

// The authority's encryption certificate from a first round's answer,
// verified against `trust`; null when there is none or it is refused.
Zrpki_Cert* firstRound(int version, Exchange& exchange, Zrpki_Trust* trust) {
  Zrpki_Pkcs7* p7 = certsOnlyAnswer(version, exchange);
  Zrpki_CertDB* others = nullptr;
  Zrpki_Cert* cert = p7 != nullptr ? encryptionCertificate(version, p7, &others) : nullptr;
  zrpkiex_p7_release(version, p7);
  if (cert != nullptr && !encryptionTrusted(version, trust, cert, others)) {
    zrpkiex_cert_release(version, cert);
    cert = nullptr;
  }
  zrpkiex_certdb_release(version, others);
  return cert;
}

// The issued certificate from an enrolment's answer; outs null on failure.
int enrolled(int version, const Exchange& exchange, Zrpki_Pkcs10* request, Zrpki_Cert** cert,
             Zrpki_CertDB** chain) {
  Zrpki_Pkcs7* p7 = certsOnlyAnswer(version, exchange);
  const int result = p7 != nullptr ? issuedCertificate(version, p7, request, cert, chain) : -1;
  zrpkiex_p7_release(version, p7);
  return result;
}

// Clears the outs of a failed enrolment.
int enrolFailed(int version, Zrpki_Cert** cert, Zrpki_CertDB** chain) {
  zrpkiex_cert_release(version, *cert);
  zrpkiex_certdb_release(version, *chain);
  *cert = nullptr;
  *chain = nullptr;
  return -1;
}

// A revocation with `reason`: -1, or the result after the status look-up.
int revoke(int version, const char* url, Zrpki_Security* policy, const Zrpki_Time* timeout,
           const char* issuer, const char* serial, const unsigned char* secret, int secret_length,
           int reason, const Zrpki_Time* invalidity, const char* comment, Zrpki_Key* key,
           Zrpki_Cert* signer) {
  Exchange exchange(version, url, policy, timeout);
  if (!exchange.open()) return -1;
  unsigned char* request = nullptr;
  const int length = zrpki_cmc_build_revoke_request(version, url, issuer, serial, secret,
                                                    secret_length, reason, invalidity, comment, key,
                                                    signer, zrpki::kBodyPartControl, &request);
  if (length < 0) return fail(version, "creating an SMIME/CMC revocation request");
  if (!exchange.send(request, length)) return -1;
  if (!exchange.cmcResponse()) return fail(version, kWrongType);
  Zrpki_Pkcs7* p7 = exchange.signedBody(kUndecoded, "incorrect pkcs7 data type");
  if (p7 == nullptr) return -1;
  ResponseBody* body = zrpki_cmc_response_body(version, p7);
  zrpkiex_p7_release(version, p7);
  if (body == nullptr) return fail(version, kNoBody);
  const int status =
      zrpki_cmc_check_status(version, body, zrpki::kBodyPartControl, "revoke request");
  mvopenssl_ResponseBody_free(body);
  if (status != 0) return -1;
  exchange.close();
  return 0;
}

// The CRL reasons of suspension and resumption.
constexpr int kCertificateHold = 6;
constexpr int kRemoveFromCrl = 8;

// Suspension or resumption: a revocation with its reason, traced as
// `function`.
int revokeFor(const char* function, int reason, int version, const char* url,
              Zrpki_Security* policy, const Zrpki_Time* timeout, const char* issuer,
              const char* serial, const unsigned char* secret, int secret_length,
              const Zrpki_Time* invalidity, const char* comment, Zrpki_Key* key,
              Zrpki_Cert* signer) {
  zrpki::Trace trace(function, kModCmc, version, zrpki::Text{url}, policy, timeout,
                     zrpki::Text{issuer}, zrpki::Text{serial}, zrpki::Secret{secret}, secret_length,
                     invalidity, zrpki::Text{comment}, key, signer);
  return trace.ret(revoke(version, url, policy, timeout, issuer, serial, secret, secret_length,
                          reason, invalidity, comment, key, signer));
}

// The texts of the two retrievals.
struct Retrieval {
  const char* creating;
  const char* context;
  const char* bag;
  const char* empty;
  const char* converting;
};

// A retrieval: the request `build` makes (its length, or -1), and from a
// certs-only answer the first entry of the list `list` gives, made an
// object by `convert` into `*out`: 0 or -1. A list absent fails with
// `empty`, an empty one with `converting`.
template <typename Build, typename Stack, typename Item, typename Out>
int retrieve(int version, const char* url, Zrpki_Security* policy, const Zrpki_Time* timeout,
             const Retrieval& texts, Build build, int (*list)(int, Zrpki_Pkcs7*, Stack**),
             int (*convert)(int, Item*, Out**), Out** out) {
  if (out == nullptr) return -1;
  Exchange exchange(version, url, policy, timeout);
  if (!exchange.open()) return -1;
  unsigned char* request = nullptr;
  const int length = build(&request);
  if (length < 0) return fail(version, texts.creating);
  if (!exchange.send(request, length)) return -1;
  Zrpki_Pkcs7* p7 =
      exchange.signedBody("decoding PKCS#7 response", "PKCS#7 content must be signed");
  if (p7 == nullptr) return -1;
  int result = -1;
  Stack* entries = nullptr;
  if (!exchange.certsOnly()) {
    if (exchange.cmcResponse()) {
      refusal(version, p7, "extracting PKCS#7 response body", texts.context);
    } else {
      fail(version, "incorrect content type");
    }
  } else if (list(version, p7, &entries) != 0) {
    fail(version, texts.bag);
  } else if (entries == nullptr) {
    fail(version, texts.empty);
  } else {
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(entries);
    auto* first = mvopenssl_OPENSSL_sk_num(stack) > 0
                      ? static_cast<Item*>(mvopenssl_OPENSSL_sk_value(stack, 0))
                      : nullptr;
    Out* made = nullptr;
    if (first == nullptr || convert(version, first, &made) != 0) {
      fail(version, texts.converting);
    } else {
      *out = made;
      result = 0;
    }
  }
  zrpkiex_p7_release(version, p7);
  if (result != 0) return -1;
  exchange.close();
  return 0;
}

// The key of a key recovery's second answer.
int recoveredKey(int version, Zrpki_Pkcs7* p7, Zrpki_Key* session, Zrpki_Key** key) {
  ResponseBody* body = zrpki_cmc_response_body(version, p7);
  if (body == nullptr) return fail(version, kNoBody);
  auto* controls = reinterpret_cast<OPENSSL_STACK*>(body->controlSequence);
  auto* contents = reinterpret_cast<OPENSSL_STACK*>(body->cmsSequence);
  int result = -1;
  const int count = controls != nullptr ? mvopenssl_OPENSSL_sk_num(controls) : 0;
  if (count <= 0) {
    fail(version, "TaggedAttribute containing recovery response not present.");
  } else if (contents == nullptr || mvopenssl_OPENSSL_sk_num(contents) <= 0) {
    fail(version, "ContentInfo containing private key not present.");
  } else {
    int i = 0;
    for (; i <= count; ++i) {
      // Past the last control the look-up fails: no recovery response.
      auto* control = i < count
                          ? static_cast<TaggedAttribute*>(mvopenssl_OPENSSL_sk_value(controls, i))
                          : nullptr;
      int nid = NID_undef;
      if (zrpki_cmc_attr_get_type(version, control, &nid) != 0) {
        fail(version, "Retrieving type of tagged attribute.");
        break;
      }
      if (nid != zrpki_cmc_nid_key_recovery_rsp()) continue;
      long part = 0;
      TaggedContentInfo* content = nullptr;
      if (zrpki_cmc_attr_recovery_bpid(version, control, &part) != 0) {
        fail(version, "Retrieving bpid pointer to content info.");
      } else if (zrpki_cmc_find_tci(body->cmsSequence, part, &content) != 0 || content == nullptr) {
        fail(version, "Content info referred by recovery response not found.");
      } else if (zrpki_cmc_tci_to_key(version, content, session, key) != 0) {
        fail(version, "Extracting the private key from the response.");
      } else {
        result = 0;
      }
      break;
    }
  }
  mvopenssl_ResponseBody_free(body);
  return result;
}

}  // namespace

extern "C" {

uint64_t zrpki_cmc_connect(int version, const char* url, Zrpki_Security* policy,
                           const Zrpki_Time* timeout) {
  for (int attempt = 1;; ++attempt) {
    // A failure that sets no socket error (an unknown scheme) reads 0, not
    // an earlier call's error.
    zrpkiex_socket_clear_errno(version);
    const uint64_t sock = zrpkiex_socket_connect_url(version, url, 2);
    if (sock == kNoSocket) {
      const int error = zrpkiex_socket_errno(version);
      const int cause = zrpki::lastSocketErrno();
      ZRPKI_PUSHF(version, kModCmc, kCmcConnect, "connecting to %s, syserror: %d: %s",
                  url != nullptr ? url : "(NULL)", error, std::strerror(cause));
      return kNoSocket;
    }
    // A registration that fails leaves the socket plain; the first write
    // then fails with the secure-socket layer's entry.
    zrpkiex_ssock_register(version, sock, policy, 0);
    // The connect's end: a failed connect shows in the socket's error.
    if (zrpkiex_socket_wait(version, sock, 2, timeout) < 0 ||
        zrpkiex_socket_error(version, sock) != 0) {
      closeConnection(version, sock, nullptr);
      if (attempt < kConnectAttempts) continue;
      ZRPKI_PUSHF(version, kModCmc, kCmcConnect, "client in exception condition");
      return kNoSocket;
    }
    bool mismatch = false;
    if (!authorityNamed(version, sock, url, policy, timeout, &mismatch)) {
      closeConnection(version, sock, nullptr);
      if (mismatch) {
        ZRPKI_PUSHF(version, kModCmc, kCmcConnect, "the authority's certificate does not name %s",
                    hostOf(url).c_str());
      }
      return kNoSocket;
    }
    return sock;
  }
}

int zrpkiex_cmc_simple_enroll(int version, const char* url, Zrpki_Security* policy,
                              const Zrpki_Time* timeout, Zrpki_Pkcs10* request, Zrpki_Cert** cert,
                              Zrpki_CertDB** chain) {
  zrpki::Trace trace("zrpkiex_cmc_simple_enroll", kModCmc, version, zrpki::Text{url}, policy,
                     timeout, request, cert, chain);
  if (cert == nullptr || chain == nullptr) return trace.ret(-1);
  *cert = nullptr;
  *chain = nullptr;
  Exchange exchange(version, url, policy, timeout);
  if (!exchange.open()) return trace.ret(-1);
  unsigned char* message = nullptr;
  const int length = zrpki_cmc_build_simple_enroll(version, url, request, &message);
  if (length < 0) return trace.ret(fail(version, kEnrolCreating));
  if (!exchange.send(message, length) || enrolled(version, exchange, request, cert, chain) != 0) {
    return trace.ret(enrolFailed(version, cert, chain));
  }
  exchange.close();
  return trace.ret(0);
}

int zrpkiex_cmc_enroll_and_archive_key(int version, const char* url, Zrpki_Security* policy,
                                       const Zrpki_Time* timeout, Zrpki_Pkcs10* request,
                                       Zrpki_Key* key, Zrpki_Cert** cert, Zrpki_CertDB** chain) {
  zrpki::Trace trace("zrpkiex_cmc_enroll_and_archive_key", kModCmc, version, zrpki::Text{url},
                     policy, timeout, request, zrpki::Secret{key}, cert, chain);
  if (cert == nullptr || chain == nullptr) return trace.ret(-1);
  *cert = nullptr;
  *chain = nullptr;
  TrustRef trust{version, archivalTrust(version, policy)};
  if (trust.trust == nullptr) return trace.ret(-1);
  long transaction = 0;
  if (zrpki_cmc_new_transaction_id(version, &transaction) != 0) return trace.ret(-1);
  Exchange exchange(version, url, policy, timeout);
  if (!exchange.open()) return trace.ret(-1);
  unsigned char* message = nullptr;
  int length = zrpki_cmc_build_enroll_request(version, url, request, transaction, nullptr, nullptr,
                                              &message);
  if (length < 0) return trace.ret(fail(version, kEnrolCreating));
  if (!exchange.send(message, length)) return trace.ret(-1);
  Zrpki_Cert* authority = firstRound(version, exchange, trust.trust);
  if (authority == nullptr) return trace.ret(-1);
  exchange.dropResponse();
  exchange.close();
  int result = -1;
  if (exchange.open()) {
    length = zrpki_cmc_build_enroll_request(version, url, request, transaction, key, authority,
                                            &message);
    if (length < 0) {
      fail(version, kEnrolCreating);
    } else if (exchange.send(message, length)) {
      result = enrolled(version, exchange, request, cert, chain);
    }
  }
  zrpkiex_cert_release(version, authority);
  if (result != 0) return trace.ret(enrolFailed(version, cert, chain));
  exchange.close();
  return trace.ret(0);
}

int zrpkiex_cmc_revoke_http(int version, const char* url, Zrpki_Security* policy,
                            const Zrpki_Time* timeout, const char* issuer, const char* serial,
                            const unsigned char* secret, int secret_length, int reason,
                            const Zrpki_Time* invalidity, const char* comment, Zrpki_Key* key,
                            Zrpki_Cert* signer) {
  zrpki::Trace trace("zrpkiex_cmc_revoke_http", kModCmc, version, zrpki::Text{url}, policy, timeout,
                     zrpki::Text{issuer}, zrpki::Text{serial}, zrpki::Secret{secret}, secret_length,
                     reason, invalidity, zrpki::Text{comment}, key, signer);
  return trace.ret(revoke(version, url, policy, timeout, issuer, serial, secret, secret_length,
                          reason, invalidity, comment, key, signer));
}

int zrpkiex_cmc_suspend_http(int version, const char* url, Zrpki_Security* policy,
                             const Zrpki_Time* timeout, const char* issuer, const char* serial,
                             const unsigned char* secret, int secret_length,
                             const Zrpki_Time* invalidity, const char* comment, Zrpki_Key* key,
                             Zrpki_Cert* signer) {
  return revokeFor("zrpkiex_cmc_suspend_http", kCertificateHold, version, url, policy, timeout,
                   issuer, serial, secret, secret_length, invalidity, comment, key, signer);
}

int zrpkiex_cmc_unsuspend_http(int version, const char* url, Zrpki_Security* policy,
                               const Zrpki_Time* timeout, const char* issuer, const char* serial,
                               const unsigned char* secret, int secret_length,
                               const Zrpki_Time* invalidity, const char* comment, Zrpki_Key* key,
                               Zrpki_Cert* signer) {
  return revokeFor("zrpkiex_cmc_unsuspend_http", kRemoveFromCrl, version, url, policy, timeout,
                   issuer, serial, secret, secret_length, invalidity, comment, key, signer);
}

int zrpkiex_cmc_get_crl_http(int version, const char* url, Zrpki_Security* policy,
                             const Zrpki_Time* timeout, const char* issuer, const Zrpki_Time* time,
                             Zrpki_Key* key, Zrpki_Cert* signer, Zrpki_Crl** crl) {
  zrpki::Trace trace("zrpkiex_cmc_get_crl_http", kModCmc, version, zrpki::Text{url}, policy,
                     timeout, zrpki::Text{issuer}, time, key, signer, crl);
  static constexpr Retrieval kTexts{"creating SMIME/CMC Get CRL request", "get crl request",
                                    "retrieving CRL bag", "empty CRL bag", "converting CRL"};
  const auto build = [&](unsigned char** request) {
    return zrpki_cmc_build_getcrl_request(version, url, issuer, time, key, signer,
                                          zrpki::kBodyPartControl, request);
  };
  return trace.ret(retrieve(version, url, policy, timeout, kTexts, build, zrpki_p7_signed_get_crls,
                            zrpki_crl_from_x509_crl, crl));
}

int zrpkiex_cmc_get_cert_http(int version, const char* url, Zrpki_Security* policy,
                              const Zrpki_Time* timeout, const char* issuer, const char* serial,
                              Zrpki_Key* key, Zrpki_Cert* signer, Zrpki_Cert** cert) {
  zrpki::Trace trace("zrpkiex_cmc_get_cert_http", kModCmc, version, zrpki::Text{url}, policy,
                     timeout, zrpki::Text{issuer}, zrpki::Text{serial}, key, signer, cert);
  static constexpr Retrieval kTexts{"creating SMIME/CMC Get Cert request", "get cert request",
                                    "retrieving cert bag", "empty cert bag",
                                    "converting certificate"};
  const auto build = [&](unsigned char** request) {
    return zrpki_cmc_build_getcert_request(version, url, issuer, serial, key, signer,
                                           zrpki::kBodyPartControl, request);
  };
  return trace.ret(retrieve(version, url, policy, timeout, kTexts, build, zrpki_p7_signed_get_certs,
                            zrpki_cert_from_x509, cert));
}

int zrpkiex_cmc_recover_key(int version, const char* url, Zrpki_Security* policy,
                            const Zrpki_Time* timeout, Zrpki_Cert* signer, Zrpki_Key* signer_key,
                            Zrpki_Cert* cert, Zrpki_Key** key) {
  zrpki::Trace trace("zrpkiex_cmc_recover_key", kModCmc, version, zrpki::Text{url}, policy, timeout,
                     signer, signer_key, cert, key);
  static constexpr char kCreating[] = "creating key recovery request";
  if (key == nullptr) return trace.ret(-1);
  *key = nullptr;
  TrustRef trust{version, archivalTrust(version, policy)};
  if (trust.trust == nullptr) return trace.ret(-1);
  long transaction = 0;
  if (zrpki_cmc_new_transaction_id(version, &transaction) != 0) return trace.ret(-1);
  Exchange exchange(version, url, policy, timeout);
  if (!exchange.open()) return trace.ret(-1);
  unsigned char* message = nullptr;
  int length = zrpki_cmc_build_recovery_request(version, url, transaction, signer, signer_key, cert,
                                                nullptr, nullptr, &message);
  if (length < 0) return trace.ret(fail(version, kCreating));
  if (!exchange.send(message, length)) return trace.ret(-1);
  Zrpki_Cert* authority = firstRound(version, exchange, trust.trust);
  if (authority == nullptr) return trace.ret(-1);
  exchange.dropResponse();
  exchange.close();
  Zrpki_Key* session = nullptr;
  int result = -1;
  if (exchange.open()) {
    length = zrpki_cmc_build_recovery_request(version, url, transaction, signer, signer_key, cert,
                                              authority, &session, &message);
    if (length < 0) {
      fail(version, kCreating);
    } else if (exchange.send(message, length)) {
      Zrpki_Pkcs7* p7 = nullptr;
      if (!exchange.cmcResponse()) {
        fail(version, kWrongType);
      } else if ((p7 = exchange.signedBody(kUndecoded, kNotSigned)) != nullptr) {
        result = recoveredKey(version, p7, session, key);
      }
      zrpkiex_p7_release(version, p7);
    }
  }
  zrpkiex_key_release(version, session);
  zrpkiex_cert_release(version, authority);
  if (result != 0) {
    zrpkiex_key_release(version, *key);
    *key = nullptr;
    return trace.ret(-1);
  }
  exchange.close();
  return trace.ret(0);
}

}  // extern "C"
