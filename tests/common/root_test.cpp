/*
 * Checks that each path accessor of Root gives its fixed system path when Root is built without a
 * base, and the same path with the base prefixed when built with one. is_system tells these two
 * cases apart. resolve applies the same prefixing to any absolute path it is given, so files with
 * no accessor of their own move with the base too.
 */
#include "common/root.hpp"

#include <gtest/gtest.h>

namespace quellis {
namespace {

TEST(Root, FixedPathsResolveUnderTheBase) {
  using Getter = std::filesystem::path (*)(const Root&);
  struct Case {
    std::string_view name;
    Getter get;
    std::string_view system_path;
  };
  const Case cases[] = {
      {"config", [](const Root& r) { return r.config_file(); }, "/etc/quellis/config.yaml"},
      {"etc", [](const Root& r) { return r.etc_dir(); }, "/etc/quellis"},
      {"rules", [](const Root& r) { return r.rules_dir(); }, "/etc/quellis/rules.d"},
      {"allowlist", [](const Root& r) { return r.allowlist_file(); }, "/etc/quellis/allowlist"},
      {"state", [](const Root& r) { return r.state_dir(); }, "/var/lib/quellis"},
      {"state file", [](const Root& r) { return r.state_file("blocks.json"); }, "/var/lib/quellis/blocks.json"},
      {"log", [](const Root& r) { return r.log_dir(); }, "/var/log/quellis"},
      {"pid", [](const Root& r) { return r.pid_file(); }, "/var/run/quellis.pid"},
      {"proc", [](const Root& r) { return r.proc_dir(); }, "/proc"},
      {"systemd", [](const Root& r) { return r.systemd_dir(); }, "/run/systemd/system"},
      {"os-release", [](const Root& r) { return r.os_release(); }, "/etc/os-release"},
      {"version", [](const Root& r) { return r.opt_version(); }, "/opt/quellis/VERSION"},
      {"resolve", [](const Root& r) { return r.resolve("/etc/quellis/egress.yaml"); }, "/etc/quellis/egress.yaml"},
  };
  const Root system;
  const Root test_root("/tmp/quellis-root");
  EXPECT_TRUE(system.is_system());
  EXPECT_FALSE(test_root.is_system());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(system), std::filesystem::path(c.system_path));
    // Prefixing is plain string joining, so /etc/quellis becomes /tmp/quellis-root/etc/quellis.
    EXPECT_EQ(c.get(test_root), std::filesystem::path("/tmp/quellis-root" + std::string(c.system_path)));
  }
}

}  // namespace
}  // namespace quellis
