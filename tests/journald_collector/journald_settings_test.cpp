#include "journald_collector/journald_settings.hpp"

#include <gtest/gtest.h>

namespace quellis {
namespace {

using nlohmann::json;

TEST(JournaldSettingsTest, TakesEachKeyOnlyWithItsType) {
  const std::vector<std::string> defaults = default_journald_services();
  ASSERT_EQ(defaults, (std::vector<std::string>{"sshd", "sudo", "nginx", "apache2", "httpd", "php-fpm", "mysql",
                                                "postgresql", "docker", "kubelet"}));
  struct Case {
    std::string_view name;
    json map;
    bool enabled;
    std::vector<std::string> services;
    std::uint32_t rate_limit;
    bool cursor_persistence;
  };
  const Case cases[] = {
      {"empty map", json::object(), true, defaults, 1000, true},
      {"not a map", json::array({1, 2}), true, defaults, 1000, true},
      {"daemon's fixed map", daemon_journald_settings(), true, {"sshd", "sudo"}, 1000, true},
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
    const JournaldSettings s = parse_journald_settings(c.map);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.services, c.services);
    EXPECT_EQ(s.rate_limit, c.rate_limit);
    EXPECT_EQ(s.cursor_persistence, c.cursor_persistence);
  }
}

TEST(JournaldSettingsTest, RendersServicesAsAQuotedList) {
  struct Case {
    std::vector<std::string> services;
    std::string_view want;
  };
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
