// Data objects against SoftHSM2 and pkcs11-tool, and stores and searches
// from several threads through a module that refused the locking callbacks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pki/cert/cert_test_util.h"
#include "pki/pkcs11/p11_storage.h"
#include "pki/pkcs11/p11_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace p11test;

struct DataParam {
  int param;
  std::string value;
};

Zrpki_PKCS11DataObject* dataOf(const std::vector<DataParam>& params) {
  Zrpki_PKCS11DataObject* data = nullptr;
  EXPECT_EQ(zrpkiex_p11_data_object_init(kVersion, &data), 0);
  for (const DataParam& p : params) {
    EXPECT_EQ(zrpkiex_p11_data_object_set_params(kVersion, data, p.param, bytes(p.value.c_str()),
                                                 p.value.size()),
              0)
        << p.param;
  }
  return data;
}

std::string dataParam(Zrpki_PKCS11DataObject* data, int param) {
  unsigned char* value = nullptr;
  unsigned int length = 0;
  if (zrpkiex_p11_data_object_get_params(kVersion, data, param, &value, &length) != 0)
    return "(failed)";
  if (value == nullptr) return "(null)";
  std::string text(reinterpret_cast<char*>(value), length);
  zrpki_mem_free(kVersion, value);
  return text;
}

// Searches with a filter: the result list (null when none is asked for) and
// the number found.
int searchData(Zrpki_P11Token* token, const std::vector<DataParam>& filter,
               Zrpki_PKCS11DataSearchResults** results = nullptr) {
  Zrpki_PKCS11DataObject* data = filter.empty() ? nullptr : dataOf(filter);
  int count = 0;
  EXPECT_EQ(zrpkiex_p11_token_search_data(kVersion, token, data, results, &count), 0)
      << newestMessage();
  if (data != nullptr) zrpkiex_p11_data_object_release(kVersion, data);
  return count;
}

TEST(P11DataStorage, StoredListedAndReadBack) {
  LoadedModule f("data");
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(zrpkiex_p11_token_login_user(kVersion, f.token, bytes(kUserPin), 8), 0);
  Zrpki_PKCS11DataObject* data = dataOf({{kToken, "true"},
                                         {kPrivate, "false"},
                                         {kLabel, "lib data"},
                                         {kApplication, "app"},
                                         {kValue, "abc"}});
  EXPECT_EQ(dataParam(data, kObjectId), "(null)");
  ASSERT_EQ(zrpkiex_p11_token_store_data(kVersion, f.token, data), 0) << newestMessage();
  EXPECT_EQ(f.module.lastCreate(),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL,
                                            CKA_APPLICATION, CKA_VALUE}));
  zrpkiex_p11_data_object_release(kVersion, data);
  const std::string listed = tool("--list-objects --type data");
  EXPECT_NE(listed.find("lib data"), std::string::npos) << listed;
  EXPECT_NE(listed.find("app"), std::string::npos) << listed;

  // One written by pkcs11-tool with an object identifier.
  jxtest::TempDir dir;
  jxtest::writeFile(dir.file("value"), "tool value");
  int status = -1;
  const std::string output =
      tool("--write-object " + dir.file("value") +
               " --type data --application-id 1.2.3 --application-label app2 --label 'tool data'",
           true, &status);
  ASSERT_EQ(status, 0) << output;

  EXPECT_EQ(searchData(f.token, {{kApplication, "app"}}), 1);
  EXPECT_EQ(searchData(f.token, {}), 2);
  Zrpki_PKCS11DataSearchResults* results = nullptr;
  ASSERT_EQ(searchData(f.token, {{kApplication, "app2"}}, &results), 1);
  Zrpki_PKCS11DataObject* back = nullptr;
  ASSERT_EQ(zrpkiex_p11_data_search_results_get_data(kVersion, results, 0, &back), 0)
      << newestMessage();
  EXPECT_EQ(dataParam(back, kValue), "tool value");
  EXPECT_EQ(dataParam(back, kApplication), "app2");
  EXPECT_EQ(dataParam(back, kLabel), "tool data");
  EXPECT_EQ(dataParam(back, kToken), "true");
  EXPECT_EQ(dataParam(back, kModifiable), "true");
  // The identifier as pkcs11-tool writes it: the content octets of 1.2.3.
  EXPECT_EQ(dataParam(back, kObjectId), "\x2a\x03");
  zrpkiex_p11_data_object_release(kVersion, back);

  // Found again by its object id; deleted through the list.
  EXPECT_EQ(searchData(f.token, {{kObjectId, "\x2a\x03"}}), 1);
  ASSERT_EQ(zrpkiex_p11_data_search_results_delete_data(kVersion, results, 0), 0);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_data_search_results_get_data(kVersion, results, 0, &back), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"0xa|zrpki_pkcs11|p11_data_storage.cpp|PKCS#11 "
                                               "object handle at index position is invalid"});
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(zrpkiex_p11_data_search_results_release(kVersion, results), 0);
  EXPECT_EQ(searchData(f.token, {}), 1);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_data_search_results_delete_data(kVersion, nullptr, 0), -1);
  EXPECT_EQ(newestMessage(), "p11_dsr should not be NULL");
  EXPECT_EQ(zrpkiex_p11_data_object_init(kVersion, nullptr), -1);
  EXPECT_EQ(newestMessage(), "NULL value passed for p11_do parameter");
}

