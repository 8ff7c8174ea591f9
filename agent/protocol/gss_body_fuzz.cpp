// Fuzz target of the security layer's parsers of peer bytes. The first byte
// picks what the rest is:
//   0: a received "GSS" body: classified, accepted as an initial token,
//      checked as a reply token and unsealed;
//   1: a body that is sealed (byte 1 gives the qop), has one byte changed
//      (bytes 2-3 give where and how) and is unsealed: a changed message must
//      fail, an unchanged one come back as it was;
//   2: a change to a genuine initial token (bytes 1-2): exactly the unchanged
//      token is accepted, and its reply establishes the initiator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/protocol/gss.h"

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

void roundTrip(const unsigned char* data, std::size_t size) {
  if (size < 3) return;
  const int qop = data[0] % 7;
  const std::size_t where = data[1];
  const unsigned char change = data[2];
  data += 3;
  size -= 3;
  gss_ctx_rec sender, receiver;
  makeSealing(sender, 0);
  makeSealing(receiver, GSS_C_SEQUENCE_FLAG);
  OM_uint32 minor = 0;
  const gss_buffer_desc in{size, const_cast<unsigned char*>(data)};
  gss_buffer_desc sealed;
  if (gss_wrap(&minor, &sender, qop != 0, qop, &in, nullptr, &sealed) != GSS_S_COMPLETE) {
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

void handshake(const unsigned char* data, std::size_t size) {
  if (size < 2) return;
  Fixture& f = fixture();
  OM_uint32 minor = 0;
  gss_buffer_desc token;
  gss_ctx_id_t initiator = f.initiate(&token);
  const bool changed = data[0] < token.length && data[1] != 0;
  if (changed) static_cast<unsigned char*>(token.value)[data[0]] ^= data[1];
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      receive(data + 1, size - 1);
      break;
    case 1:
      roundTrip(data + 1, size - 1);
      break;
    default:
      handshake(data + 1, size - 1);
      break;
  }
  return 0;
}
