#include "agent/filetransfer/ft_messages.h"

#include <algorithm>
#include <cstring>

#include "jxcore.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace jx7::ftmsg {
namespace messages_detail {

void putMessage16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putMessage32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putMessage64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t getMessageLe(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// A message of `row` at the request's version form, its header copied from
// the request (version characters, client, user id) under the row's name.
msg::Builder begin(msg::Row row, const std::uint8_t* header) {
  return msg::Builder(row, versionOf(header), clientOf(header), userOf(header));
}

std::vector<std::uint8_t> finish(msg::Builder& builder, const std::uint8_t* header) {
  std::vector<std::uint8_t> bytes = builder.take();
  std::memcpy(bytes.data() + 8, header + 8, 8);
  return bytes;
}

// Appends `stp` behind the fixed part and sets its offset and length.
void appendStp(std::vector<std::uint8_t>& bytes, std::size_t distAt,
               std::span<const std::uint8_t> stp) {
  if (stp.empty()) return;
  putMessage32(bytes.data() + distAt, static_cast<std::uint32_t>(bytes.size()));
  putMessage32(bytes.data() + distAt + 4, static_cast<std::uint32_t>(stp.size()));
  bytes.insert(bytes.end(), stp.begin(), stp.end());
}

std::size_t offsetOf(const msg::Builder& b, msg::Field f) { return b.view().offset(f).value_or(0); }

bool allMessageDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits as a record length, capped far beyond any record.
std::int32_t digitsValue(std::string_view text) {
  std::int64_t v = 0;
  for (char c : text) {
    v = v * 10 + (c - '0');
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<std::int32_t>(v);
}

// The option items of `rest` into the options of each side given.
void scanOptionItems(std::span<const std::uint8_t> rest, Options* source, Options* destination) {
  std::size_t at = 0;
  while (rest.size() - at >= 3) {
    const char option = static_cast<char>(rest[at]);
    const std::uint8_t delimiter = rest[at + 2];
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < rest.size() && rest[end] != delimiter) ++end;
    if (end >= rest.size()) return;  // the closing delimiter is missing
    const std::string_view value(reinterpret_cast<const char*>(rest.data() + start), end - start);
    at = end + 1;
    if (option == '1' && source != nullptr && value.starts_with("reclen=")) {
      const std::string_view digits = value.substr(7);
      if (!digits.empty() && allMessageDigits(digits)) source->recordLength = digitsValue(digits);
    } else if (option == '2' && destination != nullptr) {
      if (value == "nl=crlf") destination->lineEnd = 0;
      if (value == "nl=lf") destination->lineEnd = 1;
      if (value == "nl=none") destination->lineEnd = 2;
    }
  }
}

char charOf(const msg::View& v, msg::Field f) {
  const std::span<const std::uint8_t> b = v.bytes(f);
  return b.empty() ? ' ' : static_cast<char>(b[0]);
}

}  // namespace messages_detail

using namespace messages_detail;

int versionOf(const std::uint8_t* header) { return header[9] == '2' ? 2 : 1; }
std::uint16_t clientOf(const std::uint8_t* header) {
  return static_cast<std::uint16_t>(getMessageLe(header + 10, 2));
}
std::int32_t userOf(const std::uint8_t* header) {
  return static_cast<std::int32_t>(getMessageLe(header + 12, 4));
}

bool partInside(std::int64_t dist, std::int64_t len, std::size_t messageLength) {
  return len >= 0 && dist >= kMinPartOffset &&
         dist + len <= static_cast<std::int64_t>(messageLength);
}

std::span<const std::uint8_t> partOf(std::span<const std::uint8_t> message, std::int64_t dist,
                                     std::int64_t len) {
  if (dist == 0 || len == 0 || !partInside(dist, len, message.size())) return {};
  return message.subspan(static_cast<std::size_t>(dist), static_cast<std::size_t>(len));
}

std::string ownInsert(std::string_view text) {
  std::string out(text.substr(0, kInsertSize));
  if (out.size() < kInsertSize && (out.empty() || out.back() != '|')) out += '|';
  return out;
}

std::string trimmed(std::string_view field) {
  std::size_t n = field.find('\0');
  if (n == std::string_view::npos) n = field.size();
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field.substr(0, n));
}

