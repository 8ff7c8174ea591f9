#include "agent/monitor/event_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace evrecordtest {

namespace ev = jx7::ev;

using Bytes = std::vector<std::uint8_t>;

// EV_WEVNT read at the offsets of its layout, written out here.
struct Wevnt {
  std::string name, version;
  std::int32_t count, recnr, eventtyp, eventid;
  std::string ehEventtyp, styp;
  std::int16_t year, month, day, hour, minute, second;
  std::int32_t ns;
  std::string source, categoryx, userid, computer;
  std::int16_t category, insertcnt, insertoffset;
  std::vector<std::string> inserts;
  std::size_t length;
};

std::int32_t i32(const Bytes& b, std::size_t at) {
  return static_cast<std::int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                   static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t i16(const Bytes& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}
std::string text(const Bytes& b, std::size_t at, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), n);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

Wevnt read(const Bytes& b) {
  EXPECT_GE(b.size(), 188u);
  Wevnt w{};
  if (b.size() < 188) return w;
  w.length = b.size();
  w.name = text(b, 0, 8);
  w.version = text(b, 8, 2);
  w.count = i32(b, 16);
  w.ehEventtyp = text(b, 20, 2);
  w.styp = text(b, 22, 2);
  w.recnr = i32(b, 24);
  w.year = i16(b, 28);
  w.month = i16(b, 30);
  w.day = i16(b, 32);
  w.hour = i16(b, 34);
  w.minute = i16(b, 36);
  w.second = i16(b, 38);
  w.ns = i32(b, 40);
  w.source = text(b, 44, 32);
  w.eventtyp = i32(b, 76);
  w.eventid = i32(b, 80);
  w.category = i16(b, 84);
  w.categoryx = text(b, 86, 32);
  w.userid = text(b, 118, 32);
  w.computer = text(b, 150, 32);
  w.insertcnt = i16(b, 182);
  w.insertoffset = i16(b, 184);
  EXPECT_EQ(i16(b, 186), 0);
  std::size_t at = static_cast<std::size_t>(w.insertoffset);
  for (int i = 0; i < w.insertcnt && at < b.size(); ++i) {
    const auto* nul =
        static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, b.size() - at));
    EXPECT_NE(nul, nullptr) << "insertion string " << i << " has no NUL";
    if (nul == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(nul - b.data());
    w.inserts.emplace_back(reinterpret_cast<const char*>(b.data() + at), end - at);
    at = end + 1;
  }
  EXPECT_EQ(at, b.size()) << "bytes behind the strings";
  return w;
}

platform::LogRecord record(int priority, int facility, std::string message) {
  platform::LogRecord r;
  r.timeUsec = 1700000000123456;  // 2023-11-14 22:13:20 UTC
  r.priority = priority;
  r.facility = facility;
  r.identifier = "sshd";
  r.host = "box1";
  r.message = std::move(message);
  return r;
}

TEST(EventRecord, FieldsAtTheirOffsets) {
  ev::EventFields fields;
  fields.recordNumber = 7;
  fields.account = "root";
  fields.localHost = "here";
  const Wevnt w = read(ev::formatEventRecord(record(3, 10, "hello"), "EC", fields));
  EXPECT_EQ(w.name, "EV_WEVNT");
  EXPECT_EQ(w.version, "01");
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.ehEventtyp, "CN");
  EXPECT_EQ(w.styp, "EC");
  EXPECT_EQ(w.recnr, 7);
  EXPECT_EQ((std::vector<int>{w.year, w.month, w.day, w.hour, w.minute, w.second, w.ns}),
            (std::vector<int>{2023, 11, 14, 22, 13, 20, 0}));
  EXPECT_EQ(w.source, "sshd");
  EXPECT_EQ(w.eventtyp, 1);
  EXPECT_EQ(w.eventid, 0);
  EXPECT_EQ(w.category, 10);
  EXPECT_EQ(w.categoryx, "authpriv");
  EXPECT_EQ(w.userid, "root");
  EXPECT_EQ(w.computer, "box1");
  EXPECT_EQ(w.insertcnt, 1);
  EXPECT_EQ(w.insertoffset, 188);
  EXPECT_EQ(w.inserts, std::vector<std::string>{"hello"});
  EXPECT_EQ(w.length, 188u + 6u);

  // The sequence number goes in place; nothing else moves.
  Bytes b = ev::formatEventRecord(record(3, 10, "hello"), "EC", fields);
  Bytes numbered = b;
  ev::setEventCount(numbered, 0x01020304);
  EXPECT_EQ(read(numbered).count, 0x01020304);
  std::memset(numbered.data() + 16, 0, 4);
  EXPECT_EQ(numbered, b);
  EXPECT_EQ(ev::eventRecordNumber(b), 7);
}

