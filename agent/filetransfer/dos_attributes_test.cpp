#include "agent/filetransfer/dos_attributes.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/core/context_test_util.h"

namespace dos_attributes_test {

struct Case {
  const char* options;
  const char* before;
  const char* after;
  bool changed;
};

TEST(DosAttributes, OneSettingIntoTheAttributeText) {
  const Case cases[] = {
      // The key is found without case; the value keeps its own.
      {"hidden=Yes", "", "isHidden=Yes;", true},
      {"A=1;Hidden=y;B=2", "", "isHidden=y;", true},
      // No key, or an empty value: nothing changes.
      {"ARCHIVE=Y", "isHidden=N;", "isHidden=N;", false},
      {"HIDDEN=;SYSTEM=Y", "isHidden=N;", "isHidden=N;", false},
      {"HIDDEN=", "", "", false},
      // Appended when absent, replaced up to its ';' when present, the others kept.
      {"HIDDEN=Y", "isArchive=N;", "isArchive=N;isHidden=Y;", true},
      {"HIDDEN=Y", "isArchive=N;isHidden=NO;isSystem=N;", "isArchive=N;isHidden=Y;isSystem=N;",
       true},
      {"HIDDEN=YES", "isHidden=N;isSystem=N;", "isHidden=YES;isSystem=N;", true},
      {"HIDDEN=Y", "isArchive=N;isHidden=N", "isArchive=N;isHidden=Y", true},
      // The last value of the option text runs to its end.
      {"READONLY=N;HIDDEN=Yes please", "", "isHidden=Yes please;", true},
      // The attribute key matches with its case only.
      {"HIDDEN=Y", "ishidden=N;", "ishidden=N;isHidden=Y;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " / " + c.before);
    std::string attributes = c.before;
    EXPECT_EQ(ft::findAndReplaceDOSAttributes(5, attributes, "HIDDEN=", "isHidden=", c.options),
              c.changed);
    EXPECT_EQ(attributes, c.after);
  }
}

// An attribute text that ends with the key: unchanged, and 63005 names the
// item, the key's position and the option text from there (as far as it goes).
TEST(DosAttributes, KeyAtTheEndLogs63005) {
  jxtest::AgentContextFixture agent;
  std::string attributes = "isArchive=N;isHidden=";
  EXPECT_FALSE(ft::findAndReplaceDOSAttributes(77, attributes, "HIDDEN=", "isHidden=", "hidden=Y"));
  EXPECT_EQ(attributes, "isArchive=N;isHidden=");
  EXPECT_TRUE(agent.logged("U00063005 77|12||"));

  EXPECT_FALSE(ft::findAndReplaceDOSAttributes(78, attributes,
                                               "HIDDEN=", "isHidden=", "xxxxxxxxxxxxHIDDEN=Y"));
  EXPECT_TRUE(agent.logged("U00063005 78|12|HIDDEN=Y|"));
}

// The receiver's six pairs over the attribute text that comes with a file.
TEST(DosAttributes, TheReceiversPairsOverAFilesAttributes) {
  std::string attributes =
      "isArchive=N;isCompressed=N;isEncrypted=N;isHidden=N;isReadOnly=Y;isSystem=N;";
  int changed = 0;
  for (const ft::DosAttributePair& pair : ft::kReceiverDosAttributes) {
    changed += ft::findAndReplaceDOSAttributes(1, attributes, pair.optionKey, pair.attributeKey,
                                               "nl=lf;readonly=N;Archive=Y;compressed=")
                   ? 1
                   : 0;
  }
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(attributes,
            "isArchive=Y;isCompressed=N;isEncrypted=N;isHidden=N;isReadOnly=N;isSystem=N;");
}

}  // namespace dos_attributes_test
