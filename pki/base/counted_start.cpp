#include "pki/base/counted_start.h"

#include "pki/base/base_module.h"

namespace zrpki {

const ModuleStart kBaseModule = {
    [](int version, int, const char*) { return zrpki_libbase_init(version); },
    zrpki_libbase_cleanup};

int startModules(const ModuleStart* modules, int count, int version, int fips_mode,
                 const char* lib_dir) {
  for (int i = 0; i < count; ++i) {
    if (modules[i].start(version, fips_mode, lib_dir) != 0) {
      stopModules(modules, i, version);
      return -1;
    }
  }
  return 0;
}

void stopModules(const ModuleStart* modules, int count, int version) {
  while (count > 0) modules[--count].stop(version);
}

int CountedStart::start(int version, int fips_mode, const char* lib_dir) {
  if (starts == 0 && startModules(needs, needCount, version, fips_mode, lib_dir) != 0) return -1;
  ++starts;
  return 0;
}

void CountedStart::stop(int version) {
  if (starts > 0 && --starts == 0) stopModules(needs, needCount, version);
}

}  // namespace zrpki
