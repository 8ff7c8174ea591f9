#include "agent/protocol/gss_context.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "agent/base/buffer.h"
#include "agent/base/crash_log.h"
#include "agent/base/logger.h"
#include "agent/protocol/frame_format.h"

namespace {

const char* majorFormat(OM_uint32 major) noexcept {
  switch (major) {
    case 0x10000:
      return "Unsupported mechanism requested, reason: '%s' (%d)";
    case 0x20000:
      return "Invalid name provided, reason: '%s' (%d)";
    case 0x30000:
      return "Name of unsupported type provided, reason: '%s' (%d)";
    case 0x40000:
      return "Channel bindings mismatch, reason: '%s' (%d)";
    case 0x50000:
      return "Invalid status code, reason: '%s' (%d)";
    case 0x60000:
      return "Bad signature used, reason: '%s' (%d)";
    case 0x70000:
      return "Invalid credentials, reason: '%s' (%d)";
    case 0x80000:
      return "Invalid security context, reason: '%s' (%d)";
    case 0x90000:
      return "Defective token, reason: '%s' (%d)";
    case 0xa0000:
      return "Defective credentials, reason: '%s' (%d)";
    case 0xb0000:
      return "Expired credentials, reason: %s (%d)";
    case 0xe0000:
      return "Unsupported QOP value, reason: '%s' (%d)";
    case 0xf0000:
      return "Operation unauthorized, reason: '%s' (%d)";
    case 0x100000:
      return "Operation unavailable, reason: '%s' (%d)";
    case 0x110000:
      return "Duplicate credential element requested, reason: '%s' (%d)";
    default:
      return nullptr;
  }
}

// Raises for a failed layer call (made before: the minor code is its output).
void check(OM_uint32 major, OM_uint32 minor) {
  if (major != GSS_S_COMPLETE || minor != 0) throw GSSException(major, minor);
}

bool stateSeals(const gss_ctx_rec* ctx) noexcept {
  return ctx->state == GSS_CTX_ACCEPTED || ctx->state == GSS_CTX_ESTABLISHED;
}

}  // namespace

GSSException::GSSException(OM_uint32 major, OM_uint32 minor) noexcept
    : major_(major), minor_(minor) {
  char line[kTextSize];
  const char* text = minorText(minor);
  const int code = static_cast<int>(minor);
  if (const char* format = majorFormat(major)) {
    std::snprintf(line, sizeof line, format, text, code);
  } else {
    std::snprintf(line, sizeof line,
                  "General failure, unspecified at GSS-API level (%d), reason: '%s' (%d)",
                  static_cast<int>(major), text, code);
  }
  setText(line);
}

const char* GSSException::minorText(OM_uint32 minor) noexcept {
  static const char* const kTexts[] = {"Output parameter is NULL",
                                       "Wrong parameter",
                                       "Out of memory",
                                       "Global JX7 error",
                                       "Crypt library error",
                                       "Hash failed",
                                       "Decrypt failed",
                                       "Wrong version",
                                       "Accept failed",
                                       "Undefined callback",
                                       "Wrong credential token",
                                       "Wrong key",
                                       "Insufficient quality option",
                                       "keyman error",
                                       "Wrong PI hash",
                                       "Wrong byteorder used"};
  return minor >= 1001 && minor <= 1016 ? kTexts[minor - 1001] : "unknow";
}

GSSBuffer& GSSBuffer::operator=(GSSBuffer&& other) noexcept {
  if (this != &other) {
    gss_release_buffer(nullptr, &buffer_);
    buffer_ = other.release();
  }
  return *this;
}

GSSBuffer::~GSSBuffer() { gss_release_buffer(nullptr, &buffer_); }

gss_buffer_desc GSSBuffer::release() noexcept { return std::exchange(buffer_, gss_buffer_desc{}); }

GSSContext::GSSContext(GSSContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      credential_(std::exchange(other.credential_, nullptr)),
      delegatedCredential_(std::exchange(other.delegatedCredential_, nullptr)),
      name_(std::exchange(other.name_, nullptr)),
      qop_(std::exchange(other.qop_, 0)) {}

GSSContext& GSSContext::operator=(GSSContext&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::exchange(other.context_, nullptr);
    credential_ = std::exchange(other.credential_, nullptr);
    delegatedCredential_ = std::exchange(other.delegatedCredential_, nullptr);
    name_ = std::exchange(other.name_, nullptr);
    qop_ = std::exchange(other.qop_, 0);
  }
  return *this;
}

