/*
 * Closes any descriptor already held before adopting the new one.
 */
#include "common/fd.hpp"

#include <unistd.h>

namespace quellis {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  m_fd = fd;
}

}  // namespace quellis
