// Data objects on a token: application-defined values with an application
// name and an object identifier, stored, found, read back and deleted.
#include <cstring>

#include "pki/base/error_stack.h"
#include "pki/base/trace.h"
#include "pki/pkcs11/p11_storage.h"

using zrpki::kCryptoFailed;
using zrpki::kErrParameter;
using zrpki::kErrUnderlying;
using zrpki::kModPkcs11;

namespace {

enum DataParam : int { kApplication = 1024, kObjectId = 2048, kValue = 4096 };

Zrpki_P11Bytes* dataField(Zrpki_PKCS11DataObject* data, int param) {
  switch (param) {
    case kApplication:
      return &data->application;
    case kObjectId:
      return &data->objectId;
    case kValue:
      return &data->value;
    default:
      return nullptr;
  }
}

// The template of a store or a search: class, storage, application, object
// id and value when set.
template <int N>
void dataTemplate(zrpki::P11Template<N>& entries, Zrpki_PKCS11DataObject* data,
                  CK_OBJECT_CLASS* dataClass) {
  entries.add(CKA_CLASS, dataClass, sizeof *dataClass);
  if (data == nullptr) return;
  entries.addStorage(data->storage);
  entries.addBytes(CKA_APPLICATION, data->application);
  entries.addBytes(CKA_OBJECT_ID, data->objectId);
  entries.addBytes(CKA_VALUE, data->value);
}

// Reads one attribute of a found object into a field of the new data
// object.
bool readInto(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
              CK_ATTRIBUTE_TYPE type, const char* failed, Zrpki_P11Bytes* field) {
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  if (!zrpki::p11ReadOrPush(version, session, handle, type, kErrUnderlying, failed, &value,
                            &length)) {
    return false;
  }
  zrpki::p11ClearBytes(version, field);
  if (length != 0) *field = {value, static_cast<uint32_t>(length)};
  return true;
}

bool buildData(int version, Zrpki_P11Session* session, CK_OBJECT_HANDLE handle,
               Zrpki_PKCS11DataObject* data) {
  Zrpki_P11Bytes value{};
  if (!readInto(version, session, handle, CKA_VALUE,
                "Error extracting CKA_VALUE attribute from PKCS#11 key: %s", &value)) {
    return false;
  }
  Zrpki_P11Bytes label{};
  const bool ok =
      zrpki::p11ReadStorageFlags(version, session, handle, data->storage, kErrUnderlying,
                                 "Error extracting %d attribute from PKCS#11 key: %s") &&
      readInto(version, session, handle, CKA_LABEL,
               "Error extracting LABEL attribute from PKCS#11 key: %s", &label) &&
      zrpki::p11SetStorage(version, data->storage, zrpki::kP11Label, label.bytes, label.length) ==
          0 &&
      readInto(version, session, handle, CKA_APPLICATION,
               "Error extracting CKA_APPLICATION attribute from PKCS#11 key: %s",
               &data->application) &&
      // The object id comes back too, so that a read object describes the
      // stored one.
      readInto(version, session, handle, CKA_OBJECT_ID,
               "Error extracting CKA_OBJECT_ID attribute from PKCS#11 key: %s", &data->objectId);
  zrpki::p11ClearBytes(version, &label);
  if (ok) {
    data->value = value;
  } else {
    zrpki::p11ClearBytes(version, &value);
  }
  return ok;
}

}  // namespace

int zrpkiex_p11_data_object_init(int version, Zrpki_PKCS11DataObject** data) {
  zrpki::Trace trace("zrpkiex_p11_data_object_init", kModPkcs11, version, data);
  if (zrpki::p11NullSet(version, data, "p11_do")) return trace.ret(-1);
  return trace.ret(zrpki::p11NewSet(version, data));
}

int zrpkiex_p11_data_object_release(int version, Zrpki_PKCS11DataObject* data) {
  zrpki::Trace trace("zrpkiex_p11_data_object_release", kModPkcs11, version, data);
  if (zrpki::p11NullSet(version, data, "p11_do")) return trace.ret(-1);
  return trace.ret(
      zrpki::p11FreeSet(version, data, {&data->application, &data->objectId, &data->value}));
}

int zrpkiex_p11_data_object_set_params(int version, Zrpki_PKCS11DataObject* data, int param,
                                       const unsigned char* value, unsigned int length) {
  zrpki::Trace trace("zrpkiex_p11_data_object_set_params", kModPkcs11, version, data, param, value,
                     length);
  if (zrpki::p11NullSet(version, data, "p11_do")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11SetStorage(version, data->storage, param, value, length));
  }
  Zrpki_P11Bytes* field = dataField(data, param);
  if (field == nullptr) return trace.ret(-1);
  return trace.ret(zrpki::p11SetBytes(version, field, value, length) ? 0 : -1);
}

