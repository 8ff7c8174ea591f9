// Message protection: sealing and unsealing message bodies under the
// session key, and the sealed message's header.
//
// A sealed message: 0x03, the content length L in DER form, then the content:
// 0x03, MD5 of everything after it (16), "CRY1", the qop byte, the plain
// length n, the sequence number, the receiver's context id, and the data
// zero-padded to p = L - 34 bytes. The data part is enciphered first (when
// confidentiality is asked for), the digest is taken over the result, and the
// 32 bytes from the digest to the third byte of the receiver id are then
// enciphered under the session key. Integers are big-endian.
#include <cstring>

#include "agent/base/md5.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_internal.h"

using gssimpl::fail;
using gssimpl::kCry1;
using gssimpl::loadBE32;
using gssimpl::storeBE32;

namespace {

constexpr std::size_t kHeaderBlock = 32;  // enciphered under the session key
constexpr std::size_t kContentOverhead = 34;
// Offsets inside the header block (from h + 1).
constexpr std::size_t kBlockCry = 16;
constexpr std::size_t kBlockQop = 20;
constexpr std::size_t kBlockLength = 21;
constexpr std::size_t kBlockSequence = 25;
constexpr std::size_t kBlockReceiver = 29;

// The data key of a qop: its leading 16, 24 or 32 session key bytes.
std::size_t dataKeyLength(unsigned qop) noexcept { return qop == 1 ? 16 : qop == 2 ? 24 : 32; }

// Steps 1 to 3 of the header check: h (the inner tag's offset) and L.
int outerCheck(const gss_buffer_desc* sealed, std::size_t* h, std::size_t* contentLength) {
  if (sealed == nullptr || sealed->value == nullptr || sealed->length == 0) return -2;
  const auto* b = static_cast<const unsigned char*>(sealed->value);
  const std::size_t total = sealed->length;
  if (total <= 2) return -8;
  if (b[0] != 3) return -3;
  std::size_t extra = 0;
  std::size_t L = b[1];
  if (b[1] >= 0x80) {
    // Any long form is read, leading zero bytes included; the indefinite
    // form (0x80) never describes a message.
    extra = b[1] - 0x80u;
    if (extra == 0 || total < 3 + extra) return -8;
    L = 0;
    for (std::size_t i = 0; i < extra; ++i) {
      // A value beyond the bytes received cannot match them.
      if (L > total) return -8;
      L = L << 8 | b[2 + i];
    }
  }
  if (b[2 + extra] != 3) return -6;
  // Short of the fixed fields the header cannot be read at all.
  if (L % 16 != 2 || L < kContentOverhead || total != 2 + extra + L) return -8;
  *h = 2 + extra;
  *contentLength = L;
  return 0;
}

// splitSealdMsg with the header block's deciphering schedule (null: -9).
int splitSealed(const gss_buffer_desc* sealed, CipherObject* headerCipher,
                GssSealedHeader* header) {
  std::size_t h = 0, L = 0;
  const int result = outerCheck(sealed, &h, &L);
  if (result != 0) return result;
  const auto* b = static_cast<const unsigned char*>(sealed->value);
  // The header block is deciphered in a copy: the received message stays as it came.
  gssimpl::Secret<kHeaderBlock> block;
  std::memcpy(block.b, b + h + 1, kHeaderBlock);
  if (headerCipher == nullptr || CMNDecrypt(headerCipher, block.b, kHeaderBlock, nullptr, 0) != 0) {
    return -9;
  }
  if (std::memcmp(block + kBlockCry, kCry1, 4) != 0) return -4;
  MD5Context md5;
  MD5Init(&md5);
  MD5Update(&md5, block + kBlockCry, kHeaderBlock - kBlockCry);
  MD5Update(&md5, b + h + 1 + kHeaderBlock, sealed->length - (h + 1 + kHeaderBlock));
  unsigned char digest[16];
  MD5Final(digest, &md5);
  if (!gssimpl::sameDigest(digest, block.b, sizeof digest)) return -5;
  unsigned char receiver[4] = {block[kBlockReceiver], block[kBlockReceiver + 1],
                               block[kBlockReceiver + 2], b[h + 1 + kHeaderBlock]};
  const OM_uint32 n = loadBE32(block + kBlockLength);
  if (static_cast<std::uint64_t>(n) + 50 < L || static_cast<std::uint64_t>(n) + 34 > L) return -8;
  if (header != nullptr) {
    header->qop = block[kBlockQop];
    header->plainLength = n;
    header->sequence = loadBE32(block + kBlockSequence);
    header->receiverId = loadBE32(receiver);
    header->contentLength = L;
    header->data = b + h + kContentOverhead;
  }
  return 0;
}

OM_uint32 seal(OM_uint32* minor, gss_ctx_id_t ctx, int confidentiality, int qop,
               const gss_buffer_desc* input, int* confidentialityOut, gss_buffer_desc* output,
               bool inBuffer) {
  if (ctx == nullptr) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CONTEXT);
  if (input == nullptr || output == nullptr || (input->length != 0 && input->value == nullptr)) {
    return fail(minor, GSSJX_NULL_OUTPUT, GSS_S_FAILURE);
  }
  if (qop < 0 || qop > kGssMaxQop) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_BAD_QOP);
  if ((ctx->flags & GSS_C_CONF_FLAG) != 0 && qop < 2) {
    return fail(minor, GSSJX_INSUFFICIENT_QOP, GSS_S_BAD_QOP);
  }
  // qop 0 carries no cipher in the message: its data part can only travel in clear.
  const bool encipherData = confidentiality != 0 && qop != 0;
  if (confidentialityOut != nullptr) *confidentialityOut = encipherData ? 1 : 0;
  if (ctx->state != GSS_CTX_ACCEPTED && ctx->state != GSS_CTX_ESTABLISHED) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CONTEXT);
  }
  const std::size_t n = input->length;
  if (n == 0 || n > 0xffffffffu - 64) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_FAILURE);

  const std::size_t p = ((n - 1) / 16 + 1) * 16;
  const std::size_t L = p + kContentOverhead;
  const std::size_t total = gssSealedLength(n);
  const std::size_t h = total - L;
  if (inBuffer) {
    if (output->value == nullptr || output->length < total) {
      output->length = 0;
      return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    }
  }
  gssimpl::KeySchedules* schedules = gssimpl::sealSchedules(*ctx);
  CipherObject* headerCipher =
      schedules != nullptr ? schedules->get(ctx->sessionKey, kGssKeySize) : nullptr;
  CipherObject* dataCipher =
      encipherData && headerCipher != nullptr
          ? schedules->get(ctx->sessionKey, dataKeyLength(static_cast<unsigned>(qop)))
          : nullptr;
  if (headerCipher == nullptr || (encipherData && dataCipher == nullptr)) {
    if (inBuffer) output->length = 0;
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  gss_buffer_desc made;
  if (!inBuffer && !gssimpl::allocateBuffer(&made, total)) {
    return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
  }
  auto* out = static_cast<unsigned char*>(inBuffer ? output->value : made.value);

  // The data first: an output over the input (sealing in place) moves them
  // before the header overwrites them.
  unsigned char* data = out + h + kContentOverhead;
  std::memmove(data, input->value, n);
  std::memset(data + n, 0, p - n);
  out[0] = 3;
  if (h == 2) {
    out[1] = static_cast<unsigned char>(L);
  } else {
    out[1] = static_cast<unsigned char>(0x80 + (h - 2));
    for (std::size_t i = h - 1, v = L; i >= 2; --i, v >>= 8) out[i] = static_cast<unsigned char>(v);
  }
  out[h] = 3;
  unsigned char* block = out + h + 1;
  std::memset(block, 0, kContentOverhead - 1);
  std::memcpy(block + kBlockCry, kCry1, 4);
  storeBE32(block + kBlockLength, static_cast<OM_uint32>(n));
  storeBE32(block + kBlockSequence, ctx->sendCounter + 1);
  storeBE32(block + kBlockReceiver, ctx->peerId);

  bool ok = true;
  if (encipherData) {
    ok = CMNEncrypt(dataCipher, data, p, nullptr, 0) == 0;
    block[kBlockQop] = static_cast<unsigned char>(qop);
  }
  if (ok) {
    MD5Buffer(block + kBlockCry, total - (h + 1 + kBlockCry), block);
    ok = CMNEncrypt(headerCipher, block, kHeaderBlock, nullptr, 0) == 0;
  }
  if (!ok) {
    if (inBuffer) {
      gssimpl::wipe(out, total);
      output->length = 0;
    } else {
      gss_release_buffer(nullptr, &made);
    }
    return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  ++ctx->sendCounter;
  if (inBuffer) {
    output->length = total;
  } else {
    *output = made;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

OM_uint32 unseal(OM_uint32* minor, gss_ctx_id_t ctx, const gss_buffer_desc* input,
                 gss_buffer_desc* output, int* confidentialityOut, int* qopOut, bool inBuffer) {
  if (ctx == nullptr || input == nullptr || output == nullptr) {
    return fail(minor, GSSJX_NULL_OUTPUT, GSS_S_FAILURE);
  }
  gssimpl::KeySchedules* schedules = gssimpl::unsealSchedules(*ctx);
  if (schedules == nullptr) return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  GssSealedHeader header;
  switch (splitSealed(input, schedules->get(ctx->sessionKey, kGssKeySize), &header)) {
    case 0:
      break;
    case -5:
      return fail(minor, GSSJX_HASH_FAILED, GSS_S_DEFECTIVE_TOKEN);
    case -2:
      return fail(minor, GSSJX_NULL_OUTPUT, GSS_S_FAILURE);
    default:
      return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DEFECTIVE_TOKEN);
  }
  if (ctx->state != GSS_CTX_ACCEPTED && ctx->state != GSS_CTX_ESTABLISHED) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_NO_CONTEXT);
  }
  if (header.receiverId != ctx->ownId) {
    return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DEFECTIVE_TOKEN);
  }
  if ((ctx->flags & GSS_C_SEQUENCE_FLAG) != 0) {
    const OM_uint32 expected = ctx->receiveCounter + 1;
    if (header.sequence < expected) {
      return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_DUPLICATE_ELEMENT);
    }
    if (header.sequence > expected) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_UNSEQ_TOKEN);
  }
  // A qop without a cipher of its own is refused as sealing refuses it.
  if (header.qop > kGssMaxQop) return fail(minor, GSSJX_WRONG_PARAMETER, GSS_S_BAD_QOP);
  if ((ctx->flags & GSS_C_CONF_FLAG) != 0 && header.qop < 2) {
    return fail(minor, GSSJX_INSUFFICIENT_QOP, GSS_S_BAD_QOP);
  }
  const std::size_t p = header.contentLength - kContentOverhead;
  const std::size_t n = header.plainLength;
  CipherObject* dataCipher = nullptr;
  if (header.qop != 0) {
    dataCipher = schedules->get(ctx->sessionKey, dataKeyLength(header.qop));
    if (dataCipher == nullptr) return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
  }
  unsigned char* data;
  gss_buffer_desc made;
  if (inBuffer) {
    if (output->value == nullptr || output->length < p) {
      return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    }
    data = static_cast<unsigned char*>(output->value);
  } else if (n == 0) {
    data = nullptr;  // an empty body is an empty buffer
  } else {
    if (!gssimpl::allocateBuffer(&made, p)) return fail(minor, GSSJX_NO_MEMORY, GSS_S_FAILURE);
    data = static_cast<unsigned char*>(made.value);
  }
  if (data != nullptr) {
    // The output may lie over the input (unsealing in place): the header is
    // checked by now, and the data part is moved.
    std::memmove(data, header.data, p);
    if (header.qop != 0 && CMNDecrypt(dataCipher, data, p, nullptr, 0) != 0) {
      gssimpl::wipe(data, p);
      if (!inBuffer) gss_release_buffer(nullptr, &made);
      return fail(minor, GSSJX_CRYPT_ERROR, GSS_S_FAILURE);
    }
    std::memset(data + n, 0, p - n);  // the padding is no part of the body
  }
  if (confidentialityOut != nullptr) *confidentialityOut = header.qop != 0 ? 1 : 0;
  if (qopOut != nullptr) *qopOut = header.qop;
  ++ctx->receiveCounter;
  if (inBuffer) {
    output->length = n;
  } else {
    made.length = n;
    *output = made;
  }
  return fail(minor, 0, GSS_S_COMPLETE);
}

}  // namespace

