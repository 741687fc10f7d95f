/*
 * Checks that `finish_command` turns a handler's result into the process exit status. Only an
 * error value prints anything: a "[FAIL] Error:" line on the error stream.
 */
#include "cli/entry.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quellis::cli {
namespace {

TEST(Entry, HandlerResultBecomesTheExitStatus) {
  struct Case {
    std::string_view name;
    Result<int> result;
    int want_status;
    std::string_view want_err;
  };
  const Case cases[] = {
      {"success", 0, 0, ""},
      {"handler printed its own failure", 1, 1, ""},
      {"error value", tl::unexpected(Error{"Config file not found: /etc/quellis/config.yaml"}), 1,
       "[FAIL] Error: Config file not found: /etc/quellis/config.yaml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(finish_command(c.result, err), c.want_status);
    EXPECT_EQ(err.str(), c.want_err);
  }
}

}  // namespace
}  // namespace quellis::cli
