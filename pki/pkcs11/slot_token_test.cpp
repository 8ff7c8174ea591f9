// Slots and tokens against SoftHSM2 and the test module: the iterators with
// pkcs11-tool --list-slots as the oracle, shared token objects, trimmed
// texts, PIN lengths and vendor texts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pki/pkcs11/p11_test_util.h"

namespace {

using namespace p11test;

// Slot id -> whether pkcs11-tool sees a token in it.
std::map<unsigned long, bool> listSlots(const std::string& module) {
  const std::string shown = run("pkcs11-tool --module " + module + " --list-slots");
  std::map<unsigned long, bool> slots;
  const std::regex slotLine("Slot \\d+ \\(0x([0-9a-f]+)\\): .*(\n  .*)?");
  for (std::sregex_iterator it(shown.begin(), shown.end(), slotLine), end; it != end; ++it) {
    const std::string block = (*it)[0];
    slots[std::stoul((*it)[1], nullptr, 16)] = block.find("(empty)") == std::string::npos;
  }
  EXPECT_FALSE(slots.empty()) << shown;
  return slots;
}

TEST(P11SlotToken, IteratorsAgreeWithPkcs11Tool) {
  SoftHsm hsm;
  hsm.initToken("one");
  hsm.setTestModule("hide_uninit=1");
  const std::map<unsigned long, bool> oracle = listSlots(TestModule::path());
  ASSERT_EQ(oracle.size(), 2u);
  LibRef ref;
  ASSERT_EQ(zrpkiex_p11_lib_load(kVersion, TestModule::path(), &ref.lib), 0) << newestMessage();

  Zrpki_P11SlotIter* slots = nullptr;
  ASSERT_EQ(zrpkiex_p11_slot_iter_create(kVersion, ref.lib, &slots), 0);
  std::map<unsigned long, bool> seen;
  Zrpki_P11Slot* slot = nullptr;
  while (zrpkiex_p11_slot_iter_next(kVersion, slots, &slot) == 1) {
    int flags = 0;
    EXPECT_EQ(zrpkiex_p11_slot_get_flags(kVersion, slot, &flags), 0);
    seen[slot->slotId] = (flags & CKF_TOKEN_PRESENT) != 0;
    zrpkiex_p11_slot_release(kVersion, slot);
  }
  EXPECT_EQ(zrpkiex_p11_slot_iter_next(kVersion, slots, &slot), 0);
  zrpkiex_p11_slot_iter_release(kVersion, slots);
  EXPECT_EQ(seen, oracle);

  Zrpki_P11TokenIter* tokens = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_iter_create(kVersion, ref.lib, &tokens), 0);
  Zrpki_P11Token* token = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_iter_next(kVersion, tokens, &token), 1) << newestMessage();
  EXPECT_TRUE(oracle.at(token->slot->slotId));
  zrpkiex_p11_token_release(kVersion, token);
  EXPECT_EQ(zrpkiex_p11_token_iter_next(kVersion, tokens, &token), 0);
  zrpkiex_p11_token_iter_release(kVersion, tokens);
  EXPECT_EQ(ref.lib->refs, 1);
}

TEST(P11SlotToken, OneTokenObjectWhileHeldThenANewOne) {
  LoadedModule loaded;
  TestModule& module = loaded.module;
  Zrpki_P11Token* first = loaded.token;
  loaded.token = nullptr;  // released below
  ASSERT_NE(first, nullptr) << newestMessage();
  Zrpki_P11Token* second = nullptr;
  ASSERT_EQ(zrpkiex_p11_slot_get_token(kVersion, first->slot, &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->refs, 2);
  EXPECT_EQ(module.count("C_OpenSession"), 1);
  Zrpki_P11Slot* slot = first->slot;
  zrpkiex_p11_slot_addref(kVersion, slot);
  zrpkiex_p11_token_release(kVersion, first);
  EXPECT_EQ(module.count("C_CloseAllSessions"), 0);
  zrpkiex_p11_token_release(kVersion, second);
  EXPECT_EQ(module.count("C_CloseAllSessions"), 1);
  EXPECT_EQ(slot->token, nullptr);
  // A new object with a pool of its own.
  Zrpki_P11Token* third = nullptr;
  ASSERT_EQ(zrpkiex_p11_slot_get_token(kVersion, slot, &third), 0);
  EXPECT_EQ(third->refs, 1);
  EXPECT_EQ(third->poolSize, 1);
  EXPECT_EQ(module.count("C_OpenSession"), 2);
  zrpkiex_p11_token_release(kVersion, third);
  zrpkiex_p11_slot_release(kVersion, slot);
}

struct TrimCase {
  const char* field;  // padded to 32 bytes with blanks
  const char* trimmed;
};

const TrimCase kTrimCases[] = {
    {"", ""}, {"two words", "two words"}, {"  lead", "  lead"}, {"tab\t\n", "tab"}, {"x", "x"},
};

TEST(P11SlotToken, TextFieldsLoseTrailingWhiteSpace) {
  for (const TrimCase& c : kTrimCases) {
    unsigned char field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, c.field, std::strlen(c.field));
    char out[33];
    zrpki::p11CopyTrimmed(out, field, sizeof field);
    EXPECT_STREQ(out, c.trimmed) << c.field;
  }
  unsigned char full[32];
  std::memset(full, 'a', sizeof full);
  char out[33];
  zrpki::p11CopyTrimmed(out, full, sizeof full);
  EXPECT_EQ(std::string(out), std::string(32, 'a'));
}

