// Storage sets, the key templates and the attribute reader.
#include "pki/pkcs11/p11_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki/crypto/crypto_test_util.h"
#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

// One parameter got from a storage set as text ("(null)" for none), or
// "(failed)".
std::string soaParam(Zrpki_PKCS11StorageObjectAttributes* soa, int param) {
  unsigned char* value = nullptr;
  unsigned int length = 99;
  if (zrpkiex_p11_storage_object_attributes_get_params(kVersion, soa, param, &value, &length) != 0)
    return "(failed)";
  if (value == nullptr) return length == 0 ? "(null)" : "(null, non-zero length)";
  std::string text(reinterpret_cast<char*>(value), length);
  zrpki_mem_free(kVersion, value);
  return text;
}

struct SoaCase {
  const char* name;
  int param;
  const char* value;  // null: no value
  unsigned int length;
  int result;
  const char* readBack;  // the parameter afterwards
  int entries;           // error entries the call leaves
};

const SoaCase kSoaCases[] = {
    {"T_sets_true", 1, "T", 1, 0, "true", 0},
    {"FALSE_sets_false", 1, "FALSE", 5, 0, "false", 0},
    {"prefix_f_is_false", 2, "f", 1, 0, "false", 0},
    {"prefix_of_uninitialized", 4, "UNINIT", 6, 0, "uninitialized", 0},
    {"trailing_byte_matches_none", 1, "trueX", 5, -1, "uninitialized", 0},
    {"length_counts_not_nul", 1, "true\0junk", 9, 0, "true", 0},
    {"length_0_refused", 1, "true", 0, -1, "uninitialized", 1},
    {"null_value_refused", 2, nullptr, 4, -1, "uninitialized", 1},
    {"label_copied", 8, "my label", 8, 0, "my label", 0},
    {"label_length_0_is_none", 8, "x", 0, 0, "(null)", 0},
    {"unknown_parameter", 16, "true", 4, -1, "(failed)", 0},
};

class SoaTable : public ::testing::TestWithParam<SoaCase> {};

TEST_P(SoaTable, SetThenGet) {
  const SoaCase& c = GetParam();
  zrpkitest::BaseModule base;
  Zrpki_PKCS11StorageObjectAttributes* soa = nullptr;
  ASSERT_EQ(zrpkiex_p11_storage_object_attributes_init(kVersion, &soa), 0);
  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_storage_object_attributes_set_params(kVersion, soa, c.param, bytes(c.value),
                                                             c.length),
            c.result);
  EXPECT_EQ(static_cast<int>(errors().size()), c.entries);
  if (c.entries > 0) {
    EXPECT_EQ(newestCode(), 3);
  }
  EXPECT_EQ(soaParam(soa, c.param), c.readBack);
  EXPECT_EQ(zrpkiex_p11_storage_object_attributes_release(kVersion, soa), 0);
}

