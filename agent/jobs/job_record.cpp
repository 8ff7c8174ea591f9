#include "agent/jobs/job_record.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace jp {
namespace {

// A decimal number as the job parameters give it: leading digits, else 0.
long leadingNumber(const char* text) {
  long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 1000000000L) break;
  }
  return value;
}

void putLe(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A date record's 16 bytes as the message table lays them out.
void timestampBytes(std::uint8_t out[16], const DateTime& t) {
  const std::int16_t parts[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  for (int i = 0; i < 6; ++i) putLe(out + 2 * i, static_cast<std::uint16_t>(parts[i]), 2);
  putLe(out + 12, static_cast<std::uint32_t>(t.fraction), 4);
}

}  // namespace

DateTime nowUtc() {
  const long long now = ::time(nullptr);
  DateTime t;
  DateTime::fromTime(&now, &t);
  return t;
}

bool JobParameters::parse(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  std::size_t at = 0;
  while (length - at > 3) {
    const char key = text[at];
    const char delimiter = text[at + 2];
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < length && text[end] != delimiter) ++end;
    if (end >= length) return false;  // no closing delimiter
    const std::string value(text + start, end - start);
    at = end + 1;
    if (value.empty()) continue;
    switch (key) {
      case '1':
        directory = tstring(value.c_str());
        break;
      case '2':
        kind = value[0];
        break;
      case '3':
        showMode = value[0];
        break;
      case '5':
        commandLine = tstring(value.c_str());
        break;
      case 'G':
        logonType = leadingNumber(value.c_str());
        break;
      case 'H':
        desktop = leadingNumber(value.c_str());
        break;
      case 'L':
        reportVariable = leadingNumber(value.c_str());
        break;
      case 'r':
        if (value == "1") jobObject = 1;
        if (value == "0") jobObject = 0;
        break;
      default:
        break;
    }
  }
  return at == length;
}

RestartInfoWriter::RestartInfoWriter() : data_(12, 0) {
  std::memcpy(data_.data(), "%%RI", 4);
  putLe(data_.data() + 4, 1, 4);
}

void RestartInfoWriter::add(char type, const char* name, const void* data, std::size_t length) {
  const std::size_t at = data_.size();
  const std::size_t nameLength = std::strlen(name);
  data_.resize(at + 6 + length + nameLength + 1, 0);
  data_[at] = 0xFF;
  data_[at + 1] = static_cast<std::uint8_t>(type);
  putLe(data_.data() + at + 2, length, 4);
  if (length != 0) std::memcpy(data_.data() + at + 6, data, length);
  std::memcpy(data_.data() + at + 6 + length, name, nameLength);
}

void RestartInfoWriter::addNumber(char type, const char* name, std::uint64_t value, int size) {
  std::uint8_t bytes[8];
  putLe(bytes, value, size);
  add(type, name, bytes, static_cast<std::size_t>(size));
}

void RestartInfoWriter::addBytes(const char* name, const void* data, std::size_t length) {
  add('L', name, data, length);
}

void RestartInfoWriter::addText(const char* name, const tstring& text) {
  add('S', name, text.c_str(), text.length() + 1);
}

const std::vector<std::uint8_t>& RestartInfoWriter::finish() {
  putLe(data_.data() + 8, data_.size(), 4);
  return data_;
}

JobRecord::JobRecord(const std::uint8_t header[jx7::kRequestHeaderSize], std::int32_t number,
                     const char* name, const char* logType)
    : jx7::JP_Area(header, number, logType, name), number(number) {
  std::memset(this->logType, ' ', sizeof this->logType);
  std::memcpy(this->logType, logType, std::min<std::size_t>(std::strlen(logType), 8));
  std::memset(infoText, ' ', sizeof infoText);
  std::memset(module, ' ', 8);
}

JobRecord::~JobRecord() = default;

std::vector<std::uint8_t> JobRecord::restartInfo(const tstring& reportPath) const {
  RestartInfoWriter writer;
  writer.addInt("pid", static_cast<std::int32_t>(processId));
  writer.addInt("id", number);
  // No "sid": jobs here add no desktop access record to carry.
  writer.addInt64("start", process.isOpen() ? process.getStartTime() : 0);
  std::uint8_t stamp[16];
  timestampBytes(stamp, startTime);
  writer.addBytes("zstart", stamp, sizeof stamp);
  writer.addBytes("log", logType, sizeof logType);
  writer.addInt("flags", useJobObject ? 1 : 0);
  writer.addInt("ret", retCode);
  writer.addBytes("info", infoText, sizeof infoText);
  writer.addText("name", tstring(jobId != nullptr ? jobId->name : ""));
  writer.addText("jclf", jobFile);
  writer.addText("repf", reportPath);
  if (!resourceFiles.empty()) writer.addText("rsc", tstring(resourceFiles.c_str()));
  return writer.finish();
}

}  // namespace jp
