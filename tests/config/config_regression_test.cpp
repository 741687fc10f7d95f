// Inputs the config_yaml fuzz target found, kept so that the fix stays. Each goes through
// parse_config as loading the configuration file does.

#include <gtest/gtest.h>

#include <string_view>

#include "config/config.hpp"

namespace quellis {
namespace {

// yaml-cpp's LoadAll never returned on a stray "," at the top level: it made empty
// documents without consuming it until memory ran out, and start-up hung. Such a file is
// refused, and files with one document or none still load.
TEST(ConfigRegression, AStrayCommaIsRefusedInsteadOfHanging) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool loads;
  };
  const Case cases[] = {
      {"fuzz input", ",bn!rve\n", false},
      {"comma before a mapping", ",\nmode: enforce\n", false},
      {"two documents", "mode: observe\n---\nmode: enforce\n", false},
      {"one document", "mode: enforce\n", true},
      {"no document", "# only a comment\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse_config(c.text, DistroInfo{});
    EXPECT_EQ(config.has_value(), c.loads) << (config ? "" : config.error().message);
  }
}

}  // namespace
}  // namespace quellis
