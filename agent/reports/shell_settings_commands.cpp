// The shell's commands on the agent's settings and transfers: GET_PROPERTY
// and SET_PROPERTY read and change the parsed ini file of the agent context
// in memory (the file on disk stays as it is; settings read at start keep
// their value). Secrets are masked in every listing, and the user checks,
// the key store settings and the switches that guard the agent cannot be
// changed. GET_SSTORE prints a transfer's status store; GET_FTS lists the
// agent-to-agent transfer sessions and SET_FTX_PARAM sets two switches of
// the transfer engine.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/base/crash_log.h"
#include "agent/base/ini_file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/md5.h"
#include "agent/core/agent_context.h"
#include "agent/core/secret_mask.h"
#include "agent/filetransfer/status_store.h"
#include "agent/filetransfer/transfer_context.h"
#include "agent/reports/shell_commands.h"
#include "shared-c/msg_fields.h"

namespace rep::shell {
namespace {

bool sameName(const std::string& a, const char* b) { return upper(a) == upper(b); }

// Sections that SET_PROPERTY leaves alone, and keys of [GLOBAL].
bool isRefusedSection(const std::string& section) {
  return sameName(section, "USERID") || sameName(section, "PASSWORD") ||
         sameName(section, "AUTHORIZATION");
}

bool isRefused(const std::string& section, const std::string& key) {
  if (isRefusedSection(section)) return true;
  return sameName(section, "GLOBAL") && (sameName(key, "logon") || sameName(key, "userid_type") ||
                                         sameName(key, "allow_agentshell"));
}

// "key=value" as a listing shows it: the values of [PASSWORD] and of secret
// keys masked.
std::string shown(const std::string& section, const std::string& key, const std::string& value) {
  if (sameName(section, "PASSWORD")) return key + "=" + jx7::kMaskedValue;
  return maskedEntry(key + "=" + value);
}

std::string text(const tstring& t) { return std::string(t.c_str(), t.length()); }

// The arguments "key, (section)" split at the first ",".
struct KeyAndSection {
  std::string key;
  std::string section;
  bool sectionPart = false;
};

KeyAndSection splitAtComma(const tstring* arguments) {
  KeyAndSection parts;
  if (arguments == nullptr) return parts;
  const std::string all = text(*arguments);
  const std::size_t comma = all.find(',');
  parts.key = trimBlanks(all.substr(0, comma));
  if (comma != std::string::npos) {
    parts.sectionPart = true;
    parts.section = trimBlanks(all.substr(comma + 1));
  }
  return parts;
}

void writeSectionLines(ShellOutput& out, const IniSection& section, bool withComments) {
  const std::string name = text(section.getName());
  for (const IniEntry& entry : section.entries()) {
    if (withComments && !entry.getComment().empty()) {
      // Comment lines go through the same masking as entries.
      const std::string comments = text(entry.getComment());
      std::size_t from = 0;
      while (from <= comments.size()) {
        const std::size_t end = comments.find('\n', from);
        const std::string line = comments.substr(from, end - from);
        out.write(maskedEntry(line));
        out.write("\n");
        if (end == std::string::npos) break;
        from = end + 1;
      }
    }
    if (entry.getKey().empty()) continue;
    out.write(shown(name, text(entry.getKey()), text(entry.getValue())));
    out.write("\n");
  }
}

}  // namespace

void getProperty(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_get_property");
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (context == nullptr) return;
  IniFile& ini = context->ini;
  const KeyAndSection a = splitAtComma(arguments);
  if (!a.key.empty()) {
    const IniSection* found = nullptr;
    const IniEntry* entry = nullptr;
    if (!a.section.empty()) {
      found = &ini.getSection(a.section.c_str());
      entry = &found->getEntry(a.key.c_str());
    } else {
      // With an empty section part the first line with the key; without a
      // section part the first one with a value.
      for (const IniSection& section : ini.sections()) {
        const IniEntry& e = section.getEntry(a.key.c_str());
        if (e.getKey().empty() || (!a.sectionPart && e.getValue().empty())) continue;
        found = &section;
        entry = &e;
        break;
      }
    }
    const std::string value = entry != nullptr ? text(entry->getValue()) : std::string();
    const std::string section = found != nullptr ? text(found->getName()) : std::string();
    out.write(shown(section, a.key, value));
    out.write("\n");
    return;
  }
  if (a.section.empty()) {
    for (const IniSection& section : ini.sections()) {
      out.print("[%s]\n", section.getName().c_str());
      writeSectionLines(out, section, true);
      out.write("\n");
    }
    return;
  }
  if (const IniSection* section = ini.findSection(a.section.c_str())) {
    writeSectionLines(out, *section, false);
  }
}

void setProperty(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_set_property");
  jx7::AgentContext* context = jx7::AgentContext::instance();
  if (arguments == nullptr || context == nullptr) return;
  IniFile& ini = context->ini;
  const KeyAndSection a = splitAtComma(arguments);
  const std::size_t eq = a.key.find('=');
  const std::string key = eq != std::string::npos ? trimBlanks(a.key.substr(0, eq)) : "";
  const std::string value = eq != std::string::npos ? trimBlanks(a.key.substr(eq + 1)) : "";

  if (!a.section.empty()) {
    if (key.empty() ? isRefusedSection(a.section) || sameName(a.section, "GLOBAL")
                    : isRefused(a.section, key)) {
      if (key.empty()) {
        out.print("Section %s refused.\n", a.section.c_str());
      } else {
        out.print("Key %s refused.\n", key.c_str());
      }
      return;
    }
    IniSection* section = ini.findSection(a.section.c_str());
    if (section == nullptr) {
      section = &ini.appendSection(a.section.c_str());
      out.print("Section [%s] appended.\n", a.section.c_str());
    }
    if (key.empty()) {
      section->clear();
      out.print("Section %s cleared.\n", a.section.c_str());
      return;
    }
    if (IniEntry* entry = section->findEntryToChange(key.c_str())) {
      entry->setValue(value.c_str());
      out.print("Key %s updated.\n", shown(a.section, key, value).c_str());
    } else {
      section->setProperty(key.c_str(), value.c_str());
      out.print("Key %s added.\n", shown(a.section, key, value).c_str());
    }
    return;
  }
  // Without a section: the first section that has the key, else [GLOBAL].
  if (key.empty()) return;
  IniSection* section = ini.findSectionWithKey(key.c_str());
  const std::string name = section != nullptr ? text(section->getName()) : "GLOBAL";
  if (isRefused(name, key)) {
    out.print("Key %s refused.\n", key.c_str());
    return;
  }
  if (section != nullptr) {
    section->findEntryToChange(key.c_str())->setValue(value.c_str());
    out.print("Key %s updated.\n", shown(name, key, value).c_str());
    return;
  }
  section = ini.findSection("GLOBAL");
  if (section == nullptr) section = &ini.appendSection("GLOBAL");
  section->setProperty(key.c_str(), value.c_str());
  out.print("Key %s added.\n", shown(name, key, value).c_str());
}

void getFts(ShellOutput& out, const tstring*) {
  traceFunctionEntry("cmd_get_fts");
  ft::TransferContext* engine = ft::TransferContext::existingInstance();
  if (engine == nullptr) return;
  for (ft::TransferSession* session : engine->sessions()) {
    char head[160];
    std::snprintf(
        head, sizeof head,
        "ahidnr=%.8d; vers=%d; wild=%c; subdir=%c; status=%c; type=%c; partner=", session->ftId(),
        2, session->requestChar(msg::FTXSNDRCV::wildcard) == 'Y' ? 'Y' : 'N',
        session->subdirInEffect.load() ? 'Y' : 'N', session->getState(),
        session->transfersText() ? 'T' : 'B');
    std::string line(head);
    line += session->partnerName().c_str();
    line += "; src=";
    line.append(session->sourceSpec().c_str(), session->sourceSpec().length());
    line += "; dst=";
    line.append(session->destSpec().c_str(), session->destSpec().length());
    line += ";";
    out.write(line);
  }
}

void setFtxParam(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_set_ftx_param");
  if (arguments == nullptr) return;
  const std::string text(arguments->c_str(), arguments->length());
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(begin, end - begin);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    begin = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      out.write("Unable to parse the parameter '" + item + "'\n");
      continue;
    }
    const std::string name = upper(trimBlanks(item.substr(0, eq)));
    const bool value = tstring(item.substr(eq + 1).c_str()).toBoolean(false);
    if (name == "SUBDIRSTRUCT") {
      ft::TransferContext::getInstance().subdirStructures.store(value);
      jx7::agentLog().trace("Setting subdirStructures=%d", value ? 1 : 0);
      out.print("subdirstruct=%d", value ? 1 : 0);
    } else if (name == "SUPPRESS_REPORT") {
      ft::TransferContext::getInstance().suppressReport.store(value);
      out.print("suppress_report=%d", value ? 1 : 0);
    }
  }
}

