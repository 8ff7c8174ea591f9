#include "agent/core/secret_mask.h"

#include <cctype>
#include <vector>

namespace jx7 {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Control bytes within a name are passed over: "PASS\x01WORD" is no key the
// reader knows, but what stands behind it was meant as a secret.
std::string withoutControls(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) kept.push_back(c);
  }
  return kept;
}

bool isSecretName(const std::string& name) {
  const std::string n = upper(withoutControls(name));
  return n.find("PASS") != std::string::npos || n.find("SECRET") != std::string::npos ||
         n.find("TOKEN") != std::string::npos;
}

// "key = value" with a secret key: the value becomes the mask.
void maskSecretValue(std::string& line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos || !isSecretName(line.substr(0, eq))) return;
  std::size_t value = eq + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  line.replace(value, std::string::npos, kMaskedValue);
}

// PROFILE, then blanks, "=", blanks and "(": every character after the
// first ',' up to the ')' becomes '*'. Control bytes are passed over, as
// isSecretName passes them over.
void maskProfilePassword(std::string& line) {
  std::string u;
  std::vector<std::size_t> from;  // u's bytes in line
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) continue;
    u.push_back(static_cast<char>(std::toupper(c)));
    from.push_back(i);
  }
  for (std::size_t at = u.find("PROFILE"); at != std::string::npos;
       at = u.find("PROFILE", at + 1)) {
    std::size_t p = at + 7;
    while (p < u.size() && u[p] == ' ') ++p;
    if (p >= u.size() || u[p] != '=') continue;
    ++p;
    while (p < u.size() && u[p] == ' ') ++p;
    if (p >= u.size() || u[p] != '(') continue;
    const std::size_t comma = u.find(',', p);
    if (comma == std::string::npos) continue;
    for (std::size_t i = from[comma] + 1; i < line.size() && line[i] != ')'; ++i) line[i] = '*';
  }
}

bool startsWithIgnoreCase(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) !=
                                static_cast<unsigned char>(prefix[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SecretMasker::maskLine(std::string& line) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  if (start < line.size() && line[start] == '[') {
    inPasswordSection_ = startsWithIgnoreCase(withoutControls(line.substr(start)), "[PASSWORD]");
  }
  if (inPasswordSection_) return false;
  maskSecretValue(line);
  maskProfilePassword(line);
  return true;
}

std::string maskEnvironmentEntry(const std::string& entry) {
  std::string masked = entry;
  maskSecretValue(masked);
  maskProfilePassword(masked);
  return masked;
}

}  // namespace jx7
