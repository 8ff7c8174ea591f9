// Fuzz target of the security layer's parsers of peer bytes. The first byte
// picks what the rest is:
//   0: a received "GSS" body: classified, accepted as an initial token,
//      checked as a reply token and unsealed;
//   1: a body that is sealed (byte 1 gives the qop), has one byte changed
//      (bytes 2-3 give where and how) and is unsealed: a changed message must
//      fail, an unchanged one come back as it was;
//   2: a change to a genuine initial token (bytes 1-2): exactly the unchanged
//      token is accepted, and its reply establishes the initiator;
//   3, 4, 5: the plaintext of an initial (or delegating) token, of a reply
//      token and of a sealed message's header and data: the harness frames,
//      digests and enciphers it under its fixed keys, as a peer that holds
//      them would, so that every field behind the digest sees fuzzed values.
// Missing bytes read as 0, so every input length is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/base/md5.h"
#include "agent/protocol/gss.h"
#include "agent/protocol/gss_internal.h"

namespace {

const unsigned char kNameKey[kGssKeySize] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const unsigned char kSessionKey[kGssKeySize] = {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

int machineKey(const char*, OM_uint32, unsigned char* key, std::size_t* length) {
  std::memcpy(key, kNameKey, kGssKeySize);
  *length = kGssKeySize;
  return 0;
}
int sessionKey(unsigned char* key, std::size_t length) {
  std::memcpy(key, kSessionKey, length);
  return 0;
}
int pluginName(const char*, unsigned char*, std::size_t, const gss_name_rec*) { return 0; }
int checkPiHash(const char*, const unsigned char*, std::size_t) { return 0; }
int piHash(const char*, const unsigned char*, unsigned char*, std::size_t) { return 0; }

struct Fixture {
  gss_name_t name = nullptr;
  gss_cred_id_t credential = nullptr;

  Fixture() {
    gss_callbacks table;
    table.machineKey = machineKey;
    table.getNewSessionKey = sessionKey;
    table.pluginName = pluginName;
    table.checkPiHash = checkPiHash;
    table.piHash = piHash;
    const unsigned char version[4] = {1, 0, 0, 0};
    gss_setCallbacks(&table, version);
    OM_uint32 minor = 0;
    gss_buffer_desc text{6, const_cast<char*>("AGENT")};
    gss_import_name(&minor, &text, GSS_C_NT_MACHINE_UID_NAME, &name);
    gss_acquire_cred(&minor, name, nullptr, GSS_C_BOTH, &credential, nullptr);
  }

  // An initiator context waiting for its reply, and its initial token.
  gss_ctx_id_t initiate(gss_buffer_desc* token) {
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = nullptr;
    gss_init_sec_context(&minor, credential, &ctx, name, GSS_C_SEQUENCE_FLAG, token);
    return ctx;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Makes a context seal or unseal under the fixed session key.
void makeSealing(gss_ctx_rec& ctx, OM_uint32 flags) {
  std::memcpy(ctx.sessionKey, kSessionKey, kGssKeySize);
  ctx.ownId = ctx.peerId = 0x01020304;
  ctx.state = GSS_CTX_ACCEPTED;
  ctx.flags = flags;
}

void receive(const unsigned char* data, std::size_t size) {
  Fixture& f = fixture();
  int isToken = 0;
  classifyGssMessage(data, size, &isToken);
  OM_uint32 minor = 0;
  const gss_buffer_desc in{size, const_cast<unsigned char*>(data)};

  gss_ctx_id_t accepted = nullptr;
  gss_buffer_desc reply;
  gss_name_t peer = nullptr;
  gss_cred_id_t delegated = nullptr;
  if (gss_accept_sec_context(&minor, &accepted, f.credential, &in, &peer, nullptr, &reply, nullptr,
                             nullptr, &delegated) == GSS_S_COMPLETE &&
      minor == 0) {
    gss_release_buffer(&minor, &reply);
    gss_release_name(&minor, &peer);
    if (delegated != nullptr) gss_release_cred(&minor, &delegated);
  }
  gss_delete_sec_context(&minor, &accepted);

  gss_buffer_desc token;
  gss_ctx_id_t initiator = f.initiate(&token);
  gss_release_buffer(&minor, &token);
  gss_process_reply_token(&minor, initiator, &in);
  gss_delete_sec_context(&minor, &initiator);

  gss_ctx_rec ctx;
  makeSealing(ctx, 0);
  gss_buffer_desc plain;
  gss_unwrap(&minor, &ctx, &in, &plain, nullptr, nullptr);
  gss_release_buffer(&minor, &plain);
  unsigned char room[256];
  gss_buffer_desc inRoom{sizeof room, room};
  gss_unwrap_in_buffer(&minor, &ctx, &in, &inRoom, nullptr, nullptr);
  gss_unwrap_in_buffer(&minor, &ctx, &in, nullptr, nullptr, nullptr);
}

// Reads the input byte by byte; past its end every byte reads as 0.
struct Input {
  const unsigned char* data;
  std::size_t size;
  unsigned char byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  OM_uint32 be32() {
    OM_uint32 v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // Up to n bytes into out (the rest 0).
  void fill(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte();
  }
};

void roundTrip(const unsigned char* bytes, std::size_t length) {
  Input in{bytes, length};
  const int qop = in.byte() % 7;
  const std::size_t where = in.byte();
  const unsigned char change = in.byte();
  const unsigned char* data = in.data;
  const std::size_t size = in.size;
  gss_ctx_rec sender, receiver;
  makeSealing(sender, 0);
  makeSealing(receiver, GSS_C_SEQUENCE_FLAG);
  OM_uint32 minor = 0;
  const gss_buffer_desc plainIn{size, const_cast<unsigned char*>(data)};
  gss_buffer_desc sealed;
  if (gss_wrap(&minor, &sender, qop != 0, qop, &plainIn, nullptr, &sealed) != GSS_S_COMPLETE) {
    if (size != 0) std::abort();
    return;
  }
  const bool changed = where < sealed.length && change != 0;
  if (changed) static_cast<unsigned char*>(sealed.value)[where] ^= change;
  gss_buffer_desc plain;
  const OM_uint32 major = gss_unwrap(&minor, &receiver, &sealed, &plain, nullptr, nullptr);
  // Every byte is checked (framing, digest, enciphered header): any change fails.
  if (changed ? major == GSS_S_COMPLETE
              : major != GSS_S_COMPLETE || plain.length != size ||
                    (size != 0 && std::memcmp(plain.value, data, size) != 0)) {
    std::abort();
  }
  gss_release_buffer(&minor, &plain);
  gss_release_buffer(&minor, &sealed);
}

void handshake(const unsigned char* bytes, std::size_t length) {
  Input in{bytes, length};
  const std::size_t where = in.byte();
  const unsigned char change = in.byte();
  Fixture& f = fixture();
  OM_uint32 minor = 0;
  gss_buffer_desc token;
  gss_ctx_id_t initiator = f.initiate(&token);
  const bool changed = where < token.length && change != 0;
  if (changed) static_cast<unsigned char*>(token.value)[where] ^= change;
  gss_ctx_id_t acceptor = nullptr;
  gss_buffer_desc reply;
  const OM_uint32 major = gss_accept_sec_context(&minor, &acceptor, f.credential, &token, nullptr,
                                                 nullptr, &reply, nullptr, nullptr, nullptr);
  // Every byte of the token is checked: exactly the unchanged token is accepted.
  const bool accepted = major == GSS_S_COMPLETE && minor == 0;
  if (accepted == changed) std::abort();
  if (accepted) {
    if (gss_process_reply_token(&minor, initiator, &reply) != GSS_S_COMPLETE ||
        initiator->state != GSS_CTX_ESTABLISHED) {
      std::abort();
    }
    gss_release_buffer(&minor, &reply);
  }
  gss_release_buffer(&minor, &token);
  gss_delete_sec_context(&minor, &acceptor);
  gss_delete_sec_context(&minor, &initiator);
}

// The framing and the fixed texts of the tokens.
constexpr unsigned char kInitialHeader[18] = {0x60, 0x81, 0x94, 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04,
                                              0x01, 0x81, 0xf5, 0x3e, 0x01, 0x03, 0x00, 0x03, 0x85};
constexpr unsigned char kCredentialHeader[3] = {0x03, 0x81, 0xdc};
constexpr unsigned char kCry1[4] = {'C', 'R', 'Y', '1'};

// Mode 3. Byte 0: bit 0 a delegating token, bit 1 the framing and fixed
// texts fuzzed too; then the fields from byte 38 of the initial token on,
// then those of the credential token from byte 23 on.
void tokenFromPlaintext(Input in) {
  const unsigned char how = in.byte();
  const bool delegating = how & 1;
  const bool rawFraming = how & 2;
  unsigned char t[kGssDelegatingTokenSize] = {};
  if (rawFraming) {
    in.fill(t, 38);
  } else {
    std::memcpy(t, kInitialHeader, sizeof kInitialHeader);
    t[15] = delegating ? 1 : 0;
    std::memcpy(t + 34, kCry1, 4);
  }
  in.fill(t + 38, kGssInitialTokenSize - 38);
  gssimpl::encipher(kNameKey, kGssKeySize, t + 55, 64);  // name and session key
  MD5Buffer(t + 34, kGssInitialTokenSize - 34, t + 18);
  gssimpl::encipher(kNameKey, kGssKeySize, t + 18, 128);
  std::size_t length = kGssInitialTokenSize;
  if (delegating) {
    unsigned char* c = t + kGssInitialTokenSize;
    if (rawFraming) {
      in.fill(c, 23);
    } else {
      std::memcpy(c, kCredentialHeader, sizeof kCredentialHeader);
      std::memcpy(c + 19, kCry1, 4);
    }
    in.fill(c + 23, kGssCredentialTokenSize - 23);
    if (!rawFraming) std::memcpy(c + 104, kInitialHeader, 3);
    MD5Buffer(c + 19, kGssCredentialTokenSize - 19, c + 3);
    gssimpl::encipher(kNameKey, kGssKeySize, c + 31, 224);
    length = kGssDelegatingTokenSize;
  }
  Fixture& f = fixture();
  OM_uint32 minor = 0;
  const gss_buffer_desc token{length, t};
  gss_ctx_id_t accepted = nullptr;
  gss_buffer_desc reply;
  gss_name_t peer = nullptr;
  gss_cred_id_t delegated = nullptr;
  if (gss_accept_sec_context(&minor, &accepted, f.credential, &token, &peer, nullptr, &reply,
                             nullptr, nullptr, &delegated) == GSS_S_COMPLETE &&
      minor == 0) {
    gss_release_buffer(&minor, &reply);
    gss_release_name(&minor, &peer);
    if (delegated != nullptr) {
      // The delegated credential opens the next link with its token.
      gss_ctx_id_t forward = nullptr;
      gss_buffer_desc next;
      if (gss_init_sec_context(&minor, delegated, &forward, f.name, 0, &next) ==
          GSS_S_CONTINUE_NEEDED) {
        gss_release_buffer(&minor, &next);
      }
      gss_delete_sec_context(&minor, &forward);
      gss_release_cred(&minor, &delegated);
    }
  }
  gss_delete_sec_context(&minor, &accepted);
}

// Mode 4. Byte 0: bit 0 the framing and "CRY1" fuzzed too; then the status
// byte and the fields from byte 23 of the reply token on.
void replyFromPlaintext(Input in) {
  const bool rawFraming = in.byte() & 1;
  unsigned char t[kGssReplyTokenSize] = {};
  if (rawFraming) {
    in.fill(t, 3);
    in.fill(t + 19, 4);
  } else {
    t[0] = 0x03;
    t[1] = 0x62;
    t[2] = in.byte();
    std::memcpy(t + 19, kCry1, 4);
  }
  in.fill(t + 23, kGssReplyTokenSize - 23);
  MD5Buffer(t + 19, kGssReplyTokenSize - 19, t + 3);
  gssimpl::encipher(kSessionKey, kGssKeySize, t + 3, 96);
  Fixture& f = fixture();
  OM_uint32 minor = 0;
  gss_buffer_desc token;
  gss_ctx_id_t initiator = f.initiate(&token);
  gss_release_buffer(&minor, &token);
  const gss_buffer_desc reply{sizeof t, t};
  const OM_uint32 major = gss_process_reply_token(&minor, initiator, &reply);
  if (major == GSS_S_COMPLETE && initiator->state != GSS_CTX_ESTABLISHED) std::abort();
  gss_delete_sec_context(&minor, &initiator);
}

// Mode 5: a sealed message. Byte 0: the count of length bytes of a long
// form (0: the shortest form); byte 1: the receiver's context flags; then
// the qop byte, the plain length, the sequence number and the receiver id
// (each XORed with the value that passes, so zeros give a good message),
// then the data. Whatever is accepted has a qop with a cipher of its own and
// a plain length within the data.
void sealedFromPlaintext(Input in) {
  const std::size_t lengthBytes = in.byte() % 8;
  gss_ctx_rec ctx;
  makeSealing(ctx, in.byte());
  ctx.receiveCounter = 5;
  const unsigned char qop = in.byte();
  const OM_uint32 n = in.be32();
  const OM_uint32 sequence = in.be32() ^ (ctx.receiveCounter + 1);
  const OM_uint32 receiver = in.be32() ^ ctx.ownId;
  const std::size_t dataLength = in.size;
  const std::size_t p = dataLength == 0 ? 16 : (dataLength + 15) / 16 * 16;
  const std::size_t L = p + 34;
  std::vector<unsigned char> m;
  m.push_back(3);
  if (lengthBytes == 0 && L < 0x80) {
    m.push_back(static_cast<unsigned char>(L));
  } else {
    const std::size_t count = lengthBytes != 0 ? lengthBytes : L < 0x100 ? 1 : L < 0x10000 ? 2 : 3;
    m.push_back(static_cast<unsigned char>(0x80 + count));
    for (std::size_t i = count; i-- > 0;) {
      m.push_back(i < sizeof(std::size_t) ? static_cast<unsigned char>(L >> (8 * i)) : 0);
    }
  }
  const std::size_t h = m.size();
  m.resize(h + L, 0);
  unsigned char* block = m.data() + h + 1;
  m[h] = 3;
  std::memcpy(block + 16, kCry1, 4);
  block[20] = qop;
  gssimpl::storeBE32(block + 21, n ^ static_cast<OM_uint32>(dataLength));
  gssimpl::storeBE32(block + 25, sequence);
  gssimpl::storeBE32(block + 29, receiver);  // its last byte lies after the block
  in.fill(m.data() + h + 34, dataLength);
  MD5Buffer(block + 16, m.size() - (h + 17), block);
  gssimpl::encipher(kSessionKey, kGssKeySize, block, 32);

  OM_uint32 minor = 0;
  const gss_buffer_desc sealed{m.size(), m.data()};
  gss_buffer_desc plain;
  int confidential = 0, qopOut = 0;
  if (gss_unwrap(&minor, &ctx, &sealed, &plain, &confidential, &qopOut) == GSS_S_COMPLETE) {
    if (qopOut > kGssMaxQop || plain.length > p) std::abort();
    gss_release_buffer(&minor, &plain);
  }
  unsigned char room[512];
  gss_buffer_desc inRoom{sizeof room, room};
  gss_unwrap_in_buffer(&minor, &ctx, &sealed, &inRoom, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Input rest{data + 1, size - 1};
  switch (data[0] % 6) {
    case 0:
      receive(rest.data, rest.size);
      break;
    case 1:
      roundTrip(rest.data, rest.size);
      break;
    case 2:
      handshake(rest.data, rest.size);
      break;
    case 3:
      tokenFromPlaintext(rest);
      break;
    case 4:
      replyFromPlaintext(rest);
      break;
    default:
      sealedFromPlaintext(rest);
      break;
  }
  return 0;
}
