// `cmake --install` into a staging directory: everything lands, and a second install keeps
// an operator's configuration.

#include <fstream>

#include <gtest/gtest.h>

#include "common/command_runner.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {
namespace {

const std::filesystem::path BUILD_DIR = std::filesystem::path(QUELLIS_BINARY).parent_path();

CommandOutput install_into(const std::filesystem::path& destdir) {
  SystemCommandRunner runner;
  // As the README installs: stripped, the binary is a few megabytes instead of ninety.
  auto run = runner.run({"env", "DESTDIR=" + destdir.string(), "cmake", "--install", BUILD_DIR.string(), "--strip"},
                        std::chrono::seconds(120));
  EXPECT_TRUE(run.has_value());
  return run.value_or(CommandOutput{});
}

TEST(Install, PutsEverythingInPlaceAndKeepsAnExistingConfiguration) {
  if (!std::filesystem::exists(BUILD_DIR / "cmake_install.cmake")) {
    GTEST_SKIP() << "no install rules in " << BUILD_DIR;
  }
  TempDir stage;
  const CommandOutput first = install_into(stage.path());
  ASSERT_TRUE(wait_status_success(first.wait_status)) << first.stdout_text << first.stderr_text;
  // A first installation has no configuration of the operator's to check.
  EXPECT_EQ(first.stdout_text.find("Checked the existing configuration"), std::string::npos);
  EXPECT_EQ(first.stderr_text.find("has errors"), std::string::npos);

  const auto etc = stage.path() / "etc/quellis";
  for (const auto& p : {etc / "config.yaml", etc / "allowlist", etc / "rules.d/ssh_bruteforce.yaml",
                        stage.path() / "var/lib/quellis", stage.path() / "var/log/quellis"}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(std::filesystem::exists(p));
  }
  std::string unit;
  std::filesystem::path binary;
  std::filesystem::path completion;
  std::filesystem::path manual;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stage.path())) {
    const auto& path = entry.path();
    if (path.filename() == "quellis.service") unit = read_file(path).value();
    if (path.filename() == "quellis.8") manual = path;
    if (path.filename() != "quellis" || !entry.is_regular_file()) continue;
    // The completion script is installed under the command's name too.
    (path.parent_path().filename() == "completions" ? completion : binary) = path;
  }
  ASSERT_FALSE(binary.empty());
  EXPECT_EQ(binary.parent_path().filename(), "bin");
  // Generated from the parser's grammar by the full build.
  ASSERT_FALSE(completion.empty());
  EXPECT_NE(read_file(completion).value().find("simulate"), std::string::npos);
  {
    SystemCommandRunner runner;
    const auto sections = runner.run({"readelf", "-S", "-W", binary.string()}, std::chrono::seconds(30));
    ASSERT_TRUE(sections && wait_status_success(sections->wait_status));
    EXPECT_EQ(sections->stdout_text.find(" .symtab "), std::string::npos) << "the installed binary is not stripped";
  }
  if (std::filesystem::exists(BUILD_DIR / "packaging/quellis.8")) {
    ASSERT_FALSE(manual.empty());
    const std::string page = read_file(manual).value();
    for (std::string_view section : {".SH FILES\n", ".SH \"EXIT STATUS\"\n", ".SH SIGNALS\n", ".SH EXAMPLES\n"}) {
      SCOPED_TRACE(section);
      EXPECT_NE(page.find(section), std::string::npos);
    }
  }
  ASSERT_FALSE(unit.empty());
  // The unit starts the installed binary (its path without the staging prefix).
  const std::string installed = "/" + std::filesystem::relative(binary, stage.path()).string();
  EXPECT_NE(unit.find("ExecStart=" + installed + " start\n"), std::string::npos) << unit;
  EXPECT_EQ(read_file(etc / "config.yaml").value(),
            read_file(std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging/config.yaml").value());
  // The logrotate stanza goes to /etc whatever the prefix, and tells the installed binary.
  const auto logrotate = read_file(stage.path() / "etc/logrotate.d/quellis");
  ASSERT_TRUE(logrotate) << "no /etc/logrotate.d/quellis";
  EXPECT_NE(logrotate->find(installed + " audit --notify\n"), std::string::npos) << *logrotate;
  EXPECT_NE(logrotate->find("\n    nocopytruncate\n"), std::string::npos) << *logrotate;
  EXPECT_EQ(logrotate->find("\n    copytruncate"), std::string::npos) << *logrotate;
  EXPECT_NE(logrotate->find("rotate 10\n"), std::string::npos);

  // The operator edits the configuration and removes a rule; a reinstall keeps both, and
  // shows the errors the new binary finds in the kept configuration.
  std::ofstream(etc / "config.yaml", std::ios::trunc) << "mode: enforcing\n";
  std::ofstream(etc / "allowlist", std::ios::trunc) << "192.0.2.1\n";
  std::filesystem::remove(etc / "rules.d/web_api_abuse.yaml");
  const CommandOutput second = install_into(stage.path());
  ASSERT_TRUE(wait_status_success(second.wait_status)) << second.stderr_text;
  EXPECT_EQ(read_file(etc / "config.yaml").value(), "mode: enforcing\n");
  EXPECT_NE(second.stderr_text.find("config.yaml:1: mode: \"enforcing\" is not one of observe, enforce; "
                                    "did you mean enforce?"),
            std::string::npos)
      << second.stdout_text << second.stderr_text;
  EXPECT_EQ(read_file(etc / "allowlist").value(), "192.0.2.1\n");
  EXPECT_FALSE(std::filesystem::exists(etc / "rules.d/web_api_abuse.yaml"));
}

}  // namespace
}  // namespace quellis::test
