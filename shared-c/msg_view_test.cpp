// Field access by name and version. Messages are built byte by byte at the
// offsets the layouts state, so these tests do not rely on the generated
// offsets they check.
#include "shared-c/msg_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared-c/msg_fields.h"
#include "shared-c/msg_test_util.h"
#include "shared-c/msgconv.h"
#include "shared-c/msgtab.h"

namespace {

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST(MsgView, FieldsMoveUpWhenTheSenderIsOlder) {
  struct Case {
    const char* version;
    std::size_t runid, kerbSession;
    bool hasToken;
  } cases[] = {{"01", 1372, 1376, false}, {"02", 1532, 1536, true}, {"03", 1532, 1544, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Msg m("ANMELD2", c.kerbSession + 32 + 8, c.version);
    m.i32(c.runid, 4711).text(c.kerbSession, "CP1");
    msg::View v = m.view();
    ASSERT_EQ(v.row(), msg::ANMELD2::kRow);
    EXPECT_EQ(v.getInt(msg::ANMELD2::token_runid), 4711);
    EXPECT_EQ(v.offset(msg::ANMELD2::token_runid), c.runid);
    EXPECT_EQ(v.text(msg::ANMELD2::kerb_cp_session), "CP1");
    EXPECT_EQ(v.has(msg::ANMELD2::token), c.hasToken);
  }
  Msg exaktj("EXAKTJ", 1568, "01");  // version 1: component..conntab_dist absent
  exaktj.i32(1564, 5);
  EXPECT_EQ(exaktj.view().getInt(msg::EXAKTJ::conntab_entries), 5);
  EXPECT_EQ(exaktj.view().count(msg::EXAKTJ::conntab), 0u);
}

TEST(MsgView, ShortMessagesAndWrongFieldsReadAsAbsent) {
  Msg m("EXAKTJW", 24);
  m.i32(20, 0xFFFFFFFF);
  msg::View v = m.view();
  EXPECT_EQ(v.getInt(msg::EXAKTJW::remote_status), 4294967295);  // unsigned
  EXPECT_FALSE(v.has(msg::EXAKTJW::remote_insert));
  EXPECT_EQ(v.text(msg::EXAKTJW::remote_insert), "");
  EXPECT_EQ(v.getInt(msg::EXAKTJ::ah_idnr, -9), -9);  // another row's field
  Msg signedInt("EXAKTJW", 20);
  signedInt.i32(16, -1);
  EXPECT_EQ(signedInt.view().getInt(msg::EXAKTJW::ah_idnr), -1);
  EXPECT_FALSE(msg::View::message(std::span<const uint8_t>(m.b.data(), 15)).valid());
  EXPECT_FALSE(Msg("NOSUCH", 20).view().valid());
  EXPECT_FALSE(Msg("VARTAB", 40).view().valid());  // a structure, not a message
}

TEST(MsgView, PlacedDataIsCheckedAgainstTheMessage) {
  auto exrescmd = [](int64_t dist, int64_t len) {
    Msg m("EXRESCMD", 40);
    return m.i32(20, dist).i32(24, len).text(32, "REPORT!!");
  };
  EXPECT_EQ(exrescmd(32, 8).view().text(msg::EXRESCMD::report), "REPORT!!");
  EXPECT_EQ(exrescmd(34, 3).view().text(msg::EXRESCMD::report), "POR");
  for (auto [dist, len] : {std::pair<int64_t, int64_t>{-1, 4},
                           {0x7fffffff, 4},
                           {32, 9},
                           {32, 0x7fffffff},
                           {32, -1},
                           {40, 1}}) {
    Msg m = exrescmd(dist, len);
    msg::View v = m.view();
    EXPECT_FALSE(v.has(msg::EXRESCMD::report)) << dist << " " << len;
    EXPECT_TRUE(v.bytes(msg::EXRESCMD::report).empty());
  }
  Msg absent = exrescmd(40, 0);
  msg::View empty = absent.view();
  EXPECT_TRUE(empty.has(msg::EXRESCMD::report));
  EXPECT_TRUE(empty.bytes(msg::EXRESCMD::report).empty());
}

TEST(MsgView, PackedRecordsAreWalked) {
  // EXSTART2 variables: VARTAB entries packed as name, NUL, value, NUL.
  auto exstart2 = [](int64_t count) {
    Msg m("EXSTART2", 1120);
    m.i32(1032, count).i32(1036, 1120).text(1120, std::string("A\0x\0BB\0yy\0", 10));
    return m;
  };
  for (int64_t count : {2LL, 0x7fffffffLL}) {
    Msg m = exstart2(count);
    std::vector<std::string> seen;
    for (msg::View e : m.view().records(msg::EXSTART2::vartab, msg::Layout::kWalked)) {
      seen.push_back(std::string(e.text(msg::VARTAB::varname)) + "=" +
                     std::string(e.text(msg::VARTAB::varinhalt)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A=x", "BB=yy"}));
    EXPECT_EQ(m.view().records(msg::EXSTART2::vartab, msg::Layout::kWalked).declared(),
              static_cast<std::size_t>(count));
  }
  // In the declared layout a VARTAB entry takes 455 bytes: none fits here.
  Msg m = exstart2(2);
  auto declared = m.view().records(msg::EXSTART2::vartab, msg::Layout::kDeclared);
  EXPECT_EQ(declared.begin(), declared.end());
}

TEST(MsgView, FixedSizeRecordsAndEmbeddedStructures) {
  // EX_UPGRD with two BINTAB entries of 936 bytes.
  Msg m("EX_UPGRD", 288 + 2 * 936);
  m.i32(280, 288).i32(284, 2);
  for (int i = 0; i < 2; ++i) {
    m.text(288 + i * 936, "OBJ" + std::to_string(i));
    m.text(288 + i * 936 + 400, "file" + std::to_string(i));
    m.i16(288 + i * 936 + 912, 2024 + i);  // mod_date.jjjj
  }
  std::vector<std::string> seen;
  for (msg::View e : m.view().records(msg::EX_UPGRD::bintab, msg::Layout::kDeclared)) {
    seen.push_back(std::string(e.text(msg::BINTAB::object_name)) + " " +
                   std::string(e.text(msg::BINTAB::file_name)) + " " +
                   std::to_string(e.record(msg::BINTAB::mod_date).getInt(msg::TIMESTAMP::jjjj)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OBJ0 file0 2024", "OBJ1 file1 2025"}));

  // EXSTART2.version is a VERS structure at 144.
  Msg e("EXSTART2", 1120);
  e.i16(144, 12).text(150, "R12");
  msg::View vers = e.view().record(msg::EXSTART2::version);
  EXPECT_EQ(vers.getInt(msg::VERS::major), 12);
  EXPECT_EQ(vers.text(msg::VERS::release_id), "R12");
}

TEST(MsgView, StatusValuesFixedFromTheMessengerPackedInJobEnds) {
  // The job messenger sends one 1225-byte STATUS_VALUE at variable_dist.
  Msg mldj("EXMLDJ2", 604 + 1225);
  mldj.i32(596, 604).i32(600, 1225).text(604, "NAME").text(804, "VALUE").text(1828, "T");
  msg::View var = mldj.view().record(msg::EXMLDJ2::variables);
  EXPECT_EQ(var.text(msg::STATUS_VALUE::name), "NAME");
  EXPECT_EQ(var.text(msg::STATUS_VALUE::value), "VALUE");
  EXPECT_EQ(var.text(msg::STATUS_VALUE::type), "T");

  // EXSTAJ (version 4) packs them: name, NUL, value, NUL, type.
  Msg staj("EXSTAJ", 512, "04");
  staj.i32(496, 512).i32(500, 2).i32(504, 0).i32(508, 512);
  staj.text(512, std::string("N1\0V1\0AN2\0V2\0B", 14));
  std::vector<std::string> seen;
  for (msg::View e : staj.view().records(msg::EXSTAJ::statusv, msg::Layout::kWalked)) {
    seen.push_back(std::string(e.text(msg::STATUS_VALUE::name)) +
                   std::string(e.text(msg::STATUS_VALUE::value)) +
                   std::string(e.text(msg::STATUS_VALUE::type)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"N1V1A", "N2V2B"}));
  MsgConvError err;
  EXPECT_EQ(ToHOST(staj.b.data(), staj.b.size(), nullptr, kMsgConvInPlace, &err), kMsgConvDone);
}

TEST(MsgView, NamesFoundAtRunTime) {
  EXPECT_EQ(msg::findRow(" exaktj "), msg::EXAKTJ::kRow);
  EXPECT_FALSE(msg::findRow("EXAKT").has_value());
  EXPECT_EQ(msg::findField(msg::EXAKTJ::kRow, "jcl"), msg::EXAKTJ::jcl);
  EXPECT_FALSE(msg::findField(msg::EXAKTJ::kRow, "filler").has_value());
  EXPECT_STREQ(msg::rowName(msg::EXAKTJ::kRow), "EXAKTJ");
  EXPECT_STREQ(msg::fieldName(msg::EXAKTJ::jcl), "jcl");
  EXPECT_EQ(msg::newestVersion(msg::EXSTAJ::kRow), 4);
  EXPECT_EQ(msg::newestVersion(msg::QUITT::kRow), 1);
}

TEST(MsgView, BuilderWritesTheNewestLayout) {
  // An EXSTAJ with two output files, as the job module sends it.
  msg::Builder b(msg::EXSTAJ::kRow, 0, 3, 77);
  EXPECT_TRUE(b.setInt(msg::EXSTAJ::ah_idnr, 4711));
  EXPECT_TRUE(b.setText(msg::EXSTAJ::processid, "123"));
  EXPECT_TRUE(b.record(msg::EXSTAJ::endzeit).setInt(msg::TIMESTAMP::jjjj, 2024));
  EXPECT_FALSE(b.setText(msg::EXSTAJ::ah_idnr, "x"));  // not a text
  EXPECT_FALSE(b.setInt(msg::EXAKTJ::ah_idnr, 1));     // another row
  const std::string outfiles("\1abcde\0\0x\0", 10);
  EXPECT_TRUE(b.append(msg::EXSTAJ::outfiles,
                       {reinterpret_cast<const uint8_t*>(outfiles.data()), outfiles.size()}, 2));
  EXPECT_TRUE(b.append(msg::EXSTAJ::statusv, {}, 0));

  std::vector<uint8_t> out(b.bytes().begin(), b.bytes().end());
  ASSERT_EQ(out.size(), 522u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), "EXSTAJ  04");
  Msg expect("EXSTAJ", 522, "04");
  expect.put(10, 3, 2).i32(12, 77).i32(16, 4711).text(20, "123       ").i16(88, 2024);
  expect.i32(496, 522).i32(500, 0).i32(504, 2).i32(508, 512).text(512, outfiles);
  EXPECT_EQ(out, expect.b);
  MsgConvError err;
  EXPECT_EQ(ToHOST(out.data(), out.size(), nullptr, kMsgConvInPlace, &err), kMsgConvDone);

  // BIN_PUT: the file name follows the fixed part, the content is placed.
  msg::Builder put(msg::BIN_PUT::kRow);
  const uint8_t name[] = {'f', '.', 't', 'x', 't'};
  const uint8_t data[] = {'D', 'A', 'T', 'A'};
  EXPECT_TRUE(put.append(msg::BIN_PUT::file_name, name));
  EXPECT_TRUE(put.append(msg::BIN_PUT::content, data));
  EXPECT_FALSE(put.append(msg::BIN_PUT::file_name, name));  // no longer at the end
  msg::View v = put.view();
  EXPECT_EQ(v.text(msg::BIN_PUT::file_name), "f.txt");
  EXPECT_EQ(str(v.bytes(msg::BIN_PUT::content)), "DATA");
  EXPECT_EQ(v.getInt(msg::BIN_PUT::content_dist), 1025);
}

// The walked layout finds every element the converter walks in a message
// a sender built, and every record of it.
TEST(MsgView, WalkedViewsReachEveryElementOfEveryMessage) {
  for (std::size_t i = 0; i < MSGTAB_COUNT; ++i) {
    if (!MSGTAB[i].isMessage) continue;
    SCOPED_TRACE(MSGTAB[i].name);
    std::vector<uint8_t> b = synthesizeMessage(MSGTAB[i]);
    msg::View v = msg::View::message(b, msg::Layout::kWalked);
    const MsgDefinition& def = MSGTAB[i].definition;
    for (int j = 0; j < def.count; ++j) {
      msg::Field f{static_cast<uint16_t>(i), static_cast<uint16_t>(j)};
      EXPECT_TRUE(v.has(f)) << def.elements[j].name;
      if (def.elements[j].type != kMsgStruct) continue;
      std::size_t n = 0;
      for (msg::View e : v.records(f, msg::Layout::kWalked)) n += e.valid();
      EXPECT_EQ(n, v.count(f)) << def.elements[j].name;
    }
  }
}

}  // namespace
