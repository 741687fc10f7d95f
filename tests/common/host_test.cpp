/*
 * Checks that host_name matches gethostname, read through utf8_lossy, and is "unknown" when that
 * call fails or returns an empty name, and that is_root follows the effective uid.
 */
#include "common/host.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace quellis {
namespace {

TEST(Host, NameIsTheKernelsOrUnknownAndAlwaysText) {
  char buf[256] = {};
  const std::string name = host_name();
  // Reading at most sizeof buf - 1 bytes into a zeroed buffer keeps a terminator even if the name
  // is cut short.
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    EXPECT_EQ(name, utf8_lossy(buf));
  } else {
    EXPECT_EQ(name, "unknown");
  }
  EXPECT_TRUE(is_valid_utf8(name));
  EXPECT_EQ(is_root(), ::geteuid() == 0);
}

}  // namespace
}  // namespace quellis
