/*
 * Turns the configured service names into journal match groups, each pairing `_UID=0` with the
 * name as `_COMM`, and flattens the groups into journalctl arguments or into one report line.
 * render_journal_matches is built on journal_match_args, so the report shows exactly the arguments
 * passed.
 */
#include "journald_collector/journal_matches.hpp"

#include <algorithm>

namespace quellis {
namespace {

// The kernel keeps TASK_COMM_LEN - 1 bytes of a program's name.
constexpr std::size_t COMM_BYTES = 15;

}  // namespace

std::vector<JournalMatchGroup> journal_matches(const std::vector<std::string>& services) {
  std::vector<JournalMatchGroup> out;
  for (const std::string& service : services) {
    if (service.empty()) {
      continue;
    }
    // Long names are cut to 15 bytes, so "sshd-session-extra" and "sshd-session-other" both give
    // "_COMM=sshd-session-ex", and the check below keeps only the first group.
    JournalMatchGroup group = {"_UID=0", "_COMM=" + service.substr(0, COMM_BYTES)};
    if (std::find(out.begin(), out.end(), group) == out.end()) {
      out.push_back(std::move(group));
    }
  }
  return out;
}

std::vector<std::string> journal_match_args(const std::vector<JournalMatchGroup>& groups) {
  std::vector<std::string> out;
  for (const JournalMatchGroup& group : groups) {
    // The "+" goes only between groups, never before the first or after the last.
    if (!out.empty()) {
      out.emplace_back("+");
    }
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

std::string render_journal_matches(const std::vector<JournalMatchGroup>& groups) {
  std::string out;
  for (const std::string& arg : journal_match_args(groups)) {
    if (!out.empty()) {
      out += ' ';
    }
    out += arg;
  }
  return out;
}

}  // namespace quellis
