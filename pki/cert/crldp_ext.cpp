// The CRL distribution points extension (2.5.29.31). The object keeps only
// the encoded value: every operation decodes it afresh into OpenSSL's entry
// list (name, value), and an addition turns the list back into
// distribution points of one general name each and re-encodes them.
#include <strings.h>

#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

constexpr int kCrldpNid = 103;

struct CrldpExt {
  const Zrpki_ExtensionOps* ops;
  int64_t references;
  X509_EXTENSION* extension;
};

CrldpExt* crldpOf(void* iface) { return static_cast<CrldpExt*>(zrpki::objectOf(iface)); }

int crlDpFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void freeValue(void* value) { mvopenssl_X509V3_conf_free(static_cast<CONF_VALUE*>(value)); }

}  // namespace

extern "C" {

// The entries of the distribution points in order: a full name's general
// names as OpenSSL lists them ("URI", the URI), and ("RelativeName",
// "<UNSUPPORTED>"), ("reasons", ...), ("CRLissuer", ...) for the parts that
// are not read; null when there is none (OpenSSL 3's method has no i2v).
STACK_OF(CONF_VALUE) * zrpki_crldp_to_entries(CRL_DIST_POINTS* points) {
  STACK_OF(CONF_VALUE)* list = nullptr;
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(points);
  const int count = mvopenssl_OPENSSL_sk_num(stack);
  for (int i = 0; i < count; ++i) {
    const auto* point = static_cast<const DIST_POINT*>(mvopenssl_OPENSSL_sk_value(stack, i));
    bool ok = true;
    if (point->distpoint != nullptr) {
      if (point->distpoint->type == 0) {
        STACK_OF(CONF_VALUE)* more =
            mvopenssl_i2v_GENERAL_NAMES(nullptr, point->distpoint->name.fullname, list);
        ok = more != nullptr;
        if (ok) list = more;
      } else {
        ok = mvopenssl_X509V3_add_value("RelativeName", "<UNSUPPORTED>", &list) == 1;
      }
    }
    if (ok && point->reasons != nullptr) {
      ok = mvopenssl_X509V3_add_value("reasons", "<UNSUPPORTED>", &list) == 1;
    }
    if (ok && point->CRLissuer != nullptr) {
      ok = mvopenssl_X509V3_add_value("CRLissuer", "<UNSUPPORTED>", &list) == 1;
    }
    if (!ok) {
      if (list != nullptr) {
        mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(list), freeValue);
      }
      return nullptr;
    }
  }
  return list;
}

}  // extern "C"

namespace {

// The entry list with its values, freed with it.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  ~Entries() {
    if (list != nullptr)
      mvopenssl_OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(list), freeValue);
  }
  int count() const {
    return list == nullptr ? 0 : mvopenssl_OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(list));
  }
  const CONF_VALUE* at(int index) const {
    return static_cast<const CONF_VALUE*>(
        mvopenssl_OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(list), index));
  }
  STACK_OF(CONF_VALUE) * list = nullptr;
};

// The object's decoded value and its entry list after the common checks.
class Decoded {
 public:
  Decoded() = default;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() { mvopenssl_CRL_DIST_POINTS_free(points); }
  // 0 after the common checks (decoded or not), -1 with an entry.
  int read(int version, CrldpExt* crldp) {
    if (crldp->extension == nullptr) {
      return crlDpFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
    }
    const char* name = mvopenssl_OBJ_nid2sn(
        mvopenssl_OBJ_obj2nid(mvopenssl_X509_EXTENSION_get_object(crldp->extension)));
    if (name == nullptr || strcasecmp(name, "crlDistributionPoints") != 0) {
      return crlDpFail(version, zrpki::kErrParameter,
                       "Zrpki_Extension is not a crlDistributionPoints");
    }
    method = mvopenssl_X509V3_EXT_get(crldp->extension);
    if (method == nullptr || method->v2i == nullptr) {
      return crlDpFail(version, zrpki::kErrUnderlying, "retrieving X509 extension method");
    }
    const ASN1_OCTET_STRING* value = mvopenssl_X509_EXTENSION_get_data(crldp->extension);
    const unsigned char* data = value == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(value);
    if (data == nullptr) return crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension");
    points = mvopenssl_d2i_CRL_DIST_POINTS(nullptr, &data, mvopenssl_ASN1_STRING_length(value));
    if (points != nullptr) entries.list = zrpki_crldp_to_entries(points);
    return 0;
  }
  const X509V3_EXT_METHOD* method = nullptr;
  CRL_DIST_POINTS* points = nullptr;
  Entries entries;
};

