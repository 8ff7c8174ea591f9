// The one reading of the agent's typed settings: each key's texts as the
// code that acts on them reads them (the ini reader's numbers, sizes with
// their unit letter, yes/no words and the first-character switches), and
// where the reading leaves text out, which the start then warns of.
#include "agent/base/agent_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "agent/base/ini_file.h"
#include "agent/base/input_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using jx7::Setting;

IniFile load(const jxtest::TempDir& dir, const std::string& text) {
  jxtest::writeFile(dir.file("agent.ini"), text);
  sys::FileInputStream in;
  in.open(dir.file("agent.ini").c_str());
  IniFile ini(dir.file("agent.ini").c_str());
  ini.load(in);
  return ini;
}

TEST(AgentSettings, EachKeyReadsItsTextsAsItsReadersDo) {
  const struct {
    Setting id;
    const char* text;
    long long value;
    bool whole;
  } cases[] = {
      // Sizes: the leading number times the unit of the last character.
      {Setting::kTraceMaxSize, "10k", 10240, true},
      {Setting::kTraceMaxSize, "2M", 2097152, true},
      {Setting::kTraceMaxSize, "1G", 1073741824, true},
      {Setting::kTraceMaxSize, "2 G", 2147483648LL, true},
      {Setting::kTraceMaxSize, "10MB", 10, false},  // B is no unit
      {Setting::kTraceMaxSize, "-5K", 0, true},     // negative: no limit
      {Setting::kTraceMaxSize, "+3k", 3072, true},
      {Setting::kTraceMaxSize, "8589934592K", 8796093022208LL, true},  // past 32 bits
      {Setting::kTraceMaxSize, "99999999999999999999G", LLONG_MAX, true},
      {Setting::kTraceMaxSize, "10X", 10, false},
      {Setting::kTraceMaxSize, "abc", 0, false},
      {Setting::kTraceMaxSize, "K", 0, false},
      {Setting::kTraceMaxSize, "3g", 3221225472LL, true},
      {Setting::kTraceMaxSize, "+-3", 0, false},
      {Setting::kTraceMaxSize, "9007199254740992K", LLONG_MAX, true},  // beyond 64 bits
      {Setting::kLogMaxSize, "10MB", 10, false},
      {Setting::kLogMaxSize, "100", 100, true},
      // Numbers: the leading digits (a sign allowed); no digits, what the key's reader gives.
      {Setting::kMemory, "abc", 0, false},
      {Setting::kMemory, "0", 0, true},
      {Setting::kFileEventVersion, "abc", 0, false},
      {Setting::kFileEventVersion, "7", 7, true},
      {Setting::kFileEventVersion, "1", 1, true},
      {Setting::kFileProcessingMaxDepth, "abc", 0, false},
      {Setting::kFileProcessingMaxDepth, "12ab", 12, false},
      {Setting::kFileProcessingTimeout, "5 # c", 5, false},
      {Setting::kFileProcessingTimeout, "-5", -5, true},
      {Setting::kSendBufferSize, "64K", 64, false},
      {Setting::kRecvBufferSize, "65536", 65536, true},
      {Setting::kParentPid, "5", 5, true},
      {Setting::kFtCompressStrong, "abc", 0, false},  // 0: no options record
      {Setting::kFtTextBuffer, "0", 0, true},
      {Setting::kCheckTimer, "0", 0, true},
      {Setting::kCheckTimer, "abc", 0, false},
      {Setting::kMaxPending, "0", 0, true},
      {Setting::kMaxPending, "many", 10000, false},  // the agent's own key: its default
      {Setting::kJobKeepDays, "0x7", 0, false},
      {Setting::kJobKeepDays, "a week", 7, false},
      {Setting::kLogonTimeout, "abc", 300, false},
      {Setting::kMaxMsgSize, "abc", 0, false},  // 0: no limit, as the ini reader reads it
      {Setting::kLogCount, "-1", -1, true},
      {Setting::kLogCount, "five", 0, false},
      {Setting::kTrcCount, "3 files", 3, false},
      {Setting::kTraceTcpIp, "10", 10, true},
      {Setting::kTraceJcl, "3 levels", 3, false},
      {Setting::kMaxMemory, "lots", 512, false},
      // Yes/no words first; other texts by each key's rule.
      {Setting::kCaptureDump, "on", 1, true},
      {Setting::kCaptureDump, "N", 0, true},
      {Setting::kCaptureDump, "off", 0, true},
      {Setting::kCaptureDump, "true", 1, true},
      {Setting::kCaptureDump, "2", 0, false},  // first character: not 1, Y or J
      {Setting::kCaptureDump, "Yes please", 1, false},
      {Setting::kJobDelete, "0", 0, true},
      {Setting::kJobDelete, "2", 0, false},
      {Setting::kJobDelete, "jawohl", 1, false},
      {Setting::kUseJobObject, "2", 0, false},
      {Setting::kUseJobObject, "ja", 1, true},
      {Setting::kChiffre, "J", 1, true},
      {Setting::kChiffre, "0", 0, true},
      {Setting::kFtTempFile, "2", 1, false},  // a word or the default
      {Setting::kFtTempFile, "off", 0, true},
      {Setting::kTcpNoDelay, "sometimes", 1, false},
      {Setting::kTcpNoDelay, "NO", 0, true},
      {Setting::kAllowAgentShell, "2", 0, false},
      {Setting::kLogon, "2", 1, true},  // a number: not 0 is on
      {Setting::kLogon, "0", 0, true},
      {Setting::kLogon, "no", 0, true},
      {Setting::kLogon, "maybe", 1, false},
      {Setting::kLogon, "0x", 0, false},
      {Setting::kIPv6Only, "2", 1, true},
      {Setting::kIPv6Only, "abc", 0, false},
      {Setting::kChkstr, "1", 1, true},
      {Setting::kTcpKeepAlive, "yes", 1, true},
      {Setting::kTcpKeepAlive, "Yup", 1, false},
      {Setting::kTcpKeepAlive, "x", 0, false},
      {Setting::kFtCheckFreeDiskSpace, "no", 0, true},
      {Setting::kFtCheckFreeDiskSpace, "Nope", 0, false},
      {Setting::kFtCheckFreeDiskSpace, "x", 1, false},
      {Setting::kPreferredIPvStack, "4", 4, true},
      {Setting::kPreferredIPvStack, "6", 6, true},
      {Setting::kPreferredIPvStack, "5", 6, false},
      {Setting::kPreferredIPvStack, "4x", 4, false},
      {Setting::kPreferredIPvStack, "abc", 6, false},
      {Setting::kNewSession, "yes", 1, true},
      {Setting::kUseDesktop, "1", 1, true},
  };
  for (const auto& c : cases) {
    const jx7::SettingKey& key = jx7::settingKey(c.id);
    const jx7::SettingReading r = jx7::readSettingText(key, c.text);
    EXPECT_TRUE(r.given) << key.key << "=" << c.text;
    EXPECT_EQ(r.value, c.value) << key.key << "=" << c.text;
    EXPECT_EQ(r.whole, c.whole) << key.key << "=" << c.text;
    EXPECT_STREQ(r.text.c_str(), c.text);
  }
  // An empty value is the default, and no text to warn of.
  for (std::size_t i = 0; i < static_cast<std::size_t>(Setting::kCount); ++i) {
    const jx7::SettingKey& key = jx7::settingKey(static_cast<Setting>(i));
    const jx7::SettingReading r = jx7::readSettingText(key, "");
    EXPECT_FALSE(r.given) << key.key;
    EXPECT_TRUE(r.whole) << key.key;
    EXPECT_EQ(r.value, key.defaultValue) << key.key;
    EXPECT_EQ(jx7::findSettingKey(key.key), &key) << key.key;
  }
  EXPECT_EQ(jx7::findSettingKey("CAPTUREDUMP"), &jx7::settingKey(Setting::kCaptureDump));
  EXPECT_EQ(jx7::findSettingKey("port"), nullptr);
  EXPECT_EQ(jx7::readingText(jx7::settingKey(Setting::kCaptureDump),
                             jx7::readSettingText(jx7::settingKey(Setting::kCaptureDump), "2")),
            "no");
  EXPECT_EQ(jx7::readingText(jx7::settingKey(Setting::kTraceMaxSize),
                             jx7::readSettingText(jx7::settingKey(Setting::kTraceMaxSize), "10MB")),
            "10");
}

