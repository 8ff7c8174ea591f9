// System information: the process's memory figures (from /proc/self/status)
// and the safe-mode question, which has no counterpart here.
#include <cstdio>
#include <cstring>

#include "jxcore.h"
#include "platform/errors.h"

namespace {

// The value of a "Name:   123 kB" line in bytes.
bool field(const char* line, const char* name, uint64_t* bytes) {
  size_t n = std::strlen(name);
  if (std::strncmp(line, name, n) != 0 || line[n] != ':') return false;
  unsigned long long kb = 0;
  if (std::sscanf(line + n + 1, "%llu", &kb) != 1) return false;
  *bytes = kb * 1024;
  return true;
}

}  // namespace

JXCORE_API int32_t ZUSYS_GetMemInfo(ZUSYS_MemInfo* info) {
  if (info == nullptr) return platform::ERROR_INVALID_PARAMETER;
  std::memset(info, 0, sizeof *info);
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 1;
  uint64_t rss = 0, anon = 0, swap = 0;
  bool haveRss = false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    haveRss = field(line, "VmRSS", &rss) || haveRss;
    field(line, "RssAnon", &anon);
    field(line, "VmSwap", &swap);
  }
  std::fclose(f);
  if (!haveRss) return 1;
  info->workingSetSize = rss;
  // Private memory is what the process alone holds, resident or swapped;
  // the committed (page-file) figure is the same amount.
  info->privateUsage = anon + swap;
  info->pagefileUsage = info->privateUsage;
  return 0;
}

JXCORE_API int32_t ZUSYS_GetSafeMode(void) { return 0; }
