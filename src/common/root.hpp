#pragma once
// Every fixed path of the system resolves through one Root: "/" in production, a temp
// dir in tests. Paths the operator writes into configuration are used as written.

#include <filesystem>
#include <string_view>

namespace quellis {

class Root {
 public:
  explicit Root(std::filesystem::path base = "/");

  /// Maps an absolute system path such as "/etc/quellis/config.yaml" under the root.
  std::filesystem::path resolve(std::string_view absolute) const;
  const std::filesystem::path& base() const { return m_base; }
  bool is_system() const { return m_base == "/"; }

  std::filesystem::path etc_dir() const { return resolve("/etc/quellis"); }
  std::filesystem::path config_file() const { return resolve("/etc/quellis/config.yaml"); }
  std::filesystem::path rules_dir() const { return resolve("/etc/quellis/rules.d"); }
  std::filesystem::path allowlist_file() const { return resolve("/etc/quellis/allowlist"); }
  std::filesystem::path state_dir() const { return resolve("/var/lib/quellis"); }
  std::filesystem::path state_file(std::string_view name) const;
  std::filesystem::path log_dir() const { return resolve("/var/log/quellis"); }
  std::filesystem::path pid_file() const { return resolve("/var/run/quellis.pid"); }
  std::filesystem::path proc_dir() const { return resolve("/proc"); }
  std::filesystem::path systemd_dir() const { return resolve("/run/systemd/system"); }
  std::filesystem::path os_release() const { return resolve("/etc/os-release"); }
  std::filesystem::path opt_version() const { return resolve("/opt/quellis/VERSION"); }

 private:
  std::filesystem::path m_base;
};

}  // namespace quellis
