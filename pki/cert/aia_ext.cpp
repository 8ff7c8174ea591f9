// The authority information access extension (1.3.6.1.5.5.7.1.1): a list
// of access descriptions (OCSP responder URIs; caIssuers URIs, directory
// names and e-mail addresses) that is the working value and is encoded into
// the object's OpenSSL extension (never critical) whenever it is handed out.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"
#include "pki/utils/utils.h"

namespace {

using zrpki::kModCert;

constexpr int kAiaNid = 177;
constexpr int kOcspNid = 178;
constexpr int kCaIssuersNid = 179;

struct AiaExt {
  const Zrpki_ExtensionOps* ops;
  int64_t references;
  X509_EXTENSION* extension;
  AUTHORITY_INFO_ACCESS* access;
};

AiaExt* aiaOf(void* iface) { return static_cast<AiaExt*>(zrpki::objectOf(iface)); }

int aiaFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void freeDescription(void* description) {
  mvopenssl_ACCESS_DESCRIPTION_free(static_cast<ACCESS_DESCRIPTION*>(description));
}

OPENSSL_STACK* stackOf(AUTHORITY_INFO_ACCESS* access) {
  return reinterpret_cast<OPENSSL_STACK*>(access);
}

void freeAccess(AUTHORITY_INFO_ACCESS* access) {
  if (access != nullptr) mvopenssl_OPENSSL_sk_pop_free(stackOf(access), freeDescription);
}

void aiaRelease(int version, void* iface) {
  AiaExt* aia = aiaOf(iface);
  if (!zrpki::dropReference(aia)) return;
  mvopenssl_X509_EXTENSION_free(aia->extension);
  freeAccess(aia->access);
  zrpki_mem_free(version, aia);
}

void* aiaQuery(int version, void* iface, Zrpki_IID iid);

int aiaGetOid(int version, Zrpki_Extension*, char** oid) {
  return zrpki::fixedOid(version, "1.3.6.1.5.5.7.1.1", oid);
}

int aiaSetCritical(int, Zrpki_Extension*, int) { return 0; }

int aiaGetCritical(int, Zrpki_Extension*, int* critical) {
  *critical = 0;
  return 0;
}

int aiaGetX509(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr || out == nullptr) {
    return aiaFail(version, zrpki::kErrParameter,
                   "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  AiaExt* aia = aiaOf(ext);
  if (aia->extension == nullptr || aia->access == nullptr) {
    return aiaFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  unsigned char* der = nullptr;
  const int length = mvopenssl_i2d_AUTHORITY_INFO_ACCESS(aia->access, &der);
  const int result = zrpki::installValue(version, aia->extension, der, length, out);
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  return result;
}

int aiaSetX509(int version, X509_EXTENSION* in, Zrpki_Extension* ext) {
  if (in == nullptr || ext == nullptr) {
    return aiaFail(version, zrpki::kErrParameter,
                   "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  AiaExt* aia = aiaOf(ext);
  const ASN1_OCTET_STRING* value = mvopenssl_X509_EXTENSION_get_data(in);
  const unsigned char* data = value == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(value);
  if (data == nullptr) return aiaFail(version, zrpki::kErrParameter, "null X509_EXTENSION member");
  AUTHORITY_INFO_ACCESS* access =
      mvopenssl_d2i_AUTHORITY_INFO_ACCESS(nullptr, &data, mvopenssl_ASN1_STRING_length(value));
  if (access == nullptr)
    return aiaFail(version, zrpki::kErrUnderlying, "converting X509 extension");
  X509_EXTENSION* copy = mvopenssl_X509_EXTENSION_dup(in);
  if (copy == nullptr) {
    freeAccess(access);
    return aiaFail(version, zrpki::kErrUnderlying, "duplicating internal X509_EXTENSION object");
  }
  mvopenssl_X509_EXTENSION_free(aia->extension);
  freeAccess(aia->access);
  aia->extension = copy;
  aia->access = access;
  return 0;
}

int aiaGetNid(int, Zrpki_Extension*) { return kAiaNid; }

const Zrpki_ExtensionOps kAiaOps = {0,          aiaRelease,     aiaQuery,
                                    aiaGetOid,  aiaSetCritical, aiaGetCritical,
                                    aiaGetX509, aiaSetX509,     aiaGetNid};
const zrpki::InterfaceEntry kAiaInterfaces[] = {{&zrpki_iid_Extension, 0, &kAiaOps}};

void* aiaQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kAiaInterfaces);
}

// The object behind `ext` when it is of this kind; null with an entry.
AiaExt* aiaExt(int version, Zrpki_Extension* ext, int code, const char* missing) {
  if (ext == nullptr) {
    aiaFail(version, code, missing);
    return nullptr;
  }
  if (ext->ops != &kAiaOps) {
    aiaFail(version, zrpki::kErrParameter, "invalid parameter");
    return nullptr;
  }
  return aiaOf(ext);
}

// Appends a description of the method (1: OCSP, else caIssuers) whose
// location of `kind` holds `text` (a directory name as an RFC 2253 text).
int addAccess(int version, Zrpki_Extension* ext, int method, const char* text, int kind) {
  if (text == nullptr) return aiaFail(version, zrpki::kErrParameter, "invalid parameter");
  AiaExt* aia = aiaExt(version, ext, zrpki::kErrUnderlying, "retrieving interface instance");
  if (aia == nullptr) return -1;
  if (*text == '\0') {
    return aiaFail(version, zrpki::kErrParameter,
                   kind == GEN_DIRNAME ? "blank DN not permitted"
                   : kind == GEN_EMAIL ? "blank email not permitted"
                                       : "blank URI not permitted");
  }
  if (kind == GEN_EMAIL && zrpki_check_email(text) != 0) {
    return aiaFail(version, zrpki::kErrParameter, "email address is not rfc822 compliant");
  }
  ACCESS_DESCRIPTION* description = mvopenssl_ACCESS_DESCRIPTION_new();
  if (description == nullptr) return aiaFail(version, zrpki::kErrMemory, "creating general name");
  ASN1_OBJECT* object = mvopenssl_OBJ_nid2obj(method == 1 ? kOcspNid : kCaIssuersNid);
  if (object == nullptr) {
    mvopenssl_ACCESS_DESCRIPTION_free(description);
    return aiaFail(version, zrpki::kErrUnderlying, "setting type of ACCESS_DESCRIPTION object");
  }
  mvopenssl_ASN1_OBJECT_free(description->method);
  description->method = object;
  GENERAL_NAME* location = description->location;
  int result = 0;
  if (kind == GEN_DIRNAME) {
    X509_NAME* name = nullptr;
    if (zrpki_ldapdn_str_to_x509_name(version, text, &name) != 0) {
      result = aiaFail(version, zrpki::kErrMemory, "creating X509_NAME");
    } else {
      location->type = GEN_DIRNAME;
      location->d.directoryName = name;
    }
  } else {
    ASN1_IA5STRING* ia5 = mvopenssl_ASN1_STRING_type_new(V_ASN1_IA5STRING);
    if (ia5 == nullptr) {
      result = aiaFail(version, zrpki::kErrMemory, "creating IA5String");
    } else {
      location->type = kind;
      location->d.ia5 = ia5;
      if (mvopenssl_ASN1_STRING_set(ia5, text, static_cast<int>(strlen(text))) != 1) {
        result = aiaFail(version, zrpki::kErrUnderlying, "seting IA5String");
      }
    }
  }
  if (result == 0 && mvopenssl_OPENSSL_sk_push(stackOf(aia->access), description) <= 0) {
    result = aiaFail(version, zrpki::kErrUnderlying,
                     "adding access description to authority info access");
  }
  if (result != 0) mvopenssl_ACCESS_DESCRIPTION_free(description);
  return result;
}

// The first location of the method and kind as a new text: its length.
int getAccess(int version, Zrpki_Extension* ext, int method, int kind, char** text) {
  if (text == nullptr) return aiaFail(version, zrpki::kErrParameter, "invalid parameter");
  AiaExt* aia = aiaExt(version, ext, zrpki::kErrParameter, "null Zrpki_Extension");
  if (aia == nullptr) return -1;
  const int count = aia->access == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(stackOf(aia->access));
  if (count <= 0) {
    return aiaFail(version, zrpki::kErrParameter, "no authority information access extension");
  }
  const int nid = method == 1 ? kOcspNid : kCaIssuersNid;
  const GENERAL_NAME* found = nullptr;
  for (int i = 0; i < count && found == nullptr; ++i) {
    const auto* description =
        static_cast<const ACCESS_DESCRIPTION*>(mvopenssl_OPENSSL_sk_value(stackOf(aia->access), i));
    if (description != nullptr && description->location != nullptr &&
        mvopenssl_OBJ_obj2nid(description->method) == nid && description->location->type == kind) {
      found = description->location;
    }
  }
  if (found == nullptr) {
    return aiaFail(version, zrpki::kErrParameter, "no access description of the specified type");
  }
  if (kind == GEN_DIRNAME) return zrpki_x509_name_to_rfc2253(version, text, found->d.directoryName);
  const int length = found->d.ia5 == nullptr ? 0 : mvopenssl_ASN1_STRING_length(found->d.ia5);
  if (length <= 0) return aiaFail(version, zrpki::kErrParameter, "no access description");
  auto* copy = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return aiaFail(version, zrpki::kErrMemory, "creating name");
  memset(copy, 0, static_cast<size_t>(length) + 1);
  memcpy(copy, mvopenssl_ASN1_STRING_get0_data(found->d.ia5), static_cast<size_t>(length));
  *text = copy;
  return length;
}

}  // namespace

extern "C" {

int zrpkiex_create_aia_ext(int version, Zrpki_Extension** ext) {
  zrpki::Trace trace("zrpkiex_create_aia_ext", kModCert, version, ext);
  if (ext == nullptr) return trace.ret(aiaFail(version, zrpki::kErrParameter, "invalid parameter"));
  *ext = nullptr;
  auto* aia = static_cast<AiaExt*>(zrpki_mem_alloc(version, sizeof(AiaExt)));
  if (aia == nullptr) {
    return trace.ret(aiaFail(version, zrpki::kErrMemory, "creating authinfoaccess structure"));
  }
  aia->extension = zrpki::emptyExtension(kAiaNid, false);
  if (aia->extension == nullptr) {
    zrpki_mem_free(version, aia);
    return trace.ret(aiaFail(version, zrpki::kErrUnderlying, "creating X509 extension object"));
  }
  aia->access = reinterpret_cast<AUTHORITY_INFO_ACCESS*>(mvopenssl_OPENSSL_sk_new_null());
  if (aia->access == nullptr) {
    mvopenssl_X509_EXTENSION_free(aia->extension);
    zrpki_mem_free(version, aia);
    return trace.ret(aiaFail(version, zrpki::kErrMemory, "creating authority access info"));
  }
  aiaQuery(version, aia, nullptr);
  *ext = reinterpret_cast<Zrpki_Extension*>(aia);
  return trace.ret(0);
}

int zrpkiex_aia_ext_add_ocsp_uri(int version, Zrpki_Extension* ext, const char* uri) {
  zrpki::Trace trace("zrpkiex_aia_ext_add_ocsp_uri", kModCert, version, ext, zrpki::Text{uri});
  return trace.ret(addAccess(version, ext, 1, uri, GEN_URI));
}

int zrpkiex_aia_ext_add_ca_uri(int version, Zrpki_Extension* ext, const char* uri) {
  zrpki::Trace trace("zrpkiex_aia_ext_add_ca_uri", kModCert, version, ext, zrpki::Text{uri});
  return trace.ret(addAccess(version, ext, 2, uri, GEN_URI));
}

int zrpkiex_aia_ext_add_ca_dirname(int version, Zrpki_Extension* ext, const char* dirname) {
  zrpki::Trace trace("zrpkiex_aia_ext_add_ca_dirname", kModCert, version, ext,
                     zrpki::Text{dirname});
  return trace.ret(addAccess(version, ext, 2, dirname, GEN_DIRNAME));
}

int zrpkiex_aia_ext_add_ca_email(int version, Zrpki_Extension* ext, const char* email) {
  zrpki::Trace trace("zrpkiex_aia_ext_add_ca_email", kModCert, version, ext, zrpki::Text{email});
  return trace.ret(addAccess(version, ext, 2, email, GEN_EMAIL));
}

int zrpkiex_aia_ext_get_ocsp_uri(int version, Zrpki_Extension* ext, char** uri) {
  zrpki::Trace trace("zrpkiex_aia_ext_get_ocsp_uri", kModCert, version, ext, uri);
  return trace.ret(getAccess(version, ext, 1, GEN_URI, uri));
}

int zrpkiex_aia_ext_get_ca_uri(int version, Zrpki_Extension* ext, char** uri) {
  zrpki::Trace trace("zrpkiex_aia_ext_get_ca_uri", kModCert, version, ext, uri);
  return trace.ret(getAccess(version, ext, 2, GEN_URI, uri));
}

int zrpkiex_aia_ext_get_ca_dirname(int version, Zrpki_Extension* ext, char** dirname) {
  zrpki::Trace trace("zrpkiex_aia_ext_get_ca_dirname", kModCert, version, ext, dirname);
  return trace.ret(getAccess(version, ext, 2, GEN_DIRNAME, dirname));
}

int zrpkiex_aia_ext_get_ca_email(int version, Zrpki_Extension* ext, char** email) {
  zrpki::Trace trace("zrpkiex_aia_ext_get_ca_email", kModCert, version, ext, email);
  return trace.ret(getAccess(version, ext, 2, GEN_EMAIL, email));
}

}  // extern "C"