namespace {

// A letter of a store record as the listing shows it: a blank for none.
char shownLetter(char c) {
  if (c == 0) return ' ';
  return c > ' ' && c < 0x7F ? c : '?';
}

// Finds records by OID as the store does, without searching the whole store
// again for every OID that is not at its own index.
class RecordIndex {
 public:
  explicit RecordIndex(const ft::StatusStore& store) : store_(store) {}
  ft::StatusRecord find(std::int32_t oid) {
    if (const ft::StatusRecord r = store_.recordAt(oid); r && r.oid() == oid) return r;
    if (!built_) {
      built_ = true;
      const std::int32_t count = store_.getRecordCount();
      for (std::int32_t i = 0; i < count; ++i) {
        if (const ft::StatusRecord r = store_.recordAt(i)) first_.try_emplace(r.oid(), i);
      }
    }
    const auto found = first_.find(oid);
    return found != first_.end() ? store_.recordAt(found->second) : ft::StatusRecord();
  }

 private:
  const ft::StatusStore& store_;
  bool built_ = false;
  std::unordered_map<std::int32_t, std::int32_t> first_;
};

void dumpRecords(ShellOutput& out, ft::StatusStore& store) {
  const std::int32_t count = store.getRecordCount();
  if (count <= 0) return;
  out.write(
      "                                                        Source                          "
      "                             Destination\n"
      "OID      Type Sts Closed Records  Src. Restartpoint                           Size       "
      "Timestamp  Dst. Restartpoint                           Size       Timestamp\n");
  RecordIndex index(store);
  std::vector<char> name(4096);
  std::vector<char> insert(4096);
  for (std::int32_t oid = 0; oid < count; ++oid) {
    const ft::StatusRecord r = index.find(oid);
    if (!r) {
      out.print("%d - NULL\n", oid);
      continue;
    }
    const ft::RestartPoint source = r.sourceRestart();
    const ft::RestartPoint destination = r.destinationRestart();
    const std::string_view sourceName = store.sourceName(r);
    const int nameLength = store.readDestinationName(r, name.data(), name.size());
    const int insertLength = store.readMessageInsert(r, insert.data(), insert.size());
    out.print(
        "%.8d  %c    %c    %d    %.8lld %.10lld-%s %.10lld %.10d %.10lld-%s %.10lld %.10d '%.*s' "
        "-> '%.*s' MSL '%d-%.*s'\n",
        r.oid(), shownLetter(r.type()), shownLetter(r.status()), r.isClosed() ? 1 : 0,
        static_cast<long long>(r.records()), static_cast<long long>(source.position),
        sys::MD5Digest::toHexString(source.digest.data()).c_str(),
        static_cast<long long>(r.sourceSize()), r.sourceTime(),
        static_cast<long long>(destination.position),
        sys::MD5Digest::toHexString(destination.digest.data()).c_str(),
        static_cast<long long>(r.destinationSize()), r.destinationTime(),
        static_cast<int>(sourceName.size()), sourceName.data(), nameLength, name.data(),
        r.messageNumber(), insertLength, insert.data());
  }
}

}  // namespace

