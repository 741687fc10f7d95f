#pragma once
// Root reads every file whatever its mode. While alive, a WithoutReadOverride takes from the
// calling thread alone the two capabilities that allow that, so that a mode-000 file is
// refused as it is for a daemon run without them (a hardened unit, a container). Threads
// created meanwhile inherit the reduced set; programs run as root get theirs back at exec.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quellis::test {

class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::geteuid() != 0) {
      m_ok = true;  // permissions already apply
      return;
    }
    if (::syscall(SYS_capget, &m_header, m_saved) != 0) {
      return;
    }
    __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    m_ok = ::syscall(SYS_capset, &m_header, reduced) == 0;
    m_restore = m_ok;
  }
  ~WithoutReadOverride() {
    if (m_restore) {
      ::syscall(SYS_capset, &m_header, m_saved);
    }
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  /// False when the capabilities could not be dropped: the test cannot show a refusal.
  bool ok() const { return m_ok; }

 private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_ok = false;
  bool m_restore = false;
};

}  // namespace quellis::test
