// The key usage extension (2.5.29.15): a 16-bit flag mask over the named
// bits of RFC 5280's KeyUsage, kept as a BIT STRING and written into the
// object's OpenSSL extension (always critical) at each change.
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

constexpr int kKeyUsageNid = 83;
// The flag of each named bit, bit 0 (digitalSignature) to 8 (decipherOnly).
constexpr unsigned kFlags[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x8000};
constexpr unsigned kAllFlags = 0x80FF;

struct KuExt {
  const Zrpki_ExtensionOps* ops;
  int64_t references;
  X509_EXTENSION* extension;  // created critical
  ASN1_BIT_STRING* bits;      // empty: every usage
};

KuExt* kuOf(void* iface) { return static_cast<KuExt*>(zrpki::objectOf(iface)); }

int kuFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void kuRelease(int version, void* iface) {
  KuExt* ku = kuOf(iface);
  if (!zrpki::dropReference(ku)) return;
  mvopenssl_X509_EXTENSION_free(ku->extension);
  mvopenssl_ASN1_STRING_free(ku->bits);
  zrpki_mem_free(version, ku);
}

void* kuQuery(int version, void* iface, Zrpki_IID iid);

int kuGetOid(int version, Zrpki_Extension*, char** oid) {
  return zrpki::fixedOid(version, "2.5.29.15", oid);
}

int kuSetCritical(int, Zrpki_Extension*, int) { return 0; }

int kuGetCritical(int, Zrpki_Extension*, int* critical) {
  *critical = 1;
  return 0;
}

