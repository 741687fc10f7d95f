/*
 * Exercises the setenforce command, which rewrites the mode key of a YAML configuration under a
 * temporary root and then, on a root that looks like a systemd host, asks systemctl through the
 * recording runner to reload the daemon. Tests write a config, call run with the mode argument,
 * and compare the output text, the file's bytes afterwards and the commands the runner recorded.
 * run fails the test on an error Result and turns it into -1, so tests that expect an error call
 * cmd_setenforce directly.
 */
#include <sys/stat.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using R = RecordingCommandRunner;

// A comment, nested maps, a list and a flow map: a rewrite must keep every key in its order, but
// it drops the comment line.
constexpr std::string_view OBSERVE_FILE =
    "# comments are lost on rewrite\n"
    "paths:\n"
    "  rules: /etc/quellis/rules.d\n"
    "mode: observe\n"
    "collectors:\n"
    "  - path: /var/log/auth.log\n"
    "    source_type: auth\n"
    "safety: {max_blocks_per_minute: 5}\n";

class Setenforce : public ::testing::Test {
 protected:
  // With config left as nullopt, the command works on the root's own configuration file.
  int run(std::optional<std::string> mode, std::optional<std::filesystem::path> config = std::nullopt) {
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    const auto status = cmd_setenforce(SetenforceArgs{std::move(config), std::move(mode)}, ctx);
    EXPECT_TRUE(status.has_value()) << status.error().message;
    return status.value_or(-1);
  }
  // The <missing> marker lets a test tell an absent file apart from an empty one.
  std::string config_text() const { return read_file(root.config_file()).value_or("<missing>"); }

  test::TempDir dir;
  Root root{dir.path()};
  R runner;
  SystemClock clock;
  std::ostringstream out, err;
};

// An empty want_file means the file must stay untouched, so cases whose mode is already right also
// prove that no rewrite happened, which is why the comment in already enforcing survives.
TEST_F(Setenforce, RewritesOnlyTheModeKeepingTheOrderOfTheOtherKeys) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string arg;
    std::string want_out;  // "{path}" stands for the configuration path
    std::string_view want_file;  // "" when the file must stay byte for byte
  };
  const std::vector<Case> cases = {
      {"1 enforces, mode keeps its place", OBSERVE_FILE, "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n",
       "paths:\n  rules: /etc/quellis/rules.d\nmode: enforce\ncollectors:\n  - path: /var/log/auth.log\n"
       "    source_type: auth\nsafety: {max_blocks_per_minute: 5}\n"},
      {"the word enforce enforces", "mode: observe\n", "enforce",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "mode: enforce\n"},
      {"the word observe observes", "mode: enforce\n", "observe",
       "[OK] Mode changed: enforce -> observe\n  Config: {path}\n", "mode: observe\n"},
      {"0 observes", "mode: enforce\naudit: {path: /tmp/a.log}\n", "0",
       "[OK] Mode changed: enforce -> observe\n  Config: {path}\n", "mode: observe\naudit: {path: /tmp/a.log}\n"},
      {"already enforcing", "mode: enforce\n# kept\n", "1", "Mode already set to enforce\n", ""},
      {"no mode key counts as observe", "paths:\n  rules: /r\n", "0", "Mode already set to observe\n", ""},
      {"a missing mode key is added last", "paths:\n  rules: /r\n", "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "paths:\n  rules: /r\nmode: enforce\n"},
      {"a non-text mode counts as observe", "mode: [enforce]\n", "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "mode: enforce\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("etc/quellis/config.yaml", c.file);
    EXPECT_EQ(run(c.arg), 0);
    std::string want_out = c.want_out;
    // Only the first {path} is replaced; each expected output holds at most one.
    if (const auto at = want_out.find("{path}"); at != std::string::npos) want_out.replace(at, 6, path.string());
    EXPECT_EQ(out.str(), want_out);
    EXPECT_EQ(config_text(), c.want_file.empty() ? std::string(c.file) : std::string(c.want_file));
  }
  EXPECT_TRUE(runner.calls().empty());  // no systemd on this root
}

TEST_F(Setenforce, UsageMissingFileAndErrors) {
  // A missing config is reported with status 1 before the argument is looked at, while an absent
  // mode with a config present prints usage and returns 0.
  EXPECT_EQ(run("1"), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + root.config_file().string() + "\n");

  dir.write("etc/quellis/config.yaml", "mode: observe\n");
  EXPECT_EQ(run(std::nullopt), 0);
  EXPECT_EQ(out.str(), "Usage: quellis setenforce <0|1>\n  0 = observe (permissive)\n  1 = enforce (enforcing)\n");

  const auto other = dir.write("other.yaml", "mode: [observe\n");
  CommandContext ctx{root, runner, clock, out, err, true};
  // An explicit path sends the command to that file instead of the root's; a parse error comes
  // back as an error, and the file keeps its bytes.
  const auto malformed = cmd_setenforce(SetenforceArgs{other, "1"}, ctx);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(read_file(other).value(), "mode: [observe\n");

  // An alias inside its own anchor is refused before anything walks it.
  const auto cyclic = dir.write("cyclic.yaml", "paths: &p\n  rules: *p\n");
  const auto refused = cmd_setenforce(SetenforceArgs{cyclic, "1"}, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "config.yaml:2: alias refers to an enclosing anchor (a cycle)");
  EXPECT_EQ(read_file(cyclic).value(), "paths: &p\n  rules: *p\n");
}

// Only 0, 1, observe and enforce are accepted, matched exactly, so case changes, surrounding
// spaces, leading zeros and the empty string all fail. The argument is judged whether or not the
// config exists: the result is EXIT_USAGE, nothing on out, and the message plus usage on err.
TEST_F(Setenforce, RefusesAnyOtherModeAsAUsageErrorAndLeavesTheFileAlone) {
  // Each of these once switched the daemon to enforce.
  const std::string_view args[] = {"2", "yes", "Enforce", "OBSERVE", "observe ", " 1", "01", "", "permissive"};
  for (const bool config_exists : {true, false}) {
    if (config_exists) {
      dir.write("etc/quellis/config.yaml", "mode: observe\n");
    }
    for (const std::string_view arg : args) {
      SCOPED_TRACE(fmt::format("'{}', config exists: {}", arg, config_exists));
      // err is cleared here because run resets only out.
      err.str("");
      EXPECT_EQ(run(std::string(arg)), EXIT_USAGE);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), fmt::format("error: invalid mode '{}': expected 0, observe, 1 or enforce\n\n"
                                       "Usage: quellis setenforce <0|1>\n  0 = observe (permissive)\n"
                                       "  1 = enforce (enforcing)\n",
                                       arg));
      EXPECT_EQ(config_text(), config_exists ? "mode: observe\n" : "<missing>");
    }
    // Removing the file makes the second pass run without a config.
    std::filesystem::remove(root.config_file());
  }
  EXPECT_TRUE(runner.calls().empty());
}