// The object behind `ext` when it is of this kind; null with an entry.
CrldpExt* crldpExt(int version, Zrpki_Extension* ext);

void crldpRelease(int version, void* iface) {
  CrldpExt* crldp = crldpOf(iface);
  if (!zrpki::dropReference(crldp)) return;
  mvopenssl_X509_EXTENSION_free(crldp->extension);
  zrpki_mem_free(version, crldp);
}

void* crldpQuery(int version, void* iface, Zrpki_IID iid);

int crldpGetOid(int version, Zrpki_Extension*, char** oid) {
  return zrpki::fixedOid(version, "2.5.29.31", oid);
}

int crldpSetCritical(int version, Zrpki_Extension* ext, int critical) {
  CrldpExt* crldp = crldpOf(ext);
  if (crldp->extension == nullptr) {
    return crlDpFail(version, zrpki::kErrUnderlying,
                     "extension part of crl distribution point structure is NULL");
  }
  return mvopenssl_X509_EXTENSION_set_critical(crldp->extension, critical) == 1 ? 0 : -1;
}

int crldpGetCritical(int version, Zrpki_Extension* ext, int* critical) {
  const CrldpExt* crldp = crldpOf(ext);
  if (crldp->extension == nullptr) {
    return crlDpFail(version, zrpki::kErrUnderlying,
                     "extension part of crl distribution point structure is NULL");
  }
  *critical = mvopenssl_X509_EXTENSION_get_critical(crldp->extension);
  return 0;
}