INSTANTIATE_TEST_SUITE_P(P11Storage, SoaTable, ::testing::ValuesIn(kSoaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(P11Storage, NewSetIsUninitializedAndLabelGoes) {
  zrpkitest::BaseModule base;
  Zrpki_PKCS11StorageObjectAttributes* soa = nullptr;
  ASSERT_EQ(zrpkiex_p11_storage_object_attributes_init(kVersion, &soa), 0);
  for (int param : {1, 2, 4}) EXPECT_EQ(soaParam(soa, param), "uninitialized");
  EXPECT_EQ(soaParam(soa, 8), "(null)");
  ASSERT_EQ(zrpkiex_p11_storage_object_attributes_set_params(kVersion, soa, 8, bytes("abc"), 3), 0);
  ASSERT_EQ(zrpkiex_p11_storage_object_attributes_set_params(kVersion, soa, 8, bytes("abc"), 0), 0);
  EXPECT_EQ(soaParam(soa, 8), "(null)");
  EXPECT_EQ(soa->labelLength, 0u);
  zrpkiex_p11_storage_object_attributes_release(kVersion, soa);

  zrpkiex_error_clear(kVersion);
  EXPECT_EQ(zrpkiex_p11_storage_object_attributes_release(kVersion, nullptr), -1);
  EXPECT_EQ(zrpkiex_p11_storage_object_attributes_init(kVersion, nullptr), -1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{
                "0x3|zrpki_pkcs11|p11_storage.cpp|NULL value passed for p11_soa parameter",
                "0x3|zrpki_pkcs11|p11_storage.cpp|NULL value passed for p11_soa parameter"}));
}

std::vector<CK_ATTRIBUTE_TYPE> typesOf(const CK_ATTRIBUTE* entries, int count) {
  std::vector<CK_ATTRIBUTE_TYPE> types;
  for (int i = 0; i < count; ++i) types.push_back(entries[i].type);
  return types;
}

TEST(P11Storage, KeyTemplates) {
  zrpkitest::BaseModule base;
  cryptotest::CryptoModule crypto;
  Zrpki_PKCS11KeyObjectAttributes* koa = nullptr;
  ASSERT_EQ(zrpkiex_p11_key_object_attributes_init(kVersion, &koa), 0);
  CK_ATTRIBUTE entries[16];
  int count = -1;
  // Nothing set: an empty template, with and without the key flags.
  EXPECT_EQ(zrpki_p11_koa_template(kVersion, koa, entries, &count, 1), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zrpki_p11_koa_template(kVersion, nullptr, entries, &count, 1), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zrpki_p11_secret_key_template(kVersion, nullptr, entries, &count, &zrpki::kP11True), 0);
  EXPECT_EQ(count, 0);

  const struct {
    int param;
    const char* value;
  } settings[] = {{1, "true"},     {2, "false"}, {8, "label"},  {256, "\x01\x02"},
                  {512, "CN=Key"}, {16, "true"}, {32, "false"}, {128, "false"}};
  for (const auto& s : settings) {
    ASSERT_EQ(zrpkiex_p11_key_object_attributes_set_params(kVersion, koa, s.param, bytes(s.value),
                                                           std::strlen(s.value)),
              0)
        << s.param;
  }
  EXPECT_EQ(zrpki_p11_koa_template(kVersion, koa, entries, &count, 0), 0);
  EXPECT_EQ(typesOf(entries, count), (std::vector<CK_ATTRIBUTE_TYPE>{
                                         CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_SUBJECT}));
  EXPECT_EQ(*static_cast<unsigned char*>(entries[0].pValue), 1);
  EXPECT_EQ(*static_cast<unsigned char*>(entries[1].pValue), 0);
  EXPECT_EQ(std::string(static_cast<char*>(entries[3].pValue), entries[3].ulValueLen), "\x01\x02");
  EXPECT_EQ(zrpki_p11_koa_template(kVersion, koa, entries, &count, 1), 0);
  EXPECT_EQ(typesOf(entries, count), (std::vector<CK_ATTRIBUTE_TYPE>{
                                         CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_SUBJECT,
                                         CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE}));
  CK_BBOOL yes = CK_TRUE;
  EXPECT_EQ(zrpki_p11_secret_key_template(kVersion, koa, entries, &count, &yes), 0);
  EXPECT_EQ(typesOf(entries, count),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID,
                                            CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE,
                                            CKA_DECRYPT, CKA_ENCRYPT}));
  EXPECT_EQ(entries[count - 1].pValue, &yes);
  zrpkiex_p11_key_object_attributes_release(kVersion, koa);
}

TEST(P11Storage, AttributeReads) {
  LoadedModule f;
  ASSERT_NE(f.token, nullptr);
  ASSERT_EQ(zrpkiex_p11_token_login_user(kVersion, f.token, bytes(kUserPin), 8), 0)
      << newestMessage();
  // A session data object whose label and application are empty.
  ASSERT_EQ(zrpkiex_p11_token_store_data(kVersion, f.token, nullptr), 0) << newestMessage();
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  const auto handles = findHandles(f.token, {{CKA_CLASS, &dataClass, sizeof dataClass}});
  ASSERT_EQ(handles.size(), 1u);
  Zrpki_P11Session* session = zrpki_p11_session_acquire(kVersion, f.token);
  unsigned char stale = 0;
  unsigned char* value = &stale;
  CK_ULONG length = 7;
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, session, handles[0], CKA_LABEL, &value, &length), CKR_OK);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
  // The class, as the module reports it: sizeof(CK_ULONG) bytes.
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, session, handles[0], CKA_CLASS, &value, &length), CKR_OK);
  ASSERT_EQ(length, sizeof(CK_ULONG));
  EXPECT_EQ(*reinterpret_cast<CK_ULONG*>(value), CKO_DATA);
  zrpki_mem_free(kVersion, value);
  // A data object has no modulus: the module's value comes back.
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, session, handles[0], CKA_MODULUS, &value, &length),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, nullptr, handles[0], CKA_LABEL, &value, &length),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(zrpki_p11_attr_read(kVersion, session, handles[0], CKA_LABEL, nullptr, &length),
            CKR_ARGUMENTS_BAD);
  zrpki_p11_session_release(kVersion, session);
}

}  // namespace