TEST(EventRecord, PrioritiesAndFacilities) {
  const struct {
    int priority, facility;
    std::int32_t eventtyp;
    std::int16_t category;
    const char* name;
  } cases[] = {
      {0, 0, 1, 0, "kern"},     {1, 1, 1, 1, "user"},           {2, 2, 1, 2, "mail"},
      {3, 3, 1, 3, "daemon"},   {4, 4, 2, 4, "auth"},           {5, 5, 4, 5, "syslog"},
      {6, 9, 4, 9, "cron"},     {7, 15, 4, 15, "solaris-cron"}, {-1, 16, 4, 16, "local0"},
      {6, 23, 4, 23, "local7"}, {6, -1, 4, 0, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Wevnt w = read(ev::formatEventRecord(record(c.priority, c.facility, "m"), "EY", {}));
    EXPECT_EQ(w.eventtyp, c.eventtyp);
    EXPECT_EQ(w.category, c.category);
    EXPECT_EQ(w.categoryx, c.name);
  }
}

TEST(EventRecord, TextsAreCutToFit) {
  ev::EventFields fields;
  fields.account = std::string(40, 'u');
  fields.localHost = "localbox";
  platform::LogRecord r = record(6, 1, std::string("a\0b", 3));
  r.identifier = std::string(31, 'i') + "\xc3\xa9";  // the last character would be split
  r.host.clear();
  Wevnt w = read(ev::formatEventRecord(r, "EA", fields));
  EXPECT_EQ(w.source, std::string(31, 'i'));
  EXPECT_EQ(w.userid, std::string(32, 'u'));
  EXPECT_EQ(w.computer, "localbox");
  EXPECT_EQ(w.inserts, std::vector<std::string>{"a b"});  // a NUL would end the string

  // A message too long for the output area is cut so that the whole fits,
  // never inside a character.
  for (const std::size_t size : {32579u, 32580u, 40000u}) {
    SCOPED_TRACE(size);
    r.message = std::string(size - 2, 'm') + "\xc3\xa9";
    const Bytes b = ev::formatEventRecord(r, "EA", fields);
    w = read(b);
    EXPECT_LE(b.size(), 32768u);
    ASSERT_EQ(w.inserts.size(), 1u);
    const std::string& m = w.inserts[0];
    if (size == 32579u) {
      EXPECT_EQ(b.size(), 32768u);
      EXPECT_EQ(m, r.message);
    } else {
      EXPECT_EQ(m, std::string(m.size(), 'm'));
      EXPECT_GE(b.size(), 32766u);
    }
  }
}

TEST(EventRecord, TimesOutsideFourDigitYears) {
  platform::LogRecord r = record(6, 1, "x");
  r.timeUsec = -5;
  Wevnt w = read(ev::formatEventRecord(r, "EY", {}));
  EXPECT_EQ((std::vector<int>{w.year, w.month, w.day, w.hour}), (std::vector<int>{1970, 1, 1, 0}));
  r.timeUsec = INT64_MAX;
  w = read(ev::formatEventRecord(r, "EY", {}));
  EXPECT_EQ((std::vector<int>{w.year, w.month, w.day, w.second}),
            (std::vector<int>{9999, 12, 31, 59}));
}

TEST(EventRecord, AccountNames) {
  ev::AccountNames names;
  EXPECT_EQ(names.nameOf(0), "root");
  EXPECT_EQ(names.nameOf(-1), "N/A");
  EXPECT_EQ(names.nameOf(4000000000), "N/A");
  EXPECT_EQ(names.nameOf(0), "root");
}

TEST(LogTable, CodesAndSources) {
  EXPECT_EQ(ev::logIndexOf("EY"), 0);
  EXPECT_EQ(ev::logIndexOf("EC"), 1);
  EXPECT_EQ(ev::logIndexOf("EA"), 2);
  EXPECT_EQ(ev::logIndexOf("ED"), 3);
  EXPECT_EQ(ev::logIndexOf("EE"), 4);
  EXPECT_EQ(ev::logIndexOf("EF"), 5);
  EXPECT_EQ(ev::logIndexOf("XX"), 5);
  EXPECT_EQ(ev::logIndexOf(""), 5);
  EXPECT_STREQ(ev::kLogNames[5].sourceName, "File Replication Service");

  // The journal's facilities split between System, Security and Application.
  std::uint32_t all = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all & ev::journalFacilitiesOf(i), 0u) << i;
    all |= ev::journalFacilitiesOf(i);
  }
  EXPECT_EQ(all, platform::kAllFacilities);
  EXPECT_EQ(ev::journalFacilitiesOf(1), (1u << 4) | (1u << 10));
  EXPECT_EQ(ev::journalFacilitiesOf(2), 0xFF0002u);
  EXPECT_EQ(ev::journalFacilitiesOf(3), platform::kAllFacilities);

  using Kind = platform::LogSource::Kind;
  std::set<std::string> present;
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  auto describe = [&](int index, std::optional<std::string> setting, bool journal) {
    const auto s = ev::sourceOf(index, setting, journal, exists);
    if (!s) return std::string("none");
    return ev::describeSource(*s) + (s->kind == Kind::kJournal ? " J" : " F");
  };
  // Defaults.
  EXPECT_EQ(describe(0, std::nullopt, true), "journal J");
  EXPECT_EQ(describe(1, std::nullopt, true), "journal J");
  EXPECT_EQ(describe(2, std::nullopt, true), "journal J");
  EXPECT_EQ(describe(3, std::nullopt, true), "none");
  EXPECT_EQ(describe(0, std::nullopt, false), "none");
  present = {"/var/log/syslog", "/var/log/auth.log", "/var/log/user.log"};
  EXPECT_EQ(describe(0, std::nullopt, false), "/var/log/syslog F");
  EXPECT_EQ(describe(1, std::nullopt, false), "/var/log/auth.log F");
  EXPECT_EQ(describe(2, std::nullopt, false), "/var/log/user.log F");
  EXPECT_EQ(describe(5, std::nullopt, false), "none");
  // Settings.
  EXPECT_EQ(describe(0, "", true), "none");
  EXPECT_EQ(describe(3, "journal", false), "journal J");
  EXPECT_EQ(describe(4, "journal:/tmp/j", false), "journal:/tmp/j J");
  EXPECT_EQ(describe(1, "/srv/app.log", true), "/srv/app.log F");
  EXPECT_EQ(ev::sourceOf(1, "journal", false, exists)->facilities, (1u << 4) | (1u << 10));
}

}  // namespace evrecordtest
