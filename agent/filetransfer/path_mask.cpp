#include "agent/filetransfer/path_mask.h"

#include <algorithm>

#include "agent/core/storages.h"

namespace ft {
namespace {

constexpr char kSeparators[] = {'/', '\\', '.', '/', ':', '/', '/', '/', '/', '/'};

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isWildcard(char c) noexcept { return c == '*' || c == '?'; }

bool sameChar(char a, char b, bool caseSensitive) noexcept {
  return caseSensitive ? a == b : upper(a) == upper(b);
}

bool startsWith(std::string_view text, std::string_view prefix, bool caseSensitive) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!sameChar(text[i], prefix[i], caseSensitive)) return false;
  }
  return true;
}

// A ".." component between '/' or '\' anywhere in the name.
bool climbs(std::string_view name) noexcept {
  std::size_t from = 0;
  while (from <= name.size()) {
    std::size_t end = name.find_first_of("/\\", from);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(from, end - from) == "..") return true;
    from = end + 1;
  }
  return false;
}

// At most kMaxMaskInput characters of an insert text: a refusal of an
// oversized input must not carry all of it into logs and reports.
std::string_view capped(std::string_view text) noexcept {
  return text.substr(0, std::min(text.size(), kMaxMaskInput));
}

int refuse(std::string_view mask, std::string_view name, MaskError& err) {
  err.number = kMaskMismatch;
  err.inserts.assign(capped(mask));
  err.inserts += '|';
  err.inserts.append(capped(name));
  err.inserts += '|';
  return -1;
}

}  // namespace

char fileSystemSeparator(int type) noexcept {
  return type >= 0 && type <= kFsGcos ? kSeparators[type] : '\0';
}

bool isHierarchical(int type) noexcept {
  switch (type) {
    case kFsUnix:
    case kFsWindows:
    case kFsZosUss:
    case kFsOs400Ifs:
    case kFsVms:
    case kFsGcos:
      return true;
    default:
      return false;
  }
}

std::size_t findIgnoreCase(std::string_view text, std::string_view literal) noexcept {
  const std::size_t n = literal.size();
  if (text.size() < n) return std::string_view::npos;
  if (n == 0) return 0;
  // A running sum of the window's upper-cased codes filters the positions
  // worth a full comparison.
  long want = 0, have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    want += static_cast<unsigned char>(upper(literal[i]));
    have += static_cast<unsigned char>(upper(text[i]));
  }
  for (std::size_t at = 0;; ++at) {
    if (have == want && startsWith(text.substr(at), literal, false)) return at;
    if (at + n >= text.size()) return std::string_view::npos;
    have += static_cast<unsigned char>(upper(text[at + n]));
    have -= static_cast<unsigned char>(upper(text[at]));
  }
}

int splitWildcardRun(std::string_view run, std::string_view part, std::vector<std::string>& inserts,
                     MaskError& err) {
  std::size_t questions = static_cast<std::size_t>(std::count(run.begin(), run.end(), '?'));
  if (questions > part.size()) {
    err.number = kMaskRunTooLong;
    err.inserts.assign(run);
    err.inserts += '|';
    err.inserts.append(capped(part));
    return -1;
  }
  for (char c : run) {
    std::size_t take = 1;
    if (c == '?') {
      --questions;
    } else {
      take = part.size() - questions;
    }
    inserts.emplace_back(part.substr(0, take));
    part.remove_prefix(take);
  }
  return 0;
}

int matchMask(std::string_view mask, std::string_view name, bool caseSensitive,
              std::vector<std::string>& inserts, std::string& wildcardText, MaskError& err) {
  std::size_t m = 0, s = 0;
  std::size_t wildStart = std::string_view::npos, wildEnd = 0;
  while (m < mask.size() && s < name.size()) {
    if (!isWildcard(mask[m])) {
      if (!sameChar(mask[m], name[s], caseSensitive)) return refuse(mask, name, err);
      ++m;
      ++s;
      continue;
    }
    std::size_t runEnd = m;
    while (runEnd < mask.size() && isWildcard(mask[runEnd])) ++runEnd;
    const std::string_view run = mask.substr(m, runEnd - m);
    m = runEnd;
    std::size_t literalEnd = m;
    while (literalEnd < mask.size() && !isWildcard(mask[literalEnd])) ++literalEnd;
    const std::string_view literal = mask.substr(m, literalEnd - m);
    const std::string_view rest = name.substr(s);

    std::size_t partLength;
    if (literalEnd < mask.size()) {
      // Another wildcard follows: the part ends at the literal's first occurrence.
      partLength = caseSensitive ? rest.find(literal) : findIgnoreCase(rest, literal);
      if (partLength == std::string_view::npos) return refuse(mask, name, err);
    } else {
      // The literal ends the mask: it is expected at the very end of the name.
      partLength = rest.size() > literal.size() ? rest.size() - literal.size() : 0;
    }
    if (partLength > kMaxInsert) return refuse(mask, name, err);
    if (splitWildcardRun(run, rest.substr(0, partLength), inserts, err) != 0) return -1;
    if (wildStart == std::string_view::npos) wildStart = s;
    s += partLength;
    wildEnd = s;
  }
  // Trailing wildcards match the empty rest of the name.
  if (s >= name.size() && m < mask.size() && isWildcard(mask[m])) {
    if (wildStart == std::string_view::npos) wildStart = name.size();
    wildEnd = name.size();
  }
  if (wildStart == std::string_view::npos) {
    wildcardText.clear();
  } else {
    wildcardText.assign(name.substr(wildStart, wildEnd - wildStart));
  }
  return 0;
}

