// The security layer of the agent's links, shaped like the GSS-API (RFC 2743
// token framing, RFC 2744 status values, names and identifiers) with one
// mechanism of the system's own: both sides prove a shared 32-byte name key by
// AES-enciphering fields under it, the initiator sends a 32-byte session key
// enciphered, and every later message body is sealed under that session key.
//
// The layer's operations return a major status and set a minor code (1001 to
// 1016) through their first argument; they never throw. GSSContext
// (gss_context.h) is the per-link holder whose operations raise GSSException.
// The key source is a table of callbacks that the key store registers once at
// start (gss_setCallbacks), before the first link is served.
//
// Records returned by the layer belong to the caller and go back through the
// matching release; released buffers are wiped. Secrets (name keys, session
// keys, decrypted tokens) are wiped when their records go and never traced.
// A context is used only by the link that owns it; the layer takes no lock.
// Sealing and unsealing each keep the session key's schedules of their own
// in the context, so one thread may seal while another unseals.
#pragma once

#include <cstddef>
#include <cstdint>

using OM_uint32 = std::uint32_t;

// Major status values (RFC 2744).
inline constexpr OM_uint32 GSS_S_COMPLETE = 0;
inline constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
inline constexpr OM_uint32 GSS_S_UNSEQ_TOKEN = 8;
inline constexpr OM_uint32 GSS_S_BAD_MECH = 0x10000;
inline constexpr OM_uint32 GSS_S_BAD_NAME = 0x20000;
inline constexpr OM_uint32 GSS_S_BAD_NAMETYPE = 0x30000;
inline constexpr OM_uint32 GSS_S_NO_CRED = 0x70000;
inline constexpr OM_uint32 GSS_S_NO_CONTEXT = 0x80000;
inline constexpr OM_uint32 GSS_S_DEFECTIVE_TOKEN = 0x90000;
inline constexpr OM_uint32 GSS_S_FAILURE = 0xd0000;
inline constexpr OM_uint32 GSS_S_BAD_QOP = 0xe0000;
inline constexpr OM_uint32 GSS_S_UNAVAILABLE = 0x100000;
inline constexpr OM_uint32 GSS_S_DUPLICATE_ELEMENT = 0x110000;

// Minor codes of the layer.
enum GssMinor : OM_uint32 {
  GSSJX_NULL_OUTPUT = 1001,
  GSSJX_WRONG_PARAMETER = 1002,
  GSSJX_NO_MEMORY = 1003,
  GSSJX_GLOBAL_ERROR = 1004,
  GSSJX_CRYPT_ERROR = 1005,
  GSSJX_HASH_FAILED = 1006,
  GSSJX_DECRYPT_FAILED = 1007,
  GSSJX_WRONG_VERSION = 1008,
  GSSJX_ACCEPT_FAILED = 1009,
  GSSJX_UNDEFINED_CALLBACK = 1010,
  GSSJX_WRONG_CRED_TOKEN = 1011,
  GSSJX_WRONG_KEY = 1012,
  GSSJX_INSUFFICIENT_QOP = 1013,
  GSSJX_KEYMAN_ERROR = 1014,
  GSSJX_WRONG_PI_HASH = 1015,
  GSSJX_WRONG_BYTEORDER = 1016,
};

// Context flags (RFC 2744 values).
inline constexpr OM_uint32 GSS_C_DELEG_FLAG = 1;     // append a credential token (delegation)
inline constexpr OM_uint32 GSS_C_SEQUENCE_FLAG = 8;  // check sequence numbers when unsealing
inline constexpr OM_uint32 GSS_C_CONF_FLAG = 16;     // refuse qop 0 and 1

// Credential usage.
inline constexpr int GSS_C_BOTH = 0;
inline constexpr int GSS_C_INITIATE = 1;
inline constexpr int GSS_C_ACCEPT = 2;

// Context states.
inline constexpr unsigned char GSS_CTX_INITIATED = 1;  // initial token sent, waiting for the reply
inline constexpr unsigned char GSS_CTX_ACCEPTED = 2;   // acceptor: reply produced
inline constexpr unsigned char GSS_CTX_REJECTED = 3;   // the reply carried a failure status
inline constexpr unsigned char GSS_CTX_ESTABLISHED = 4;  // initiator: reply checked

