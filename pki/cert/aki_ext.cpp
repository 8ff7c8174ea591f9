// The authority key identifier extension (2.5.29.35): key identifier,
// authority certificate issuer and serial number, each optional, filled from
// the issuer's certificate (RFC 5280 4.2.1.1).
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

constexpr int kAkiNid = 90;
constexpr int kAkiSkiNid = 82;

// The options of zrpki_aki_ext_set_from_issuer.
constexpr int kKeyIdIfAny = 1;
constexpr int kKeyIdRequired = 2;
constexpr int kIssuerIfAny = 4;
constexpr int kIssuerRequired = 8;

int akiFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void* newAki() { return mvopenssl_AUTHORITY_KEYID_new(); }
void freeAki(void* value) { mvopenssl_AUTHORITY_KEYID_free(static_cast<AUTHORITY_KEYID*>(value)); }
int encodeAki(const void* value, unsigned char** der) {
  return mvopenssl_i2d_AUTHORITY_KEYID(static_cast<const AUTHORITY_KEYID*>(value), der);
}
void* decodeAki(const unsigned char** der, long length) {
  return mvopenssl_d2i_AUTHORITY_KEYID(nullptr, der, length);
}

const zrpki::ValueKind kAki = {kAkiNid,
                               "2.5.29.35",
                               newAki,
                               freeAki,
                               encodeAki,
                               decodeAki,
                               "creating auth key id structure",
                               "creating authority key id",
                               "creating authority key ID structure",
                               "converting authority key ID structure"};

// The decoded value behind `ext`, or null with an entry.
AUTHORITY_KEYID* akiOf(int version, Zrpki_Extension* ext) {
  zrpki::ValueExt* object = zrpki::valueExtOf(version, ext, kAki);
  return object == nullptr ? nullptr : static_cast<AUTHORITY_KEYID*>(object->value);
}

// Copies the octets of `string` out, or fails with `missing` (code 3).
int copyString(int version, const ASN1_STRING* string, const char* missing, unsigned char** out,
               int* length) {
  const int size = string == nullptr ? 0 : mvopenssl_ASN1_STRING_length(string);
  if (size <= 0) return akiFail(version, zrpki::kErrParameter, missing);
  return zrpki::copyBytes(version, mvopenssl_ASN1_STRING_get0_data(string), size, out, length);
}

// The issuer's own subject key identifier as `aki`'s key identifier.
int takeKeyId(int version, X509* issuer, AUTHORITY_KEYID* aki) {
  const int at = mvopenssl_X509_get_ext_by_NID(issuer, kAkiSkiNid, -1);
  X509_EXTENSION* found = at < 0 ? nullptr : mvopenssl_X509_get_ext(issuer, at);
  if (found == nullptr) {
    return akiFail(version, zrpki::kErrUnderlying,
                   "searching for subject key identifier of issuer");
  }
  auto* keyid = static_cast<ASN1_OCTET_STRING*>(mvopenssl_X509V3_EXT_d2i(found));
  if (keyid == nullptr) {
    return akiFail(version, zrpki::kErrUnderlying,
                   "unable to get subject key identifier of issuer");
  }
  mvopenssl_ASN1_STRING_free(aki->keyid);
  aki->keyid = keyid;
  return 0;
}

// The issuer's issuer name (as a directory name) and serial number.
int takeIssuerAndSerial(int version, X509* issuer, AUTHORITY_KEYID* aki) {
  X509_NAME* name = mvopenssl_X509_NAME_dup(mvopenssl_X509_get_issuer_name(issuer));
  if (name == nullptr)
    return akiFail(version, zrpki::kErrUnderlying, "unable to get name of issuer");
  ASN1_INTEGER* serial = mvopenssl_ASN1_INTEGER_dup(mvopenssl_X509_get0_serialNumber(issuer));
  if (serial == nullptr) {
    mvopenssl_X509_NAME_free(name);
    return akiFail(version, zrpki::kErrUnderlying,
                   "unable to get serial number of issuer certificate");
  }
  OPENSSL_STACK* names = mvopenssl_OPENSSL_sk_new_null();
  GENERAL_NAME* entry = names == nullptr ? nullptr : mvopenssl_GENERAL_NAME_new();
  if (entry != nullptr) {
    entry->type = GEN_DIRNAME;
    entry->d.directoryName = name;
    name = nullptr;
  }
  if (entry == nullptr || mvopenssl_OPENSSL_sk_push(names, entry) <= 0) {
    mvopenssl_GENERAL_NAME_free(entry);
    if (names != nullptr) mvopenssl_OPENSSL_sk_free(names);
    mvopenssl_X509_NAME_free(name);
    mvopenssl_ASN1_INTEGER_free(serial);
    return akiFail(version, zrpki::kErrUnderlying,
                   "setting the issuer name into the authority key identifier");
  }
  if (aki->issuer != nullptr) {
    mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(aki->issuer),
                                  zrpki_general_name_free);
  }
  mvopenssl_ASN1_INTEGER_free(aki->serial);
  aki->issuer = reinterpret_cast<GENERAL_NAMES*>(names);
  aki->serial = serial;
  return 0;
}

