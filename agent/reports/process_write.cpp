#include "agent/reports/process_write.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/code_table.h"
#include "agent/base/file.h"
#include "agent/base/jx_exception.h"
#include "agent/base/logger.h"
#include "agent/base/path.h"
#include "agent/base/trace.h"
#include "agent/core/executor_routines.h"
#include "agent/core/function_trace.h"
#include "agent/filetransfer/dos_attributes.h"
#include "shared-c/msg_fields.h"
#include "shared-c/msg_view.h"

namespace rep {
namespace {

namespace f = msg::PRCWRITE;

std::string upperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

tstring textOf(std::span<const std::uint8_t> bytes) {
  // A sized text ends at its length or at a NUL before it. A field the
  // request does not hold has no bytes (and no address to read).
  if (bytes.empty()) return tstring();
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  return tstring(p, ::strnlen(p, bytes.size()));
}

// The QUITT with the number and insert; the same line goes to the log.
std::size_t answer(std::uint8_t* output, std::size_t capacity, const std::uint8_t* request, bool ok,
                   std::int32_t number, const char* insert) {
  jx7::agentLog().log(static_cast<std::uint32_t>(number), insert);
  return jx7::exFillQuitt(output, capacity, request, ok, number, insert);
}

// "id|text|".
std::string idInsert(std::int64_t id, const std::string& text) {
  return std::to_string(id) + "|" + text + "|";
}

}  // namespace

tstring newlineSetting(const tstring& upperAttributes) {
  const std::string text(upperAttributes.c_str(), upperAttributes.length());
  const std::size_t at = text.find("NL=");
  if (at == std::string::npos) return tstring("\r\n");
  const std::string value = text.substr(at + 3);
  if (value.rfind("CRLF", 0) == 0) return tstring("\r\n");
  if (value.rfind("LF", 0) == 0) return tstring("\n");
  if (value.rfind("NONE", 0) == 0) return tstring();
  return tstring("\r\n");
}

tstring dosAttributeList(const tstring& upperAttributes, std::int32_t id) {
  static constexpr ft::DosAttributePair kPairs[] = {
      {"ARCHIVE=", "isArchive="}, {"ENCRYPTED=", "isEncrypted="},
      {"HIDDEN=", "isHidden="},   {"READONLY=", "isReadOnly="},
      {"SYSTEM=", "isSystem="},   {"COMPRESSED=", "isCompressed="}};
  const std::string_view text(upperAttributes.c_str(), upperAttributes.length());
  std::string list;
  for (const auto& pair : kPairs) {
    ft::findAndReplaceDOSAttributes(id, list, pair.optionKey, pair.attributeKey, text);
  }
  return tstring(list.data(), list.size());
}

std::size_t writeProcessFile(const msg::View& request, const std::uint8_t* requestBytes,
                             std::uint8_t* output, std::size_t capacity,
                             const sys::UserPrincipal* user, const tstring& userName,
                             const sys::IOException* refused) {
  jx7::FunctionTrace trace("rep::ReportModule::exec_process_write");
  const std::int64_t id = request.getInt(f::ah_idnr);
  const tstring file = textOf(request.bytes(f::file));
  const std::string fileText(file.c_str(), file.length());
  jx7::agentLog().log(2000217, idInsert(id, fileText).c_str());

  if (refused != nullptr) {
    const std::string insert = std::to_string(id) + "|" +
                               std::string(userName.c_str(), userName.length()) + "|" +
                               refused->what() + "|";
    return answer(output, capacity, requestBytes, false, 2000220, insert.c_str());
  }

  // A code table that cannot be read is answered before anything changes on disk.
  unsigned char table[256];
  bool translate = false;
  if (request.getInt(f::code_len) != 0) {
    const std::span<const std::uint8_t> code = request.bytes(f::code);
    try {
      jx7::decodeTable(table, code.data(), code.size(), false);
      translate = true;
    } catch (jx7::JXException& e) {
      return answer(output, capacity, requestBytes, false, e.code(), e.text().c_str());
    }
  }

  std::unique_ptr<sys::Impersonation> as;
  if (user != nullptr) {
    try {
      as = std::make_unique<sys::Impersonation>(*const_cast<sys::UserPrincipal*>(user), nullptr, 0,
                                                nullptr);
    } catch (sys::IOException& e) {
      const std::string insert = std::to_string(id) + "|" +
                                 std::string(userName.c_str(), userName.length()) + "|" + e.what() +
                                 "|";
      return answer(output, capacity, requestBytes, false, 2000220, insert.c_str());
    }
  }

  const sys::Path path(file);
  const char mode = [&] {
    const std::span<const std::uint8_t> m = request.bytes(f::mode);
    return m.empty() ? 'O' : static_cast<char>(m[0]);
  }();

  const sys::Path parent = path.getParent();
  if (!parent.empty()) {
    try {
      if (!parent.exists()) parent.createDirectories(true);
    } catch (sys::IOException& e) {
      const std::string insert = std::to_string(id) + "|" + parent.c_str() + "|" + e.what() + "|";
      if (as != nullptr) as->revert();
      return answer(output, capacity, requestBytes, false, 2000224, insert.c_str());
    }
  }

  tstring upper;
  tstring attributes;
  if (request.getInt(f::attr_len) != 0) {
    const tstring text = textOf(request.bytes(f::attributes));
    const std::string u = upperCase(std::string(text.c_str(), text.length()));
    upper.assign(u.data(), u.size());
    attributes = dosAttributeList(upper, static_cast<std::int32_t>(id));
    if (!attributes.empty() && jx7::traceAt(jx7::kTraceDatabase, '1')) {
      jx7::agentTrace().trace("Attributes %s", attributes.c_str());
    }
  }
  const tstring newline = newlineSetting(upper);

  const std::span<const std::uint8_t> source = request.bytes(f::text);
  std::vector<std::uint8_t> text(source.begin(), source.end());
  if (translate) {
    for (std::uint8_t& b : text) b = table[b];
  }
  std::vector<std::uint8_t> content;
  if (newline.length() == 2 && newline.c_str()[0] == '\r') {
    content = std::move(text);
  } else {
    content.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '\r' || text[i + 1] != '\n') continue;
      content.insert(content.end(), text.begin() + from, text.begin() + i);
      content.insert(content.end(), newline.c_str(), newline.c_str() + newline.length());
      from = ++i + 1;
    }
    if (from < text.size()) {
      content.insert(content.end(), text.begin() + from, text.end());
      content.insert(content.end(), newline.c_str(), newline.c_str() + newline.length());
    }
  }

  int flags = sys::OPEN_WRITE | sys::OPEN_REGULAR_NONBLOCKING;
  flags |= mode == 'A'   ? sys::OPEN_APPEND
           : mode == 'C' ? sys::OPEN_CREATE_NEW
                         : sys::OPEN_CREATE_ALWAYS;
  sys::descriptor d;
  try {
    d = sys::openFile(file, flags, attributes);
    if (!content.empty()) io_write(d, content.data(), content.size());
    io_close(d);
  } catch (sys::IOException& e) {
    d.close();
    if (as != nullptr) as->revert();
    // Create-only: an existing file is refused by the open itself.
    if (mode == 'C' && e.code() == platform::ERROR_FILE_EXISTS) {
      return answer(output, capacity, requestBytes, false, 2000223, idInsert(id, fileText).c_str());
    }
    const std::string insert = fileText + "|" + e.what() + "|";
    return answer(output, capacity, requestBytes, false, 2000221, insert.c_str());
  }
  if (as != nullptr) as->revert();
  return answer(output, capacity, requestBytes, true, 2000218, idInsert(id, fileText).c_str());
}

}  // namespace rep