inline constexpr std::size_t kGssKeySize = 32;
inline constexpr std::size_t kGssInitialTokenSize = 151;
inline constexpr std::size_t kGssDelegatingTokenSize = 406;  // with a credential token
inline constexpr std::size_t kGssReplyTokenSize = 100;
inline constexpr std::size_t kGssCredentialTokenSize = 255;
inline constexpr std::size_t kGssPiHashSize = 16;
inline constexpr int kGssMaxQop = 6;

struct gss_buffer_desc {
  std::size_t length = 0;
  void* value = nullptr;  // owned by the holder
};

struct gss_OID_desc {
  OM_uint32 length = 0;
  void* elements = nullptr;  // DER content bytes
};
using gss_OID = gss_OID_desc*;
using gss_const_OID = const gss_OID_desc*;

struct gss_OID_set_desc {
  std::size_t count = 0;
  gss_OID_desc* elements = nullptr;  // owned, each with owned bytes
};
using gss_OID_set = gss_OID_set_desc*;

// The identifiers the layer knows; the first four are the ones it tests.
extern const gss_const_OID GSS_JX7_MECHANISM;             // 1.2.6.1.4.1.31057.1.3
extern const gss_const_OID GSS_C_NT_USER_NAME;            // 1.2.840.113554.1.2.1.1
extern const gss_const_OID GSS_C_NT_MACHINE_UID_NAME;     // 1.2.840.113554.1.2.1.2, the agent's own
extern const gss_const_OID GSS_C_NT_ANONYMOUS;            // 1.2.6.1.5.6.3
extern const gss_const_OID GSS_C_NT_STRING_UID_NAME;      // 1.2.840.113554.1.2.1.3
extern const gss_const_OID GSS_C_NT_HOSTBASED_SERVICE;    // 1.2.840.113554.1.2.1.4
extern const gss_const_OID GSS_C_NT_EXPORT_NAME;          // 1.2.6.1.5.6.4
extern const gss_const_OID GSS_C_NT_HOSTBASED_SERVICE_X;  // 1.2.6.1.5.6.2

// Equal lengths and bytes.
bool gssOidEqual(gss_const_OID a, gss_const_OID b) noexcept;

struct gss_name_rec {
  gss_OID mechanism = nullptr;  // owned
  gss_OID type = nullptr;       // owned
  gss_buffer_desc text;         // owned; a NUL follows the text in memory
  OM_uint32 lookup = 0;         // handed to the machine-name key lookup; 0 when imported

  gss_name_rec() = default;
  gss_name_rec(const gss_name_rec&) = delete;
  gss_name_rec& operator=(const gss_name_rec&) = delete;
  ~gss_name_rec();
};
using gss_name_t = gss_name_rec*;

struct gss_cred_element {
  gss_buffer_desc delegatedSessionKey;  // 32 bytes when present
  gss_buffer_desc delegatedToken;       // a complete 151-byte initial token when present
  OM_uint32 delegatedContextId = 0;
  OM_uint32 delegatedFlags = 0;
  unsigned char nameKey[kGssKeySize] = {};
  unsigned char usage = 0;
  gss_name_t name = nullptr;  // owned

  gss_cred_element() = default;
  gss_cred_element(const gss_cred_element&) = delete;
  gss_cred_element& operator=(const gss_cred_element&) = delete;
  ~gss_cred_element();  // releases the name and both buffers, wipes the key
};

// The layer builds credentials with one element.
struct gss_cred_rec {
  OM_uint32 count = 0;
  gss_cred_element* elements = nullptr;  // owned array

  gss_cred_rec() = default;
  gss_cred_rec(const gss_cred_rec&) = delete;
  gss_cred_rec& operator=(const gss_cred_rec&) = delete;
  ~gss_cred_rec();
};
using gss_cred_id_t = gss_cred_rec*;

namespace gssimpl {
class KeySchedules;
}