std::string vmsPathToSlashes(std::string_view path) {
  const std::size_t open = path.find('[');
  const std::size_t close = path.rfind(']');
  std::string out;
  out.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '[') {
      if (i == open) out += '/';
    } else if (c == ']') {
      if (i == close) out += '/';
    } else if (close != std::string_view::npos && i < close && c == '.') {
      out += '/';
    } else if (close != std::string_view::npos && i < close && c == '-') {
      out += "..";
    } else {
      out += c;
    }
  }
  return out;
}

std::string slashesToVmsPath(std::string_view path) {
  const std::size_t first = path.find('/');
  const std::size_t last = path.rfind('/');
  if (first == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      out += i == first ? '[' : i == last ? ']' : '.';
    } else if (c == '.' && i + 1 < last && path[i + 1] == '.') {
      // A ".." directory is "-"; its second '.' goes with it, or the list
      // would hold an empty directory.
      out += '-';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

int evaluateMask(std::string_view sourceMask, std::string_view sourceName,
                 std::string_view destinationMask, std::string& out, int sourceType,
                 int destinationType, MaskError& err) {
  out.clear();
  const char sepS = fileSystemSeparator(sourceType);
  const char sepD = fileSystemSeparator(destinationType);
  if (sepS == '\0' || sepD == '\0' || sourceMask.size() > kMaxMaskInput ||
      sourceName.size() > kMaxMaskInput || destinationMask.size() > kMaxMaskInput ||
      sourceName.find('\0') != std::string_view::npos) {
    return refuse(sourceMask, sourceName, err);
  }

  std::string mask(sourceMask), name(sourceName), destination(destinationMask);
  if (sourceType == kFsVms) {
    mask = vmsPathToSlashes(mask);
    name = vmsPathToSlashes(name);
  }
  if (destinationType == kFsVms) destination = vmsPathToSlashes(destination);
  if (sourceType == kFsWindows) {
    std::replace(mask.begin(), mask.end(), '/', '\\');
    std::replace(name.begin(), name.end(), '/', '\\');
  }
  if (destinationType == kFsWindows) {
    std::replace(destination.begin(), destination.end(), '/', '\\');
  }
  const bool caseSensitive = sourceType == kFsUnix;

  // The evaluation mask: the mask's directory, the name's subdirectories
  // below it, the mask's file part.
  std::string evaluation, subpath;
  if (isHierarchical(sourceType)) {
    const std::size_t cut = mask.rfind(sepS);
    const std::size_t baseLength = cut == std::string::npos ? 0 : cut + 1;
    const std::string_view base = std::string_view(mask).substr(0, baseLength);
    if (!startsWith(name, base, caseSensitive)) return refuse(mask, name, err);
    const std::string_view rest = std::string_view(name).substr(baseLength);
    if (jx7::confinedName(std::string(rest)).empty()) return refuse(mask, name, err);
    const std::size_t split = rest.rfind(sepS);
    if (split != std::string_view::npos) subpath.assign(rest.substr(0, split + 1));
    evaluation.assign(base);
    evaluation += subpath;
    evaluation.append(mask, baseLength);
  } else {
    if (climbs(name)) return refuse(mask, name, err);
    evaluation = mask;
  }

  std::vector<std::string> inserts;
  std::string wildcardText;
  if (matchMask(evaluation, name, caseSensitive, inserts, wildcardText, err) != 0) return -1;

  std::string pattern;
  if (isHierarchical(destinationType)) {
    const std::size_t cut = destination.rfind(sepD);
    const std::size_t baseLength = cut == std::string::npos ? 0 : cut + 1;
    pattern.assign(destination, 0, baseLength);
    for (char c : subpath) pattern += c == sepS ? sepD : c;
    pattern.append(destination, baseLength);
  } else {
    pattern = destination;
  }

  for (std::size_t i = 0; i < pattern.size() && out.size() <= kMaxTargetName; ++i) {
    const char c = pattern[i];
    if (c == '&' && i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
      const std::size_t k = static_cast<std::size_t>(pattern[++i] - '0');
      if (k >= 1 && k <= inserts.size()) out += inserts[k - 1];
    } else if (c == '*') {
      out += wildcardText;
    } else {
      out += c;
    }
  }
  if (destinationType == kFsVms) out = slashesToVmsPath(out);
  if (out.size() > kMaxTargetName) {
    out.clear();
    return refuse(evaluation, name, err);
  }
  return 0;
}

}  // namespace ft