int crldpGetX509(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr || out == nullptr) {
    return crlDpFail(version, zrpki::kErrParameter,
                     "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  const CrldpExt* crldp = crldpOf(ext);
  if (crldp->extension == nullptr) {
    return crlDpFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  *out = mvopenssl_X509_EXTENSION_dup(crldp->extension);
  if (*out == nullptr) {
    return crlDpFail(version, zrpki::kErrUnderlying, "duplicating internal X509_EXTENSION object");
  }
  return 0;
}

int crldpSetX509(int version, X509_EXTENSION* in, Zrpki_Extension* ext) {
  if (in == nullptr || ext == nullptr) {
    return crlDpFail(version, zrpki::kErrParameter,
                     "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  CrldpExt* crldp = crldpOf(ext);
  X509_EXTENSION* copy = mvopenssl_X509_EXTENSION_dup(in);
  if (copy == nullptr) {
    return crlDpFail(version, zrpki::kErrMemory, "duplicating the crldp extension structure");
  }
  mvopenssl_X509_EXTENSION_free(crldp->extension);
  crldp->extension = copy;
  return 0;
}

int crldpGetNid(int, Zrpki_Extension*) { return kCrldpNid; }

const Zrpki_ExtensionOps kCrldpOps = {0,
                                      crldpRelease,
                                      crldpQuery,
                                      crldpGetOid,
                                      crldpSetCritical,
                                      crldpGetCritical,
                                      crldpGetX509,
                                      crldpSetX509,
                                      crldpGetNid};
const zrpki::InterfaceEntry kCrldpInterfaces[] = {{&zrpki_iid_Extension, 0, &kCrldpOps}};

void* crldpQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kCrldpInterfaces);
}

CrldpExt* crldpExt(int version, Zrpki_Extension* ext) {
  if (ext->ops != &kCrldpOps) {
    crlDpFail(version, zrpki::kErrParameter, "Zrpki_Extension is not a crlDistributionPoints");
    return nullptr;
  }
  return crldpOf(ext);
}

// The new value of the extension: the entries as distribution points.
int encodeEntries(int version, CrldpExt* crldp, const X509V3_EXT_METHOD* method,
                  STACK_OF(CONF_VALUE) * list) {
  auto* points = static_cast<CRL_DIST_POINTS*>(method->v2i(method, nullptr, list));
  if (points == nullptr) {
    return crlDpFail(version, zrpki::kErrUnderlying,
                     "converting crldp into openssl internal structure");
  }
  unsigned char* der = nullptr;
  ASN1_OCTET_STRING* value = mvopenssl_ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  const int length = value == nullptr ? -1 : mvopenssl_i2d_CRL_DIST_POINTS(points, &der);
  int result = -1;
  if (value == nullptr) {
    crlDpFail(version, zrpki::kErrMemory, "creating CRL Distribution Point DER string");
  } else if (length <= 0) {
    crlDpFail(version, zrpki::kErrUnderlying, "extracting extension value");
  } else if (mvopenssl_ASN1_STRING_set(value, der, length) != 1) {
    crlDpFail(version, zrpki::kErrUnderlying, "setting ASN1 string");
  } else if (mvopenssl_X509_EXTENSION_set_data(crldp->extension, value) != 1) {
    crlDpFail(version, zrpki::kErrUnderlying, "setting value on X509_EXTENSION object");
  } else {
    result = 0;
  }
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  mvopenssl_ASN1_STRING_free(value);
  mvopenssl_CRL_DIST_POINTS_free(points);
  return result;
}

}  // namespace

extern "C" {

int zrpki_create_crldp_ext(int version, Zrpki_Extension** ext) {
  *ext = nullptr;
  auto* crldp = static_cast<CrldpExt*>(zrpki_mem_alloc(version, sizeof(CrldpExt)));
  if (crldp == nullptr)
    return crlDpFail(version, zrpki::kErrMemory, "creating crldp extension structure");
  crldp->extension = zrpki::emptyExtension(kCrldpNid, false);
  if (crldp->extension == nullptr) {
    zrpki_mem_free(version, crldp);
    return crlDpFail(version, zrpki::kErrUnderlying, "creating X509 extension object");
  }
  crldpQuery(version, crldp, nullptr);
  *ext = reinterpret_cast<Zrpki_Extension*>(crldp);
  return 0;
}

int zrpkiex_crldp_ext_get_num(int version, Zrpki_Extension* ext, int* count) {
  zrpki::Trace trace("zrpkiex_crldp_ext_get_num", kModCert, version, ext, count);
  if (ext == nullptr || count == nullptr) {
    return trace.ret(
        crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension/num parameters"));
  }
  CrldpExt* crldp = crldpExt(version, ext);
  Decoded decoded;
  if (crldp == nullptr || decoded.read(version, crldp) != 0) return trace.ret(-1);
  if (decoded.points == nullptr) {
    *count = 0;  // an empty (new) value
    return trace.ret(0);
  }
  if (decoded.entries.list == nullptr) {
    return trace.ret(crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension"));
  }
  *count = decoded.entries.count();
  return trace.ret(0);
}

int zrpkiex_crldp_ext_get_uri(int version, Zrpki_Extension* ext, int index, char** uri) {
  zrpki::Trace trace("zrpkiex_crldp_ext_get_uri", kModCert, version, ext, index, uri);
  if (ext == nullptr || uri == nullptr || index < 0) {
    return trace.ret(
        crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension/int/char** parameters"));
  }
  CrldpExt* crldp = crldpExt(version, ext);
  Decoded decoded;
  if (crldp == nullptr || decoded.read(version, crldp) != 0) return trace.ret(-1);
  if (decoded.entries.list == nullptr) {
    return trace.ret(crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension"));
  }
  const int count = decoded.entries.count();
  if (count == 0) {
    return trace.ret(crlDpFail(version, zrpki::kErrParameter,
                               "no CRL Distribution Point in Zrpki_Extension parameter"));
  }
  if (index >= count) {
    return trace.ret(crlDpFail(version, zrpki::kErrParameter, "index parameter out of range"));
  }
  const CONF_VALUE* entry = decoded.entries.at(index);
  if (entry == nullptr) {
    return trace.ret(crlDpFail(version, zrpki::kErrUnderlying, "retrieving value at index"));
  }
  if (entry->name == nullptr || strcasecmp(entry->name, "URI") != 0) return trace.ret(0);
  const char* value = entry->value == nullptr ? "" : entry->value;
  *uri = zrpki_mem_strdup(version, value);
  return trace.ret(*uri == nullptr ? -1 : static_cast<int>(strlen(value)));
}

int zrpkiex_crldp_ext_add_uri(int version, Zrpki_Extension* ext, const char* uri) {
  zrpki::Trace trace("zrpkiex_crldp_ext_add_uri", kModCert, version, ext, zrpki::Text{uri});
  if (ext == nullptr || uri == nullptr) {
    return trace.ret(
        crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension/uri parameters"));
  }
  CrldpExt* crldp = crldpExt(version, ext);
  Decoded decoded;
  if (crldp == nullptr || decoded.read(version, crldp) != 0) return trace.ret(-1);
  if (decoded.points != nullptr && decoded.entries.list == nullptr) {
    return trace.ret(crlDpFail(version, zrpki::kErrParameter, "bad Zrpki_Extension"));
  }
  if (mvopenssl_X509V3_add_value("URI", uri, &decoded.entries.list) != 1) {
    return trace.ret(crlDpFail(version, zrpki::kErrMemory, "allocating CONF_VALUE"));
  }
  return trace.ret(encodeEntries(version, crldp, decoded.method, decoded.entries.list));
}

}  // extern "C"
