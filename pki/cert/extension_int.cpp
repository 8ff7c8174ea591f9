// The operations every extension kind shares through the API, the
// conversion of an OpenSSL extension into a typed object, and the creation
// of an object by OID.
#include <cstring>
#include <string>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/cert.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

int extIntFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

// The dotted OIDs of the kinds and their constructors.
struct Kind {
  const char* oid;
  int (*create)(int version, Zrpki_Extension** ext);
};
int createSubjectAltname(int version, Zrpki_Extension** ext) {
  return zrpkiex_create_altname_ext(version, NID_subject_alt_name, ext);
}
int createIssuerAltname(int version, Zrpki_Extension** ext) {
  return zrpkiex_create_altname_ext(version, NID_issuer_alt_name, ext);
}
const Kind kKinds[] = {
    {"2.5.29.17", createSubjectAltname},           {"2.5.29.18", createIssuerAltname},
    {"2.5.29.35", zrpki_create_aki_ext},           {"2.5.29.14", zrpki_create_ski_ext},
    {"1.3.6.1.5.5.7.1.1", zrpkiex_create_aia_ext}, {"2.5.29.15", zrpki_create_ku_ext},
    {"2.5.29.31", zrpki_create_crldp_ext},
};

}  // namespace

namespace zrpki {

X509_EXTENSION* emptyExtension(int nid, bool critical) {
  ASN1_OCTET_STRING* empty = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  if (empty == nullptr) return nullptr;
  X509_EXTENSION* ext =
      mvopenssl_X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, empty);
  mvopenssl_ASN1_STRING_free(empty);
  return ext;
}

int fixedOid(int version, const char* oid, char** out) {
  *out = zrpki_mem_strdup(version, oid);
  if (*out == nullptr) return extIntFail(version, kErrMemory, "creating OID buffer");
  return static_cast<int>(strlen(oid)) + 1;
}

}  // namespace zrpki

extern "C" {

int zrpkiex_create_ext(int version, const char* oid, Zrpki_Extension** ext) {
  zrpki::Trace trace("zrpkiex_create_ext", kModCert, version, zrpki::Text{oid}, ext);
  *ext = nullptr;
  if (oid == nullptr)
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "invalid parameter"));
  if (mvopenssl_OBJ_txt2nid(oid) == NID_undef) {
    return trace.ret(extIntFail(version, zrpki::kErrUnknownOid, "creation of unknown oid's"));
  }
  for (const Kind& kind : kKinds) {
    if (strcmp(oid, kind.oid) == 0) {
      return trace.ret(kind.create(version, ext));
    }
  }
  return trace.ret(extIntFail(version, zrpki::kErrUnknownOid, "oid not yet supported"));
}

int zrpkiex_ext_get_oid(int version, Zrpki_Extension* ext, char** oid) {
  zrpki::Trace trace("zrpkiex_ext_get_oid", kModCert, version, ext, oid);
  if (ext == nullptr)
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "invalid parameter"));
  return trace.ret(ext->ops->get_oid(version, ext, oid));
}

int zrpkiex_ext_set_critical(int version, Zrpki_Extension* ext, int critical) {
  zrpki::Trace trace("zrpkiex_ext_set_critical", kModCert, version, ext, critical);
  if (ext == nullptr)
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "invalid parameter"));
  return trace.ret(ext->ops->set_critical(version, ext, critical));
}

int zrpkiex_ext_get_critical(int version, Zrpki_Extension* ext, int* critical) {
  zrpki::Trace trace("zrpkiex_ext_get_critical", kModCert, version, ext, critical);
  if (ext == nullptr || critical == nullptr) {
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "invalid parameter"));
  }
  return trace.ret(ext->ops->get_critical(version, ext, critical));
}

void zrpkiex_ext_addref(int version, Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_ext_addref", kModCert, version, ext);
  if (ext != nullptr) zrpki_iface_addref(version, ext);
  trace.retVoid();
}

void zrpkiex_ext_release(int version, Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_ext_release", kModCert, version, ext);
  if (ext != nullptr) ext->ops->release(version, ext);
  trace.retVoid();
}

void zrpkiex_ext_release_no_ver(Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_ext_release_no_ver", kModCert, ext);
  if (ext != nullptr) ext->ops->release(-1, ext);
  trace.retVoid();
}

int zrpki_ext_get_x509_ext(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr) return extIntFail(version, zrpki::kErrParameter, "invalid parameter");
  return ext->ops->get_x509_ext(version, ext, out);
}

int zrpki_ext_from_x509_ext(int version, X509_EXTENSION* in, Zrpki_Extension** ext) {
  *ext = nullptr;
  if (in == nullptr)
    return extIntFail(version, zrpki::kErrParameter, "null X509_EXTENSION pointer");
  const ASN1_OBJECT* object = mvopenssl_X509_EXTENSION_get_object(in);
  const int length = mvopenssl_OBJ_obj2txt(nullptr, 0, object, 1);
  if (length <= 0) return extIntFail(version, zrpki::kErrUnderlying, "getting length of OID");
  auto* oid = static_cast<char*>(zrpki_mem_alloc(version, static_cast<size_t>(length) + 1));
  if (oid == nullptr) return extIntFail(version, zrpki::kErrMemory, "creating OID buffer");
  int result = -1;
  Zrpki_Extension* made = nullptr;
  if (mvopenssl_OBJ_obj2txt(oid, length + 1, object, 1) != length) {
    extIntFail(version, zrpki::kErrUnderlying, "accessing extensions OID");
  } else if (zrpkiex_create_ext(version, oid, &made) == 0) {
    result = made->ops->set_x509_ext(version, in, made);
  }
  zrpki_mem_free(version, oid);
  if (result != 0) {
    zrpkiex_ext_release(version, made);
    return -1;
  }
  *ext = made;
  return 0;
}

int zrpkiex_cert_get_extension(int version, Zrpki_Cert* cert, const char* oid,
                               Zrpki_Extension** ext) {
  zrpki::Trace trace("zrpkiex_cert_get_extension", kModCert, version, cert, zrpki::Text{oid}, ext);
  if (cert == nullptr || cert->x509 == nullptr || oid == nullptr) {
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "NULL Cert or oid"));
  }
  const int nid = mvopenssl_OBJ_txt2nid(oid);
  if (nid == NID_undef) return trace.ret(extIntFail(version, zrpki::kErrUnknownOid, "unknown oid"));
  const int at = mvopenssl_X509_get_ext_by_NID(cert->x509, nid, -1);
  X509_EXTENSION* found = at < 0 ? nullptr : mvopenssl_X509_get_ext(cert->x509, at);
  if (found == nullptr)
    return trace.ret(extIntFail(version, zrpki::kErrParameter, "extension not found"));
  return trace.ret(zrpki_ext_from_x509_ext(version, found, ext));
}

}  // extern "C"