// A value is looked up where its readers look: in its section (the first so
// named, its first entry of the key), or in the first section that has the
// key; the file read anew gives what the ini file read once gives.
TEST(AgentSettings, ValuesAreFoundWhereTheyAreRead) {
  jxtest::TempDir dir;
  const IniFile ini = load(dir,
                           "[GLOBAL]\nTraceMaxSize=1K\njobdelete=\"0\" ; keep them\n"
                           "CaptureDump=1\n[X]\nLogMaxSize=\"2k\" ; small\nlogmaxsize=9\n"
                           "[TRACE]\nCaptureDump=on ; dumps wanted\ncapturedump=0\n"
                           "[trace]\nTraceMaxSize=3K\n[TCP/IP]\nSendBufferSize=\"5\" ; c\n");
  const struct {
    Setting id;
    long long value;
    bool given;
  } cases[] = {
      {Setting::kTraceMaxSize, 0, false},  // [GLOBAL] and a second [trace] are not read
      {Setting::kLogMaxSize, 2048, true},  // from any section
      {Setting::kJobDelete, 0, true},      {Setting::kCaptureDump, 1, true},
      {Setting::kSendBufferSize, 5, true}, {Setting::kParentPid, 0, false},
  };
  for (const auto& c : cases) {
    const jx7::SettingReading once = jx7::readSetting(ini, c.id);
    EXPECT_EQ(once.value, c.value) << jx7::settingKey(c.id).key;
    EXPECT_EQ(once.given, c.given) << jx7::settingKey(c.id).key;
    if (*jx7::settingKey(c.id).section == '\0') continue;
    const jx7::SettingReading anew = jx7::readSetting(dir.file("agent.ini"), c.id);
    EXPECT_EQ(anew.value, once.value) << jx7::settingKey(c.id).key;
    EXPECT_STREQ(anew.text.c_str(), once.text.c_str());
  }
  EXPECT_TRUE(jx7::switchSetting(ini, Setting::kCaptureDump));
  EXPECT_EQ(jx7::numberSetting(ini, Setting::kTrcCount), 0);
  EXPECT_EQ(jx7::readSetting(std::string(), Setting::kCheckTimer).value, 1000);
}

}  // namespace
