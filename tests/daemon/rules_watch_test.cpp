#include "daemon/rules_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using test::TempDir;

void set_mtime(const std::filesystem::path& path, long long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr long long NS = 1'000'000'000LL;

TEST(RulesWatch, YamlExtension) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ssh.yaml", true},  {"a.b.yaml", true},  {".yaml", false},   {"ssh.yml", false},
      {"ssh.YAML", false}, {"ssh.yaml~", false}, {"yaml", false},   {"README", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_yaml_extension(c.name), c.want);
  }
}

TEST(RulesWatch, FingerprintIsTheNewestOfDirectoryAndYamlFiles) {
  TempDir tmp;
  const auto dir = tmp.path() / "rules.d";
  EXPECT_EQ(rules_fingerprint(dir), std::nullopt);

  const auto ssh = tmp.write("rules.d/ssh.yaml", "rule_id: ssh\n");
  const auto web = tmp.write("rules.d/web.yaml", "rule_id: web\n");
  const auto notes = tmp.write("rules.d/notes.txt", "");
  set_mtime(ssh, 1000);
  set_mtime(web, 2000);
  set_mtime(notes, 9000);  // not a rule file: never counts
  set_mtime(dir, 1500);
  EXPECT_EQ(rules_fingerprint(dir), 2000 * NS);

  // An in-place edit moves the fingerprint once; looking again gives the same value,
  // so the main loop reloads once and not at every tick.
  set_mtime(ssh, 3000);
  EXPECT_EQ(rules_fingerprint(dir), 3000 * NS);
  EXPECT_EQ(rules_fingerprint(dir), 3000 * NS);

  // A removed file changes the directory's own time.
  std::filesystem::remove(web);
  set_mtime(dir, 4000);
  EXPECT_EQ(rules_fingerprint(dir), 4000 * NS);
}

}  // namespace
}  // namespace quellis
