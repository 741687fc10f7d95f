#pragma once
// Change detection for the rules directory. The fingerprint is the newest modification
// time among the directory itself and its ".yaml" files, so an in-place edit of one rule
// file changes it once (and reloads once), and adding, renaming or deleting a file changes
// the directory's own time.

#include <filesystem>
#include <optional>

namespace quellis {

/// True for a name with the extension "yaml": a dot that is not the first character,
/// followed by exactly "yaml".
bool has_yaml_extension(const std::filesystem::path& name);

/// The newest modification time (nanoseconds since the epoch) of `dir` and its ".yaml"
/// entries; nullopt when the directory cannot be listed. Entries that vanish while being
/// looked at are skipped.
std::optional<long long> rules_fingerprint(const std::filesystem::path& dir);

}  // namespace quellis
