/*
 * Builds the source plan from the configuration and facts gathered beforehand, and gathers those
 * facts. plan_sources first collects the refused files, meaning disabled collectors that name a
 * file. It then passes every file through one take lambda. That lambda drops "auth" files while
 * the journal serves auth, drops refused paths or identities, and drops anything already taken, so
 * the first name of a file wins. look_up_files looks up every path plan_sources may ask about,
 * keyed by the same strings.
 */
#include "ingest/source_plan.hpp"

#include <algorithm>

#include "journald_collector/journald_settings.hpp"

namespace quellis {
namespace {

std::optional<FileId> identity(const HostFacts& facts, const std::string& path) {
  const auto it = facts.files.find(path);
  return it == facts.files.end() ? std::nullopt : it->second;
}

// A journald collector never names a file, even when it carries a path.
bool names_a_file(const CollectorConfig& c) { return c.path.has_value() && c.type != "journald"; }

}  // namespace

SourcePlan plan_sources(std::span<const CollectorConfig> collectors, const HostFacts& facts, const Root& root) {
  SourcePlan plan;
  plan.journal = facts.journal_available && journald_enabled_in_config(collectors);

  std::vector<std::string> refused_paths;
  std::vector<FileId> refused_ids;
  for (const CollectorConfig& c : collectors) {
    // The identity is kept too, so a symlink or other name of a refused file is also refused; a
    // refused path that does not exist is still refused by name.
    if (names_a_file(c) && !c.enabled) {
      refused_paths.push_back(*c.path);
      if (auto id = identity(facts, *c.path)) {
        refused_ids.push_back(*id);
      }
    }
  }

  std::vector<FileId> taken_ids;
  std::vector<std::string> taken_paths;
  const auto take = [&](const std::string& path, const std::string& label) {
    // The label is what counts: a configured file labelled "auth" is dropped just like a
    // candidate.
    if (plan.journal && label == "auth") {
      return;
    }
    const std::optional<FileId> id = identity(facts, path);
    const auto in = [](const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); };
    if (in(refused_paths, path) || (id && in(refused_ids, *id))) {
      return;
    }
    if (in(taken_paths, path) || (id && in(taken_ids, *id))) {
      return;
    }
    taken_paths.push_back(path);
    if (id) {
      taken_ids.push_back(*id);
    }
    plan.files.push_back({path, label});
  };

  for (const CollectorConfig& c : collectors) {
    if (names_a_file(c) && c.enabled) {
      // A configured file without source_type is labelled "auth", so it too is skipped while the
      // journal is active.
      take(*c.path, c.source_type.value_or("auth"));
    }
  }
  for (const char* candidate : AUTH_LOG_CANDIDATES) {
    const std::string path = root.resolve(candidate).string();
    if (identity(facts, path)) {
      // Only the first existing candidate is the authentication log, even when it is
      // refused: another candidate is not taken in its place.
      take(path, "auth");
      break;
    }
  }
  const std::string access = root.resolve(ACCESS_LOG).string();
  if (identity(facts, access)) {
    take(access, "web");
  }
  return plan;
}

std::map<std::string, std::optional<FileId>> look_up_files(std::span<const CollectorConfig> collectors,
                                                            const Root& root) {
  std::map<std::string, std::optional<FileId>> out;
  for (const CollectorConfig& c : collectors) {
    if (c.path) {
      // Configured paths are looked up as written, not resolved under `root`, matching the strings
      // plan_sources looks them up by.
      out[*c.path] = file_id(*c.path);
    }
  }
  for (const char* candidate : AUTH_LOG_CANDIDATES) {
    const std::string path = root.resolve(candidate).string();
    out[path] = file_id(path);
  }
  const std::string access = root.resolve(ACCESS_LOG).string();
  out[access] = file_id(access);
  return out;
}

}  // namespace quellis