TEST(P11SlotToken, TokenTextsAndNumbersAgreeWithPkcs11Tool) {
  LoadedModule loaded("two words");
  const std::string shown = run(std::string("pkcs11-tool --module ") + kSoftHsmLink + " -T");
  std::smatch pins, serial, model;
  ASSERT_TRUE(std::regex_search(shown, pins, std::regex("pin min/max *: (\\d+)/(\\d+)"))) << shown;
  ASSERT_TRUE(std::regex_search(shown, serial, std::regex("serial num *: (\\S+)"))) << shown;
  ASSERT_TRUE(std::regex_search(shown, model, std::regex("token model *: (.*)\n"))) << shown;
  Zrpki_P11Token* token = loaded.token;
  ASSERT_NE(token, nullptr) << newestMessage();
  char* label = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_get_label(kVersion, token, &label), 0);
  EXPECT_STREQ(label, "two words");
  zrpki_mem_free(kVersion, label);
  unsigned long smallest = 0, largest = 0;
  ASSERT_EQ(zrpkiex_p11_token_get_pin_info(kVersion, token, &smallest, &largest), 0);
  EXPECT_EQ(smallest, std::stoul(pins[1]));
  EXPECT_EQ(largest, std::stoul(pins[2]));
  EXPECT_LT(smallest, largest);

  char *manufacturer = nullptr, *modelText = nullptr, *serialText = nullptr;
  ASSERT_EQ(
      zrpkiex_p11_token_get_vend_info(kVersion, token, &manufacturer, &modelText, &serialText), 0);
  EXPECT_EQ(modelText, model[1].str());
  EXPECT_EQ(serialText, serial[1].str());
  // The label changes at the module; the vendor texts stay.
  loaded.module.set("relabel", 1);
  ASSERT_EQ(zrpkiex_p11_token_get_label(kVersion, token, &label), 0);
  EXPECT_STREQ(label, "relabelled");
  zrpki_mem_free(kVersion, label);
  char *manufacturer2 = nullptr, *model2 = nullptr, *serial2 = nullptr;
  ASSERT_EQ(zrpkiex_p11_token_get_vend_info(kVersion, token, &manufacturer2, &model2, &serial2), 0);
  EXPECT_STREQ(manufacturer2, manufacturer);
  EXPECT_STREQ(model2, modelText);
  EXPECT_STREQ(serial2, serialText);
  for (char* text : {manufacturer, modelText, serialText, manufacturer2, model2, serial2}) {
    zrpki_mem_free(kVersion, text);
  }
  EXPECT_EQ(zrpkiex_p11_token_get_ver_info(kVersion, token, nullptr, nullptr, nullptr, nullptr), 0);
  unsigned long maxSessions = 12345, freePrivate = 12345;
  EXPECT_EQ(
      zrpkiex_p11_token_get_sess_info(kVersion, token, &maxSessions, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(
      zrpkiex_p11_token_get_mem_info(kVersion, token, nullptr, nullptr, nullptr, &freePrivate), 0);
  EXPECT_NE(maxSessions, 12345u);
  EXPECT_NE(freePrivate, 12345u);

  zrpkiex_error_clear(kVersion);
  int flags = 0;
  EXPECT_EQ(zrpkiex_p11_token_get_flags(kVersion, nullptr, &flags), -1);
  EXPECT_EQ(zrpkiex_p11_token_get_time(kVersion, nullptr, nullptr), -1);
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "0x90003|zrpki_pkcs11|slot_token.cpp|bad parameter: token is NULL",
                          "0x90003|zrpki_pkcs11|slot_token.cpp|bad parameter: token is NULL"}));
}

}  // namespace
