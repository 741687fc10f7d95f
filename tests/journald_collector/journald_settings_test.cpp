/*
 * Checks parse_journald_settings, which reads a JSON map key by key and keeps a value only when
 * its JSON type fits. Otherwise it falls back, per key, to enabled, the default service list, a
 * rate limit of 1000 and cursor persistence. daemon_journald_settings builds such a map from the
 * configured collectors, and render_services prints a service list in quoted form.
 */
#include "journald_collector/journald_settings.hpp"

#include <gtest/gtest.h>

namespace quellis {
namespace {

using nlohmann::json;

TEST(JournaldSettingsTest, TakesEachKeyOnlyWithItsType) {
  const std::vector<std::string> defaults = default_journald_services();
  ASSERT_EQ(defaults, (std::vector<std::string>{"sshd", "sshd-session", "sudo", "nginx", "apache2", "httpd",
                                                "php-fpm", "mysql", "postgresql", "docker", "kubelet"}));
  struct Case {
    std::string_view name;
    json map;
    bool enabled;
    std::vector<std::string> services;
    std::uint32_t rate_limit;
    bool cursor_persistence;
  };
  // A mistyped value never fails the parse; it only leaves that key's default. Integers wrap
  // instead of being rejected: 4294967303 is 2^32 + 7, so its low 32 bits give 7. Zero is a valid
  // limit and is kept.
  const Case cases[] = {
      {"empty map", json::object(), true, defaults, 1000, true},
      {"not a map", json::array({1, 2}), true, defaults, 1000, true},
      {"daemon's map without configured collectors", daemon_journald_settings(), true,
       {"sshd", "sshd-session", "sudo"}, 1000, true},
      {"all given",
       {{"enabled", false}, {"services", {"nginx"}}, {"rate_limit", 5}, {"cursor_persistence", false}},
       false, {"nginx"}, 5, false},
      {"services not a list", {{"services", "sshd"}}, true, defaults, 1000, true},
      {"services keeps only texts, in order", {{"services", json::array({"b", 3, "a", nullptr, true})}},
       true, {"b", "a"}, 1000, true},
      {"empty services list stays empty", {{"services", json::array()}}, true, {}, 1000, true},
      {"rate_limit as text", {{"rate_limit", "500"}}, true, defaults, 1000, true},
      {"rate_limit negative", {{"rate_limit", -1}}, true, defaults, 1000, true},
      {"rate_limit fractional", {{"rate_limit", 2.5}}, true, defaults, 1000, true},
      {"rate_limit zero", {{"rate_limit", 0}}, true, defaults, 0, true},
      {"rate_limit keeps its low 32 bits", json::parse(R"({"rate_limit": 4294967303})"), true, defaults, 7, true},
      {"booleans as text or number", {{"enabled", "false"}, {"cursor_persistence", 0}}, true, defaults, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any non-object input, such as the array case, yields every default.
    const JournaldSettings s = parse_journald_settings(c.map);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.services, c.services);
    EXPECT_EQ(s.rate_limit, c.rate_limit);
    EXPECT_EQ(s.cursor_persistence, c.cursor_persistence);
  }
}

// The daemon map takes the services of every enabled collector, in order, with duplicates removed.
// When none are collected, the service list is the three auth names. The journal is turned off
// only when there are journald collectors and every one of them is disabled. File collectors never
// turn it off.
TEST(JournaldSettingsTest, DaemonSettingsFollowTheConfiguredCollectors) {
  const auto collector = [](std::string type, std::vector<std::string> services, bool enabled) {
    CollectorConfig c;
    c.type = std::move(type);
    c.services = std::move(services);
    c.enabled = enabled;
    return c;
  };
  const std::vector<std::string> auth = {"sshd", "sshd-session", "sudo"};
  struct Case {
    std::string_view name;
    std::vector<CollectorConfig> collectors;
    bool enabled;
    std::vector<std::string> services;
  };
  // Traced: file {sshd, sudo} then journald {nginx, sshd} gives sshd, sudo, nginx, because the
  // second sshd is already present.
  const Case cases[] = {
      {"none configured", {}, true, auth},
      {"a file collector without services", {collector("file", {}, true)}, true, auth},
      {"the loader's default collector", {collector("file", default_auth_services(), true)}, true, auth},
      {"services of every enabled collector, in order, once each",
       {collector("file", {"sshd", "sudo"}, true), collector("journald", {"nginx", "sshd"}, true)}, true,
       {"sshd", "sudo", "nginx"}},
      {"a disabled collector's services are not followed",
       {collector("file", {"sshd"}, true), collector("file", {"nginx"}, false)}, true, {"sshd"}},
      {"every journald collector disabled turns the journal off",
       {collector("journald", {"sshd"}, false), collector("file", {"sudo"}, true)}, false, {"sudo"}},
      {"one enabled journald collector keeps it on",
       {collector("journald", {"sshd"}, false), collector("journald", {"sudo"}, true)}, true, {"sudo"}},
      {"a disabled file collector does not turn the journal off", {collector("file", {"sshd"}, false)}, true, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournaldSettings s = parse_journald_settings(daemon_journald_settings(c.collectors));
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.services, c.services);
    // The daemon map does not change rate_limit or cursor_persistence, so both keep their parse
    // defaults.
    EXPECT_EQ(s.rate_limit, 1000u);
    EXPECT_TRUE(s.cursor_persistence);
  }
}

TEST(JournaldSettingsTest, RendersServicesAsAQuotedList) {
  struct Case {
    std::vector<std::string> services;
    std::string_view want;
  };
  // Entries are separated by ", ", an empty list renders as "[]", and an embedded double quote is
  // escaped with a backslash.
  const Case cases[] = {
      {{}, "[]"},
      {{"sshd", "sudo"}, R"(["sshd", "sudo"])"},
      {{"we\"ird"}, R"(["we\"ird"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(render_services(c.services), c.want);
  }
}

}  // namespace
}  // namespace quellis
