// Test helper of the base library: the code of the sys::IOException that a
// call throws.
#pragma once

#include "agent/base/exceptions.h"

namespace jxtest {

// The code of the IOException that `f` throws, or 0 when it throws none.
template <class F>
int ioErrorOf(F&& f) {
  try {
    f();
  } catch (const sys::IOException& e) {
    return e.code();
  }
  return 0;
}

}  // namespace jxtest
