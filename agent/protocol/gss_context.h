// GSSContext, the holder of a link's security context with its credential,
// delegated credential and peer name, whose operations run the handshake and
// seal and unseal message bodies; GSSException, which they raise; and
// GSSBuffer, the token or message bytes they hand out (wiped when freed).
//
// The acceptor (the agent on the server's link):
//   GSSContext::acquireCredential(&holder.credential(), ownName, GSS_JX7_MECHANISM);
//   GSSBuffer reply = holder.acceptSecContext(body, length);  // send as a "GSS" body
// The initiator (the agent that opens a link to another agent):
//   GSSBuffer token = holder.initSecContext(nullptr, 0, ownName);  // first step
//   holder.initSecContext(reply, replyLength);                      // second step
// Afterwards every body goes through wrap / wrapInBuffer and unwrap.
#pragma once

#include <cstddef>

#include "agent/base/exceptions.h"
#include "agent/protocol/gss.h"

class Buffer;

// Raised by GSSContext: the major status and minor code, with one line of
// text chosen by the major status and filled with the minor code's text.
class GSSException : public RuntimeException {
 public:
  GSSException(OM_uint32 major, OM_uint32 minor) noexcept;

  OM_uint32 major() const noexcept { return major_; }
  OM_uint32 minor() const noexcept { return minor_; }
  // "Wrong parameter" for 1002 and so on; "unknow" outside 1001-1016.
  static const char* minorText(OM_uint32 minor) noexcept;

 private:
  OM_uint32 major_;
  OM_uint32 minor_;
};

// Owns layer bytes; wipes and frees them when it goes.
class GSSBuffer {
 public:
  GSSBuffer() noexcept = default;
  explicit GSSBuffer(gss_buffer_desc taken) noexcept : buffer_(taken) {}
  GSSBuffer(GSSBuffer&& other) noexcept : buffer_(other.release()) {}
  GSSBuffer& operator=(GSSBuffer&& other) noexcept;
  ~GSSBuffer();

  std::size_t length() const noexcept { return buffer_.length; }
  bool empty() const noexcept { return buffer_.length == 0; }
  const unsigned char* bytes() const noexcept {
    return static_cast<const unsigned char*>(buffer_.value);
  }
  unsigned char* bytes() noexcept { return static_cast<unsigned char*>(buffer_.value); }
  // Hands the bytes over (to be freed with gss_release_buffer).
  gss_buffer_desc release() noexcept;

 private:
  gss_buffer_desc buffer_;
};

class GSSContext {
 public:
  GSSContext() noexcept = default;
  // The holder moves with its link; a copy would release twice.
  GSSContext(GSSContext&& other) noexcept;
  GSSContext& operator=(GSSContext&& other) noexcept;
  GSSContext(const GSSContext&) = delete;
  GSSContext& operator=(const GSSContext&) = delete;
  ~GSSContext() { release(); }

  // Imports `text` (its NUL counted in the length) as a machine name into
  // *slot, releasing what the slot held.
  static void importName(gss_name_t* slot, const char* text);
  // A credential (usage both) for the name into *out, replacing what it held.
  // With a mechanism of non-zero length, that mechanism must be the layer's.
  static void acquireCredential(gss_cred_id_t* out, const gss_name_rec* name,
                                gss_const_OID mechanism);
  // gss_duplicate_cred, then the first element's delegated context id is
  // carried into the copy (its delegated flags are not).
  static void duplicateCredential(const gss_cred_rec* credential, gss_cred_id_t* copy);
  static void releaseCredential(gss_cred_id_t* credential);

  // Releases the context (its keys wiped), both credentials and the name;
  // the quality of protection goes back to 0.
  void release() noexcept;

  // Acceptor: the reply token for an initial token, made with the holder's
  // credential. The new context, the initiator's name and a delegated
  // credential go into the holder. Raises on any non-zero major or minor code.
  GSSBuffer acceptSecContext(const void* token, std::size_t length);
  // Initiator. Without a token (first step) the initial token, made with the
  // holder's credential for `ownName`, whose mechanism must be the layer's
  // (0x20000), as must `mechanism` (0x10000); a holder that has a context
  // already gives 1002, 0x100000. With the reply token (second step) the
  // context becomes established and nothing comes back. Raises on any
  // failure; a first step never returns an empty token.
  GSSBuffer initSecContext(const void* token, std::size_t length,
                           const gss_name_rec* ownName = nullptr,
                           gss_const_OID mechanism = GSS_JX7_MECHANISM);

  // Seals a body; confidentiality whenever qop is not 0.
  GSSBuffer wrap(const void* plain, std::size_t length, int qop);
  // Seals plain.length() bytes into `out` (its size is the room); out's
  // length becomes the sealed length (0 on failure).
  void wrapInBuffer(const Buffer& plain, Buffer& out, int qop);
  // Seals the `length` bytes at `body` where they lie (a link's frame in its
  // area): the sealed form, gssSealedLength(length) bytes that `room` must
  // hold, replaces them. The sealed length.
  std::size_t wrapInPlace(void* body, std::size_t length, std::size_t room, int qop);
  // The body of a sealed message.
  GSSBuffer unwrap(const void* sealed, std::size_t length);
  // The same over the sealed bytes themselves; the body's length.
  std::size_t unwrapInPlace(void* sealed, std::size_t length);
  // The sealed length of `length` plain bytes, refused as sealing would refuse.
  std::size_t getWrappedLength(std::size_t length, int qop) const;

  // The quality of protection a peer announced in a "GSS" frame's 48-byte
  // header: the decimal digits from byte 25 (none: 0). 0 is logged (the data
  // will travel in clear); above 6 every seal would fail, so it is logged and
  // refused here with GSSException(0xe0000, 1002) before the handshake.
  static int readQualityOfProtection(const void* header, std::size_t length);

  // The quality of protection of this context's seals: what the initiator's
  // first token asked for (the acceptor reads it from that frame's header,
  // the initiator keeps what it asked). Each link seals with its own.
  int qualityOfProtection() const noexcept { return qop_; }
  void setQualityOfProtection(int qop) noexcept { qop_ = qop; }

  // The holder's slots (owned by the holder).
  gss_ctx_id_t& context() noexcept { return context_; }
  gss_cred_id_t& credential() noexcept { return credential_; }
  gss_cred_id_t& delegatedCredential() noexcept { return delegatedCredential_; }
  gss_name_t& name() noexcept { return name_; }
  const gss_ctx_rec* context() const noexcept { return context_; }

 private:
  gss_ctx_id_t context_ = nullptr;
  gss_cred_id_t credential_ = nullptr;
  gss_cred_id_t delegatedCredential_ = nullptr;
  gss_name_t name_ = nullptr;
  int qop_ = 0;
};
