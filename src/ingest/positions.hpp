#pragma once
// /var/lib/quellis/positions.json: where each source stopped, so that lines written while
// the daemon was down (an upgrade, a crash) are read after it comes back. It takes the
// place of journald_cursor.json for the journal, which nothing ever wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/root.hpp"
#include "ingest/file_follower.hpp"

namespace quellis {

struct Positions {
  /// Seconds since the epoch when the file was written: how long the daemon was down.
  std::int64_t saved_at = 0;
  std::vector<FilePosition> files;
  std::optional<std::string> journal_cursor;
  /// Where the journal reader started when it has read no entry yet.
  std::optional<std::int64_t> journal_since;
  bool operator==(const Positions&) const = default;
};

/// {"saved_at": n, "files": [{"path", "dev", "ino", "offset", "fingerprint_length",
/// "fingerprint"}], "journal": {"cursor": c, "since": n}} (each journal member only when known); compact.
std::string render_positions(const Positions& positions);

/// The inverse of render_positions; nullopt for anything malformed (a file entry with a
/// member missing or of the wrong type makes the whole file untrusted).
std::optional<Positions> parse_positions(std::string_view text);

/// The file under `root`; a missing or malformed one gives nullopt without a message.
std::optional<Positions> load_positions(const Root& root);

/// Replaces the file atomically (temporary, fsync, rename).
Result<> save_positions(const Root& root, const Positions& positions);

}  // namespace quellis
