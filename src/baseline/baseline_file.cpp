/*
 * Turns a map of metric name to statistics into indented JSON text, and reads such text back into
 * a map. Both writers build the same "baselines" object through baselines_object and stats_object.
 * They differ only in their timestamp key, and the export also carries a version member. dump
 * applies the shared formatting. Reading parses the whole text and requires a top-level object
 * holding an object "baselines", then converts each member through stats_from, skipping members
 * that do not fit instead of failing the load.
 */
#include "baseline/baseline_file.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/time_text.hpp"

namespace quellis {
namespace {

using nlohmann::json;

// The order of the initializer does not matter, because nlohmann's default object is a std::map
// and so writes the keys sorted.
json stats_object(const BaselineStats& s) {
  // nlohmann writes a non-finite double as null, which is what the file format asks for.
  return json{{"count", s.count},       {"last_updated", format_rfc3339_utc(s.last_updated)},
              {"max", s.max},           {"mean", s.mean},
              {"min", s.min},           {"p50", s.p50},
              {"p90", s.p90},           {"p99", s.p99},
              {"stddev", s.stddev}};
}

json baselines_object(const BaselineStatsMap& stats) {
  json out = json::object();
  for (const auto& [name, s] : stats) {
    out[name] = stats_object(s);
  }
  return out;
}

std::string dump(const json& doc) {
  // Metric names come from log lines; a byte that is not UTF-8 must not make the save throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// Returns nullopt on the first missing or wrongly typed field, so only that one metric is dropped.
// last_updated is always set to loaded_at and never taken from the file.
std::optional<BaselineStats> stats_from(const json& member, TimePoint loaded_at) {
  if (!member.is_object()) {
    return std::nullopt;
  }
  const auto count = member.find("count");
  // Accepts any non-negative integer. An unsigned JSON number is read as it is, and a signed one
  // only when it is at least 0, so -1 is rejected and 5 is stored as 5.
  if (count == member.end() || !count->is_number_integer() ||
      (!count->is_number_unsigned() && count->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  BaselineStats s;
  s.count = count->is_number_unsigned() ? count->get<std::uint64_t>()
                                        : static_cast<std::uint64_t>(count->get<std::int64_t>());
  const std::array<std::pair<const char*, double*>, 7> numbers{{{"mean", &s.mean},
                                                                {"stddev", &s.stddev},
                                                                {"min", &s.min},
                                                                {"max", &s.max},
                                                                {"p50", &s.p50},
                                                                {"p90", &s.p90},
                                                                {"p99", &s.p99}}};
  // Each pair fills one double through its pointer. Any non-number fails the member, including the
  // null that stats_object writes for a non-finite value.
  for (const auto& [key, target] : numbers) {
    const auto it = member.find(key);
    if (it == member.end() || !it->is_number()) {
      return std::nullopt;
    }
    *target = it->get<double>();
  }
  s.last_updated = loaded_at;
  return s;
}

}  // namespace

std::string serialize_baseline_state(const BaselineStatsMap& stats, TimePoint saved_at) {
  return dump(json{{"baselines", baselines_object(stats)},
                   {"saved_at", format_rfc3339_utc(saved_at)}});
}

std::string serialize_baseline_export(const BaselineStatsMap& stats, TimePoint exported_at) {
  return dump(json{{"baselines", baselines_object(stats)},
                   {"exported_at", format_rfc3339_utc(exported_at)},
                   {"version", BASELINE_EXPORT_VERSION}});
}

Result<BaselineStatsMap> parse_baselines(std::string_view text, TimePoint loaded_at) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The parser's exception text becomes the error message as it stands.
    return fail("{}", e.what());
  }
  if (!doc.is_object()) {
    return fail("No baselines");
  }
  const auto baselines = doc.find("baselines");
  if (baselines == doc.end() || !baselines->is_object()) {
    return fail("No baselines");
  }
  BaselineStatsMap out;
  for (const auto& [name, member] : baselines->items()) {
    if (std::optional<BaselineStats> s = stats_from(member, loaded_at)) {
      out.insert_or_assign(name, *s);
    }
  }
  return out;
}

}  // namespace quellis
