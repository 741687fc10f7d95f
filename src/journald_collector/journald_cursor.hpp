#pragma once
// The journal position file /var/lib/quellis/journald_cursor.json. The daemon only reads
// it; what it holds does not change where reading begins.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/root.hpp"

namespace quellis {

struct JournaldCursor {
  /// A journal cursor per followed identifier.
  std::map<std::string, std::string> cursors;
  std::optional<std::string> boot_id;
  std::optional<std::string> saved_at;
};

/// Accepts an object with a `cursors` object of texts (`boot_id`, `saved_at`: text, null or
/// absent; other members ignored), or an array of exactly those three values in that
/// order. Anything else, including a wrongly typed member, gives nullopt.
std::optional<JournaldCursor> parse_journald_cursor(std::string_view text);

/// The position file under `root`; a missing, unreadable or malformed file gives an
/// empty record without a message.
JournaldCursor load_journald_cursor(const Root& root);

}  // namespace quellis