TEST(P11DataStorage, PrivateObjectFoundOnlyAfterLogin) {
  LoadedModule f("private");
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(zrpkiex_p11_token_login_user(kVersion, f.token, bytes(kUserPin), 8), 0);
  Zrpki_PKCS11DataObject* data =
      dataOf({{kToken, "true"}, {kPrivate, "true"}, {kApplication, "secret app"}, {kValue, "s"}});
  ASSERT_EQ(zrpkiex_p11_token_store_data(kVersion, f.token, data), 0) << newestMessage();
  zrpkiex_p11_data_object_release(kVersion, data);
  EXPECT_EQ(searchData(f.token, {{kApplication, "secret app"}}), 1);
  ASSERT_EQ(zrpkiex_p11_token_logout(kVersion, f.token), 0) << newestMessage();
  EXPECT_EQ(searchData(f.token, {{kApplication, "secret app"}}), 0);
  EXPECT_EQ(tool("--list-objects --type data", false).find("secret app"), std::string::npos);
  ASSERT_EQ(zrpkiex_p11_token_login_user(kVersion, f.token, bytes(kUserPin), 8), 0);
  EXPECT_EQ(searchData(f.token, {{kApplication, "secret app"}}), 1);
}

// Stores and searches of certificates and data objects from four threads,
// the module having refused the locking callbacks: no two module calls at
// once, and no call of another session inside a search.
TEST(P11DataStorage, ThreadsNeverOverlapModuleCalls) {
  LoadedModule f("threads", "refuse_args", 1);
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(f.ref.lib->callbacksAccepted, 0);
  ASSERT_EQ(zrpkiex_p11_token_login_user(kVersion, f.token, bytes(kUserPin), 8), 0);
  cryptotest::CryptoModule crypto;
  certtest::Openssl openssl;
  const std::string der = openssl.certificate(
      "req -x509 -new -key {} -keyform DER -days 1 -subj /CN=Threads -set_serial 9");
  Zrpki_Cert* cert = certtest::certOf(der);
  ASSERT_EQ(zrpkiex_p11_token_open_sessions(kVersion, f.token, 4), 4);
  const long searchesBefore = f.module.count("C_FindObjectsInit");
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string app = "app" + std::to_string(t);
      Zrpki_PKCS11DataObject* data = dataOf({{kApplication, app}, {kValue, "v"}});
      Zrpki_PKCS11CertObjectAttributes* issuer = nullptr;
      zrpkiex_p11_cert_object_attributes_init(kVersion, &issuer);
      // The search reads the issuer of every certificate with the ID.
      zrpkiex_p11_cert_object_attributes_set_params(kVersion, issuer, kCertIssuer,
                                                    bytes("CN=Threads"), 10);
      zrpkiex_p11_cert_object_attributes_set_params(kVersion, issuer, kCertId, bytes("\x01"), 1);
      zrpkiex_p11_cert_object_attributes_set_params(kVersion, issuer, kCertSubject,
                                                    bytes("CN=Threads"), 10);
      for (int round = 0; round < kRounds; ++round) {
        int count = 0;
        if (zrpkiex_p11_token_store_data(kVersion, f.token, data) != 0) ++failures[t];
        if (zrpkiex_p11_token_store_cert(kVersion, f.token, issuer, cert) != 0) ++failures[t];
        if (zrpkiex_p11_token_search_data(kVersion, f.token, data, nullptr, &count) != 0 ||
            count != round + 1) {
          ++failures[t];
        }
        count = 0;
        if (zrpkiex_p11_token_search_certs(kVersion, f.token, issuer, nullptr, &count) != 0 ||
            count < round + 1) {
          ++failures[t];
        }
      }
      zrpkiex_p11_cert_object_attributes_release(kVersion, issuer);
      zrpkiex_p11_data_object_release(kVersion, data);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(f.module.count("C_FindObjectsInit") - searchesBefore, 4 * kRounds * 2);
  EXPECT_EQ(f.module.overlaps(), 0);
  EXPECT_EQ(f.module.count("search_interleaved"), 0);
  EXPECT_EQ(searchData(f.token, {}), 4 * kRounds);
  zrpkiex_cert_release(kVersion, cert);
}

}  // namespace
