// Fuzzes the reading of a file store: its PEM bundle comes from a file that
// anyone with access to the store may have written. A bundle that loads is
// saved again, and what is saved must load to the same save.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/capi/store_layer.h"
#include "pki/fuzz_support.h"
#include "tests/support/fuzz_sandbox.h"

namespace {

using zrpki::capi::layer::OpenMode;
using zrpki::capi::layer::Store;

// One file per process, rewritten for every input.
const std::string& bundlePath() {
  static const std::string path = jxtest::fuzzDirectory("zrpki-store-fuzz") + "/bundle";
  return path;
}

void writeBundle(const std::string& text) {
  const int fd = open(bundlePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
  close(fd);
}

// The bundle's form 1 save, or false when it does not load.
bool loadAndSave(const std::string& text, std::string* saved) {
  writeBundle(text);
  const std::shared_ptr<Store> store = Store::openFile(bundlePath(), OpenMode::kOpenExisting);
  if (store == nullptr) return false;
  store->discard();
  for (const bool crl : {false, true}) {
    for (zrpki::capi::layer::ItemRef item = store->find(crl, nullptr, nullptr); item != nullptr;
         item = store->find(crl, item, nullptr)) {
    }
  }
  std::string pkcs7;
  store->save(2, &pkcs7);
  if (!store->save(1, saved)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zrpkifuzz::loadCryptoCompanion();
  if (size > 65536) return 0;
  std::string first, second;
  if (!loadAndSave(std::string(reinterpret_cast<const char*>(data), size), &first)) return 0;
  if (!loadAndSave(first, &second) || second != first) std::abort();
  return 0;
}
