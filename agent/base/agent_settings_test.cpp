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
  // value: the value every user of the key uses; whole: the text was read
  // whole; moved: the number read lay outside the key's range.
  const struct {
    Setting id;
    const char* text;
    long long value;
    bool whole;
    bool moved;
  } cases[] = {
      // Sizes: the leading number times its unit, K, M or G, with or without i and B.
      {Setting::kTraceMaxSize, "10k", 10240, true, false},
      {Setting::kTraceMaxSize, "2M", 2097152, true, false},
      {Setting::kTraceMaxSize, "1G", 1073741824, true, false},
      {Setting::kTraceMaxSize, "2 G", 2147483648LL, true, false},
      {Setting::kTraceMaxSize, "10MB", 10485760, true, false},
      {Setting::kTraceMaxSize, "10 MiB", 10485760, true, false},
      {Setting::kTraceMaxSize, "3kb", 3072, true, false},
      {Setting::kTraceMaxSize, "512B", 512, true, false},
      // A number followed by what is no unit is no size: the key's default.
      {Setting::kTraceMaxSize, "1GBs", 0, false, false},
      {Setting::kTraceMaxSize, "1 K B", 0, false, false},
      {Setting::kTraceMaxSize, "2Bi", 0, false, false},
      {Setting::kTraceMaxSize, "-5K", 0, true, true},  // 0: no limit
      {Setting::kTraceMaxSize, "+3k", 3072, true, false},
      {Setting::kTraceMaxSize, "8589934592K", 8796093022208LL, true, false},  // past 32 bits
      {Setting::kTraceMaxSize, "99999999999999999999G", LLONG_MAX, true, false},
      {Setting::kTraceMaxSize, "10X", 0, false, false},
      {Setting::kTraceMaxSize, "abc", 0, false, false},
      {Setting::kTraceMaxSize, "K", 0, false, false},
      {Setting::kTraceMaxSize, "3g", 3221225472LL, true, false},
      {Setting::kTraceMaxSize, "+-3", 0, false, false},
      {Setting::kTraceMaxSize, "9007199254740992K", LLONG_MAX, true, false},  // beyond 64 bits
      {Setting::kTraceMaxSize, "-99999999999999999999G", 0, true, true},
      {Setting::kLogMaxSize, "10MB", 10485760, true, false},
      {Setting::kLogMaxSize, "10X", 0, false, false},
      {Setting::kLogMaxSize, "2.M", 0, false, false},  // never 2 bytes: a log emptied at each line
      {Setting::kLogMaxSize, "-0.5M", 0, true, true},  // below 0 as "-1.5M" is
      {Setting::kLogMaxSize, "-1.5M", 0, true, true},
      {Setting::kLogMaxSize, "-0", 0, true, false},
      {Setting::kMaxMsgSize, "-0.5K", 0, true, true},
      {Setting::kMaxMsgSize, "2.M", 500000, false, false},
      {Setting::kMaxMsgSize, "2.5.5M", 500000, false, false},
      {Setting::kFtTextBuffer, "1e3K", 32768, false, false},
      {Setting::kFtTextBuffer, "2,5K", 32768, false, false},
      {Setting::kMaxMemory, "1.5.5G", 512, false, false},
      {Setting::kMaxMemory, "2 apples", 512, false, false},
      {Setting::kMemory, "-0.5G", 0, true, true},
      {Setting::kLogMaxSize, "100", 100, true, false},
      {Setting::kLogMaxSize, "-1", 0, true, true},
      // A fraction behind a point, the unit behind it: exact, else the next whole byte.
      {Setting::kLogMaxSize, "2.5M", 2621440, true, false},
      {Setting::kTraceMaxSize, "1.5K", 1536, true, false},
      {Setting::kTraceMaxSize, "2.5 MiB", 2621440, true, false},
      {Setting::kTraceMaxSize, "0.25g", 268435456, true, false},
      {Setting::kTraceMaxSize, "1.3K", 1332, true, false},  // 1331.2: rounded, and warned
      {Setting::kTraceMaxSize, "0.5", 1, true, false},
      {Setting::kTraceMaxSize, "1.0000000000000000000001K", 1025, true, false},
      {Setting::kTraceMaxSize, "9007199254740991.9990234375K", LLONG_MAX, true, false},
      {Setting::kTraceMaxSize, "9007199254740991.999023438K", LLONG_MAX, true, false},
      {Setting::kTraceMaxSize, "-2.5K", 0, true, true},
      {Setting::kTraceMaxSize, "2.M", 0, false, false},
      {Setting::kTraceMaxSize, "1.5.5K", 0, false, false},
      {Setting::kTraceMaxSize, "2,5M", 0, false, false},
      {Setting::kLogMaxSize, "99999999999999999999", LLONG_MAX, true, false},
      {Setting::kMaxPending, "99999999999999999999", LLONG_MAX, true, false},
      {Setting::kMaxPending, "2.5", 2, false, false},  // a number takes no fraction
      // Socket buffers: 32768 to 1 GiB on every link, with a unit.
      {Setting::kSendBufferSize, "64K", 65536, true, false},
      {Setting::kSendBufferSize, "-1", 32768, true, true},
      {Setting::kSendBufferSize, "0", 32768, true, true},
      {Setting::kRecvBufferSize, "0", 32768, true, true},
      {Setting::kSendBufferSize, "abc", 32768, false, true},
      {Setting::kSendBufferSize, "4096", 32768, true, true},
      {Setting::kSendBufferSize, "2G", 1 << 30, true, true},
      {Setting::kRecvBufferSize, "65536", 65536, true, false},
      {Setting::kRecvBufferSize, "64KB", 65536, true, false},
      // Byte counts are sizes alike; megabyte counts take the same units.
      {Setting::kMaxMsgSize, "1M", 1048576, true, false},
      {Setting::kFtTextBuffer, "64k", 65536, true, false},
      {Setting::kMemory, "64", 64, true, false},
      {Setting::kMemory, "64M", 64, true, false},
      {Setting::kMemory, "1G", 1024, true, false},
      {Setting::kMemory, "1048576B", 1, true, false},
      {Setting::kMemory, "512K", 1, true, false},  // whole megabytes: rounded up, and warned
      {Setting::kMemory, "-5K", 0, true, true},
      {Setting::kMemory, "0.5G", 512, true, false},
      {Setting::kMemory, "1.5", 2, true, false},  // whole megabytes: rounded up, and warned
      {Setting::kMaxMemory, "2gb", 2048, true, false},
      {Setting::kFtCompressStrong, "1 GiB", 1024, true, false},
      // Numbers: the leading digits (a sign allowed); no digits, what the key's reader gives.
      {Setting::kMemory, "abc", 0, false, false},
      {Setting::kMemory, "0", 0, true, false},
      {Setting::kMemory, "-3", 0, true, true},
      {Setting::kFileEventVersion, "abc", 0, false, false},
      {Setting::kFileEventVersion, "-1", 2, true, true},  // not 0: 2 unless 1
      {Setting::kFileEventVersion, "7", 2, true, true},   // 2 for any number but 0 and 1
      {Setting::kFileEventVersion, "1", 1, true, false},
      {Setting::kFileProcessingMaxDepth, "abc", 0, false, false},
      {Setting::kFileProcessingMaxDepth, "12ab", 12, false, false},
      {Setting::kFileProcessingTimeout, "5 # c", 5, false, false},
      {Setting::kFileProcessingTimeout, "-5", 0, true, true},  // 0: no limit
      {Setting::kFileProcessingTimeout, "99999999999", INT32_MAX, true, true},
      {Setting::kParentPid, "5", 5, true, false},
      {Setting::kParentPid, "-5", 0, true, true},  // no process: none stopped
      {Setting::kParentPid, "99999999999", 0, true, true},
      {Setting::kFtCompressStrong, "abc", 10, false, true},  // 0 would be the default
      {Setting::kFtCompressStrong, "0", 10, true, true},
      {Setting::kFtCompressStrong, "25", 25, true, false},
      {Setting::kFtTextBuffer, "0", 32768, true, true},
      {Setting::kFtTextBuffer, "1024", 1024, true, false},
      // The loop's timers tick every 10 ms at the most.
      {Setting::kCheckTimer, "0", 10, true, true},
      {Setting::kCheckTimer, "-100", 10, true, true},
      {Setting::kCheckTimer, "abc", 10, false, true},
      {Setting::kCheckTimer, "10", 10, true, false},
      {Setting::kMaxPending, "0", 1, true, true},
      {Setting::kMaxPending, "many", 10000, false, false},  // the agent's own key: its default
      {Setting::kJobKeepDays, "0x7", 0, false, false},
      {Setting::kJobKeepDays, "a week", 7, false, false},
      {Setting::kJobKeepDays, "-1", 0, true, true},
      {Setting::kLogonTimeout, "abc", 300, false, false},
      {Setting::kConnect, "-1", 0, true, true},
      {Setting::kConnWait, "99999999", INT32_MAX / 1000, true, true},  // milliseconds in 32 bits
      {Setting::kMaxMsgSize, "abc", 0, false, false},  // 0: no limit, as the ini reader reads it
      {Setting::kMaxMsgSize, "-1", 0, true, true},
      {Setting::kMaxServerMsgSize, "268435456", 99999999, true, true},  // a frame's longest
      {Setting::kLogCount, "-1", 1, true, true},
      {Setting::kLogCount, "five", 1, false, true},
      {Setting::kLogCount, "3000000000", 100, true, true},  // "##" numbers 100 at most
      {Setting::kLogCount, "100", 100, true, false},
      {Setting::kTrcCount, "3 files", 3, false, false},
      {Setting::kTrcCount, "0", 2, true, true},  // 0 or less: the default
      {Setting::kTrcCount, "-7", 2, true, true},
      {Setting::kTrcCount, "none", 2, false, true},
      {Setting::kTrcCount, "1", 1, true, false},
      {Setting::kTrcCount, "101", 100, true, true},
      {Setting::kTraceTcpIp, "10", 9, true, true},
      {Setting::kTraceJcl, "3 levels", 3, false, false},
      {Setting::kMaxMemory, "lots", 512, false, false},
      {Setting::kMaxMemory, "0", 512, true, true},
      // Yes/no words first; other texts by each key's rule.
      {Setting::kCaptureDump, "on", 1, true, false},
      {Setting::kCaptureDump, "N", 0, true, false},
      {Setting::kCaptureDump, "off", 0, true, false},
      {Setting::kCaptureDump, "true", 1, true, false},
      {Setting::kCaptureDump, "2", 0, false, false},  // first character: not 1, Y or J
      {Setting::kCaptureDump, "Yes please", 1, false, false},
      {Setting::kJobDelete, "0", 0, true, false},
      {Setting::kJobDelete, "2", 0, false, false},
      {Setting::kJobDelete, "jawohl", 1, false, false},
      {Setting::kUseJobObject, "2", 0, false, false},
      {Setting::kUseJobObject, "ja", 1, true, false},
      {Setting::kChiffre, "J", 1, true, false},
      {Setting::kChiffre, "0", 0, true, false},
      {Setting::kFtTempFile, "2", 1, false, false},  // a word or the default
      {Setting::kFtTempFile, "off", 0, true, false},
      {Setting::kTcpNoDelay, "sometimes", 1, false, false},
      {Setting::kTcpNoDelay, "NO", 0, true, false},
      {Setting::kAllowAgentShell, "2", 0, false, false},
      {Setting::kLogon, "2", 1, true, false},  // a number: not 0 is on
      {Setting::kLogon, "0", 0, true, false},
      {Setting::kLogon, "no", 0, true, false},
      {Setting::kLogon, "maybe", 1, false, false},
      {Setting::kLogon, "0x", 0, false, false},
      {Setting::kIPv6Only, "2", 1, true, false},
      {Setting::kIPv6Only, "abc", 0, false, false},
      {Setting::kChkstr, "1", 1, true, false},
      {Setting::kTcpKeepAlive, "yes", 1, true, false},
      {Setting::kTcpKeepAlive, "Yup", 1, false, false},
      {Setting::kTcpKeepAlive, "x", 0, false, false},
      {Setting::kFtCheckFreeDiskSpace, "no", 0, true, false},
      {Setting::kFtCheckFreeDiskSpace, "Nope", 0, false, false},
      {Setting::kFtCheckFreeDiskSpace, "x", 1, false, false},
      {Setting::kPreferredIPvStack, "4", 4, true, false},
      {Setting::kPreferredIPvStack, "6", 6, true, false},
      {Setting::kPreferredIPvStack, "5", 6, false, false},
      {Setting::kPreferredIPvStack, "4x", 4, false, false},
      {Setting::kPreferredIPvStack, "abc", 6, false, false},
      {Setting::kNewSession, "yes", 1, true, false},
      {Setting::kUseDesktop, "1", 1, true, false},
  };
  for (const auto& c : cases) {
    const jx7::SettingKey& key = jx7::settingKey(c.id);
    const jx7::SettingReading r = jx7::readSettingText(key, c.text);
    EXPECT_TRUE(r.given) << key.key << "=" << c.text;
    EXPECT_EQ(r.value, c.value) << key.key << "=" << c.text;
    EXPECT_EQ(r.whole, c.whole) << key.key << "=" << c.text;
    EXPECT_EQ(r.moved, c.moved) << key.key << "=" << c.text;
    EXPECT_STREQ(r.text.c_str(), c.text);
    // Whatever is written, the value lies in the key's range.
    EXPECT_TRUE(r.value >= key.least && r.value <= key.most) << key.key << "=" << c.text;
    // A warning names what was done unless the value is the one written.
    EXPECT_EQ(jx7::readingReason(key, r).empty(), r.asWritten()) << key.key << "=" << c.text;
  }
  // An empty value is the default, and no text to warn of.
  for (std::size_t i = 0; i < static_cast<std::size_t>(Setting::kCount); ++i) {
    const jx7::SettingKey& key = jx7::settingKey(static_cast<Setting>(i));
    const jx7::SettingReading r = jx7::readSettingText(key, "");
    EXPECT_FALSE(r.given) << key.key;
    EXPECT_TRUE(r.asWritten()) << key.key;
    EXPECT_GE(key.defaultValue, key.least) << key.key;
    EXPECT_LE(key.defaultValue, key.most) << key.key;
    EXPECT_EQ(r.value, key.defaultValue) << key.key;
    EXPECT_EQ(jx7::findSettingKey(key.key), &key) << key.key;
  }
  EXPECT_EQ(jx7::findSettingKey("CAPTUREDUMP"), &jx7::settingKey(Setting::kCaptureDump));
  EXPECT_EQ(jx7::findSettingKey("port"), nullptr);
  EXPECT_EQ(jx7::readingText(jx7::settingKey(Setting::kCaptureDump),
                             jx7::readSettingText(jx7::settingKey(Setting::kCaptureDump), "2")),
            "no");
  EXPECT_EQ(jx7::readingText(jx7::settingKey(Setting::kMaxMsgSize),
                             jx7::readSettingText(jx7::settingKey(Setting::kMaxMsgSize), "10MC")),
            "500000");
  // Why: what a reading left out, the range a number left, or both.
  const struct {
    Setting id;
    const char* text;
    const char* reason;
  } reasons[] = {
      {Setting::kTraceMaxSize, "10MC",
       "a size is a number, a fraction behind a point and K, M, G or B, so the key takes its "
       "default"},
      {Setting::kLogMaxSize, "-0.5M", "the key takes values from 0 to 9223372036854775807"},
      {Setting::kFileProcessingMaxDepth, "12ab",
       "the key takes only what it can read of this text"},
      {Setting::kLogCount, "3000000000", "the key takes values from 1 to 100"},
      {Setting::kLogCount, "five",
       "the key takes only what it can read of this text, and the key takes values from 1 to "
       "100"},
      {Setting::kParentPid, "-5", "outside 0 to 2147483647 the key takes its default"},
      {Setting::kSendBufferSize, "0", "the key takes values from 32768 to 1073741824"},
      {Setting::kTrcCount, "0", "the key takes values from 1 to 100, below them its default"},
      {Setting::kTrcCount, "x",
       "the key takes only what it can read of this text, and the key takes values from 1 to "
       "100, below them its default"},
      {Setting::kFileEventVersion, "-1", "outside 0 to 2 the key takes 2"},
      {Setting::kCheckTimer, "0", "the key takes values from 10 to 2147483647"},
      {Setting::kMemory, "512K", "the key counts whole megabytes"},
      {Setting::kMemory, "1536KB", "the key counts whole megabytes"},
      {Setting::kTraceMaxSize, "1.3K", "the key counts whole bytes"},
      {Setting::kTraceMaxSize, "1.5K", ""},
      {Setting::kTraceMaxSize, "9007199254740991.9990234375K", ""},
      {Setting::kTraceMaxSize, "9007199254740991.999023438K",
       "the key counts whole bytes, and the agent holds numbers from -9223372036854775808 to "
       "9223372036854775807"},
      {Setting::kTraceMaxSize, "99999999999999999999G",
       "the agent holds numbers from -9223372036854775808 to 9223372036854775807"},
      {Setting::kMaxPending, "99999999999999999999",
       "the agent holds numbers from -9223372036854775808 to 9223372036854775807"},
      {Setting::kLogCount, "99999999999999999999", "the key takes values from 1 to 100"},
  };
  for (const auto& c : reasons) {
    const jx7::SettingKey& key = jx7::settingKey(c.id);
    EXPECT_EQ(jx7::readingReason(key, jx7::readSettingText(key, c.text)), c.reason) << c.text;
  }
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
      {Setting::kJobDelete, 0, true},          {Setting::kCaptureDump, 1, true},
      {Setting::kSendBufferSize, 32768, true}, {Setting::kParentPid, 0, false},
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
  EXPECT_EQ(jx7::numberSetting(ini, Setting::kTrcCount), 2);
  EXPECT_EQ(jx7::readSetting(std::string(), Setting::kCheckTimer).value, 1000);
}

}  // namespace