std::size_t gssSealedLength(std::size_t plainLength) noexcept {
  const std::size_t m = (plainLength - 1) / 16 * 16;
  const std::size_t L = m + 50;
  return L < 0x80        ? m + 52
         : L < 0x100     ? m + 53
         : L < 0x10000   ? m + 54
         : L < 0x1000000 ? m + 55
                         : m + 56;
}

int parseSealdMsgHeader(const gss_buffer_desc* sealed, const unsigned char** innerTag,
                        std::size_t* contentLength, std::size_t* dataLength) {
  std::size_t h = 0, L = 0;
  const int result = outerCheck(sealed, &h, &L);
  if (result != 0) return result;
  if (innerTag != nullptr) *innerTag = static_cast<const unsigned char*>(sealed->value) + h;
  if (contentLength != nullptr) *contentLength = L;
  if (dataLength != nullptr) *dataLength = L - kContentOverhead;
  return 0;
}

int splitSealdMsg(const gss_buffer_desc* sealed, const unsigned char sessionKey[kGssKeySize],
                  GssSealedHeader* header) {
  std::size_t h = 0, L = 0;
  const int result = outerCheck(sealed, &h, &L);
  if (result != 0) return result;
  const CipherPtr cipher = gssimpl::makeCipher(sessionKey, kGssKeySize, false);
  return splitSealed(sealed, cipher.get(), header);
}