// The security context, one per link and side.
struct gss_ctx_rec {
  OM_uint32 ownId = 0;           // chosen by this side
  OM_uint32 peerId = 0;          // learnt from the other side's token
  OM_uint32 receiveCounter = 0;  // sequence number of the last message unsealed
  OM_uint32 sendCounter = 0;     // sequence number of the last message sealed
  unsigned char sessionKey[kGssKeySize] = {};
  unsigned char acceptorRandom[kGssKeySize] = {};
  unsigned char peerName[32] = {};  // acceptor: the initiator's name; initiator: its own
  unsigned char state = 0;          // GSS_CTX_...
  OM_uint32 flags = 0;
  gss_cred_id_t credential = nullptr;  // owned copy
  // The session key's cipher schedules, made at the first seal or unseal and
  // kept (owned; each direction touches only its own).
  gssimpl::KeySchedules* sealSchedules = nullptr;
  gssimpl::KeySchedules* unsealSchedules = nullptr;

  gss_ctx_rec() = default;
  gss_ctx_rec(const gss_ctx_rec&) = delete;
  gss_ctx_rec& operator=(const gss_ctx_rec&) = delete;
  ~gss_ctx_rec();  // releases the credential, wipes the keys
};
using gss_ctx_id_t = gss_ctx_rec*;

// The key source, registered by the key store. Every slot returns 0 on success.
struct gss_callbacks {
  // 0: the key of a machine name (null text when it is empty).
  int (*machineKey)(const char* name, OM_uint32 lookup, unsigned char* key,
                    std::size_t* keyLength) = nullptr;
  // 1: the key of a user name, from the three fields of the name.
  int (*userKey)(const char* first, const char* second, const char* third, unsigned char* key,
                 std::size_t* keyLength) = nullptr;
  // 2: the key of an anonymous name, and the acceptor's second try for a user name.
  int (*anonymousKey)(const char* first, const char* second, const char* third, unsigned char* key,
                      std::size_t* keyLength) = nullptr;
  // 3: a new session key.
  int (*getNewSessionKey)(unsigned char* key, std::size_t length) = nullptr;
  // 4: checks the PI hash of a reply; 5016 means a wrong hash.
  int (*checkPiHash)(const char* name, const unsigned char* hash, std::size_t length) = nullptr;
  // 5: the plug-in name field of the initial token.
  int (*pluginName)(const char* name, unsigned char* buffer, std::size_t length,
                    const gss_name_rec* record) = nullptr;
  // 6: the PI hash of a reply, from the initial token's plug-in name field.
  int (*piHash)(const char* name, const unsigned char* pluginName, unsigned char* hash,
                std::size_t length) = nullptr;
};

// Copies the table. The version bytes must be 1, 0, 0, 0, else 1016 and the
// table stays. Called once at start, before any link is served.
OM_uint32 gss_setCallbacks(const gss_callbacks* table, const unsigned char version[4]);

OM_uint32 gss_import_name(OM_uint32* minor, const gss_buffer_desc* text, gss_const_OID type,
                          gss_name_t* out);
OM_uint32 gss_duplicate_name(OM_uint32* minor, const gss_name_rec* name, gss_name_t* out);
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name);
OM_uint32 gss_duplicate_buffer(OM_uint32* minor, gss_buffer_desc* out,
                               const gss_buffer_desc* buffer);
// Wipes and frees the bytes; both fields become 0.
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_desc* buffer);
OM_uint32 gss_duplicate_oid(OM_uint32* minor, gss_OID* out, gss_const_OID oid);
OM_uint32 gss_release_oid(OM_uint32* minor, gss_OID* oid);
OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_const_OID oid, const gss_OID_set_desc* set,
                                  int* present);
// Adds a copy unless present; a null *set starts a new one.
OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_const_OID oid, gss_OID_set* set);
OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set);

// A one-element credential for a user, machine or anonymous name, with the
// name key from the callbacks; *timeOut (optional) becomes -1 (indefinite).
OM_uint32 gss_acquire_cred(OM_uint32* minor, const gss_name_rec* name,
                           const gss_OID_set_desc* mechanisms, int usage, gss_cred_id_t* out,
                           OM_uint32* timeOut);
// Deep copy of each element's name, buffers, key and usage; the delegated
// context id and flags are not copied.
OM_uint32 gss_duplicate_cred(OM_uint32* minor, const gss_cred_rec* credential, gss_cred_id_t* out);
OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* credential);
// Releases a context (its session key is wiped); *context becomes null.
OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context);

// Initiator, first step: a new context in *context (state 1) and the initial
// token in *output. GSS_S_CONTINUE_NEEDED on success. A credential holding a
// delegated token is used up (its delegated token becomes the output).
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t credential, gss_ctx_id_t* context,
                               const gss_name_rec* target, OM_uint32 flags,
                               gss_buffer_desc* output);
