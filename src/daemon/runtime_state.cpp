/*
 * Turns the daemon's runtime state into a JSON file and reads it back. runtime_state_json builds
 * the document, using runtime_counters_json for the counters, and write_runtime_state hands it to
 * write_file_atomic. read_runtime_state and parse_runtime_state check the kind of every member and
 * fail with a message naming the first bad one. The pid and start_ticks pair identifies the
 * writer: daemon_alive reads the process's start time from its stat file again and compares, so a
 * reused pid with another start time does not count as alive.
 */
#include "daemon/runtime_state.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/time_text.hpp"

namespace quellis {
namespace {

using nlohmann::json;

// The inverse of collector_state_name, found by trying each of the five listed states; any other
// text gives nullopt.
std::optional<CollectorState> collector_state_from(std::string_view name) {
  for (const CollectorState s :
       {CollectorState::Running, CollectorState::Waiting, CollectorState::Restarting, CollectorState::Disabled,
       CollectorState::Failed}) {
    if (collector_state_name(s) == name) {
      return s;
    }
  }
  return std::nullopt;
}

// Readers of a hostile file: a member of the wrong kind is an error naming it.
Result<std::uint64_t> get_u64(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) {
    return fail("state file: \"{}\" is not a non-negative integer", key);
  }
  return it->get<std::uint64_t>();
}

Result<std::string> get_text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return fail("state file: \"{}\" is not a text", key);
  }
  return it->get<std::string>();
}

// Every member must be an unsigned count; the first that is not fails the whole object, named as
// key.member.
Result<NamedCounts> get_counts(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) {
    return fail("state file: \"{}\" is not an object", key);
  }
  NamedCounts out;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_number_unsigned()) {
      return fail("state file: \"{}.{}\" is not a count", key, name);
    }
    out[name] = value.get<std::uint64_t>();
  }
  return out;
}

// The first bad member fails the whole parse; an empty decisions object is accepted, but each of
// the four totals must be present.
Result<RuntimeCounters> parse_counters(const json& c) {
  if (!c.is_object()) {
    return fail("state file: \"counters\" is not an object");
  }
  RuntimeCounters out;
  QUELLIS_TRY_ASSIGN(out.lines_read, get_counts(c, "lines_read"));
  QUELLIS_TRY_ASSIGN(out.events, get_counts(c, "events"));
  const auto decisions = c.find("decisions");
  if (decisions == c.end() || !decisions->is_object()) {
    return fail("state file: \"decisions\" is not an object");
  }
  for (const auto& [rule, actions] : decisions->items()) {
    if (!actions.is_object()) {
      return fail("state file: \"decisions.{}\" is not an object", rule);
    }
    for (const auto& [action, n] : actions.items()) {
      if (!n.is_number_unsigned()) {
        return fail("state file: \"decisions.{}.{}\" is not a count", rule, action);
      }
      out.decisions[rule][action] = n.get<std::uint64_t>();
    }
  }
  QUELLIS_TRY_ASSIGN(out.blocks_applied, get_u64(c, "blocks_applied"));
  QUELLIS_TRY_ASSIGN(out.blocks_failed, get_u64(c, "blocks_failed"));
  QUELLIS_TRY_ASSIGN(out.blocks_rate_limited, get_u64(c, "blocks_rate_limited"));
  QUELLIS_TRY_ASSIGN(out.lines_dropped, get_u64(c, "lines_dropped"));
  return out;
}

}  // namespace

void RuntimeCounters::count_line(std::string_view source, TimePoint now) {
  ++entry_of(lines_read, source);
  entry_of(last_line, source) = now;
}

// The value after the switch reports anything outside the five named states as failed.
std::string_view collector_state_name(CollectorState state) {
  switch (state) {
    case CollectorState::Running: return "running";
    case CollectorState::Waiting: return "waiting";
    case CollectorState::Restarting: return "restarting";
    case CollectorState::Disabled: return "disabled";
    case CollectorState::Failed: return "failed";
  }
  return "failed";
}

std::filesystem::path runtime_state_path(const Root& root) { return root.resolve("/run/quellis/state.json"); }

// Starting from an empty object makes "decisions" serialise as {} rather than null when no rule
// has decided yet.
json runtime_counters_json(const RuntimeCounters& c) {
  json decisions = json::object();
  for (const auto& [rule, actions] : c.decisions) {
    decisions[rule] = actions;
  }
  return {{"lines_read", c.lines_read},
          {"events", c.events},
          {"decisions", std::move(decisions)},
          {"blocks_applied", c.blocks_applied},
          {"blocks_failed", c.blocks_failed},
          {"blocks_rate_limited", c.blocks_rate_limited},
          {"lines_dropped", c.lines_dropped}};
}

