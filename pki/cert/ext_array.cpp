// Arrays of extension objects: counted records over an OpenSSL stack that
// holds one reference of each element, in the order added.
#include "crypto_thunks.h"
#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/cert/extension.h"

namespace {

using zrpki::kModCert;

int extArrayFail(int version, int code, const char* message) {
  ZRPKI_PUSH(version, kModCert, code, message);
  return -1;
}

void freeArrayExtension(void* ext) {
  mvopenssl_X509_EXTENSION_free(static_cast<X509_EXTENSION*>(ext));
}

}  // namespace

extern "C" {

int zrpkiex_create_extarray(int version, Zrpki_ExtArray** array) {
  zrpki::Trace trace("zrpkiex_create_extarray", kModCert, version, array);
  *array = nullptr;
  auto* made = static_cast<Zrpki_ExtArray*>(zrpki_mem_alloc(version, sizeof(Zrpki_ExtArray)));
  OPENSSL_STACK* items = made == nullptr ? nullptr : mvopenssl_OPENSSL_sk_new_null();
  if (items == nullptr) {
    zrpki_mem_free(version, made);
    return trace.ret(extArrayFail(version, zrpki::kErrMemory, "out of memory"));
  }
  made->references = 1;
  made->items = items;
  *array = made;
  return trace.ret(0);
}

int zrpkiex_extarray_add(int version, Zrpki_ExtArray* array, Zrpki_Extension* ext) {
  zrpki::Trace trace("zrpkiex_extarray_add", kModCert, version, array, ext);
  if (array == nullptr)
    return trace.ret(extArrayFail(version, zrpki::kErrParameter, "invalid parameter"));
  if (ext == nullptr)
    return trace.ret(extArrayFail(version, zrpki::kErrParameter, "NULL extension"));
  const int count = mvopenssl_OPENSSL_sk_push(array->items, ext);
  if (count <= 0)
    return trace.ret(extArrayFail(version, zrpki::kErrUnderlying, "adding extension"));
  zrpki_iface_addref(version, ext);
  return trace.ret(count);
}

int zrpkiex_extarray_count(int version, Zrpki_ExtArray* array) {
  zrpki::Trace trace("zrpkiex_extarray_count", kModCert, version, array);
  if (array == nullptr)
    return trace.ret(extArrayFail(version, zrpki::kErrParameter, "invalid parameter"));
  return trace.ret(mvopenssl_OPENSSL_sk_num(array->items));
}

int zrpkiex_extarray_item(int version, Zrpki_ExtArray* array, int index, Zrpki_Extension** ext) {
  zrpki::Trace trace("zrpkiex_extarray_item", kModCert, version, array, index, ext);
  if (array == nullptr || ext == nullptr) {
    return trace.ret(extArrayFail(version, zrpki::kErrParameter, "invalid parameter"));
  }
  if (index < 0 || index >= mvopenssl_OPENSSL_sk_num(array->items)) {
    return trace.ret(extArrayFail(version, zrpki::kErrParameter, "invalid index"));
  }
  *ext = static_cast<Zrpki_Extension*>(mvopenssl_OPENSSL_sk_value(array->items, index));
  zrpki_iface_addref(version, *ext);
  return trace.ret(0);
}

void zrpkiex_extarray_addref(int version, Zrpki_ExtArray* array) {
  zrpki::Trace trace("zrpkiex_extarray_addref", kModCert, version, array);
  if (array != nullptr) zrpkiex_atomic_inc(version, &array->references);
  trace.retVoid();
}

void zrpkiex_extarray_release(int version, Zrpki_ExtArray* array) {
  zrpki::Trace trace("zrpkiex_extarray_release", kModCert, version, array);
  if (array != nullptr && zrpkiex_atomic_dec(version, &array->references) == 0) {
    const int count = mvopenssl_OPENSSL_sk_num(array->items);
    for (int i = 0; i < count; ++i) {
      zrpkiex_ext_release_no_ver(
          static_cast<Zrpki_Extension*>(mvopenssl_OPENSSL_sk_value(array->items, i)));
    }
    mvopenssl_OPENSSL_sk_free(array->items);
    zrpki_mem_free(version, array);
  }
  trace.retVoid();
}

int zrpki_extarray_to_x509_exts(int version, Zrpki_ExtArray* array,
                                STACK_OF(X509_EXTENSION) * *out) {
  *out = nullptr;
  OPENSSL_STACK* copies = mvopenssl_OPENSSL_sk_new_null();
  if (copies == nullptr) return extArrayFail(version, zrpki::kErrMemory, "out of memory");
  bool ok = true;
  for (int i = 0; ok && i < zrpkiex_extarray_count(version, array); ++i) {
    Zrpki_Extension* ext = nullptr;
    X509_EXTENSION* copy = nullptr;
    ok = zrpkiex_extarray_item(version, array, i, &ext) == 0 &&
         zrpki_ext_get_x509_ext(version, ext, &copy) == 0;
    if (ok && mvopenssl_OPENSSL_sk_push(copies, copy) <= 0) {
      mvopenssl_X509_EXTENSION_free(copy);
      ok = extArrayFail(version, zrpki::kErrUnderlying, "adding extension") == 0;
    }
    zrpkiex_ext_release(version, ext);
  }
  if (!ok) {
    mvopenssl_OPENSSL_sk_pop_free(copies, freeArrayExtension);
    return -1;
  }
  *out = reinterpret_cast<STACK_OF(X509_EXTENSION)*>(copies);
  return 0;
}

}  // extern "C"
