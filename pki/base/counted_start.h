// Modules' counted starts: a module whose start is nothing but the starts
// of the modules it needs keeps a start count over a list of them.
#pragma once

namespace zrpki {

struct ModuleStart {
  int (*start)(int version, int fips_mode, const char* lib_dir);  // 0 or -1
  int (*stop)(int version);
};

// Starts `count` modules in order; on a failure stops the ones that
// started, in reverse, and answers -1.
int startModules(const ModuleStart* modules, int count, int version, int fips_mode,
                 const char* lib_dir);
void stopModules(const ModuleStart* modules, int count, int version);

// The first start starts the needed modules (a failure leaves the count at
// 0, so that the next start tries again); the last stop stops them in
// reverse; a stop without a start does nothing. Serialised by the caller
// (the library lock).
struct CountedStart {
  const ModuleStart* needs;
  int needCount;
  int starts;

  int start(int version, int fips_mode, const char* lib_dir);
  void stop(int version);
};

// The base module's start and stop in this form.
extern const ModuleStart kBaseModule;

}  // namespace zrpki
