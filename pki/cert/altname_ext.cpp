// The subject (2.5.29.17) and issuer (2.5.29.18) alternative names
// extensions: a list of general names (e-mail, URI, DNS name, IPv4 address)
// that is the working value and is encoded into the object's OpenSSL
// extension whenever the extension is handed out.
#include <cstdio>
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

struct AltnameExt {
  const Zrpki_ExtensionOps* ops;
  int64_t references;
  int nid;
  X509_EXTENSION* extension;
  GENERAL_NAMES* names;
};

AltnameExt* altnameOf(void* iface) { return static_cast<AltnameExt*>(zrpki::objectOf(iface)); }

int altNameFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void freeNames(GENERAL_NAMES* names) {
  if (names != nullptr) {
    mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(names), zrpki_general_name_free);
  }
}

void altnameRelease(int version, void* iface) {
  AltnameExt* alt = altnameOf(iface);
  if (!zrpki::dropReference(alt)) return;
  mvopenssl_X509_EXTENSION_free(alt->extension);
  freeNames(alt->names);
  zrpki_mem_free(version, alt);
}

void* altnameQuery(int version, void* iface, Zrpki_IID iid);

int altnameGetOid(int version, Zrpki_Extension* ext, char** oid) {
  const AltnameExt* alt = altnameOf(ext);
  if (alt->extension == nullptr) {
    return altNameFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  const ASN1_OBJECT* object = mvopenssl_X509_EXTENSION_get_object(alt->extension);
  const int length = mvopenssl_OBJ_obj2txt(nullptr, 0, object, 1);
  if (length <= 0) return altNameFail(version, zrpki::kErrUnderlying, "getting length of OID");
  auto* text = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (text == nullptr) return altNameFail(version, zrpki::kErrMemory, "creating OID buffer");
  if (mvopenssl_OBJ_obj2txt(text, length + 1, object, 1) != length) {
    zrpki_mem_free(version, text);
    return altNameFail(version, zrpki::kErrUnderlying, "accessing extensions OID");
  }
  *oid = text;
  return length + 1;
}

int altnameSetCritical(int version, Zrpki_Extension* ext, int critical) {
  AltnameExt* alt = altnameOf(ext);
  if (alt->extension == nullptr) {
    return altNameFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  return mvopenssl_X509_EXTENSION_set_critical(alt->extension, critical) == 1 ? 0 : -1;
}

int altnameGetCritical(int version, Zrpki_Extension* ext, int* critical) {
  const AltnameExt* alt = altnameOf(ext);
  if (alt->extension == nullptr) {
    return altNameFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  *critical = mvopenssl_X509_EXTENSION_get_critical(alt->extension);
  return 0;
}

int altnameGetX509(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr || out == nullptr) {
    return altNameFail(version, zrpki::kErrParameter,
                       "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  AltnameExt* alt = altnameOf(ext);
  if (alt->extension == nullptr || alt->names == nullptr) {
    return altNameFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  unsigned char* der = nullptr;
  const int length = mvopenssl_i2d_GENERAL_NAMES(alt->names, &der);
  const int result = zrpki::installValue(version, alt->extension, der, length, out);
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  return result;
}

int altnameSetX509(int version, X509_EXTENSION* in, Zrpki_Extension* ext) {
  if (in == nullptr || ext == nullptr) {
    return altNameFail(version, zrpki::kErrParameter,
                       "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  AltnameExt* alt = altnameOf(ext);
  const ASN1_OCTET_STRING* value = mvopenssl_X509_EXTENSION_get_data(in);
  const unsigned char* data = value == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(value);
  if (data == nullptr)
    return altNameFail(version, zrpki::kErrParameter, "null X509_EXTENSION member");
  GENERAL_NAMES* names =
      mvopenssl_d2i_GENERAL_NAMES(nullptr, &data, mvopenssl_ASN1_STRING_length(value));
  if (names == nullptr)
    return altNameFail(version, zrpki::kErrUnderlying, "converting X509 extension");
  X509_EXTENSION* copy = mvopenssl_X509_EXTENSION_dup(in);
  if (copy == nullptr) {
    freeNames(names);
    return altNameFail(version, zrpki::kErrUnderlying,
                       "duplicating internal X509_EXTENSION object");
  }
  mvopenssl_X509_EXTENSION_free(alt->extension);
  freeNames(alt->names);
  alt->extension = copy;
  alt->names = names;
  return 0;
}

int altnameGetNid(int, Zrpki_Extension* ext) { return altnameOf(ext)->nid; }

const Zrpki_ExtensionOps kAltnameOps = {0,
                                        altnameRelease,
                                        altnameQuery,
                                        altnameGetOid,
                                        altnameSetCritical,
                                        altnameGetCritical,
                                        altnameGetX509,
                                        altnameSetX509,
                                        altnameGetNid};
const zrpki::InterfaceEntry kAltnameInterfaces[] = {{&zrpki_iid_Extension, 0, &kAltnameOps}};

void* altnameQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kAltnameInterfaces);
}

// The object behind `ext` when it is of this kind; null with an entry.
AltnameExt* altname(int version, Zrpki_Extension* ext) {
  if (ext == nullptr) {
    altNameFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
    return nullptr;
  }
  if (ext->ops != &kAltnameOps) {
    altNameFail(version, zrpki::kErrParameter, "invalid parameter");
    return nullptr;
  }
  return altnameOf(ext);
}

// The list of an object for a read: null with an entry.
GENERAL_NAMES* namesToRead(int version, Zrpki_Extension* ext) {
  const AltnameExt* alt = altname(version, ext);
  if (alt == nullptr) return nullptr;
  if (alt->names == nullptr) altNameFail(version, zrpki::kErrParameter, "bad Zrpki_Extension");
  return alt->names;
}

int addText(int version, Zrpki_Extension* ext, const char* text, int kind) {
  const AltnameExt* alt = altname(version, ext);
  if (alt == nullptr) return -1;
  return zrpki_gennames_add_ia5(version, alt->names, text, kind);
}

int getText(int version, Zrpki_Extension* ext, int kind, char** text) {
  if (text == nullptr) return altNameFail(version, zrpki::kErrParameter, "invalid parameter");
  GENERAL_NAMES* names = namesToRead(version, ext);
  if (names == nullptr) return -1;
  return zrpki_gennames_get_ia5(version, names, kind, text);
}

int nullText(int version) {
  return altNameFail(version, zrpki::kErrParameter, "invalid parameter");
}

}  // namespace

extern "C" {

int zrpkiex_create_altname_ext(int version, int nid, Zrpki_Extension** ext) {
  zrpki::Trace trace("zrpkiex_create_altname_ext", kModCert, version, nid, ext);
  if (ext == nullptr) return trace.ret(nullText(version));
  *ext = nullptr;
  auto* alt = static_cast<AltnameExt*>(zrpki_mem_alloc(version, sizeof(AltnameExt)));
  if (alt == nullptr)
    return trace.ret(altNameFail(version, zrpki::kErrMemory, "creating altname structure"));
  alt->nid = nid;
  alt->extension = zrpki::emptyExtension(nid, false);
  if (alt->extension == nullptr) {
    zrpki_mem_free(version, alt);
    return trace.ret(altNameFail(version, zrpki::kErrUnderlying, "creating X509 extension object"));
  }
  alt->names = reinterpret_cast<GENERAL_NAMES*>(mvopenssl_OPENSSL_sk_new_null());
  if (alt->names == nullptr) {
    mvopenssl_X509_EXTENSION_free(alt->extension);
    zrpki_mem_free(version, alt);
    return trace.ret(altNameFail(version, zrpki::kErrMemory, "creating general name"));
  }
  altnameQuery(version, alt, nullptr);
  *ext = reinterpret_cast<Zrpki_Extension*>(alt);
  return trace.ret(0);
}

int zrpkiex_altname_ext_add_email(int version, Zrpki_Extension* ext, const char* email) {
  zrpki::Trace trace("zrpkiex_altname_ext_add_email", kModCert, version, ext, zrpki::Text{email});
  if (email == nullptr) return trace.ret(nullText(version));
  if (altname(version, ext) == nullptr) return trace.ret(-1);
  if (zrpki_check_email(email) != 0) {
    return trace.ret(
        altNameFail(version, zrpki::kErrParameter, "email address is not rfc822 compliant"));
  }
  return trace.ret(addText(version, ext, email, GEN_EMAIL));
}

int zrpkiex_altname_ext_add_uri(int version, Zrpki_Extension* ext, const char* uri) {
  zrpki::Trace trace("zrpkiex_altname_ext_add_uri", kModCert, version, ext, zrpki::Text{uri});
  if (uri == nullptr) return trace.ret(nullText(version));
  if (altname(version, ext) == nullptr) return trace.ret(-1);
  if (*uri == '\0')
    return trace.ret(altNameFail(version, zrpki::kErrParameter, "blank URI not permitted"));
  return trace.ret(addText(version, ext, uri, GEN_URI));
}

int zrpkiex_altname_ext_add_dns(int version, Zrpki_Extension* ext, const char* dns) {
  zrpki::Trace trace("zrpkiex_altname_ext_add_dns", kModCert, version, ext, zrpki::Text{dns});
  if (dns == nullptr) return trace.ret(nullText(version));
  if (altname(version, ext) == nullptr) return trace.ret(-1);
  if (zrpki_check_dns_name(dns) != 0) {
    return trace.ret(
        altNameFail(version, zrpki::kErrParameter, "dNSName is not rfc1034 compliant"));
  }
  return trace.ret(addText(version, ext, dns, GEN_DNS));
}

int zrpkiex_altname_ext_add_ip(int version, Zrpki_Extension* ext, const char* ip) {
  zrpki::Trace trace("zrpkiex_altname_ext_add_ip", kModCert, version, ext, zrpki::Text{ip});
  if (ip == nullptr) return trace.ret(nullText(version));
  int part[4] = {-1, -1, -1, -1};
  const bool valid = sscanf(ip, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]) == 4 &&
                     part[0] >= 0 && part[0] <= 255 && part[1] >= 0 && part[1] <= 255 &&
                     part[2] >= 0 && part[2] <= 255 && part[3] >= 0 && part[3] <= 255;
  if (!valid) return trace.ret(altNameFail(version, zrpki::kErrParameter, "invalid IP address"));
  const AltnameExt* alt = altname(version, ext);
  if (alt == nullptr) return trace.ret(-1);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(part[0]), static_cast<unsigned char>(part[1]),
      static_cast<unsigned char>(part[2]), static_cast<unsigned char>(part[3])};
  GENERAL_NAME* name = mvopenssl_GENERAL_NAME_new();
  if (name == nullptr)
    return trace.ret(altNameFail(version, zrpki::kErrMemory, "creating general name"));
  ASN1_OCTET_STRING* address = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  if (address == nullptr) {
    mvopenssl_GENERAL_NAME_free(name);
    return trace.ret(altNameFail(version, zrpki::kErrMemory, "creating octet string"));
  }
  name->type = GEN_IPADD;
  name->d.iPAddress = address;
  if (mvopenssl_ASN1_STRING_set(address, bytes, 4) != 1) {
    mvopenssl_GENERAL_NAME_free(name);
    return trace.ret(altNameFail(version, zrpki::kErrUnderlying, "seting octet string"));
  }
  if (mvopenssl_OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(alt->names), name) <= 0) {
    mvopenssl_GENERAL_NAME_free(name);
    return trace.ret(altNameFail(version, zrpki::kErrUnderlying, "adding general name to stack"));
  }
  return trace.ret(0);
}

int zrpkiex_altname_ext_get_email(int version, Zrpki_Extension* ext, char** email) {
  zrpki::Trace trace("zrpkiex_altname_ext_get_email", kModCert, version, ext, email);
  return trace.ret(getText(version, ext, GEN_EMAIL, email));
}

int zrpkiex_altname_ext_get_uri(int version, Zrpki_Extension* ext, char** uri) {
  zrpki::Trace trace("zrpkiex_altname_ext_get_uri", kModCert, version, ext, uri);
  return trace.ret(getText(version, ext, GEN_URI, uri));
}

int zrpkiex_altname_ext_get_dns(int version, Zrpki_Extension* ext, char** dns) {
  zrpki::Trace trace("zrpkiex_altname_ext_get_dns", kModCert, version, ext, dns);
  return trace.ret(getText(version, ext, GEN_DNS, dns));
}

int zrpkiex_altname_ext_get_ip(int version, Zrpki_Extension* ext, char** ip) {
  zrpki::Trace trace("zrpkiex_altname_ext_get_ip", kModCert, version, ext, ip);
  if (ip == nullptr) return trace.ret(nullText(version));
  GENERAL_NAMES* names = namesToRead(version, ext);
  if (names == nullptr) return trace.ret(-1);
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(names);
  const int count = mvopenssl_OPENSSL_sk_num(stack);
  if (count <= 0) {
    return trace.ret(
        altNameFail(version, zrpki::kErrParameter, "no subject alternative name extension"));
  }
  const GENERAL_NAME* found = nullptr;
  for (int i = 0; i < count && found == nullptr; ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(mvopenssl_OPENSSL_sk_value(stack, i));
    if (name != nullptr && name->type == GEN_IPADD) found = name;
  }
  if (found == nullptr)
    return trace.ret(altNameFail(version, zrpki::kErrParameter, "no ip address"));
  if (found->d.iPAddress == nullptr || mvopenssl_ASN1_STRING_length(found->d.iPAddress) != 4) {
    return trace.ret(altNameFail(version, zrpki::kErrParameter, "bad ip address"));
  }
  const unsigned char* b = mvopenssl_ASN1_STRING_get0_data(found->d.iPAddress);
  auto* text = static_cast<char*>(zrpki_mem_alloc(version, 16));
  if (text == nullptr) {
    return trace.ret(altNameFail(version, zrpki::kErrMemory, "allocating for ip address"));
  }
  memset(text, 0, 16);
  const int written = snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  if (written <= 0 || written > 15) {
    zrpki_mem_free(version, text);
    return trace.ret(altNameFail(version, zrpki::kErrUnderlying, "copying ip address"));
  }
  *ip = text;
  return trace.ret(written);
}

}  // extern "C"
