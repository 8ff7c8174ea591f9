#include "shared-c/msgtab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "shared-c/msg_layout.h"

namespace {

TEST(MsgTab, HoldsEveryRowAndElementOfTheLayouts) {
  int messages = 0, elements = 0, checks = 0;
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    messages += MSGTAB[i].isMessage;
    elements += MSGTAB[i].definition.count;
    for (int j = 0; j < MSGTAB[i].definition.count; ++j)
      checks += MSGTAB[i].definition.elements[j].check != nullptr;
  }
  EXPECT_EQ(MSGTAB_COUNT, 179u);
  EXPECT_EQ(messages, 137);
  EXPECT_EQ(elements, 1497);
  EXPECT_EQ(checks, 192);
}

TEST(MsgTab, IsSortedByteWiseAndStructuresResolve) {
  for (std::size_t i = 1; i < MSGTAB_COUNT; ++i) {
    EXPECT_LT(std::strcmp(MSGTAB[i - 1].name, MSGTAB[i].name), 0) << MSGTAB[i].name;
  }
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    const MsgDefinition& def = MSGTAB[i].definition;
    for (int j = 0; j < def.count; ++j) {
      if (def.elements[j].type != kMsgStruct) continue;
      const MsgTabEntry* sub = msgtabFind(msgtabDefault(), def.elements[j].structName);
      ASSERT_NE(sub, nullptr) << MSGTAB[i].name << "." << def.elements[j].name;
      EXPECT_FALSE(sub->isMessage);
    }
  }
}

TEST(MsgTab, LookupIsExactOnTheTrimmedUpperCasedName) {
  struct Case {
    std::string key;
    const char* found;  // nullptr: none
  } cases[] = {
      {"EXAKTJ  ", "EXAKTJ"}, {"EXAKTJQU", "EXAKTJQU"},   {"exaktj", "EXAKTJ"},
      {" QUITT ", "QUITT"},   {"QUITT2", "QUITT2"},       {"EXAKT", nullptr},
      {"EXAKTJQ", nullptr},   {"timestamp", "TIMESTAMP"}, {std::string("WRITE\0XY", 8), "WRITE"},
      {"", nullptr},          {"        ", nullptr},
  };
  for (const auto& c : cases) {
    const MsgTabEntry* e = msgtabFind(msgtabDefault(), c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(e, nullptr) << c.key;
    } else {
      ASSERT_NE(e, nullptr) << c.key;
      EXPECT_STREQ(e->name, c.found);
    }
  }
}

// The layouts state a declared size per row; three of them disagree with
// their own elements, which is why the converter ignores declared sizes.
TEST(MsgTab, DeclaredSizesMatchTheElementsExceptThreeKnownOnes) {
  std::set<std::string> off;
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    const auto& layout = msg::detail::kRowLayouts[i];
    int16_t fixed = layout.fixedSize[msg::detail::kVersionSlots - 1];
    if (fixed < 0) continue;  // variable rows
    if (fixed + (MSGTAB[i].isMessage ? 16 : 0) != MSGTAB[i].size) off.insert(MSGTAB[i].name);
  }
  EXPECT_EQ(off, (std::set<std::string>{"ABS_TIME3", "EXMLDJ", "QUITT2"}));
}

TEST(MsgTab, TypeNames) {
  EXPECT_STREQ(msgTypeName(1), "Signed Integer");
  EXPECT_STREQ(msgTypeName(7), "Binary Sized");
  EXPECT_STREQ(msgTypeName(11), "Zoned Decimal");
  EXPECT_STREQ(msgTypeName(98), "Filler");
  EXPECT_STREQ(msgTypeName(42), "Unknown");
}

}  // namespace
