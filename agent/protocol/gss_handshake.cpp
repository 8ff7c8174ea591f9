// Context establishment: the initiator's two steps, the acceptor, and the
// classifier of received "GSS" bodies.
#include <cstring>
#include <memory>
#include <new>

#include "agent/base/md5.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_internal.h"
#include "agent/protocol/random.h"

using gssimpl::fail;
using gssimpl::kCry1;
using gssimpl::loadBE32;
using gssimpl::Secret;
using gssimpl::storeBE32;

namespace {

// RFC 2743 framing (length 148), the token identifier, variant 0, 03 85.
constexpr unsigned char kInitialHeader[18] = {0x60, 0x81, 0x94, 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04,
                                              0x01, 0x81, 0xf5, 0x3e, 0x01, 0x03, 0x00, 0x03, 0x85};
constexpr unsigned char kCredentialHeader[3] = {0x03, 0x81, 0xdc};
constexpr unsigned char kReplyHeader[2] = {0x03, 0x62};

// Initial token.
constexpr std::size_t kInitVariant = 15;
constexpr std::size_t kInitDigest = 18;
constexpr std::size_t kInitCry = 34;
constexpr std::size_t kInitKind = 38;
constexpr std::size_t kInitId = 39;
constexpr std::size_t kInitOne = 43;
constexpr std::size_t kInitFlags = 47;
constexpr std::size_t kInitName = 55;
constexpr std::size_t kInitSessionKey = 87;
constexpr std::size_t kInitPlugin = 119;
constexpr std::size_t kInitSealed = 128;  // bytes 18-145 are enciphered under the name key

// Reply token.
constexpr std::size_t kReplyStatus = 2;
constexpr std::size_t kReplyDigest = 3;
constexpr std::size_t kReplyCry = 19;
constexpr std::size_t kReplyKind = 23;
constexpr std::size_t kReplyId = 24;
constexpr std::size_t kReplyOne = 28;
constexpr std::size_t kReplyRandom = 36;
constexpr std::size_t kReplyPiHash = 68;
constexpr std::size_t kReplySealed = 96;  // bytes 3-98 are enciphered under the session key

// Credential token.
constexpr std::size_t kCredDigest = 3;
constexpr std::size_t kCredCry = 19;
constexpr std::size_t kCredKind = 23;
constexpr std::size_t kCredId = 24;
constexpr std::size_t kCredOne = 28;
constexpr std::size_t kCredFlags = 32;
constexpr std::size_t kCredCry2 = 36;
constexpr std::size_t kCredName = 40;
constexpr std::size_t kCredSessionKey = 72;
constexpr std::size_t kCredToken = 104;
constexpr std::size_t kCredSealedFrom = 31;  // bytes 31-254 are enciphered under the name key
constexpr std::size_t kCredSealed = 224;

using ContextPtr = std::unique_ptr<gss_ctx_rec>;
using CredPtr = std::unique_ptr<gss_cred_rec>;
using NamePtr = std::unique_ptr<gss_name_rec>;

bool randomId(OM_uint32* id) noexcept {
  unsigned char bytes[4];
  if (getRandomEx2(bytes, sizeof bytes) != 0) return false;
  *id = loadBE32(bytes);
  return true;
}

const gss_cred_element* firstElement(const gss_cred_rec* cred) noexcept {
  return cred != nullptr && cred->count != 0 && cred->elements != nullptr ? &cred->elements[0]
                                                                          : nullptr;
}

bool isNameType(const gss_name_rec* name, gss_const_OID type) noexcept {
  return name != nullptr && gssOidEqual(name->type, type);
}

bool digestMatches(const unsigned char* data, std::size_t length,
                   const unsigned char* digest) noexcept {
  unsigned char computed[16];
  MD5Buffer(data, length, computed);
  return gssimpl::sameDigest(computed, digest, sizeof computed);
}

// Sets up an initiator context and builds its 151-byte initial token: the
// context's credential is a copy of `given`, or one acquired for `target`
// when none is given or `acquire` is set.
OM_uint32 startInitiator(OM_uint32* minor, const gss_cred_rec* given, bool acquire,
                         const gss_name_rec* target, OM_uint32 flags, ContextPtr& ctx,
                         unsigned char token[kGssInitialTokenSize]) {
  ctx.reset(new (std::nothrow) gss_ctx_rec);
  if (ctx == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  ctx->flags = flags;

  OM_uint32 status =
      (given == nullptr || acquire)
          ? gss_acquire_cred(minor, target, nullptr, GSS_C_INITIATE, &ctx->credential, nullptr)
          : gss_duplicate_cred(minor, given, &ctx->credential);
  const gss_cred_element* element = firstElement(ctx->credential);
  if (status != GSS_S_COMPLETE || element == nullptr || element->name == nullptr) {
    return GSS_S_BAD_NAMETYPE;
  }

  if (!randomId(&ctx->ownId)) return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  ctx->state = GSS_CTX_INITIATED;
  ctx->sendCounter = 1;
  gssimpl::nameField(element->name, ctx->peerName);

  const gss_callbacks& slots = gssimpl::callbacks();
  if (slots.getNewSessionKey == nullptr) {
    return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
  }
  if (slots.getNewSessionKey(ctx->sessionKey, kGssKeySize) != 0) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }

  std::memset(token, 0, kGssInitialTokenSize);
  if (isNameType(element->name, GSS_C_NT_MACHINE_UID_NAME)) {
    if (slots.pluginName == nullptr) return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
    if (slots.pluginName(gssimpl::nameText(element->name), token + kInitPlugin, 32,
                         element->name) != 0) {
      return fail(minor, GSSJX_KEYMAN_ERROR, GSS_S_FAILURE);
    }
  }
  std::memcpy(token, kInitialHeader, sizeof kInitialHeader);
  std::memcpy(token + kInitCry, kCry1, 4);
  token[kInitKind] = 1;
  storeBE32(token + kInitId, ctx->ownId);
  storeBE32(token + kInitOne, 1);
  storeBE32(token + kInitFlags, flags);
  std::memcpy(token + kInitName, ctx->peerName, 32);
  std::memcpy(token + kInitSessionKey, ctx->sessionKey, kGssKeySize);
  // The name and the session key are enciphered twice: here and with the block below.
  if (!gssimpl::encipher(element->nameKey, kGssKeySize, token + kInitName, 64)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  MD5Buffer(token + kInitCry, kGssInitialTokenSize - kInitCry, token + kInitDigest);
  if (!gssimpl::encipher(element->nameKey, kGssKeySize, token + kInitDigest, kInitSealed)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

// The 255-byte credential token that delegates `given` (a new context for its
// own name), enciphered under `nameKey`.
OM_uint32 buildCredentialToken(OM_uint32* minor, const gss_cred_rec* given, OM_uint32 flags,
                               const unsigned char* nameKey, unsigned char* out) {
  const gss_cred_element* element = firstElement(given);
  if (element == nullptr || element->name == nullptr ||
      !gssOidEqual(element->name->mechanism, GSS_JX7_MECHANISM)) {
    return fail(minor, 0, GSS_S_BAD_NAME);
  }
  ContextPtr delegated;
  Secret<kGssInitialTokenSize> token;
  OM_uint32 status = startInitiator(minor, nullptr, true, element->name, flags, delegated, token.b);
  if (status != GSS_S_COMPLETE) return status;

  std::memset(out, 0, kGssCredentialTokenSize);
  std::memcpy(out, kCredentialHeader, sizeof kCredentialHeader);
  std::memcpy(out + kCredCry, kCry1, 4);
  out[kCredKind] = 4;
  storeBE32(out + kCredId, delegated->ownId);
  storeBE32(out + kCredOne, 1);
  storeBE32(out + kCredFlags, flags);
  std::memcpy(out + kCredCry2, kCry1, 4);
  gssimpl::nameField(element->name, out + kCredName);
  std::memcpy(out + kCredSessionKey, delegated->sessionKey, kGssKeySize);
  std::memcpy(out + kCredToken, token.b, kGssInitialTokenSize);
  MD5Buffer(out + kCredCry, kGssCredentialTokenSize - kCredCry, out + kCredDigest);
  if (!gssimpl::encipher(nameKey, kGssKeySize, out + kCredSealedFrom, kCredSealed)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

// A credential for a user name derived through slot 2 (the acceptor's second
// try); null when there is none.
gss_cred_id_t deriveUserCredential(const gss_name_rec& name) noexcept {
  const gss_callbacks& slots = gssimpl::callbacks();
  if (slots.anonymousKey == nullptr || name.text.length >= 1280) return nullptr;
  char text[1280] = {};
  std::memcpy(text, name.text.value, name.text.length);
  const char* fields[3];
  gssimpl::splitNameFields(text, fields);
  Secret<kGssKeySize> key;
  std::size_t keyLength = kGssKeySize;
  if (slots.anonymousKey(fields[0], fields[1], fields[2], key.b, &keyLength) != 0) return nullptr;
  return gssimpl::makeCredential(name, key.b, GSS_C_BOTH);
}

// Reads the delegated credential from a 255-byte credential token.
OM_uint32 readCredentialToken(OM_uint32* minor, const unsigned char* sealed,
                              const unsigned char* nameKey, CredPtr& out) {
  out.reset(new (std::nothrow) gss_cred_rec);
  if (out == nullptr || (out->elements = new (std::nothrow) gss_cred_element[1]) == nullptr) {
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  out->count = 1;
  Secret<kGssCredentialTokenSize> t;
  std::memcpy(t.b, sealed, kGssCredentialTokenSize);
  if (!gssimpl::decipher(nameKey, kGssKeySize, t + kCredSealedFrom, kCredSealed)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  if (!digestMatches(t + kCredCry, kGssCredentialTokenSize - kCredCry, t + kCredDigest)) {
    return fail(minor, GSSJX_HASH_FAILED, GSS_S_DEFECTIVE_TOKEN);
  }
  // The embedded token's framing must announce a plain 151-byte initial token.
  if (std::memcmp(t.b, kCredentialHeader, sizeof kCredentialHeader) != 0 ||
      std::memcmp(t + kCredCry, kCry1, 4) != 0 ||
      std::memcmp(t + kCredToken, kInitialHeader, 3) != 0) {
    return fail(minor, GSSJX_WRONG_CRED_TOKEN, GSS_S_DEFECTIVE_TOKEN);
  }
  gss_cred_element& e = out->elements[0];
  e.name = gssimpl::nameFromField(t + kCredName);
  if (e.name == nullptr || !gssimpl::allocateBuffer(&e.delegatedToken, kGssInitialTokenSize) ||
      !gssimpl::allocateBuffer(&e.delegatedSessionKey, kGssKeySize)) {
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  std::memcpy(e.delegatedToken.value, t + kCredToken, kGssInitialTokenSize);
  std::memcpy(e.delegatedSessionKey.value, t + kCredSessionKey, kGssKeySize);
  e.delegatedContextId = loadBE32(t + kCredId);
  e.delegatedFlags = loadBE32(t + kCredFlags);
  return fail(minor, 0, GSS_S_COMPLETE);
}

}  // namespace

OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t credential, gss_ctx_id_t* context,
                               const gss_name_rec* target, OM_uint32 flags,
                               gss_buffer_desc* output) {
  if (target == nullptr || output == nullptr || context == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  }
  if (*context != nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_UNAVAILABLE);
  *output = gss_buffer_desc{};

  // A delegated credential serves once: its token becomes this side's initial token.
  gss_cred_element* element =
      credential != nullptr && credential->count != 0 ? &credential->elements[0] : nullptr;
  if (element != nullptr && (flags & GSS_C_DELEG_FLAG) == 0 &&
      element->delegatedToken.length != 0 && element->delegatedSessionKey.length == kGssKeySize) {
    ContextPtr ctx(new (std::nothrow) gss_ctx_rec);
    if (ctx == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    ctx->ownId = element->delegatedContextId;
    ctx->sendCounter = 1;
    ctx->flags = element->delegatedFlags;
    gssimpl::nameField(element->name, ctx->peerName);
    std::memcpy(ctx->sessionKey, element->delegatedSessionKey.value, kGssKeySize);
    ctx->state = GSS_CTX_INITIATED;
    gss_buffer_desc token;
    if (gss_duplicate_buffer(minor, &token, &element->delegatedToken) != GSS_S_COMPLETE) {
      return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    }
    gss_release_buffer(nullptr, &element->delegatedToken);
    gss_release_buffer(nullptr, &element->delegatedSessionKey);
    if (gss_duplicate_cred(minor, credential, &ctx->credential) != GSS_S_COMPLETE) {
      gss_release_buffer(nullptr, &token);
      return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    }
    *output = token;
    *context = ctx.release();
    return fail(minor, 0, GSS_S_CONTINUE_NEEDED);
  }

  const bool delegate = (flags & GSS_C_DELEG_FLAG) != 0;
  ContextPtr ctx;
  Secret<kGssDelegatingTokenSize> token;
  OM_uint32 status = startInitiator(minor, credential, delegate, target, flags, ctx, token.b);
  if (status != GSS_S_COMPLETE) return status;
  std::size_t length = kGssInitialTokenSize;
  if (delegate && credential != nullptr) {
    status =
        buildCredentialToken(minor, credential, flags & ~GSS_C_DELEG_FLAG,
                             ctx->credential->elements[0].nameKey, token + kGssInitialTokenSize);
    if (status != GSS_S_COMPLETE) return status;
    token[kInitVariant] = 1;
    length = kGssDelegatingTokenSize;
  }
  if (!gssimpl::allocateBuffer(output, length)) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  std::memcpy(output->value, token.b, length);
  *context = ctx.release();
  return fail(minor, 0, GSS_S_CONTINUE_NEEDED);
}

OM_uint32 gss_process_reply_token(OM_uint32* minor, gss_ctx_id_t context,
                                  const gss_buffer_desc* reply) {
  if (context == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CONTEXT);
  if (reply == nullptr || reply->value == nullptr || reply->length != kGssReplyTokenSize) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);
  }
  Secret<kGssReplyTokenSize> t;
  std::memcpy(t.b, reply->value, kGssReplyTokenSize);
  if (!gssimpl::decipher(context->sessionKey, kGssKeySize, t + kReplyDigest, kReplySealed)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  if (std::memcmp(t.b, kReplyHeader, 2) != 0 || std::memcmp(t + kReplyCry, kCry1, 4) != 0) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DEFECTIVE_TOKEN);
  }
  if (t[kReplyStatus] != 0) {
    context->state = GSS_CTX_REJECTED;
    return fail(minor, GSSJX_ACCEPT_FAILED, GSS_S_DEFECTIVE_TOKEN);
  }
  if (!digestMatches(t + kReplyCry, kGssReplyTokenSize - kReplyCry, t + kReplyDigest)) {
    return fail(minor, GSSJX_HASH_FAILED, GSS_S_DEFECTIVE_TOKEN);
  }
  Secret<kGssKeySize> random;
  std::memcpy(random.b, t + kReplyRandom, kGssKeySize);
  if (!gssimpl::decipher(context->sessionKey, kGssKeySize, random.b, kGssKeySize)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  const gss_callbacks& slots = gssimpl::callbacks();
  if (slots.checkPiHash == nullptr) return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
  const gss_cred_element* element = firstElement(context->credential);
  const int checked =
      slots.checkPiHash(element != nullptr ? gssimpl::nameText(element->name) : nullptr,
                        t + kReplyPiHash, kGssPiHashSize);
  if (checked == 5016) return fail(minor, GSSJX_WRONG_PI_HASH, GSS_S_FAILURE);
  if (checked != 0) return fail(minor, GSSJX_KEYMAN_ERROR, GSS_S_FAILURE);
  std::memcpy(context->acceptorRandom, random.b, kGssKeySize);
  context->peerId = loadBE32(t + kReplyId);
  context->state = GSS_CTX_ESTABLISHED;
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context,
                                 const gss_cred_rec* credential, const gss_buffer_desc* input,
                                 gss_name_t* nameOut, gss_OID* mechanismOut,
                                 gss_buffer_desc* output, OM_uint32* flagsOut, OM_uint32* timeOut,
                                 gss_cred_id_t* delegatedOut) {
  if (minor == nullptr || input == nullptr || output == nullptr || context == nullptr) {
    return GSS_S_FAILURE;
  }
  *minor = 0;
  *output = gss_buffer_desc{};
  if (nameOut != nullptr) *nameOut = nullptr;
  if (mechanismOut != nullptr) *mechanismOut = nullptr;
  if (flagsOut != nullptr) *flagsOut = 0;
  if (delegatedOut != nullptr) *delegatedOut = nullptr;
  if (timeOut != nullptr) *timeOut = 0xffffffffu;

  if (*context != nullptr && (*context)->state != GSS_CTX_REJECTED) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CONTEXT);
  }
  if (input->value == nullptr ||
      (input->length != kGssInitialTokenSize && input->length != kGssDelegatingTokenSize)) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DEFECTIVE_TOKEN);
  }
  if (credential == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CRED);
  gss_cred_id_t copied = nullptr;
  if (gss_duplicate_cred(minor, credential, &copied) != GSS_S_COMPLETE) {
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  CredPtr cred(copied);
  if (firstElement(cred.get()) == nullptr) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CRED);
  }

  // The name key must decipher "CRY1"; a user name gets a second try with a
  // key derived through slot 2.
  const auto* in = static_cast<const unsigned char*>(input->value);
  Secret<kGssInitialTokenSize> t;
  for (int attempt = 1;; ++attempt) {
    std::memcpy(t.b, in, kGssInitialTokenSize);
    if (!gssimpl::decipher(cred->elements[0].nameKey, kGssKeySize, t + kInitDigest, kInitSealed)) {
      return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
    }
    if (std::memcmp(t + kInitCry, kCry1, 4) == 0) break;
    const gss_name_rec* name = cred->elements[0].name;
    if (attempt < 2 && isNameType(name, GSS_C_NT_USER_NAME)) {
      if (gss_cred_id_t derived = deriveUserCredential(*name)) cred.reset(derived);
      continue;
    }
    return fail(minor, GSSJX_ACCEPT_FAILED, GSS_S_COMPLETE);
  }
  const gss_cred_element& element = cred->elements[0];

  const std::size_t expected = t[kInitVariant] == 0   ? kGssInitialTokenSize
                               : t[kInitVariant] == 1 ? kGssDelegatingTokenSize
                                                      : 0;
  if (std::memcmp(t.b, kInitialHeader, kInitVariant) != 0 ||
      std::memcmp(t + kInitVariant + 1, kInitialHeader + kInitVariant + 1, 2) != 0 ||
      expected != input->length) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DEFECTIVE_TOKEN);
  }
  if (!digestMatches(t + kInitCry, kGssInitialTokenSize - kInitCry, t + kInitDigest)) {
    return fail(minor, GSSJX_HASH_FAILED, GSS_S_DEFECTIVE_TOKEN);
  }
  if (!gssimpl::decipher(element.nameKey, kGssKeySize, t + kInitName, 64)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }

  ContextPtr ctx(new (std::nothrow) gss_ctx_rec);
  if (ctx == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  std::memcpy(ctx->sessionKey, t + kInitSessionKey, kGssKeySize);
  std::memcpy(ctx->peerName, t + kInitName, 32);
  if (!randomId(&ctx->ownId) || getRandomEx2(ctx->acceptorRandom, kGssKeySize) != 0) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  ctx->peerId = loadBE32(t + kInitId);
  ctx->flags = loadBE32(t + kInitFlags);
  ctx->state = GSS_CTX_ACCEPTED;
  ctx->receiveCounter = 1;
  ctx->sendCounter = 0;

  Secret<kGssReplyTokenSize> reply;
  const gss_callbacks& slots = gssimpl::callbacks();
  if (isNameType(element.name, GSS_C_NT_MACHINE_UID_NAME)) {
    if (slots.piHash == nullptr) return fail(minor, GSSJX_UNDEFINED_CALLBACK, GSS_S_FAILURE);
    if (slots.piHash(gssimpl::nameText(element.name), t + kInitPlugin, reply + kReplyPiHash,
                     kGssPiHashSize) != 0) {
      return fail(minor, GSSJX_KEYMAN_ERROR, GSS_S_FAILURE);
    }
  }
  std::memcpy(reply + kReplyRandom, ctx->acceptorRandom, kGssKeySize);
  if (!gssimpl::encipher(ctx->sessionKey, kGssKeySize, reply + kReplyRandom, kGssKeySize)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  std::memcpy(reply.b, kReplyHeader, 2);
  reply[kReplyStatus] = 0;
  std::memcpy(reply + kReplyCry, kCry1, 4);
  reply[kReplyKind] = 2;
  storeBE32(reply + kReplyId, ctx->ownId);
  storeBE32(reply + kReplyOne, 1);
  MD5Buffer(reply + kReplyCry, kGssReplyTokenSize - kReplyCry, reply + kReplyDigest);
  if (!gssimpl::encipher(ctx->sessionKey, kGssKeySize, reply + kReplyDigest, kReplySealed)) {
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }

  NamePtr peer;
  if (nameOut != nullptr) {
    peer.reset(gssimpl::nameFromField(ctx->peerName));
    if (peer == nullptr) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  CredPtr delegated;
  if ((ctx->flags & GSS_C_DELEG_FLAG) != 0 && input->length == kGssDelegatingTokenSize &&
      delegatedOut != nullptr) {
    const OM_uint32 status =
        readCredentialToken(minor, in + kGssInitialTokenSize, element.nameKey, delegated);
    if (status != GSS_S_COMPLETE) return status;
  }
  gss_OID mechanism = nullptr;
  if (mechanismOut != nullptr &&
      gss_duplicate_oid(minor, &mechanism, GSS_JX7_MECHANISM) != GSS_S_COMPLETE) {
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  if (!gssimpl::allocateBuffer(output, kGssReplyTokenSize)) {
    gss_release_oid(nullptr, &mechanism);
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }

  // Nothing can fail from here on: hand everything out.
  std::memcpy(output->value, reply.b, kGssReplyTokenSize);
  ctx->credential = cred.release();
  if (flagsOut != nullptr) *flagsOut = ctx->flags;
  if (nameOut != nullptr) *nameOut = peer.release();
  if (delegatedOut != nullptr) *delegatedOut = delegated.release();
  if (mechanismOut != nullptr) *mechanismOut = mechanism;
  delete *context;  // a rejected context that is accepted anew
  *context = ctx.release();
  return fail(minor, 0, GSS_S_COMPLETE);
}

int classifyGssMessage(const void* body, std::size_t length, int* isToken) {
  if (body == nullptr || length == 0 || isToken == nullptr) return kGssClassBadArgument;
  *isToken = 0;
  if (length <= 4) return kGssClassUnknown;
  const auto* b = static_cast<const unsigned char*>(body);
  if (length >= 18) {
    int cls = kGssClassUnknown;
    if (std::memcmp(b, kInitialHeader, sizeof kInitialHeader) == 0) {
      cls = kGssClassInitialToken;
    } else if (length > 23 && b[0] == 3 && b[1] == 0x62 && b[23] == 2) {
      cls = kGssClassReplyToken;
    } else if (length > 23 && b[0] == 3 && b[1] == 0xb2 && b[23] == 4) {
      cls = kGssClassCredentialToken;
    } else {
      const gss_buffer_desc sealed{length, const_cast<unsigned char*>(b)};
      const unsigned char* inner = nullptr;
      std::size_t contentLength = 0, dataLength = 0;
      if (parseSealdMsgHeader(&sealed, &inner, &contentLength, &dataLength) == 0) {
        cls = kGssClassSealed;
      }
    }
    if (cls != kGssClassUnknown) {
      *isToken = 1;
      return cls;
    }
  }
  const std::size_t announced = b[1] < 0x80 ? b[1] + 2u : b[1] == 0x81 ? b[2] + 3u : 0;
  if (announced != length) return kGssClassUnknown;
  switch (length) {
    case 5:
      return 18;
    case 6:
      return 19;
    case 7:
      return 21;
    case 21:
      return 20;
    case 115:
      return kGssClassAnswerPackage;
    case 180:
      return kGssClassStartPackage;
    default:
      return kGssClassUnknown;
  }
}