OM_uint32 gss_wrap(OM_uint32* minor, gss_ctx_id_t context, int confidentiality, int qop,
                   const gss_buffer_desc* input, int* confidentialityOut, gss_buffer_desc* output) {
  if (output != nullptr) *output = gss_buffer_desc{};
  return seal(minor, context, confidentiality, qop, input, confidentialityOut, output, false);
}

OM_uint32 gss_wrap_in_buffer(OM_uint32* minor, gss_ctx_id_t context, int confidentiality, int qop,
                             const gss_buffer_desc* input, int* confidentialityOut,
                             gss_buffer_desc* output) {
  if (output == nullptr) {
    if (input == nullptr || input->length == 0)
      return fail(minor, GSSJX_NULL_OUTPUT, GSS_S_FAILURE);
    return fail(minor, 0, static_cast<OM_uint32>(gssSealedLength(input->length)));
  }
  return seal(minor, context, confidentiality, qop, input, confidentialityOut, output, true);
}

OM_uint32 gss_unwrap(OM_uint32* minor, gss_ctx_id_t context, const gss_buffer_desc* input,
                     gss_buffer_desc* output, int* confidentialityOut, int* qopOut) {
  if (output != nullptr) *output = gss_buffer_desc{};
  return unseal(minor, context, input, output, confidentialityOut, qopOut, false);
}

OM_uint32 gss_unwrap_in_buffer(OM_uint32* minor, gss_ctx_id_t context, const gss_buffer_desc* input,
                               gss_buffer_desc* output, int* confidentialityOut, int* qopOut) {
  if (output == nullptr) {
    std::size_t dataLength = 0;
    if (parseSealdMsgHeader(input, nullptr, nullptr, &dataLength) != 0) {
      return fail(minor, GSSJX_GLOBAL_ERROR, GSS_S_FAILURE);
    }
    return fail(minor, 0, static_cast<OM_uint32>(dataLength));
  }
  return unseal(minor, context, input, output, confidentialityOut, qopOut, true);
}
