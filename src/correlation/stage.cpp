#include "correlation/stage.hpp"

#include "engine/source_key.hpp"

#include <algorithm>

#include "rule_loader/duration.hpp"

namespace quellis {
namespace {

std::string_view strip_dollars(std::string_view text) {
  const std::size_t first = text.find_first_not_of('$');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// `count`: only a non-negative integer counts; a quoted "3", 2.5 or -1 all mean 1.
std::uint64_t read_need(const nlohmann::json& count) {
  if (count.is_number_unsigned()) {
    return count.get<std::uint64_t>();
  }
  if (count.is_number_integer() && count.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(count.get<std::int64_t>());
  }
  return 1;
}

}  // namespace

const std::string* find_capture(const Captures& captures, std::string_view name) {
  const auto it = std::find_if(captures.begin(), captures.end(),
                               [&](const auto& entry) { return entry.first == name; });
  return it == captures.end() ? nullptr : &it->second;
}

Stage compile_stage(const nlohmann::json& json) {
  Stage stage;
  if (!json.is_object()) {
    return stage;
  }
  stage.is_mapping = true;
  if (const auto it = json.find("event"); it != json.end() && it->is_string()) {
    stage.event = it->get<std::string>();
  }
  if (const auto it = json.find("count"); it != json.end()) {
    stage.need = read_need(*it);
  }
  // Only text is a duration: `within: 600` (a YAML number) sets no limit at all, while
  // "600" and "10m" do; unparsable text is a limit of 0 seconds.
  if (const auto it = json.find("within"); it != json.end() && it->is_string()) {
    stage.within_seconds = parse_duration(it->get_ref<const std::string&>());
  }
  if (const auto it = json.find("from"); it != json.end() && it->is_string()) {
    stage.from_variable = std::string(strip_dollars(it->get_ref<const std::string&>()));
  }
  if (const auto it = json.find("capture"); it != json.end() && it->is_object()) {
    for (const auto& [variable, expression] : it->items()) {
      if (!expression.is_string()) {
        continue;
      }
      const std::string& text = expression.get_ref<const std::string&>();
      if (text.empty() || text.front() != '$') {
        continue;
      }
      const std::string_view field = strip_dollars(text);
      stage.captures.push_back({variable, field == "source_ip" ? "ip" : std::string(field)});
    }
  }
  return stage;
}

bool stage_matches(const Stage& stage, const SecurityEvent& event, const Captures& captures,
                   unsigned ipv6_prefix) {
  if (!stage.is_mapping) {
    return false;
  }
  if (stage.event && event.type != *stage.event) {
    return false;
  }
  if (stage.from_variable) {
    // A variable never captured does not restrict the stage.
    if (const std::string* captured = find_capture(captures, *stage.from_variable)) {
      // The rules count a source by its prefix key; a chain spread over the same network
      // is the same source here too.
      return event.ip == *captured ||
             (ipv6_prefix != 0 && source_key(event.ip, ipv6_prefix) == source_key(*captured, ipv6_prefix));
    }
  }
  return true;
}

void apply_captures(const Stage& stage, const SecurityEvent& event, Captures& captures) {
  for (const CaptureSpec& wanted : stage.captures) {
    const std::string value = event.field(wanted.field).value_or(std::string());
    const auto it = std::find_if(captures.begin(), captures.end(),
                                 [&](const auto& entry) { return entry.first == wanted.variable; });
    if (it == captures.end()) {
      captures.emplace_back(wanted.variable, value);
    } else {
      it->second = value;
    }
  }
}

}  // namespace quellis