// Initiator, second step: checks the 100-byte reply; the context becomes
// established (4), or rejected (3) when the reply carries a failure status.
OM_uint32 gss_process_reply_token(OM_uint32* minor, gss_ctx_id_t context,
                                  const gss_buffer_desc* reply);
// Acceptor: checks an initial token (151 or 406 bytes) with the credential's
// name key and builds the 100-byte reply. *context must be null or a rejected
// context; on success it holds the new context (state 2), on failure it is
// unchanged. A wrong name key fails with major 0 and minor 1009.
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context,
                                 const gss_cred_rec* credential, const gss_buffer_desc* input,
                                 gss_name_t* nameOut, gss_OID* mechanismOut,
                                 gss_buffer_desc* output, OM_uint32* flagsOut, OM_uint32* timeOut,
                                 gss_cred_id_t* delegatedOut);

// Classes of a received "GSS" body.
enum GssMessageClass : int {
  kGssClassUnknown = 0,
  kGssClassInitialToken = 1,
  kGssClassReplyToken = 2,
  kGssClassSealed = 3,
  kGssClassCredentialToken = 4,
  kGssClassBadArgument = 5,
  kGssClassStartPackage = 16,
  kGssClassAnswerPackage = 17,
};
// Classifies a body by its leading bytes and length; *isToken becomes 1 for
// classes 1 to 4. Classes 2 and 4 test bytes inside the enciphered range and
// rarely match a real token: link code must not rely on them.
int classifyGssMessage(const void* body, std::size_t length, int* isToken);

// Sealing. Confidentiality enciphers the data part with the key of the qop
// (1: AES-128, 2: AES-192, else AES-256; always the session key's leading
// bytes); qop 7 and above is refused.
OM_uint32 gss_wrap(OM_uint32* minor, gss_ctx_id_t context, int confidentiality, int qop,
                   const gss_buffer_desc* input, int* confidentialityOut, gss_buffer_desc* output);
// Into the caller's buffer: output->length gives the capacity and receives the
// sealed length (0 on failure). The buffer may hold the input itself (sealing
// in place). With no output this is a sizing call: the result is the sealed
// length, minor 0.
OM_uint32 gss_wrap_in_buffer(OM_uint32* minor, gss_ctx_id_t context, int confidentiality, int qop,
                             const gss_buffer_desc* input, int* confidentialityOut,
                             gss_buffer_desc* output);
OM_uint32 gss_unwrap(OM_uint32* minor, gss_ctx_id_t context, const gss_buffer_desc* input,
                     gss_buffer_desc* output, int* confidentialityOut, int* qopOut);
// Into the caller's buffer (capacity at least the padded data length), which
// may lie over the input (unsealing in place; the input is then changed). With
// no output only the outer header is checked and the result is the padded
// data length (major 0xd0000, minor 1004 when the header is bad).
OM_uint32 gss_unwrap_in_buffer(OM_uint32* minor, gss_ctx_id_t context, const gss_buffer_desc* input,
                               gss_buffer_desc* output, int* confidentialityOut, int* qopOut);

// The fields of a sealed message's header after deciphering.
struct GssSealedHeader {
  unsigned char qop = 0;
  OM_uint32 receiverId = 0;
  OM_uint32 sequence = 0;
  OM_uint32 plainLength = 0;
  std::size_t contentLength = 0;        // L
  const unsigned char* data = nullptr;  // the padded data part, L - 34 bytes
};
// Checks and deciphers a sealed message's header with the session key (the
// input is not changed): 0, or -2 (no buffer), -3 (first byte), -4 ("CRY1"),
// -5 (digest), -6 (inner tag), -8 (lengths), -9 (cipher).
int splitSealdMsg(const gss_buffer_desc* sealed, const unsigned char sessionKey[kGssKeySize],
                  GssSealedHeader* header);
// The outer check alone: 0 with the inner tag, L and L - 34, or a negative
// code as above.
int parseSealdMsgHeader(const gss_buffer_desc* sealed, const unsigned char** innerTag,
                        std::size_t* contentLength, std::size_t* dataLength);
// The sealed length of n plain bytes (n at least 1).
std::size_t gssSealedLength(std::size_t plainLength) noexcept;