// Fills a new value from `issuer` by the options: null with an entry when a
// required part, or every part, could not be set.
AUTHORITY_KEYID* fromIssuer(int version, X509* issuer, int options) {
  auto* aki = static_cast<AUTHORITY_KEYID*>(newAki());
  if (aki == nullptr) {
    akiFail(version, zrpki::kErrMemory, "creating authority key id");
    return nullptr;
  }
  // Down one for every part set, up one for every optional part missing.
  int missing = 0;
  bool failed = false;
  if ((options & (kKeyIdIfAny | kKeyIdRequired)) != 0) {
    if (takeKeyId(version, issuer, aki) == 0) {
      --missing;
    } else if ((options & kKeyIdRequired) != 0) {
      failed = akiFail(version, zrpki::kErrUnderlying, "setting key id") != 0;
    } else {
      ++missing;
    }
  }
  if (!failed && (options & (kIssuerIfAny | kIssuerRequired)) != 0) {
    if (takeIssuerAndSerial(version, issuer, aki) == 0) {
      --missing;
    } else if ((options & kIssuerRequired) != 0) {
      failed =
          akiFail(version, zrpki::kErrUnderlying, "setting issuer name and serial number") != 0;
    } else {
      ++missing;
    }
  }
  if (!failed && missing > 0) {
    failed = akiFail(version, zrpki::kErrUnderlying, "setting authority key id") != 0;
  }
  if (failed) {
    freeAki(aki);
    return nullptr;
  }
  return aki;
}

// One general name as OpenSSL prints it, a directory name in the
// slash-separated one-line form ("DirName:/CN=…/O=…").
bool printName(BIO* bio, GENERAL_NAME* name) {
  if (name->type != GEN_DIRNAME) return mvopenssl_GENERAL_NAME_print(bio, name) == 1;
  char* line = mvopenssl_X509_NAME_oneline(name->d.directoryName, nullptr, 0);
  const bool printed = line != nullptr && mvopenssl_BIO_printf(bio, "DirName:%s", line) > 0;
  mvopenssl_CRYPTO_free(line, __FILE_NAME__, __LINE__);
  return printed;
}

}  // namespace

extern "C" {

int zrpki_create_aki_ext(int version, Zrpki_Extension** ext) {
  return zrpki::createValueExt(version, kAki, ext);
}

int zrpki_aki_ext_set_from_issuer(int version, Zrpki_Extension* ext, Zrpki_Cert* issuer,
                                  int options) {
  if (ext == nullptr)
    return akiFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  if (issuer == nullptr)
    return akiFail(version, zrpki::kErrUnderlying, "issuer cert not specified");
  zrpki::ValueExt* object = zrpki::valueExtOf(version, ext, kAki);
  if (object == nullptr) return -1;
  X509* x509 = nullptr;
  if (zrpki_cert_get_x509(version, issuer, &x509) != 0) {
    return akiFail(version, zrpki::kErrUnderlying, "converting cert to X509");
  }
  AUTHORITY_KEYID* aki = nullptr;
  if ((options & (kKeyIdIfAny | kKeyIdRequired | kIssuerIfAny | kIssuerRequired)) == 0) {
    akiFail(version, zrpki::kErrUnderlying, "authority key id options");
  } else {
    aki = fromIssuer(version, x509, options);
  }
  mvopenssl_X509_free(x509);
  if (aki == nullptr) return -1;
  zrpki::replaceValue(object, aki);
  // Entries of a part that was wanted only if available go with success.
  zrpkiex_error_clear(version);
  return 0;
}

int zrpkiex_aki_ext_get_keyid(int version, Zrpki_Extension* ext, unsigned char** keyid,
                              int* length) {
  zrpki::Trace trace("zrpkiex_aki_ext_get_keyid", kModCert, version, ext, keyid, length);
  const AUTHORITY_KEYID* aki = akiOf(version, ext);
  if (aki == nullptr) return trace.ret(-1);
  return trace.ret(copyString(version, aki->keyid, "NULL keyid value", keyid, length));
}

int zrpkiex_aki_ext_get_serial(int version, Zrpki_Extension* ext, unsigned char** serial,
                               int* length) {
  zrpki::Trace trace("zrpkiex_aki_ext_get_serial", kModCert, version, ext, serial, length);
  const AUTHORITY_KEYID* aki = akiOf(version, ext);
  if (aki == nullptr) return trace.ret(-1);
  return trace.ret(copyString(version, aki->serial, "NULL serial value", serial, length));
}

int zrpkiex_aki_ext_get_issuer(int version, Zrpki_Extension* ext, unsigned char** issuer,
                               int* length) {
  zrpki::Trace trace("zrpkiex_aki_ext_get_issuer", kModCert, version, ext, issuer, length);
  const AUTHORITY_KEYID* aki = akiOf(version, ext);
  if (aki == nullptr) return trace.ret(-1);
  auto* names = reinterpret_cast<const OPENSSL_STACK*>(aki->issuer);
  if (names == nullptr)
    return trace.ret(akiFail(version, zrpki::kErrParameter, "NULL issuer value"));
  BIO* bio = mvopenssl_BIO_new(mvopenssl_BIO_s_mem());
  if (bio == nullptr) return trace.ret(akiFail(version, zrpki::kErrMemory, "Allocating value"));
  bool printed = true;
  const int count = mvopenssl_OPENSSL_sk_num(names);
  for (int i = 0; i < count && printed; ++i) {
    auto* name = static_cast<GENERAL_NAME*>(mvopenssl_OPENSSL_sk_value(names, i));
    printed = (i == 0 || mvopenssl_BIO_write(bio, "\n", 1) == 1) && printName(bio, name);
  }
  char* data = nullptr;
  const long size = mvopenssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  int result = -1;
  if (!printed || size < 0) {
    akiFail(version, zrpki::kErrUnderlying, "printing issuer names");
  } else if (size == 0) {
    akiFail(version, zrpki::kErrParameter, "NULL issuer value");
  } else {
    result = zrpki::copyBytes(version, reinterpret_cast<const unsigned char*>(data),
                              static_cast<int>(size), issuer, length);
  }
  mvopenssl_BIO_free(bio);
  return trace.ret(result);
}

}  // extern "C"
