// `setenforce`: change the configuration's mode line and tell the running daemon.
#include <signal.h>
#include <sys/stat.h>

#include <system_error>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "cli/running_daemon.hpp"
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

// The one top-level line "mode: VALUE" (an optional comment after it), split around VALUE.
struct ModeLine {
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

std::optional<ModeLine> find_mode_line(const std::string& text) {
  std::optional<ModeLine> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with("mode") ) {
      std::size_t i = 4;
      while (i < line.size() && line[i] == ' ') ++i;
      if (i < line.size() && line[i] == ':') {
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // The value runs to a comment (" #") or the end of the line, trailing blanks left out.
        std::size_t v = line.find(" #", i);
        if (v == std::string_view::npos) v = line.size();
        while (v > i && (line[v - 1] == ' ' || line[v - 1] == '\t' || line[v - 1] == '\r')) --v;
        if (found) {
          return std::nullopt;  // two mode lines: the loader's choice is not ours to guess
        }
        found = ModeLine{pos + i, pos + v};
      }
    }
    pos = end + 1;
  }
  return found;
}

// Only the value on the mode line changes: every comment, blank line and the layout of
// the operator's file stay as they were. A file without a mode line gets one at the end.
Result<ModeEdit> set_mode(const std::string& text, const std::string& target) {
  // The shared reader refuses what yaml-cpp would choke on (an alias inside its own
  // anchor, runaway nesting) before the mode is looked up.
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(text, "config.yaml"));
  ModeEdit edit;
  edit.current = "observe";
  if (doc && !doc->is_map() && !doc->is_null()) {
    return fail("configuration is not a mapping");
  }
  if (doc && doc->is_map()) {
    if (const YamlNode* mode = doc->find("mode"); mode != nullptr && mode->is_scalar()) {
      edit.current = mode->text;
    }
  }
  if (edit.current == target) {
    return edit;
  }
  if (const auto line = find_mode_line(text)) {
    edit.text = text.substr(0, line->value_begin) + target + text.substr(line->value_end);
  } else if (text.find("\nmode") != std::string::npos || text.starts_with("mode")) {
    return fail("cannot find a single 'mode: VALUE' line to change; edit the file by hand");
  } else {
    edit.text = text;
    if (!edit.text.empty() && edit.text.back() != '\n') edit.text += '\n';
    edit.text += "mode: " + target + "\n";
  }
  return edit;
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

// The running daemon re-reads the mode on SIGHUP. It is found through its runtime state,
// so the signal reaches it whether or not a service manager runs it.
bool tell_daemon(CommandContext& ctx) {
  const auto signalled = signal_daemon(ctx.root, SIGHUP);
  if (!signalled) {
    ctx.out << fmt::format("{} Daemon not told: {}", MARK_FAIL, signalled.error().message) << "\n";
    return false;
  }
  if (!*signalled) {
    ctx.out << fmt::format("{} Daemon not running; the mode applies at its next start", MARK_WARN) << "\n";
    return true;
  }
  ctx.out << fmt::format("{} Sent SIGHUP to the daemon (PID {}): it now reloads the mode", MARK_OK, **signalled)
          << "\n";
  return true;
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
  return tell_daemon(ctx) ? 0 : 1;
}

}  // namespace quellis::cli