void getSstore(ShellOutput& out, const tstring* arguments) {
  traceFunctionEntry("cmd_get_sstore");
  std::string argument = arguments != nullptr ? text(*arguments) : std::string();
  while (!argument.empty() && argument.back() == ' ') argument.pop_back();
  tstring path;
  if (!argument.empty() && argument.find_first_not_of("0123456789") != std::string::npos) {
    out.print("Opening status store '%s'\n", argument.c_str());
    path = tstring(argument.c_str(), argument.size());
  } else {
    const auto id = static_cast<std::int32_t>(leadingNumber(argument, 0x7FFFFFFF));
    path = ft::StatusStore::findPath(id);
    out.print("Opening status store for FT(%d): %s\n", id, path.c_str());
  }
  // The shell's store: opened read-only, without following a link or
  // waiting on a FIFO, never changed.
  ft::StatusStore store;
  try {
    store.open(path);
    store.load();
  } catch (const jx7::JXException& e) {
    out.print("Unable to open status store, reason: %d-%s\n.", e.code(), e.text().c_str());
    store.close(false);
    return;
  } catch (const sys::IOException& e) {
    out.print("Unable to open status store, reason: %s\n.", e.what());
  }
  if (!store.isMapped()) {
    store.close(false);
    out.write("Unable to open status store, MAP buffer is NULL.\n.");
    return;
  }
  out.print(
      "Header Dump:\nRun ID\t%d\nVersion\t%d\nData offset\t%d\nData length\t%d\nRecords\t%d\n",
      store.getRunId(), store.getVersion(), store.getDataOffset(), store.getDataLength(),
      store.getRecordCount());
  out.write("\nDumping records:\n");
  dumpRecords(out, store);
  store.close(false);
}

}  // namespace rep::shell
