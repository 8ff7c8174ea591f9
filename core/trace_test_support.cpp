#include "core/trace_test_support.h"

#include <cinttypes>
#include <cstdio>

#include "tests/support/temp_dir.h"

namespace jxtest {
namespace {

void fixedClock(TIMESTAMP* now) { *now = TIMESTAMP{2024, 3, 5, 14, 7, 9, 42}; }

std::vector<UdpRecorder::Block> gBlocks;
std::vector<int32_t> gFlushes;

void recordBlock(const char* data, int32_t length, int32_t kind) {
  gBlocks.push_back({std::string(data, static_cast<size_t>(length)), kind});
}
void recordFlush(int32_t kind) { gFlushes.push_back(kind); }

}  // namespace

FixedStamp::FixedStamp() { jxcore::setStampClock(fixedClock); }
FixedStamp::~FixedStamp() { jxcore::setStampClock(nullptr); }

UdpRecorder::UdpRecorder(bool noLogFiles, bool noTraceFiles) {
  gBlocks.clear();
  gFlushes.clear();
  initTraceUdp(recordBlock, recordFlush, noLogFiles ? 1 : 0, noTraceFiles ? 1 : 0);
}
UdpRecorder::~UdpRecorder() { initTraceUdp(nullptr, nullptr, 0, 0); }
const std::vector<UdpRecorder::Block>& UdpRecorder::blocks() const { return gBlocks; }
const std::vector<int32_t>& UdpRecorder::flushes() const { return gFlushes; }
std::string UdpRecorder::joined(int32_t kind) const {
  std::string out;
  for (const Block& b : gBlocks) {
    if (b.kind == kind) out += b.data;
  }
  return out;
}

std::string golden(const std::string& name) {
  return readFile(sourceDir() + "/core/testdata/" + name);
}

std::string maskAddress(std::string text, const void* address) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(address));
  for (size_t at; (at = text.find(hex)) != std::string::npos;) text.replace(at, 16, "<address>");
  return text;
}

std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string messageLibrary() {
  std::string longText(1100, 'x');
  longText.replace(1020, 10, "0123456789");
  return "00000100DEServer &01 started\r\n"
         "00000100EEServer &01 started (E)\n"
         "00000100FEServeur &01 lance\r\n"
         "00000200IEsolo italiano\n"
         "00000300DEnur deutsch\n"
         "00000301DDtype D &01\n"
         "00000400DIinserts: &02 &04 &09 50%\n"
         "00000401DIlist: $02 / $-02\r\n"
         "00000402DImixed: $01 &01\n"
         "00000403DIline one\\line two\n"
         "00000404DCconsole &01\n"
         "00000405DQquery &01\r\n"
         "00000406DEbad markers: &1x $x $-1 &\n"
         "00000407DE\n"
         "00000408DE" +
         longText +
         "\n"
         "00000500DEdeutsch fuenfhundert\n"
         "00000500IEitaliano cinquecento\n"
         "00000600DEdeutsch sechshundert\r\n"
         "00000600FEfrancais six cents\n"
         "00001234DEtwelve thirty four &01\n"
         "00009905DE&01 log lines could not be written\n"
         "00009906DEUnreadable memory at &01\r\n"
         "00009907DEDump of &01 at &02, &03 bytes:";
}

}  // namespace jxtest
