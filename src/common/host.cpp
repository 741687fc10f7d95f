/*
 * Gives the host's name, repaired to valid UTF-8, and whether the effective user id is 0.
 */
#include "common/host.hpp"

#include <unistd.h>

#include "common/text.hpp"

namespace quellis {

std::string host_name() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so even a
  // truncated name still ends in NUL.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
    return "unknown";
  }
  return utf8_lossy(buf);
}

bool is_root() { return ::geteuid() == 0; }

}  // namespace quellis
