#pragma once
// The texts of the baseline state file and of the export file, and the reading both share.
// Writing: indented JSON, keys in alphabetical order, non-finite numbers as null. Reading
// takes only `baselines`; every timestamp in the file is ignored.

#include <string>
#include <string_view>

#include "baseline/baseline_stats.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace quellis {

/// The version written into export files: the file format's, not the program's.
inline constexpr std::string_view BASELINE_EXPORT_VERSION = "3.8.1";

/// {"baselines": {...}, "saved_at": RFC 3339 UTC}.
std::string serialize_baseline_state(const BaselineStatsMap& stats, TimePoint saved_at);

/// {"baselines": {...}, "exported_at": RFC 3339 UTC, "version": "3.8.1"}.
std::string serialize_baseline_export(const BaselineStatsMap& stats, TimePoint exported_at);

/// The members of `baselines` that have a non-negative integer `count` and numbers for
/// `mean`, `stddev`, `min`, `max`, `p50`, `p90` and `p99`, each stamped `loaded_at`; the
/// others are skipped one by one. Errors: the JSON reader's message when the text does not
/// parse, "No baselines" when it is not an object with an object `baselines`.
Result<BaselineStatsMap> parse_baselines(std::string_view text, TimePoint loaded_at);

}  // namespace quellis
