/*
 * Checks how the circuit breaker's YAML settings are read. parse_breaker_config gives all defaults
 * for any faulty text, while read_breaker_config returns an error naming the file, line and dotted
 * key path. load_breaker_config and try_load_breaker_config read etc/quellis/circuit_breaker.yaml
 * under a given root. The first falls back to defaults when the file is missing or faulty, and the
 * second returns the error.
 */
#include <gtest/gtest.h>

#include "circuit_breaker/breaker_config.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

// Starts from defaults and applies one change, so each expected value differs from
// CircuitBreakerConfig{} only where the case says.
CircuitBreakerConfig with(auto change) {
  CircuitBreakerConfig c;
  change(c);
  return c;
}

FleetSyncConfig fleet(auto change) {
  FleetSyncConfig f;
  change(f);
  return f;
}

// A file with any fault gives all defaults: propagation stays off whatever it says.
TEST(BreakerConfig, AFaultyFileGivesAllDefaults) {
  struct Case {
    std::string_view name, yaml;
    CircuitBreakerConfig want;
  };
  // Whole-number keys take only a plain YAML integer from 0 to 4294967295, with an optional plus
  // sign, and switches only bare true or false. max_age_hours may be negative, fleet_sync
  // tolerates import, max_imports_per_pass and max_tracked_imports, and a null directory leaves
  // the default.
  const Case cases[] = {
      {"empty file", "", {}},
      {"not a mapping", "- 1\n- 2\n", {}},
      {"unparsable", "cooling_period_minutes: [1,\n", {}},
      {"all top-level keys",
       "cooling_period_minutes: 0\nmin_detections: 3\npropagation_enabled: true\n",
       with([](auto& c) {
         c.cooling_period_minutes = 0;
         c.min_detections = 3;
         c.propagation_enabled = true;
       })},
      {"plus sign", "cooling_period_minutes: +7\n", with([](auto& c) { c.cooling_period_minutes = 7; })},
      {"number as text", "cooling_period_minutes: \"7\"\n", {}},
      {"negative", "cooling_period_minutes: -1\nmin_detections: -3\n", {}},
      {"fraction", "cooling_period_minutes: 1.5\n", {}},
      {"beyond 32 bits", "min_detections: 4294967296\n", {}},
      {"largest 32-bit", "min_detections: 4294967295\n",
       with([](auto& c) { c.min_detections = 4294967295u; })},
      {"switch as quoted word", "propagation_enabled: \"true\"\n", {}},
      {"switch as yes", "propagation_enabled: yes\n", {}},
      {"switch as number", "propagation_enabled: 1\n", {}},
      {"fleet_sync not a mapping", "fleet_sync: true\n", {}},
      {"fleet_sync empty mapping", "fleet_sync: {}\n",
       with([](auto& c) { c.fleet_sync = FleetSyncConfig{}; })},
      {"fleet_sync full",
       "fleet_sync:\n  enabled: true\n  directory: /srv/fleet\n  import_interval_seconds: 5\n"
       "  max_age_hours: -2\n",
       with([](auto& c) {
         c.fleet_sync = fleet([](auto& f) {
           f.enabled = true;
           f.directory = "/srv/fleet";
           f.import_interval_seconds = 5;
           f.max_age_hours = -2;
         });
       })},
      {"fleet_sync wrong kinds",
       "propagation_enabled: true\nfleet_sync:\n  enabled: \"yes\"\n  directory: [a]\n  import_interval_seconds: -5\n"
       "  max_age_hours: 1.5\n",
       {}},
      {"an unknown key next to the switch", "propagation_enabled: true\npropagation: true\n", {}},
      {"keys other branches read", "fleet_sync:\n  import: true\n  max_imports_per_pass: 50\n  max_tracked_imports: 1000\n",
       with([](auto& c) { c.fleet_sync = FleetSyncConfig{}; })},
      {"fleet_sync null directory", "fleet_sync:\n  enabled: true\n  directory: ~\n",
       with([](auto& c) { c.fleet_sync = fleet([](auto& f) { f.enabled = true; }); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_breaker_config(c.yaml), c.want);
  }
}

TEST(BreakerConfig, FaultsNameFileLineAndKey) {
  struct Case {
    std::string_view name, yaml, want;
  };
  // An unknown key gets a suggestion when a known key is close, a nested key is named with its
  // parent and a dot, and an alias back into its own anchor is reported as a cycle.
  const Case cases[] = {
      {"unknown key", "min_detections: 3\npropagation: true\n",
       "cb.yaml:2: propagation: unknown key; did you mean propagation_enabled?"},
      {"number as a word", "cooling_period_minutes: five\n",
       "cb.yaml:1: cooling_period_minutes: \"five\" is not a whole number from 0 to 4294967295"},
      {"switch as yes", "propagation_enabled: yes\n", "cb.yaml:1: propagation_enabled: \"yes\" is not true or false"},
      {"fleet key misspelt", "fleet_sync:\n  enabled: true\n  directroy: /srv\n",
       "cb.yaml:3: fleet_sync.directroy: unknown key; did you mean directory?"},
      {"fleet interval negative", "fleet_sync:\n  import_interval_seconds: -5\n",
       "cb.yaml:2: fleet_sync.import_interval_seconds: \"-5\" is not a whole number of at least 0"},
      {"cycle", "fleet_sync: &f\n  enabled: *f\n", "cb.yaml:2: alias refers to an enclosing anchor (a cycle)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_breaker_config(c.yaml, "cb.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(BreakerConfig, LoadsFromTheRootAndDefaultsWhenMissing) {
  test::TempDir dir;
  const Root root(dir.path());
  EXPECT_EQ(load_breaker_config(root), CircuitBreakerConfig{});
  dir.write("etc/quellis/circuit_breaker.yaml", "min_detections: 9\n");
  EXPECT_EQ(load_breaker_config(root).min_detections, 9u);
  // The unknown extra key makes the whole file fall back to defaults, discarding the valid
  // min_detections as well.
  dir.write("etc/quellis/circuit_breaker.yaml", "min_detections: 9\npropagation_enabled: true\nextra: 1\n");
  EXPECT_EQ(load_breaker_config(root), CircuitBreakerConfig{});
  // The strict loader puts the full path before the line, and no suggestion follows because no
  // known key is close to extra.
  const auto strict = try_load_breaker_config(root);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, (dir.path() / "etc/quellis/circuit_breaker.yaml").string() +
                                        ":3: extra: unknown key");
}

}  // namespace
}  // namespace quellis
