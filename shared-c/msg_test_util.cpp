#include "shared-c/msg_test_util.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

enum class Role { kPlain, kLength, kCount, kPlacement };

// A value near `want` that the element's integer check accepts.
int64_t acceptable(const char* check, int64_t want) {
  if (!check) return want;
  std::string c(check);
  std::transform(c.begin(), c.end(), c.begin(), ::tolower);
  auto arg = [&](int i) {
    std::size_t p = c.find('(');
    for (int k = 0; k < i; ++k) p = c.find(',', p + 1);
    return static_cast<int64_t>(std::stoll(c.substr(p + 1)));
  };
  if (c.rfind("gt(", 0) == 0) return std::max(want, arg(0) + 1);
  if (c.rfind("ne(", 0) == 0) return want != arg(0) ? want : want + 1;
  if (c.rfind("range(", 0) == 0) return std::clamp(want, arg(0), arg(1));
  if (c.rfind("lt(", 0) == 0) return std::min(want, arg(0));
  if (c.rfind("enum(", 0) == 0) return arg(0);
  return want;
}

// The first character an "enum('X',...)" check allows, else `fallback`.
char acceptableChar(const char* check, char fallback) {
  if (!check) return fallback;
  const char* q = std::strchr(check, '\'');
  return q ? q[1] : fallback;
}

class Synth {
 public:
  explicit Synth(int version) : version_(version) {}
  std::vector<uint8_t> out;

  void row(const MsgTabEntry& r);
  void finish() {
    for (std::size_t i = 0; i < deferred_.size(); ++i) deferred_[i]();
  }

 private:
  struct Int {
    std::size_t at;
    int size;
    int64_t value;
  };
  void put(std::size_t at, int64_t v, int size) {
    for (int i = 0; i < size; ++i)
      out[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  }
  void append(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

  int version_;
  std::vector<std::function<void()>> deferred_;
};

void Synth::row(const MsgTabEntry& r) {
  const MsgDefinition& def = r.definition;
  std::map<int32_t, Role> roles;
  for (int i = 0; i < def.count; ++i) {
    const MsgElement& e = def.elements[i];
    if (e.size < 0) roles[-e.size] = Role::kLength;
    if (e.dim < 0) roles[-e.dim] = Role::kCount;
    if (e.rel < 0) roles[-e.rel] = Role::kPlacement;
  }
  std::map<int32_t, Int> ints;
  for (int i = 0; i < def.count; ++i) {
    const MsgElement& e = def.elements[i];
    if (version_ < e.minVersion) continue;
    const int64_t count = e.dim > 0 ? e.dim : e.dim < 0 ? ints[-e.dim].value : 1;
    auto placeHere = [&] {
      if (e.rel < 0) put(ints[-e.rel].at, static_cast<int64_t>(out.size()), ints[-e.rel].size);
    };
    const int64_t length = e.size < 0 ? ints[-e.size].value : e.size;
    switch (e.type) {
      case kMsgSignedInteger:
      case kMsgUnsignedInteger: {
        Role role = roles.count(e.id) ? roles[e.id] : Role::kPlain;
        int64_t v = role == Role::kLength      ? acceptable(e.check, 3)
                    : role == Role::kCount     ? acceptable(e.check, 2)
                    : role == Role::kPlacement ? 0
                                               : acceptable(e.check, 1);
        placeHere();
        ints[e.id] = {out.size(), e.size, v};
        for (int64_t k = 0; k < count; ++k) {
          out.resize(out.size() + e.size);
          put(out.size() - e.size, v, e.size);
        }
        break;
      }
      case kMsgStringPadded:
      case kMsgStringSized:
      case kMsgZonedDecimal:
      case kMsgBinary:
      case kMsgBinarySized:
        placeHere();
        for (int64_t k = 0; k < count; ++k) {
          if (e.flags & kMsgToNul) {
            append(std::string("ab") + '\0');
          } else if (length == 1) {
            append(std::string(1, acceptableChar(e.check, e.type == kMsgZonedDecimal ? '0' : 'x')));
          } else {
            std::string text =
                "ab" + std::string(static_cast<std::size_t>(std::max<int64_t>(length - 2, 0)), ' ');
            append(text.substr(0, static_cast<std::size_t>(length)));
          }
        }
        break;
      case kMsgAsciiString:
        placeHere();
        for (int64_t k = 0; k < count; ++k) append(std::string("a") + '\0');
        break;
      case kMsgFiller:
      case kMsgArray:
        out.resize(out.size() + static_cast<std::size_t>(e.size * count), 0);
        break;
      case kMsgStruct: {
        const MsgTabEntry* sub = msgtabFind(msgtabDefault(), e.structName);
        if (e.rel < 0 && (e.flags & kMsgDisplaced)) {
          // The walk returns after a displaced structure: its data goes last.
          Int dist = ints[-e.rel];
          deferred_.push_back([this, dist, sub, count] {
            put(dist.at, static_cast<int64_t>(out.size()), dist.size);
            for (int64_t k = 0; k < count; ++k) row(*sub);
          });
        } else {
          placeHere();
          for (int64_t k = 0; k < count; ++k) row(*sub);
        }
        break;
      }
    }
  }
}

int newest(const MsgTabEntry& row) {
  int version = 1;
  for (int i = 0; i < row.definition.count; ++i) {
    const MsgElement& e = row.definition.elements[i];
    version = std::max<int>(version, e.minVersion);
    if (e.type == kMsgStruct)
      version = std::max(version, newest(*msgtabFind(msgtabDefault(), e.structName)));
  }
  return version;
}

}  // namespace

std::vector<uint8_t> synthesizeMessage(const MsgTabEntry& row) {
  const int version = newest(row);
  Synth s(version);
  s.out.assign(16, 0);
  std::memset(s.out.data(), ' ', 8);
  std::memcpy(s.out.data(), row.name, std::strlen(row.name));
  s.out[8] = '0';
  s.out[9] = static_cast<uint8_t>('0' + version);
  s.out[10] = 7;   // client
  s.out[12] = 42;  // user id
  s.row(row);
  s.finish();
  return s.out;
}