void GSSContext::importName(gss_name_t* slot, const char* text) {
  traceFunctionEntry("GSSContext::importName");
  OM_uint32 minor = 0;
  const gss_buffer_desc buffer{text != nullptr ? std::strlen(text) + 1 : 0,
                               const_cast<char*>(text)};
  gss_name_t name = nullptr;
  const OM_uint32 major = gss_import_name(&minor, &buffer, GSS_C_NT_MACHINE_UID_NAME, &name);
  check(major, minor);
  if (*slot != nullptr) gss_release_name(nullptr, slot);
  *slot = name;
}

void GSSContext::acquireCredential(gss_cred_id_t* out, const gss_name_rec* name,
                                   gss_const_OID mechanism) {
  traceFunctionEntry("GSSContext::acquireCredential");
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = nullptr;
  if (mechanism != nullptr && mechanism->length != 0 &&
      gss_add_oid_set_member(&minor, mechanism, &mechanisms) != GSS_S_COMPLETE) {
    gss_release_oid_set(nullptr, &mechanisms);
    throw GSSException(GSS_S_FAILURE, GSSJX_NO_MEMORY);
  }
  gss_cred_id_t cred = nullptr;
  const OM_uint32 major = gss_acquire_cred(&minor, name, mechanisms, GSS_C_BOTH,
                                           out != nullptr ? &cred : nullptr, nullptr);
  gss_release_oid_set(nullptr, &mechanisms);
  check(major, minor);
  if (*out != nullptr) gss_release_cred(nullptr, out);
  *out = cred;
}

void GSSContext::duplicateCredential(const gss_cred_rec* credential, gss_cred_id_t* copy) {
  traceFunctionEntry("GSSContext::duplicateCredential");
  OM_uint32 minor = 0;
  gss_cred_id_t made = nullptr;
  const OM_uint32 major = gss_duplicate_cred(&minor, credential, copy != nullptr ? &made : nullptr);
  check(major, minor);
  if (made->count != 0 && credential->count != 0) {
    made->elements[0].delegatedContextId = credential->elements[0].delegatedContextId;
  }
  if (*copy != nullptr) gss_release_cred(nullptr, copy);
  *copy = made;
}

void GSSContext::releaseCredential(gss_cred_id_t* credential) {
  if (credential != nullptr && *credential != nullptr) gss_release_cred(nullptr, credential);
}

void GSSContext::release() noexcept {
  gss_delete_sec_context(nullptr, &context_);
  if (credential_ != nullptr) gss_release_cred(nullptr, &credential_);
  if (delegatedCredential_ != nullptr) gss_release_cred(nullptr, &delegatedCredential_);
  if (name_ != nullptr) gss_release_name(nullptr, &name_);
  qop_ = 0;
}

GSSBuffer GSSContext::acceptSecContext(const void* token, std::size_t length) {
  traceFunctionEntry("GSSContext::acceptSecContext");
  OM_uint32 minor = 0;
  const gss_buffer_desc input{length, const_cast<void*>(token)};
  gss_buffer_desc output;
  gss_name_t peer = nullptr;
  gss_cred_id_t delegated = nullptr;
  const OM_uint32 major = gss_accept_sec_context(&minor, &context_, credential_, &input, &peer,
                                                 nullptr, &output, nullptr, nullptr, &delegated);
  GSSBuffer reply(output);
  if (major != GSS_S_COMPLETE || minor != 0) {
    if (peer != nullptr) gss_release_name(nullptr, &peer);
    if (delegated != nullptr) gss_release_cred(nullptr, &delegated);
    throw GSSException(major, minor);
  }
  if (name_ != nullptr) gss_release_name(nullptr, &name_);
  name_ = peer;
  if (delegated != nullptr) {
    if (delegatedCredential_ != nullptr) gss_release_cred(nullptr, &delegatedCredential_);
    delegatedCredential_ = delegated;
  }
  return reply;
}

GSSBuffer GSSContext::initSecContext(const void* token, std::size_t length,
                                     const gss_name_rec* ownName, gss_const_OID mechanism) {
  traceFunctionEntry("GSSContext::initSecContext");
  OM_uint32 minor = 0;
  if (token == nullptr) {
    if (!gssOidEqual(mechanism, GSS_JX7_MECHANISM)) throw GSSException(GSS_S_BAD_MECH, 0);
    if (ownName == nullptr || !gssOidEqual(ownName->mechanism, GSS_JX7_MECHANISM)) {
      throw GSSException(GSS_S_BAD_NAME, 0);
    }
    if (context_ != nullptr) throw GSSException(GSS_S_UNAVAILABLE, GSSJX_WRONG_PARAMETER);
    gss_buffer_desc output;
    const OM_uint32 major =
        gss_init_sec_context(&minor, credential_, &context_, ownName, 0, &output);
    GSSBuffer initial(output);
    if ((major != GSS_S_CONTINUE_NEEDED && major != GSS_S_COMPLETE) || minor != 0 ||
        initial.empty()) {
      throw GSSException(major, minor);
    }
    return initial;
  }
  if (context_ == nullptr || context_->state != GSS_CTX_INITIATED) {
    throw GSSException(GSS_S_UNAVAILABLE, GSSJX_WRONG_PARAMETER);
  }
  const gss_buffer_desc reply{length, const_cast<void*>(token)};
  const OM_uint32 major = gss_process_reply_token(&minor, context_, &reply);
  check(major, minor);
  return GSSBuffer();
}

