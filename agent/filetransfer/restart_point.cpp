#include "agent/filetransfer/restart_point.h"

#include <cinttypes>
#include <cstdio>

#include "agent/base/md5.h"

namespace ft {

tstring RestartPoint::toString() const {
  char text[96];
  std::snprintf(text, sizeof text, "Restart point [%" PRId64 ", %s]", position,
                sys::MD5Digest::toHexString(digest).c_str());
  return tstring(text);
}

}  // namespace ft
