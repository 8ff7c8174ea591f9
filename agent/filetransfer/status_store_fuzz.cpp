// Fuzz target over the loading of a status store and its transfer report:
// the input's first four bytes (little-endian) give the store's length, the
// store follows, the rest is the report file. Whatever they hold, the shell's
// read-only open and the session's reopen either give their numbers or a
// store whose records, names, inserts and statistic read inside the files,
// and the report's lines come out in blocks no larger than asked for. A
// store whose owner word (read here from the bytes, at offset 24) names
// another agent is never taken: the session's open fails, and the store and
// its report are left byte for byte, mode for mode, as they were.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/base/jx_exception.h"
#include "agent/base/timer.h"
#include "agent/core/agent_context.h"
#include "agent/filetransfer/session_context.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/store_session.h"
#include "tests/support/fuzz_sandbox.h"

namespace status_store_fuzz {

void check(bool condition) {
  if (!condition) std::abort();
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(size == 0 || std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

// The file's bytes and mode, as they are now.
struct FileState {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};
FileState stateOf(const std::string& path) {
  FileState state;
  struct stat st {};
  check(::stat(path.c_str(), &st) == 0);
  state.mode = st.st_mode;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
    state.bytes.append(block, n);
  std::fclose(f);
  return state;
}

// The agent's name in the target's context, and the owner word its stores
// carry: CRC-32/BZIP2 of the name (1 where that is 0), computed here.
constexpr char kAgentName[] = "FUZZAGENT";
std::uint32_t ownerWordOf(const char* name) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char* p = name; *p != '\0'; ++p) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(*p)) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  crc ^= 0xFFFFFFFFu;
  return crc != 0 ? crc : 1;
}

// The agent context once: its temporary directory is the target's own.
const std::string& workDirectory() {
  static const std::string dir = [] {
    const std::string d = jxtest::fuzzDirectory("status_store_fuzz");
    const std::string ini = d + "/agent.ini";
    const std::string text = "[GLOBAL]\nlogging=" + d + "/agent.log\nhelplib=" + d + "/none.msl\n";
    writeAll(d + "/none.msl", reinterpret_cast<const std::uint8_t*>("00000001EIunused\n"), 17);
    writeAll(ini, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    jx7::AgentContext* context = jx7::AgentContext::newInstance(ini.c_str());
    check(context != nullptr);
    context->tempPath = tstring(d.c_str());
    context->agentName = kAgentName;
    context->connected = true;
    return d;
  }();
  return dir;
}

class Session : public ft::StoreSession {
 public:
  ~Session() override {
    try {
      store.close(false);
    } catch (...) {
    }
  }
  std::int32_t ftId() const override { return 1000; }
  std::int32_t headerA() const override { return 1; }
  std::int32_t headerB() const override { return 2; }
  const tstring& sourceSpec() const override { return spec; }
  char restartMode() const override { return '0'; }
  bool transfersText() const override { return true; }
  bool transfersDirectories() const override { return true; }
  bool reportSuppressed() const override { return false; }
  bool isMarkedForDelete() const override { return false; }
  bool isFinished() const override { return false; }
  bool isRunnableActive() const override { return false; }
  std::int32_t lastReportId() const override { return 0; }
  bool markFailureLogged() override { return false; }
  void setState(char, std::int32_t, const char*) override {}
  ft::StatusStore& statusStore() override { return store; }
  Timer& moduleTimer() override { return timer; }

  tstring spec = "/src";
  Timer timer;
  ft::StatusStore store;
};

// Reads everything of every record the way the shell and the report do.
void readRecords(ft::StatusStore& store, ft::Report* report) {
  const std::int32_t count = store.getRecordCount();
  char buffer[64];
  for (std::int32_t oid = 0; oid < count && oid < 4096; ++oid) {
    const ft::StatusRecord r = store.findRecord(oid);
    if (!r) continue;
    (void)store.sourceName(r).size();
    check(store.readDestinationName(r, buffer, sizeof buffer) <= static_cast<int>(sizeof buffer));
    check(store.readMessageInsert(r, buffer, sizeof buffer) <= static_cast<int>(sizeof buffer));
    (void)r.hasSourceRestart();
    (void)ft::restartPointText(r.sourceRestart());
    (void)ft::restartPointText(r.destinationRestart());
    if (report != nullptr) check(report->formatRecord(r, true).text.length() <= 1024);
  }
}

}  // namespace status_store_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace status_store_fuzz;
  if (size < 4) return 0;
  workDirectory();  // the agent context whose temporary directory holds both files
  std::size_t storeLength =
      data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::size_t>(data[3]) << 24;
  if (storeLength > size - 4) storeLength = size - 4;
  const std::string storePath = ft::StatusStore::buildPath(1000).c_str();
  const std::string reportPath = ft::StatusStore::buildReportPath(1000).c_str();
  writeAll(storePath, data + 4, storeLength);
  writeAll(reportPath, data + 4 + storeLength, size - 4 - storeLength);

  {
    ft::StatusStore shell;
    try {
      shell.open(storePath.c_str());
      shell.load();
      readRecords(shell, nullptr);
    } catch (const jx7::JXException& e) {
      check(e.code() == 63010 || e.code() == 63011);
    } catch (const sys::IOException&) {
      check(storeLength == 0);
    }
    shell.close(false);
  }

  // Another agent's store: its owner word is neither 0 (no owner recorded)
  // nor this agent's.
  std::uint32_t owner = 0;
  if (storeLength >= 28) {
    const std::uint8_t* word = data + 4 + 24;
    owner = word[0] | word[1] << 8 | word[2] << 16 | static_cast<std::uint32_t>(word[3]) << 24;
  }
  const bool foreign = owner != 0 && owner != ownerWordOf(kAgentName);
  const FileState storeBefore = stateOf(storePath);
  const FileState reportBefore = stateOf(reportPath);

  Session session;
  try {
    session.store.open(storePath.c_str(), session, false, true);
    check(!foreign);
    session.store.load();
    readRecords(session.store, &session.store.report());
    check(session.store.statistic().toMessage().size() <= 120 + 1024);
    // The reloaded lines in small blocks until the queue is empty.
    std::vector<std::uint8_t> content(600);
    for (std::int32_t id = 0; id < 64; ++id) {
      ft::Report::fillBlockHeader(content.data(), session);
      const int n = session.store.report().generate(content.data(), content.size(), id, 512, true);
      check(n >= 0 && n <= 512);
      if (n == 0 || session.store.report().queuedLines() == 0) break;
    }
  } catch (const jx7::JXException& e) {
    // Damage is found before the owner word is read; the report after it.
    check(e.code() == 63010 || e.code() == 63011 || (e.code() == 63075 && !foreign));
  } catch (const sys::IOException& e) {
    // Another agent's store is refused as access denied, before anything
    // is written.
    check(!foreign || e.code() == 5);
  }
  session.store.close(false);
  if (foreign) {
    check(stateOf(storePath) == storeBefore);
    check(stateOf(reportPath) == reportBefore);
  }
  ::unlink(storePath.c_str());
  ::unlink(reportPath.c_str());
  return 0;
}