int zrpkiex_p11_data_object_get_params(int version, Zrpki_PKCS11DataObject* data, int param,
                                       unsigned char** value, unsigned int* length) {
  zrpki::Trace trace("zrpkiex_p11_data_object_get_params", kModPkcs11, version, data, param, value,
                     length);
  if (zrpki::p11NullSet(version, data, "p11_do")) return trace.ret(-1);
  if (zrpki::p11IsStorageParam(param)) {
    return trace.ret(zrpki::p11GetStorage(version, data->storage, param, value, length));
  }
  const Zrpki_P11Bytes* field = dataField(data, param);
  if (field == nullptr || value == nullptr || length == nullptr) return trace.ret(-1);
  return trace.ret(zrpki::p11CopyOut(version, *field, value, length) ? 0 : -1);
}

int zrpkiex_p11_token_store_data(int version, Zrpki_P11Token* token, Zrpki_PKCS11DataObject* data) {
  zrpki::Trace trace("zrpkiex_p11_token_store_data", kModPkcs11, version, token, data);
  if (token == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "NULL value passed for token parameter");
    return trace.ret(-1);
  }
  Zrpki_P11Session* session = zrpki_p11_session_acquire(version, token);
  if (session == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kCryptoFailed, "failed to get PKCS#11 session");
    return trace.ret(-1);
  }
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  zrpki::P11Template<8> entries;
  dataTemplate(entries, data, &dataClass);
  const bool ok = zrpki::p11CreateObject(version, session, entries.entries, entries.size(), nullptr,
                                         __FILE__, __LINE__);
  zrpki_p11_session_release(version, session);
  return trace.ret(ok ? 0 : -1);
}

int zrpkiex_p11_token_search_data(int version, Zrpki_P11Token* token,
                                  Zrpki_PKCS11DataObject* filter,
                                  Zrpki_PKCS11DataSearchResults** results, int* count) {
  zrpki::Trace trace("zrpkiex_p11_token_search_data", kModPkcs11, version, token, filter, results,
                     zrpki::IntOut{count});
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  zrpki::P11Template<8> entries;
  dataTemplate(entries, filter, &dataClass);
  Zrpki_P11SearchResults* found = nullptr;
  const int result = zrpki::p11Search(version, token, entries.entries, entries.size(),
                                      results != nullptr ? &found : nullptr, count, nullptr,
                                      nullptr, __FILE_NAME__);
  if (results != nullptr) *results = static_cast<Zrpki_PKCS11DataSearchResults*>(found);
  return trace.ret(result);
}

int zrpkiex_p11_data_search_results_get_data(int version, Zrpki_PKCS11DataSearchResults* results,
                                             int index, Zrpki_PKCS11DataObject** data) {
  zrpki::Trace trace("zrpkiex_p11_data_search_results_get_data", kModPkcs11, version, results,
                     index, data);
  if (results == nullptr || data == nullptr) {
    ZRPKI_PUSH(version, kModPkcs11, kErrParameter, "p11_dsr/p11_do should not be NULL");
    return trace.ret(-1);
  }
  *data = nullptr;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Zrpki_P11Session* session =
      zrpki::p11EntrySession(version, results, index, &handle, __FILE_NAME__);
  if (session == nullptr) return trace.ret(-1);
  Zrpki_PKCS11DataObject* made = nullptr;
  int result = -1;
  if (zrpkiex_p11_data_object_init(version, &made) != 0) {
    ZRPKI_PUSH(version, kModPkcs11, kErrUnderlying, "Unable to initialize Zrpki_PKCS11DataObject");
  } else if (!buildData(version, session, handle, made)) {
    zrpkiex_p11_data_object_release(version, made);
  } else {
    *data = made;
    result = 0;
  }
  zrpki_p11_session_release(version, session);
  return trace.ret(result);
}

int zrpkiex_p11_data_search_results_delete_data(int version, Zrpki_PKCS11DataSearchResults* results,
                                                int index) {
  zrpki::Trace trace("zrpkiex_p11_data_search_results_delete_data", kModPkcs11, version, results,
                     index);
  return trace.ret(
      zrpki::p11DeleteEntry(version, results, index, "p11_dsr should not be NULL", __FILE_NAME__));
}

int zrpkiex_p11_data_search_results_release(int version, Zrpki_PKCS11DataSearchResults* results) {
  zrpki::Trace trace("zrpkiex_p11_data_search_results_release", kModPkcs11, version, results);
  return trace.ret(zrpki::p11ReleaseResults(version, results));
}
