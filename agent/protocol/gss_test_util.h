// Helpers of the security layer's tests: a key source registered as the
// layer's callbacks (a table of machine names and their 32-byte keys), and a
// pair of established contexts made by our own initiator and acceptor.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/protocol/gss.h"
#include "agent/protocol/gss_context.h"

namespace gsstest {

// The bytes of a buffer or of a raw area, for comparisons.
inline std::vector<unsigned char> bytesOf(const unsigned char* p, std::size_t n) {
  return std::vector<unsigned char>(p, p + n);
}
inline std::vector<unsigned char> bytesOf(const GSSBuffer& b) {
  return bytesOf(b.bytes(), b.length());
}

using Key = std::array<unsigned char, kGssKeySize>;

// A key whose bytes are seed, seed + 1, ...
inline Key makeKey(unsigned char seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + i);
  return key;
}

// The registered key source. Tests change the table and the switches freely;
// every test starts from install().
struct KeySource {
  std::map<std::string, Key> machineKeys;
  std::map<std::string, Key> userKeys;       // slot 1, by "first|second|third"
  std::map<std::string, Key> anonymousKeys;  // slot 2, the same
  int checkPiHashResult = 0;
  int sessionKeyResult = 0;
  std::vector<std::string> userFieldsSeen;

  static KeySource& instance() {
    static KeySource source;
    return source;
  }

  // Registers every slot and clears the table.
  static void install() {
    instance() = KeySource();
    gss_callbacks table;
    table.machineKey = [](const char* name, OM_uint32, unsigned char* key, std::size_t* length) {
      auto& keys = instance().machineKeys;
      auto it = keys.find(name != nullptr ? name : "");
      if (it == keys.end()) return 5020;
      std::memcpy(key, it->second.data(), kGssKeySize);
      *length = kGssKeySize;
      return 0;
    };
    table.userKey = [](const char* a, const char* b, const char* c, unsigned char* key,
                       std::size_t* length) {
      return lookup(instance().userKeys, a, b, c, key, length);
    };
    table.anonymousKey = [](const char* a, const char* b, const char* c, unsigned char* key,
                            std::size_t* length) {
      return lookup(instance().anonymousKeys, a, b, c, key, length);
    };
    table.getNewSessionKey = [](unsigned char* key, std::size_t length) {
      if (instance().sessionKeyResult != 0) return instance().sessionKeyResult;
      for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(0xa0 + i);
      return 0;
    };
    table.checkPiHash = [](const char*, const unsigned char*, std::size_t) {
      return instance().checkPiHashResult;
    };
    table.pluginName = [](const char*, unsigned char* out, std::size_t length,
                          const gss_name_rec*) {
      std::strncpy(reinterpret_cast<char*>(out), "jxkeystore", length);
      return 0;
    };
    table.piHash = [](const char*, const unsigned char*, unsigned char*, std::size_t) { return 0; };
    const unsigned char version[4] = {1, 0, 0, 0};
    ASSERT_EQ(gss_setCallbacks(&table, version), 0u);
  }

 private:
  static int lookup(const std::map<std::string, Key>& keys, const char* a, const char* b,
                    const char* c, unsigned char* key, std::size_t* length) {
    const std::string fields = std::string(a) + "|" + b + "|" + c;
    instance().userFieldsSeen.push_back(fields);
    auto it = keys.find(fields);
    if (it == keys.end()) return 5020;
    std::memcpy(key, it->second.data(), kGssKeySize);
    *length = kGssKeySize;
    return 0;
  }
};

// A name of the given type (the text without its NUL unless counted in).
inline gss_name_t importName(const std::string& text, gss_const_OID type, bool withNul = true) {
  OM_uint32 minor = 0;
  gss_buffer_desc buffer{text.size() + (withNul ? 1 : 0), const_cast<char*>(text.c_str())};
  gss_name_t name = nullptr;
  EXPECT_EQ(gss_import_name(&minor, &buffer, type, &name), 0u);
  return name;
}

// Owns a name for a test.
struct Name {
  explicit Name(const std::string& text, gss_const_OID type = GSS_C_NT_MACHINE_UID_NAME)
      : name(importName(text, type)) {}
  ~Name() {
    if (name != nullptr) gss_release_name(nullptr, &name);
  }
  gss_name_t name;
};

// An initiator holder (our own name "AGENT") and an acceptor holder
// ("SERVER"), started or established through the GSSContext wrappers.
struct Pair {
  Name ownName{"AGENT"};
  Name serverName{"SERVER"};
  GSSContext initiator;
  GSSContext acceptor;

  // Credentials for both sides (the server's key may differ) and the
  // initiator's first token.
  GSSBuffer start(const Key& serverKey = makeKey(1)) {
    KeySource::instance().machineKeys["AGENT"] = makeKey(1);
    KeySource::instance().machineKeys["SERVER"] = serverKey;
    GSSContext::acquireCredential(&initiator.credential(), ownName.name, GSS_JX7_MECHANISM);
    GSSContext::acquireCredential(&acceptor.credential(), serverName.name, GSS_JX7_MECHANISM);
    return initiator.initSecContext(nullptr, 0, ownName.name);
  }

  void establish() {
    GSSBuffer token = start();
    GSSBuffer reply = acceptor.acceptSecContext(token.bytes(), token.length());
    initiator.initSecContext(reply.bytes(), reply.length());
  }
};

// Runs `call` and returns the GSSException it raised (major, minor), or
// {~0, ~0} when it raised none.
template <class F>
std::pair<OM_uint32, OM_uint32> raised(F call) {
  try {
    call();
  } catch (const GSSException& e) {
    return {e.major(), e.minor()};
  }
  return {~0u, ~0u};
}

}  // namespace gsstest