std::string trimmed(std::span<const std::uint8_t> field) {
  return trimmed(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

bool appendRestartRecord(std::vector<std::uint8_t>& out, const RestartRecord& record) {
  const std::size_t nameField = nameFieldSize(record.path.size());
  std::size_t total = 2 + 8 + nameField + 8 + 4 + 4;
  if (record.hasLogin) total += 200 + 4 + record.password.size() + 1;
  if (total - 2 > 0x7FFF) return false;
  const std::size_t at = out.size();
  out.resize(at + total, 0);
  std::uint8_t* p = out.data() + at;
  putMessage16(p, static_cast<std::uint16_t>(total - 2));
  putMessage64(p + 2, static_cast<std::uint64_t>(record.position));
  std::memcpy(p + 10, record.path.data(), record.path.size());
  std::uint8_t* q = p + 10 + nameField;
  putMessage64(q, static_cast<std::uint64_t>(record.records));
  putMessage32(q + 8, static_cast<std::uint32_t>(record.tempId));
  putMessage32(q + 12, static_cast<std::uint32_t>(record.flags));
  if (record.hasLogin) {
    q += 16;
    std::memset(q, ' ', 200);
    std::memcpy(q, record.login.data(), std::min<std::size_t>(record.login.size(), 200));
    putMessage32(q + 200, static_cast<std::uint32_t>(record.password.size()));
    if (!record.password.empty()) {
      std::memcpy(q + 204, record.password.data(), record.password.size());
    }
    q[204 + record.password.size()] = static_cast<std::uint8_t>(record.absoluteMark);
  }
  return true;
}

std::optional<RestartRecord> readRestartRecord(std::span<const std::uint8_t> bytes,
                                               std::size_t* size) {
  if (bytes.size() < 2) return std::nullopt;
  const std::size_t total = 2 + getMessageLe(bytes.data(), 2);
  // The length field is signed: a negative one runs past everything.
  if ((bytes[1] & 0x80) != 0 || total > bytes.size() || total < 10) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  RestartRecord r;
  r.position = static_cast<std::int64_t>(getMessageLe(p + 2, 8));
  const auto* name = reinterpret_cast<const char*>(p + 10);
  const std::size_t nameLength = ::strnlen(name, total - 10);
  if (nameLength == total - 10) return std::nullopt;  // no NUL inside the record
  const std::size_t fixedEnd = 10 + nameFieldSize(nameLength) + 16;
  if (fixedEnd > total) return std::nullopt;
  r.path.assign(name, nameLength);
  const std::uint8_t* q = p + 10 + nameFieldSize(nameLength);
  r.records = static_cast<std::int64_t>(getMessageLe(q, 8));
  r.tempId = static_cast<std::int32_t>(getMessageLe(q + 8, 4));
  r.flags = static_cast<std::int32_t>(getMessageLe(q + 12, 4));
  if (fixedEnd < total) {
    // The login part: whole, or the record is refused.
    if (fixedEnd + 204 > total) return std::nullopt;
    const std::uint8_t* l = p + fixedEnd;
    const auto passwordLength = static_cast<std::int32_t>(getMessageLe(l + 200, 4));
    if (passwordLength < 0 ||
        fixedEnd + 204 + static_cast<std::size_t>(passwordLength) + 1 > total) {
      return std::nullopt;
    }
    r.hasLogin = true;
    r.login = trimmed(std::span<const std::uint8_t>(l, 200));
    r.password.assign(l + 204, l + 204 + passwordLength);
    r.absoluteMark = static_cast<char>(l[204 + passwordLength]);
  }
  if (size != nullptr) *size = total;
  return r;
}

void readOptionItems(std::span<const std::uint8_t> rest, char side, Options& options) {
  scanOptionItems(rest, side == '1' ? &options : nullptr, side == '2' ? &options : nullptr);
}

TransferRequest readTransferRequest(std::span<const std::uint8_t> message) {
  namespace U = msg::FT_SENDU;
  TransferRequest r;
  const msg::View s = msg::View::message(message, msg::FT_SEND::kRow).record(msg::FT_SEND::ft_send);
  r.version = message.size() >= kHeaderSize ? versionOf(message.data()) : 1;
  r.transferId = static_cast<std::int32_t>(s.getInt(U::ah_idnr));
  r.srcFile = trimmed(s.text(U::src_file));
  r.srcLogin = trimmed(s.text(U::src_logininfo));
  r.dstHost = trimmed(s.text(U::dst_host));
  r.dstFile = trimmed(s.text(U::dst_file));
  r.dstLogin = trimmed(s.text(U::dst_logininfo));
  r.type = charOf(s, U::type);
  r.ov = charOf(s, U::ov);
  r.erase = charOf(s, U::erase);
  r.folder = charOf(s, U::folder);
  r.compress = charOf(s, U::compress);
  r.flag = charOf(s, U::flag);
  const auto part = [&](msg::Field dist, msg::Field len) {
    return partOf(message, s.getInt(dist), s.getInt(len));
  };
  const std::int64_t restLen = s.getInt(U::rest_len);
  r.hasRest = restLen != 0;
  if (r.hasRest) {
    r.rest = partOf(message, s.getInt(U::rest_dist), restLen);
    scanOptionItems(r.rest, &r.sourceOptions, &r.destinationOptions);
  }
  r.srcCode = part(U::src_code_dist, U::src_code_len);
  r.dstCode = part(U::dst_code_dist, U::dst_code_len);
  r.srcPassword = part(U::src_pwd_dist, U::src_pwd_len);
  r.dstPassword = part(U::dst_pwd_dist, U::dst_pwd_len);
  r.contDist = s.getInt(U::cont_dist);
  r.contLen = s.getInt(U::cont_len);
  r.contDistAt = s.offset(U::cont_dist);
  r.contLenAt = s.offset(U::cont_len);
  // Version 01 exchanges no restart data, whatever the fields hold.
  if (r.version != 1 && r.contDist != 0 && r.contLen != 0) {
    r.cont = partOf(message, r.contDist, r.contLen);
    if (!r.cont.empty()) r.own = readRestartRecord(r.cont, &r.ownSize);
    r.restartBad = !r.own;
  }
  return r;
}

bool takeNameOption(std::string& name, bool receiveSide, Options& options) {
  const std::size_t semicolon = name.rfind(';');
  if (semicolon == std::string::npos) return false;
  const std::string option = name.substr(semicolon + 1);
  if (option.empty()) {
    name.erase(semicolon);
    return true;
  }
  if (receiveSide) {
    int mode = -1;
    if (option == "nl=crlf") mode = 0;
    if (option == "nl=lf") mode = 1;
    if (option == "nl=none") mode = 2;
    if (mode < 0) return false;
    options.lineEnd = mode;
    name.erase(semicolon);
    return true;
  }
  if (!option.starts_with("reclen=") || !allMessageDigits(std::string_view(option).substr(7))) {
    return false;
  }
  const std::int32_t length = digitsValue(std::string_view(option).substr(7));
  options.recordLength = length;
  if (length == 0) return false;
  name.erase(semicolon);
  return true;
}

void appendFileEntry(std::vector<std::uint8_t>& out, std::string_view path, std::size_t nameAt) {
  out.insert(out.end(), path.begin(), path.begin() + static_cast<std::ptrdiff_t>(nameAt));
  out.push_back(0);
  out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(nameAt), path.end());
  out.push_back(0);
}

std::vector<std::uint8_t> buildQuit(const std::uint8_t* header, std::uint32_t transferId,
                                    std::uint32_t acv, std::int32_t number, std::string_view insert,
                                    char flagResume, const Counters& counters,
                                    std::span<const std::uint8_t> stp) {
  namespace Q = msg::FT_QUIT;
  msg::Builder b = begin(Q::kRow, header);
  b.setInt(Q::ah_idnr, transferId);
  b.setInt(Q::acv, acv);
  TIMESTAMP now{};
  ZUDATZT_NowUtc(&now);
  msg::Writer ts = b.record(Q::ts);
  ts.setInt(msg::TIMESTAMP::jjjj, now.jjjj);
  ts.setInt(msg::TIMESTAMP::mo, now.mo);
  ts.setInt(msg::TIMESTAMP::tt, now.tt);
  ts.setInt(msg::TIMESTAMP::hh, now.hh);
  ts.setInt(msg::TIMESTAMP::mi, now.mi);
  ts.setInt(msg::TIMESTAMP::ss, now.ss);
  ts.setInt(msg::TIMESTAMP::ns, now.ns);
  b.setInt(Q::msgnr, number);
  b.setText(Q::msg_insert, insert);
  if (flagResume != 0) b.setText(Q::flagResume, std::string_view(&flagResume, 1));
  b.setInt(Q::filesize, counters.fileSize);
  b.setInt(Q::anzahl, counters.bytes);
  b.setInt(Q::records, counters.records);
  b.setInt(Q::anzahl_compr, counters.compressed);
  const std::size_t distAt = offsetOf(b, Q::stp_dist);
  std::vector<std::uint8_t> bytes = finish(b, header);
  if (versionOf(header) == 2) appendStp(bytes, distAt, stp);
  return bytes;
}

std::vector<std::uint8_t> buildEnd(const std::uint8_t* header, std::uint32_t transferId,
                                   char recordDelimiter, std::int32_t returnCode,
                                   std::string_view inserts, std::span<const std::uint8_t> stp) {
  namespace E = msg::FT_END;
  msg::Builder b = begin(E::kRow, header);
  b.setInt(E::i4transid, transferId);
  b.setText(E::cRecDelim, std::string_view(&recordDelimiter, 1));
  b.setInt(E::i4retcode, returnCode);
  b.setText(E::crettext, inserts);
  const std::size_t distAt = offsetOf(b, E::stp_dist);
  std::vector<std::uint8_t> bytes = finish(b, header);
  if (versionOf(header) == 2) appendStp(bytes, distAt, stp);
  return bytes;
}

std::vector<std::uint8_t> buildDataHeader(const std::uint8_t* header, std::uint32_t transferId) {
  msg::Builder b = begin(msg::FT_DATA::kRow, header);
  b.setInt(msg::FT_DATA::i4transid, transferId);
  return finish(b, header);
}

std::vector<std::uint8_t> buildSta(const std::uint8_t* header, std::int32_t transferId,
                                   std::int32_t count, const Counters& counters,
                                   std::span<const std::uint8_t> stp) {
  namespace S = msg::FT_STA;
  msg::Builder b = begin(S::kRow, header);
  b.setInt(S::ah_idnr, transferId);
  b.setInt(S::cnt, count);
  b.setInt(S::filesize, counters.fileSize);
  b.setInt(S::anzahl, counters.bytes);
  b.setInt(S::records, counters.records);
  b.setInt(S::anzahl_compr, counters.compressed);
  const std::size_t distAt = offsetOf(b, S::stp_dist);
  std::vector<std::uint8_t> bytes = finish(b, header);
  if (versionOf(header) == 2) appendStp(bytes, distAt, stp);
  return bytes;
}

std::vector<std::uint8_t> buildFile(const std::uint8_t* header, std::int32_t transferId,
                                    std::int32_t count, std::span<const std::uint8_t> entries) {
  msg::Builder b = begin(msg::FT_FILE::kRow, header);
  b.setInt(msg::FT_FILE::ah_idnr, transferId);
  b.setInt(msg::FT_FILE::fileanz, count);
  std::vector<std::uint8_t> bytes = finish(b, header);
  bytes.resize(kDataOffset);  // the entries follow the count, packed
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  return bytes;
}

std::vector<std::uint8_t> buildMeld(const std::uint8_t* header, std::int32_t number,
                                    std::string_view insert) {
  msg::Builder b = begin(msg::MELD::kRow, header);
  b.setInt(msg::MELD::msgnr, number);
  b.setText(msg::MELD::msg_insert, insert);
  return finish(b, header);
}

}  // namespace jx7::ftmsg
