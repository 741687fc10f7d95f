// `setenforce`: rewrite the configuration's `mode` and ask the service manager to reload.
#include <sys/stat.h>

#include <system_error>

#include <yaml-cpp/yaml.h>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/text.hpp"
#include "common/yaml_doc.hpp"

namespace quellis::cli {
namespace {

struct ModeEdit {
  std::string current;
  std::string text;  // the whole document with `mode` set
};

// The document is edited as a node tree so that every other key keeps its place; only
// `mode` changes (or is added last when missing). Comments do not survive the rewrite.
Result<ModeEdit> set_mode(const std::string& text, const std::string& target) {
  // yaml-cpp would build a cyclic graph of an alias inside its own anchor and recurse
  // through it while emitting; the shared reader refuses such a document first.
  QUELLIS_TRY(parse_yaml_document(text, "config.yaml"));
  try {
    YAML::Node doc = YAML::Load(text);
    ModeEdit edit;
    edit.current = "observe";
    if (doc.IsMap() && doc["mode"] && doc["mode"].IsScalar()) {
      edit.current = doc["mode"].Scalar();
    }
    if (edit.current == target) {
      return edit;
    }
    if (!doc.IsMap() && !doc.IsNull()) {
      return fail("configuration is not a mapping");
    }
    doc["mode"] = target;
    YAML::Emitter emitter;
    emitter << doc;
    if (!emitter.good()) {
      return fail("cannot write configuration: {}", emitter.GetLastError());
    }
    edit.text = std::string(emitter.c_str()) + "\n";
    return edit;
  } catch (const YAML::Exception& e) {
    return fail("{}", e.what());
  }
}

constexpr std::string_view USAGE =
    "Usage: quellis setenforce <0|1>\n"
    "  0 = observe (permissive)\n"
    "  1 = enforce (enforcing)\n";

// Only the four spellings an operator means: a typo must not switch the firewall on (or
// off) behind their back.
std::optional<std::string> target_mode(std::string_view arg) {
  if (arg == "0" || arg == "observe") {
    return "observe";
  }
  if (arg == "1" || arg == "enforce") {
    return "enforce";
  }
  return std::nullopt;
}

void reload_service(CommandContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::exists(ctx.root.systemd_dir(), ec)) {
    return;
  }
  const auto active = ctx.runner.run({"systemctl", "is-active", "quellis"});
  if (!active) {
    return;
  }
  if (trim_unicode(active->stdout_text) != "active") {
    ctx.out << fmt::format("{} Daemon not running - start with: systemctl start quellis", MARK_WARN)
            << "\n";
    return;
  }
  const auto reload = ctx.runner.run({"systemctl", "reload", "quellis"});
  if (reload && wait_status_success(reload->wait_status)) {
    ctx.out << fmt::format("{} Config reloaded via systemctl", MARK_OK) << "\n";
  } else {
    ctx.out << fmt::format("{} Reload failed - restart with: systemctl restart quellis", MARK_WARN)
            << "\n";
  }
}

}  // namespace

Result<int> cmd_setenforce(const SetenforceArgs& args, CommandContext& ctx) {
  // A bad argument is a command-line error, reported before anything is looked at.
  std::optional<std::string> target;
  if (args.mode) {
    target = target_mode(*args.mode);
    if (!target) {
      ctx.err << fmt::format("error: invalid mode '{}': expected 0, observe, 1 or enforce\n\n{}", *args.mode,
                             USAGE);
      return EXIT_USAGE;
    }
  }
  const std::filesystem::path path = config_path(args.config, ctx.root);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    ctx.out << fmt::format("{} Config not found: {}", MARK_FAIL, path.string()) << std::endl;
    return 1;
  }
  if (!target) {
    ctx.out << USAGE;
    return 0;
  }

  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  QUELLIS_TRY_ASSIGN(const ModeEdit edit, set_mode(text, *target));
  if (edit.current == *target) {
    ctx.out << fmt::format("Mode already set to {}", *target) << "\n";
    return 0;
  }

  // Replace the file in one rename so that a crash cannot leave half a configuration, which
  // the daemon would refuse to start with. The file keeps its permission bits, and a
  // symlinked configuration is written at its target, not replaced by a plain file.
  std::filesystem::path target_path = std::filesystem::canonical(path, ec);
  if (ec) {
    target_path = path;
  }
  struct stat st {};
  const unsigned mode = ::stat(target_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto written = write_file_atomic(target_path, edit.text, mode); !written) {
    return tl::unexpected(written.error());
  }
  // write_file_atomic creates with `mode` filtered by the umask; restore the exact bits.
  ::chmod(target_path.c_str(), mode);

  ctx.out << fmt::format("{} Mode changed: {} -> {}", MARK_OK, edit.current, *target) << "\n";
  ctx.out << fmt::format("  Config: {}", path.string()) << "\n";
  reload_service(ctx);
  return 0;
}

}  // namespace quellis::cli