// The config path is a symlink to a 0600 file; the rewrite must go to the target, leave the link
// in place and keep the target's permission bits.
TEST_F(Setenforce, KeepsPermissionsAndWritesThroughASymlink) {
  const auto real = dir.write("srv/quellis.yaml", "mode: observe\n");
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_directories(dir.path() / "etc/quellis");
  std::filesystem::create_symlink(real, root.config_file());
  EXPECT_EQ(run("1"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(root.config_file()));
  EXPECT_EQ(read_file(real).value(), "mode: enforce\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Replies are handed to the runner in call order, first for is-active and then for reload.
// is-active output counts as active after trimming white space, with or without a newline. A
// non-zero is-active exit means not running, and no reload is tried. A missing systemctl adds
// nothing to the output, and in every case the mode change is reported with status 0.
TEST_F(Setenforce, AsksSystemdToReloadThroughTheRunner) {
  struct Case {
    std::string_view name;
    std::vector<R::Reply> replies;  // is-active, then reload
    std::string want_tail;
    std::vector<std::vector<std::string>> want_calls;
  };
  const std::vector<std::string> is_active = {"systemctl", "is-active", "quellis"};
  const std::vector<std::string> reload = {"systemctl", "reload", "quellis"};
  const std::vector<Case> cases = {
      {"active and reloaded", {R::ok("active\n"), R::ok()}, "[OK] Config reloaded via systemctl\n",
       {is_active, reload}},
      {"active but the reload fails", {R::ok(" active \n"), R::exit_code(1)},
       "[WARN] Reload failed - restart with: systemctl restart quellis\n", {is_active, reload}},
      {"reload cannot run", {R::ok("active"), R::not_found()},
       "[WARN] Reload failed - restart with: systemctl restart quellis\n", {is_active, reload}},
      {"inactive", {R::exit_code(3)}, "[WARN] Daemon not running - start with: systemctl start quellis\n",
       {is_active}},
      {"systemctl missing", {R::not_found()}, "", {is_active}},
  };
  // Creating run/systemd/system under the root makes the command consult systemctl; the earlier
  // tests lack it and record no calls.
  dir.write("run/systemd/system/.keep", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("etc/quellis/config.yaml", "mode: observe\n");
    // Reset between cases, so calls lists only this case's commands.
    runner.clear();
    for (const auto& reply : c.replies) runner.expect({"systemctl"}, reply);
    EXPECT_EQ(run("1"), 0);
    EXPECT_EQ(out.str(), "[OK] Mode changed: observe -> enforce\n  Config: " + path.string() + "\n" + c.want_tail);
    EXPECT_EQ(runner.calls(), c.want_calls);
  }
}

}  // namespace
}  // namespace quellis::cli