int kuGetX509(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr || out == nullptr) {
    return kuFail(version, zrpki::kErrParameter,
                  "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  const KuExt* ku = kuOf(ext);
  if (ku->extension == nullptr) {
    return kuFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  *out = mvopenssl_X509_EXTENSION_dup(ku->extension);
  if (*out == nullptr) {
    return kuFail(version, zrpki::kErrUnderlying, "duplicating internal X509_EXTENSION object");
  }
  return 0;
}

// Takes `bits` (owned) when its encoding becomes the extension's value.
int adoptBits(int version, KuExt* ku, ASN1_BIT_STRING* bits) {
  unsigned char* der = nullptr;
  ASN1_OCTET_STRING* value = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  const int length = value == nullptr ? -1 : mvopenssl_i2d_ASN1_BIT_STRING(bits, &der);
  int result = -1;
  if (value == nullptr) {
    kuFail(version, zrpki::kErrMemory, "creating key usage der string");
  } else if (length <= 0) {
    kuFail(version, zrpki::kErrUnderlying, "extracting extension value");
  } else if (mvopenssl_ASN1_STRING_set(value, der, length) != 1) {
    kuFail(version, zrpki::kErrUnderlying, "setting ASN1 string");
  } else if (mvopenssl_X509_EXTENSION_set_data(ku->extension, value) != 1) {
    kuFail(version, zrpki::kErrUnderlying, "setting value on X509_EXTENSION object");
  } else {
    mvopenssl_ASN1_STRING_free(ku->bits);
    ku->bits = bits;
    bits = nullptr;
    result = 0;
  }
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  mvopenssl_ASN1_STRING_free(value);
  mvopenssl_ASN1_STRING_free(bits);
  return result;
}

int kuSetX509(int version, X509_EXTENSION* in, Zrpki_Extension* ext) {
  if (in == nullptr || ext == nullptr) {
    return kuFail(version, zrpki::kErrParameter,
                  "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  KuExt* ku = kuOf(ext);
  if (ku->extension == nullptr) {
    return kuFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  const ASN1_OCTET_STRING* value = mvopenssl_X509_EXTENSION_get_data(in);
  const unsigned char* data = value == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(value);
  if (data == nullptr) return kuFail(version, zrpki::kErrParameter, "null X509_EXTENSION member");
  ASN1_BIT_STRING* bits =
      mvopenssl_d2i_ASN1_BIT_STRING(nullptr, &data, mvopenssl_ASN1_STRING_length(value));
  if (bits == nullptr) return kuFail(version, zrpki::kErrUnderlying, "converting X509 extension");
  // The value is taken over as it was encoded.
  ASN1_OCTET_STRING* copy = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  const bool ok = copy != nullptr &&
                  mvopenssl_ASN1_STRING_set(copy, mvopenssl_ASN1_STRING_get0_data(value),
                                            mvopenssl_ASN1_STRING_length(value)) == 1 &&
                  mvopenssl_X509_EXTENSION_set_data(ku->extension, copy) == 1;
  mvopenssl_ASN1_STRING_free(copy);
  if (!ok) {
    mvopenssl_ASN1_STRING_free(bits);
    return kuFail(version, zrpki::kErrUnderlying, "setting value on X509_EXTENSION object");
  }
  mvopenssl_ASN1_STRING_free(ku->bits);
  ku->bits = bits;
  return 0;
}

int kuGetNid(int, Zrpki_Extension*) { return kKeyUsageNid; }

const Zrpki_ExtensionOps kKuOps = {
    0, kuRelease, kuQuery, kuGetOid, kuSetCritical, kuGetCritical, kuGetX509, kuSetX509, kuGetNid};
const zrpki::InterfaceEntry kKuInterfaces[] = {{&zrpki_iid_Extension, 0, &kKuOps}};

void* kuQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kKuInterfaces);
}

// The key usage object behind `ext`, or null with an entry.
KuExt* keyUsage(int version, Zrpki_Extension* ext) {
  if (ext == nullptr) {
    kuFail(version, zrpki::kErrParameter, "null Zrpki_Extension parameter");
    return nullptr;
  }
  if (ext->ops != &kKuOps) {
    kuFail(version, zrpki::kErrParameter, "invalid parameter");
    return nullptr;
  }
  return kuOf(ext);
}

}  // namespace

extern "C" {

int zrpki_create_ku_ext(int version, Zrpki_Extension** ext) {
  *ext = nullptr;
  auto* ku = static_cast<KuExt*>(zrpki_mem_alloc(version, sizeof(KuExt)));
  if (ku == nullptr) return kuFail(version, zrpki::kErrMemory, "creating key usage structure");
  ku->bits = mvopenssl_ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  ku->extension = ku->bits == nullptr ? nullptr : zrpki::emptyExtension(kKeyUsageNid, true);
  if (ku->extension == nullptr) {
    const bool noBits = ku->bits == nullptr;
    mvopenssl_ASN1_STRING_free(ku->bits);
    zrpki_mem_free(version, ku);
    return noBits ? kuFail(version, zrpki::kErrMemory, "creating ASN1_BIT_STRING")
                  : kuFail(version, zrpki::kErrUnderlying, "creating X509 extension object");
  }
  kuQuery(version, ku, nullptr);
  *ext = reinterpret_cast<Zrpki_Extension*>(ku);
  return 0;
}

int zrpkiex_ku_ext_get_key_usage(int version, Zrpki_Extension* ext, int* usage) {
  zrpki::Trace trace("zrpkiex_ku_ext_get_key_usage", kModCert, version, ext, usage);
  const KuExt* ku = keyUsage(version, ext);
  if (ku == nullptr) return trace.ret(-1);
  if (ku->extension == nullptr || ku->bits == nullptr || usage == nullptr) {
    return trace.ret(kuFail(version, zrpki::kErrParameter, "bad Zrpki_Extension parameter"));
  }
  if (mvopenssl_ASN1_STRING_length(ku->bits) == 0) {
    *usage = 0xFFFF;  // no bits: every usage
    return trace.ret(0);
  }
  unsigned mask = 0;
  for (int bit = 0; bit < 9; ++bit) {
    if (mvopenssl_ASN1_BIT_STRING_get_bit(ku->bits, bit) == 1) mask |= kFlags[bit];
  }
  if (mask == 0) return trace.ret(kuFail(version, zrpki::kErrUnderlying, "retrieving key usage"));
  *usage = static_cast<int>(mask);
  return trace.ret(0);
}

int zrpkiex_ku_ext_set_key_usage(int version, Zrpki_Extension* ext, unsigned int usage) {
  zrpki::Trace trace("zrpkiex_ku_ext_set_key_usage", kModCert, version, ext, usage);
  KuExt* ku = keyUsage(version, ext);
  if (ku == nullptr) return trace.ret(-1);
  if ((usage & ~kAllFlags) != 0) {
    return trace.ret(kuFail(version, zrpki::kErrParameter, "invalid key usage flag"));
  }
  if (ku->extension == nullptr) {
    return trace.ret(kuFail(version, zrpki::kErrParameter, "bad Zrpki_Extension parameter"));
  }
  ASN1_BIT_STRING* bits = mvopenssl_ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  if (bits == nullptr) {
    return trace.ret(kuFail(version, zrpki::kErrMemory, "creating key usage structure"));
  }
  for (int bit = 0; bit < 9; ++bit) {
    if ((usage & kFlags[bit]) != 0 && mvopenssl_ASN1_BIT_STRING_set_bit(bits, bit, 1) != 1) {
      mvopenssl_ASN1_STRING_free(bits);
      return trace.ret(kuFail(version, zrpki::kErrUnderlying, "creating key usage bit string"));
    }
  }
  return trace.ret(adoptBits(version, ku, bits));
}

}  // extern "C"
