// Fuzzes the PKCS#12 and SafeBag readers with bytes from files, stores and
// callers: the first byte chooses the PKCS#12 reader (even) or the bag
// reader (odd); the rest is the input. A PKCS#12 read is verified, taken
// apart, its safe contents unpacked and their bags read, and written back;
// a bag read gives its contents and attributes. OpenSSL is reached through
// the built crypto companion.
#include <cstdint>
#include <cstdlib>

#include "pki/certdb/certdb.h"
#include "pki/fuzz_support.h"
#include "pki/pkcs12/pkcs12.h"

namespace {

using zrpkifuzz::kVersion;

constexpr char kPassword[] = "pw";

void exerciseBag(Zrpki_Pkcs12Bag* bag, int depth);

void exerciseContent(Zrpki_Pkcs12Content* content, int depth) {
  Zrpki_Iterator* bags = nullptr;
  if (zrpkiex_p12_bag_iter_create(kVersion, content, &bags) != 0) return;
  Zrpki_Pkcs12Bag* bag = nullptr;
  while (zrpkiex_p12_bag_iter_next(kVersion, bags, &bag) == 1) {
    exerciseBag(bag, depth);
    zrpkiex_p12_bag_release(kVersion, bag);
  }
  zrpkiex_p12_bag_iter_release(kVersion, bags);
  Zrpki_Pkcs12Bag* named = nullptr;
  if (zrpkiex_p12_content_get_bag(kVersion, content, "n", &named) == 0)
    zrpkiex_p12_bag_release(kVersion, named);
}

void exerciseBag(Zrpki_Pkcs12Bag* bag, int depth) {
  int type = 0;
  if (zrpkiex_p12_bag_type(kVersion, bag, &type) != 0) std::abort();
  char* name = nullptr;
  if (zrpkiex_p12_bag_get_fn(kVersion, bag, &name) == 0 && name == nullptr) std::abort();
  zrpki_mem_free(kVersion, name);
  unsigned char* bytes = nullptr;
  int length = 0;
  if (zrpkiex_p12_bag_get_keyid(kVersion, bag, &bytes, &length) == 0 && bytes == nullptr)
    std::abort();
  zrpki_mem_free(kVersion, bytes);
  bytes = nullptr;
  if (zrpkiex_p12_bag_get_secret(kVersion, bag, &bytes, &length) == 0 && bytes == nullptr)
    std::abort();
  zrpki_mem_free(kVersion, bytes);
  Zrpki_Cert* cert = nullptr;
  if (zrpkiex_p12_bag_get_cert(kVersion, bag, &cert) == 0) zrpkiex_cert_release(kVersion, cert);
  Zrpki_Crl* crl = nullptr;
  if (zrpkiex_p12_bag_get_crl(kVersion, bag, &crl) == 0) zrpkiex_crl_release(kVersion, crl);
  Zrpki_Key* key = nullptr;
  if (zrpkiex_p12_bag_get_key(kVersion, bag, kPassword, &key) == 0)
    zrpkiex_key_release(kVersion, key);
  Zrpki_Pkcs12Content* nested = nullptr;
  if (depth < 4 && zrpkiex_p12_bag_get_safecont(kVersion, bag, &nested) == 0) {
    exerciseContent(nested, depth + 1);
    zrpkiex_p12_content_release(kVersion, nested);
  }
  bytes = nullptr;
  const int derLength = zrpkiex_p12_bag_to_der_buf(kVersion, bag, &bytes);
  zrpkifuzz::checkOutput(derLength, bytes);
}

void exerciseP12(Zrpki_Pkcs12* p12) {
  zrpkiex_p12_verify(kVersion, p12, kPassword);
  Zrpki_Pkcs12ContIter* contents = nullptr;
  if (zrpkiex_p12_cont_iter_create(kVersion, p12, &contents) == 0) {
    Zrpki_Pkcs12Content* content = nullptr;
    Zrpki_Pkcs12Content* first = nullptr;
    while (zrpkiex_p12_cont_iter_next(kVersion, contents, &content) == 1) {
      if (zrpkiex_p12_content_unpack(kVersion, content, kPassword, 2) == 0)
        exerciseContent(content, 0);
      if (first == nullptr) {
        first = content;
      } else {
        zrpkiex_p12_content_release(kVersion, content);
      }
    }
    zrpkiex_p12_cont_iter_release(kVersion, contents);
    if (first != nullptr) {
      zrpkiex_p12_remove_content(kVersion, p12, first);
      zrpkiex_p12_content_release(kVersion, first);
    }
  }
  Zrpki_Cert* cert = nullptr;
  Zrpki_Key* key = nullptr;
  Zrpki_CertDB* chain = nullptr;
  char* name = nullptr;
  int nameLength = 0;
  if (zrpkiex_p12_simple_extract_2(kVersion, p12, kPassword, &cert, &key, &chain, &name,
                                   &nameLength) == 0) {
    zrpkiex_cert_release(kVersion, cert);
    zrpkiex_key_release(kVersion, key);
    zrpkiex_certdb_release(kVersion, chain);
    zrpki_mem_free(kVersion, name);
  }
  unsigned char* der = nullptr;
  int length = 0;
  if (zrpkiex_p12_to_buf(kVersion, p12, &der, &length) == 0 && der == nullptr) std::abort();
  zrpki_mem_free(kVersion, der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size < 1) return 0;
  const int length = static_cast<int>(size - 1);
  if (data[0] % 2 == 0) {
    Zrpki_Pkcs12* p12 = nullptr;
    if (zrpkiex_buf_to_p12(kVersion, data + 1, length, &p12) == 0) exerciseP12(p12);
    zrpkiex_p12_release(kVersion, p12);
  } else {
    Zrpki_Pkcs12Bag* bag = nullptr;
    if (zrpkiex_der_buf_to_p12_bag(kVersion, data + 1, length, &bag) == 0) exerciseBag(bag, 0);
    zrpkiex_p12_bag_release(kVersion, bag);
  }
  zrpkiex_error_clear(kVersion);
  return 0;
}