std::string runtime_state_json(const RuntimeState& s) {
  json collectors = json::array();
  for (const CollectorStatus& c : s.collectors) {
    collectors.push_back({{"name", c.name},
                          {"source", c.source},
                          {"state", collector_state_name(c.state)},
                          {"last_line", c.last_line ? json(format_rfc3339_utc(*c.last_line)) : json(nullptr)}});
  }
  const json doc = {{"pid", s.pid},
                    {"start_ticks", s.start_ticks},
                    {"started_at", s.started_at},
                    {"mode", s.mode},
                    {"mode_source", s.mode_source},
                    {"config_path", s.config_path},
                    {"rules_loaded", s.rules_loaded},
                    {"collectors", std::move(collectors)},
                    {"counters", runtime_counters_json(s.counters)},
                    {"updated_at", s.updated_at}};
  // The replace handler substitutes invalid UTF-8 in texts such as config_path instead of throwing
  // from dump; the final line feed ends the file.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<RuntimeState> parse_runtime_state(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so it
  // fails at the next check.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return fail("state file is not a JSON object");
  }
  RuntimeState s;
  const auto pid = doc.find("pid");
  // Only a positive integer is accepted; 0, negative numbers and non-integers all fail.
  if (pid == doc.end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0) {
    return fail("state file: \"pid\" is not a process id");
  }
  s.pid = pid->get<std::int64_t>();
  QUELLIS_TRY_ASSIGN(s.start_ticks, get_u64(doc, "start_ticks"));
  QUELLIS_TRY_ASSIGN(s.started_at, get_text(doc, "started_at"));
  QUELLIS_TRY_ASSIGN(s.mode, get_text(doc, "mode"));
  QUELLIS_TRY_ASSIGN(s.mode_source, get_text(doc, "mode_source"));
  QUELLIS_TRY_ASSIGN(s.config_path, get_text(doc, "config_path"));
  QUELLIS_TRY_ASSIGN(s.rules_loaded, get_u64(doc, "rules_loaded"));
  QUELLIS_TRY_ASSIGN(s.updated_at, get_text(doc, "updated_at"));
  const auto collectors = doc.find("collectors");
  if (collectors == doc.end() || !collectors->is_array()) {
    return fail("state file: \"collectors\" is not an array");
  }
  for (const json& c : *collectors) {
    if (!c.is_object()) {
      return fail("state file: a collector is not an object");
    }
    CollectorStatus status;
    QUELLIS_TRY_ASSIGN(status.name, get_text(c, "name"));
    QUELLIS_TRY_ASSIGN(status.source, get_text(c, "source"));
    // The text must be one of the names collector_state_name writes, or the whole file is refused.
    QUELLIS_TRY_ASSIGN(const std::string state, get_text(c, "state"));
    const auto known = collector_state_from(state);
    if (!known) {
      return fail("state file: unknown collector state \"{}\"", state);
    }
    status.state = *known;
    // last_line is optional: absent, null or any non-string value leaves it unset, and a string
    // goes through parse_rfc3339.
    if (const auto last = c.find("last_line"); last != c.end() && last->is_string()) {
      status.last_line = parse_rfc3339(last->get<std::string>());
    }
    s.collectors.push_back(std::move(status));
  }
  const auto counters = doc.find("counters");
  if (counters == doc.end()) {
    return fail("state file has no \"counters\"");
  }
  QUELLIS_TRY_ASSIGN(s.counters, parse_counters(*counters));
  return s;
}

Result<> write_runtime_state(const Root& root, const RuntimeState& state) {
  const auto path = runtime_state_path(root);
  std::error_code ec;
  // A failure to create the directory is not reported on its own; only the write's result is
  // returned.
  std::filesystem::create_directories(path.parent_path(), ec);
  return write_file_atomic(path, runtime_state_json(state));
}

// Three outcomes: an empty optional when the file surely does not exist, the parsed state, or an
// error. When the existence check itself fails, the read is still tried so that its error is what
// gets reported.
Result<std::optional<RuntimeState>> read_runtime_state(const Root& root) {
  const auto path = runtime_state_path(root);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return std::optional<RuntimeState>();
  }
  auto text = read_file(path);
  if (!text) {
    return fail("cannot read {}: {}", path.string(), text.error().message);
  }
  auto parsed = parse_runtime_state(*text);
  if (!parsed) {
    return fail("{}: {}", path.string(), parsed.error().message);
  }
  return std::optional<RuntimeState>(std::move(*parsed));
}

std::optional<std::uint64_t> parse_proc_start_ticks(std::string_view stat_text) {
  // The command name in field 2 sits in parentheses and may itself contain spaces or ')', so
  // parsing starts after the last ')'.
  const auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  // After ") " come field 3 (state) onwards; starttime is field 22.
  std::string_view rest = stat_text.substr(close + 1);
  // Starts at 2 so that the first token after the parenthesis, the state, is counted as field 3.
  int field = 2;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (++field == 22) {
      std::uint64_t value = 0;
      // Nineteen digits always fit below 2^64 (about 1.8e19), so the accumulation cannot overflow;
      // a twenty-digit field is refused rather than checked.
      if (token.empty() || token.size() > 19) {
        return std::nullopt;
      }
      for (const char c : token) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    // A last token with no space after it ends the scan, so a line with fewer than 22 fields gives
    // nullopt.
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_ticks(const Root& root, std::int64_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto text = read_file(root.proc_dir() / std::to_string(pid) / "stat");
  if (!text) {
    return std::nullopt;
  }
  return parse_proc_start_ticks(*text);
}

// A process that is gone, or a pid reused by a process with a different start time, is reported as
// not alive.
bool daemon_alive(const Root& root, const RuntimeState& state) {
  const auto ticks = process_start_ticks(root, state.pid);
  return ticks && *ticks == state.start_ticks;
}

}  // namespace quellis
