// Fuzz target for the base library's parsers of outside texts: QSYS file
// names, key=value option texts, tokenizing and library/object names. The
// input is "<delimiter>\n<key>\n<text>"; missing parts are empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/base/exceptions.h"
#include "agent/base/key_value.h"
#include "agent/base/library_object.h"
#include "agent/base/os400_file.h"
#include "agent/base/string_tokenizer.h"

namespace {

tstring nextPart(const char*& p, const char* end) {
  const char* nl =
      static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* stop = nl != nullptr ? nl : end;
  tstring part(p, static_cast<std::size_t>(stop - p));
  p = nl != nullptr ? nl + 1 : end;
  return part;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  tstring delimiter = nextPart(p, end);
  tstring key = nextPart(p, end);
  tstring text(p, static_cast<std::size_t>(end - p));

  try {
    tstring path = os400::FileName::parse(text);
    check(std::strncmp(path.c_str(), "/QSYS.LIB/", 10) == 0);
  } catch (RuntimeException& e) {
    check(std::strncmp(e.what(), "Invalid file name '", 19) == 0);
  }

  tstring value = lookupKeyValue(text, key);
  check(value.length() <= text.length());
  check(value.find(';', 0) == -1);

  for (int pass = 0; pass < 2; ++pass) {
    const bool keep = pass == 1;
    StringTokenizer tokens(text, delimiter, keep);
    std::size_t total = 0;
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
      check(!it->empty());
      if (!keep && delimiter.length() > 0) check(it->find(delimiter, 0) == -1);
      total += it->length();
      check(total <= text.length());
    }
  }

  char record[os400::kLibraryObjectRecordSize];
  os400::parseLibraryObject(record, text);
  tstring name = os400::formatLibraryObject(record);
  check(name.length() <= 21);
  (void)text.toInt();
  return 0;
}