GSSBuffer GSSContext::wrap(const void* plain, std::size_t length, int qop) {
  OM_uint32 minor = 0;
  const gss_buffer_desc input{length, const_cast<void*>(plain)};
  gss_buffer_desc output;
  const OM_uint32 major = gss_wrap(&minor, context_, qop != 0, qop, &input, nullptr, &output);
  GSSBuffer sealed(output);
  check(major, minor);
  return sealed;
}

void GSSContext::wrapInBuffer(const Buffer& plain, Buffer& out, int qop) {
  OM_uint32 minor = 0;
  const gss_buffer_desc input{plain.length(), plain.data};
  gss_buffer_desc output{out.size, out.data};
  const OM_uint32 major =
      gss_wrap_in_buffer(&minor, context_, qop != 0, qop, &input, nullptr, &output);
  if (major != GSS_S_COMPLETE || minor != 0) {
    out.setLength(0);
    throw GSSException(major, minor);
  }
  out.setLength(output.length);
}

std::size_t GSSContext::wrapInPlace(void* body, std::size_t length, std::size_t room, int qop) {
  OM_uint32 minor = 0;
  const gss_buffer_desc input{length, body};
  gss_buffer_desc output{room, body};
  const OM_uint32 major =
      gss_wrap_in_buffer(&minor, context_, qop != 0, qop, &input, nullptr, &output);
  check(major, minor);
  return output.length;
}

std::size_t GSSContext::unwrapInPlace(void* sealed, std::size_t length) {
  OM_uint32 minor = 0;
  const gss_buffer_desc input{length, sealed};
  gss_buffer_desc output{length, sealed};
  const OM_uint32 major = gss_unwrap_in_buffer(&minor, context_, &input, &output, nullptr, nullptr);
  check(major, minor);
  return output.length;
}

GSSBuffer GSSContext::unwrap(const void* sealed, std::size_t length) {
  OM_uint32 minor = 0;
  const gss_buffer_desc input{length, const_cast<void*>(sealed)};
  gss_buffer_desc output;
  const OM_uint32 major = gss_unwrap(&minor, context_, &input, &output, nullptr, nullptr);
  GSSBuffer plain(output);
  check(major, minor);
  return plain;
}

std::size_t GSSContext::getWrappedLength(std::size_t length, int qop) const {
  if (context_ == nullptr) throw GSSException(GSS_S_NO_CONTEXT, GSSJX_WRONG_PARAMETER);
  if (qop < 0 || qop > kGssMaxQop) throw GSSException(GSS_S_BAD_QOP, GSSJX_WRONG_PARAMETER);
  if ((context_->flags & GSS_C_CONF_FLAG) != 0 && qop < 2) {
    throw GSSException(GSS_S_BAD_QOP, GSSJX_INSUFFICIENT_QOP);
  }
  if (!stateSeals(context_)) throw GSSException(GSS_S_NO_CONTEXT, GSSJX_WRONG_PARAMETER);
  if (length == 0) throw GSSException(GSS_S_FAILURE, GSSJX_WRONG_PARAMETER);
  return gssSealedLength(length);
}

int GSSContext::readQualityOfProtection(const void* header, std::size_t length) {
  constexpr std::size_t kFirst = 25;  // after the 'Q' at byte 24
  const auto* h = static_cast<const unsigned char*>(header);
  int qop = 0;
  for (std::size_t i = kFirst; h != nullptr && i < length && i < jx7::kFrameHeaderSize; ++i) {
    if (h[i] < '0' || h[i] > '9') break;
    if (qop <= 9999) qop = qop * 10 + (h[i] - '0');  // anything this large is refused alike
  }
  if (qop > kGssMaxQop) {
    jx7::agentLog().trace(
        "The peer asks for quality of protection %d; only 0 to %d can seal. The security "
        "handshake is refused.",
        qop, kGssMaxQop);
    throw GSSException(GSS_S_BAD_QOP, GSSJX_WRONG_PARAMETER);
  }
  if (qop == 0) {
    jx7::agentLog().trace(
        "The peer asks for quality of protection 0: message bodies on this link travel "
        "unenciphered.");
  }
  return qop;
}
