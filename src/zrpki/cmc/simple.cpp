// The CMC module's start and stop, the objects of the key archival
// controls and the transaction ids.
#include <atomic>
#include <cstdlib>
#include <string>

#include "crypto_thunks.h"
#include "src/zrpki/base/counted_start.h"
#include "src/zrpki/base/error_stack.h"
#include "src/zrpki/cert/cert.h"
#include "src/zrpki/certdb/certdb.h"
#include "src/zrpki/cmc/cmc.h"
#include "src/zrpki/crypto/crypto_module.h"
#include "src/zrpki/ssock/ssock.h"

namespace {

using zrpki::kModCmc;

// Starts, counted under the library's start-up lock as the other modules'.
int g_starts = 0;
// The crypto module, the secure sockets, the certificate database and
// certificates, stopped in reverse.
const zrpki::ModuleStart kNeeds[] = {{zrpki_libcrypto_init, zrpki_libcrypto_cleanup},
                                     {zrpki_libssock_init, zrpki_libssock_cleanup},
                                     {zrpki_libcertdb_init, zrpki_libcertdb_cleanup},
                                     {zrpki_libcert_init, zrpki_libcert_cleanup}};
constexpr int kNeedCount = 4;
// The key archival objects: archival, recovery request, recovery response.
std::atomic<int> g_nids[3] = {NID_undef, NID_undef, NID_undef};

constexpr const char* kObjectSettings[3] = {"MVPKI_CMC_KEY_ARCHIVAL_OID",
                                            "MVPKI_CMC_KEY_RECOVER_REQ_OID",
                                            "MVPKI_CMC_KEY_RECOVERY_RSP_OID"};

// The objects from the settings, each by default the next number under our
// arc.
bool makeObjects(int version) {
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    const char* setting = std::getenv(kObjectSettings[i]);
    texts[i] = setting != nullptr && *setting != '\0'
                   ? std::string(setting)
                   : std::string(zrpki::kCmcDefaultArc) + "." + std::to_string(i + 1);
  }
  int nids[3] = {NID_undef, NID_undef, NID_undef};
  if (mvopenssl_cmc_create_objects(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), nids) !=
          1 ||
      nids[0] == nids[1] || nids[1] == nids[2] || nids[0] == nids[2]) {
    mvopenssl_ERR_clear_error();
    ZRPKI_PUSHF(version, kModCmc, zrpki::kErrParameter,
                "key archival objects: %s, %s and %s must be three distinct dotted object "
                "identifiers",
                texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
    return false;
  }
  for (int i = 0; i < 3; ++i) g_nids[i].store(nids[i]);
  return true;
}

}  // namespace

extern "C" {

int zrpki_libcmc_init(int version, int fips_mode, const char* lib_dir) {
  if (g_starts > 0) {
    ++g_starts;
    return 0;
  }
  if (zrpki::startModules(kNeeds, kNeedCount, version, fips_mode, lib_dir) != 0) return -1;
  if (!makeObjects(version)) {
    zrpki::stopModules(kNeeds, kNeedCount, version);
    return -1;
  }
  g_starts = 1;
  return 0;
}

int zrpki_libcmc_cleanup(int version) {
  if (g_starts <= 0) return 0;
  if (--g_starts > 0) return g_starts;
  for (auto& nid : g_nids) nid.store(NID_undef);
  zrpki::stopModules(kNeeds, kNeedCount, version);
  return 0;
}

int zrpki_cmc_nid_key_archival(void) { return g_nids[0].load(); }
int zrpki_cmc_nid_key_recover_req(void) { return g_nids[1].load(); }
int zrpki_cmc_nid_key_recovery_rsp(void) { return g_nids[2].load(); }

int zrpki_cmc_new_transaction_id(int version, long* id) {
  unsigned char bytes[4] = {};
  if (id == nullptr || mvopenssl_RAND_bytes(bytes, sizeof bytes) != 1) {
    ZRPKI_PUSH(version, kModCmc, zrpki::kErrUnderlying, "making a transaction id");
    return -1;
  }
  const unsigned long value = (static_cast<unsigned long>(bytes[0] & 0x7F) << 24) |
                              (static_cast<unsigned long>(bytes[1]) << 16) |
                              (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  // Positive: 0 becomes 1.
  *id = value != 0 ? static_cast<long>(value) : 1;
  return 0;
}

}  // extern "C"
