#include "agent/filetransfer/dos_attributes.h"

#include <algorithm>

#include "agent/base/logger.h"
#include "agent/base/trace.h"
#include "agent/core/function_trace.h"

namespace ft {
namespace {

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool findAndReplaceDOSAttributes(std::int32_t number, std::string& attributes,
                                 std::string_view optionKey, std::string_view attributeKey,
                                 std::string_view options) {
  const std::size_t at = upperCase(options).find(upperCase(optionKey));
  if (at == std::string::npos || optionKey.empty()) return false;
  const std::size_t from = at + optionKey.size();
  std::size_t end = options.find(';', at + 1);
  if (end == std::string_view::npos) end = options.size();
  const std::string value(options.substr(from, end > from ? end - from : 0));
  if (jx7::traceAt(jx7::kTraceFileTransfer, '1')) {
    const std::string key(optionKey);
    jx7::agentTrace().trace("Attr for replace %s=%s.", key.c_str(), value.c_str());
  }
  if (value.empty() || attributeKey.empty()) return false;

  const std::size_t q = attributes.find(attributeKey);
  if (q == std::string::npos) {
    attributes.append(attributeKey);
    attributes += value;
    attributes += ';';
    return true;
  }
  const std::size_t valueAt = q + attributeKey.size();
  if (attributes.size() < valueAt + 1) {
    // The option text is cut where the attribute was found, as far as it reaches.
    std::string inserts = std::to_string(number) + "|" + std::to_string(q) + "|";
    if (q < options.size()) inserts.append(options.substr(q));
    inserts += '|';
    jx7::agentLog().log(kDosAttributeConflict, inserts.c_str(),
                        static_cast<long long>(inserts.size()));
    return false;
  }
  std::size_t valueEnd = attributes.find(';', q);
  if (valueEnd == std::string::npos) valueEnd = attributes.size();
  attributes.replace(valueAt, valueEnd - valueAt, value);
  return true;
}

}  // namespace ft
