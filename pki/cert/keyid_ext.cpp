// The object that the key identifier kinds share: an OpenSSL extension (never
// critical) and the decoded value it encodes, with the kind's codec. The
// value is the working copy; it is encoded into the extension whenever the
// extension is handed out.
#include <cstring>

#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;
using zrpki::ValueExt;

int keyIdFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

ValueExt* valueOf(void* iface) { return static_cast<ValueExt*>(zrpki::objectOf(iface)); }

void valueRelease(int version, void* iface) {
  ValueExt* object = valueOf(iface);
  if (!zrpki::dropReference(object)) return;
  mvopenssl_X509_EXTENSION_free(object->extension);
  object->kind->free(object->value);
  zrpki_mem_free(version, object);
}

void* valueQuery(int version, void* iface, Zrpki_IID iid);

int valueGetOid(int version, Zrpki_Extension* ext, char** oid) {
  return zrpki::fixedOid(version, valueOf(ext)->kind->oid, oid);
}

// Both kinds are always marked and reported as not critical.
int valueSetCritical(int, Zrpki_Extension*, int) { return 0; }

int valueGetCritical(int, Zrpki_Extension*, int* critical) {
  *critical = 0;
  return 0;
}

int valueGetX509(int version, Zrpki_Extension* ext, X509_EXTENSION** out) {
  if (ext == nullptr || out == nullptr) {
    return keyIdFail(version, zrpki::kErrUnderlying, "retrieving interface instance");
  }
  ValueExt* object = valueOf(ext);
  unsigned char* der = nullptr;
  const int length = object->kind->encode(object->value, &der);
  const int result = zrpki::installValue(version, object->extension, der, length, out);
  mvopenssl_CRYPTO_free(der, __FILE_NAME__, __LINE__);
  return result;
}

// A failure leaves the object as it was: the caller still holds it and
// releases it.
int valueSetX509(int version, X509_EXTENSION* in, Zrpki_Extension* ext) {
  if (in == nullptr || ext == nullptr) {
    return keyIdFail(version, zrpki::kErrParameter,
                     "null X509_EXTENSION or Zrpki_Extension parameter");
  }
  ValueExt* object = valueOf(ext);
  X509_EXTENSION* copy = mvopenssl_X509_EXTENSION_dup(in);
  if (copy == nullptr) return keyIdFail(version, zrpki::kErrMemory, object->kind->copyMessage);
  const ASN1_OCTET_STRING* data = mvopenssl_X509_EXTENSION_get_data(copy);
  const unsigned char* bytes = data == nullptr ? nullptr : mvopenssl_ASN1_STRING_get0_data(data);
  if (bytes == nullptr) {
    mvopenssl_X509_EXTENSION_free(copy);
    return keyIdFail(version, zrpki::kErrParameter, "null X509_EXTENSION member");
  }
  void* value = object->kind->decode(&bytes, mvopenssl_ASN1_STRING_length(data));
  if (value == nullptr) {
    mvopenssl_X509_EXTENSION_free(copy);
    return keyIdFail(version, zrpki::kErrUnderlying, object->kind->convertMessage);
  }
  // The kind's own marking: a critical flag read from a certificate is
  // not kept.
  mvopenssl_X509_EXTENSION_set_critical(copy, 0);
  mvopenssl_X509_EXTENSION_free(object->extension);
  object->extension = copy;
  zrpki::replaceValue(object, value);
  return 0;
}

int valueGetNid(int, Zrpki_Extension* ext) { return valueOf(ext)->kind->nid; }

const Zrpki_ExtensionOps kValueOps = {0,
                                      valueRelease,
                                      valueQuery,
                                      valueGetOid,
                                      valueSetCritical,
                                      valueGetCritical,
                                      valueGetX509,
                                      valueSetX509,
                                      valueGetNid};
const zrpki::InterfaceEntry kValueInterfaces[] = {{&zrpki_iid_Extension, 0, &kValueOps}};

void* valueQuery(int, void* iface, Zrpki_IID iid) {
  return zrpki::queryInterfaces(iface, iid, kValueInterfaces);
}

}  // namespace

namespace zrpki {

int createValueExt(int version, const ValueKind& kind, Zrpki_Extension** ext) {
  if (ext == nullptr) return keyIdFail(version, kErrParameter, "invalid parameter");
  *ext = nullptr;
  auto* object = static_cast<ValueExt*>(zrpki_mem_alloc(version, sizeof(ValueExt)));
  if (object == nullptr) return keyIdFail(version, kErrMemory, kind.recordMessage);
  object->kind = &kind;
  object->extension = emptyExtension(kind.nid, false);
  if (object->extension == nullptr) {
    zrpki_mem_free(version, object);
    return keyIdFail(version, kErrUnderlying, "creating X509 extension object");
  }
  object->value = kind.create();
  if (object->value == nullptr) {
    mvopenssl_X509_EXTENSION_free(object->extension);
    zrpki_mem_free(version, object);
    return keyIdFail(version, kErrMemory, kind.valueMessage);
  }
  valueQuery(version, object, nullptr);
  *ext = reinterpret_cast<Zrpki_Extension*>(object);
  return 0;
}

ValueExt* valueExtOf(int version, Zrpki_Extension* ext, const ValueKind& kind) {
  if (ext == nullptr) {
    keyIdFail(version, kErrParameter, "NULL extension object");
    return nullptr;
  }
  if (ext->ops != &kValueOps || valueOf(ext)->kind != &kind) {
    keyIdFail(version, kErrParameter, "invalid parameter");
    return nullptr;
  }
  return valueOf(ext);
}

void replaceValue(ValueExt* object, void* value) {
  object->kind->free(object->value);
  object->value = value;
}

int copyBytes(int version, const unsigned char* data, int length, unsigned char** out,
              int* outLength) {
  if (out == nullptr || outLength == nullptr) {
    return keyIdFail(version, kErrParameter, "invalid parameter");
  }
  auto* copy = static_cast<unsigned char*>(zrpki_mem_alloc(version, static_cast<size_t>(length)));
  if (copy == nullptr) return keyIdFail(version, kErrMemory, "Allocating value");
  memcpy(copy, data, static_cast<size_t>(length));
  *out = copy;
  *outLength = length;
  return 0;
}

}  // namespace zrpki
