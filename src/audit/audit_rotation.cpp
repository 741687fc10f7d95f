#include "audit/audit_rotation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"

namespace quellis {
namespace {

std::filesystem::path numbered(const std::filesystem::path& log_path, std::uint64_t n) {
  return log_path.parent_path() / fmt::format("{}.{}", log_path.filename().string(), n);
}

// "{name}.N" with N a plain decimal without leading zeros; nullopt for any other name.
std::optional<std::uint64_t> rotation_number(std::string_view file_name, std::string_view log_name) {
  if (file_name.size() <= log_name.size() + 1 || file_name.substr(0, log_name.size()) != log_name ||
      file_name[log_name.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = file_name.substr(log_name.size() + 1);
  if (digits.size() > 9 || digits.front() == '0') {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// "Line 5: Chain broken" of one file becomes "audit.log.2 line 5: Chain broken".
std::string in_file(const std::filesystem::path& file, const std::string& message) {
  const std::string name = file.filename().string();
  if (message.rfind("Line ", 0) == 0) {
    return name + " line " + message.substr(5);
  }
  return name + ": " + message;
}

}  // namespace

std::optional<std::filesystem::path> find_rotated_file(const std::filesystem::path& log_path, std::uint64_t inode) {
  if (inode == 0) {
    return std::nullopt;
  }
  const std::string log_name = log_path.filename().string();
  std::error_code ec;
  const std::filesystem::path dir = log_path.has_parent_path() ? log_path.parent_path() : ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= log_name.size() || name.compare(0, log_name.size(), log_name) != 0) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == inode) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> rotated_audit_files(const std::filesystem::path& log_path) {
  const std::string log_name = log_path.filename().string();
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> found;
  std::error_code ec;
  const std::filesystem::path dir = log_path.has_parent_path() ? log_path.parent_path() : ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto n = rotation_number(it->path().filename().string(), log_name)) {
      found.emplace_back(*n, it->path());
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> out;
  for (auto& [n, path] : found) {
    out.push_back(std::move(path));
  }
  return out;
}

Result<RotateOutcome> rotate_audit_files(const std::filesystem::path& log_path, std::uint32_t keep) {
  RotateOutcome outcome;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0 || st.st_size == 0) {
    return outcome;
  }
  // Keeping none would delete the record the moment it is rotated.
  const std::uint64_t kept = std::max<std::uint32_t>(keep, 1);
  std::uint64_t highest = 0;
  for (const auto& file : rotated_audit_files(log_path)) {
    const auto n = rotation_number(file.filename().string(), log_path.filename().string());
    if (*n >= kept) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove {}: {}", file.string(), os_error_text(errno));
      }
      outcome.removed.push_back(file);
    } else {
      highest = std::max(highest, *n);
    }
  }
  // Oldest first, so that no rename lands on a file still to be moved.
  for (std::uint64_t n = highest; n >= 1; --n) {
    const auto from = numbered(log_path, n);
    if (::rename(from.c_str(), numbered(log_path, n + 1).c_str()) != 0 && errno != ENOENT) {
      return fail("cannot rename {}: {}", from.string(), os_error_text(errno));
    }
  }
  if (::rename(log_path.c_str(), numbered(log_path, 1).c_str()) != 0) {
    return fail("cannot rename {}: {}", log_path.string(), os_error_text(errno));
  }
  outcome.rotated = true;
  return outcome;
}

VerifyResult verify_audit_set(const std::filesystem::path& log_path, const Root& root, const Clock& clock) {
  const std::optional<AuditMeta> meta = read_audit_meta(audit_meta_path(root));
  std::uint64_t entries = 0;
  std::optional<AuditRotation> previous;  // the last record of the files checked so far
  bool meta_record_in_previous = false;
  for (const auto& file : rotated_audit_files(log_path)) {
    ChainLink link;
    if (previous) {
      link.genesis = false;
      link.predecessors.push_back(*previous);
    } else {
      // The oldest file kept: the files before it may have been dropped by the keep limit.
      link.any_continuation = true;
    }
    const ChainScan scan = scan_chain_file(file, link, meta);
    if (scan.failure) {
      return {in_file(file, scan.failure->message), entries + scan.entries, false, std::nullopt};
    }
    // A torn last line in a rotated file is a write a crash cut short before the rotation:
    // never part of the chain, which the next file continues from the record before it.
    if (scan.entries == 0) {
      continue;  // an empty rotated file holds nothing to link
    }
    if (previous && !scan.continuation) {
      return {in_file(file, "Line 1: Chain broken"), entries, false, std::nullopt};
    }
    entries += scan.entries;
    previous = AuditRotation{file.filename().string(), scan.last_seq, scan.last_hash};
    meta_record_in_previous = scan.meta_record_seen;
  }

  struct stat st {};
  const bool have_log = ::stat(log_path.c_str(), &st) == 0 && st.st_size > 0;
  if (!previous) {
    const VerifyResult current = verify_chain(log_path, root, clock);
    return current.ok ? current : VerifyResult{in_file(log_path, current.message), current.entries, false, current.torn_line};
  }
  if (!have_log) {
    // Rotated, and no record written since: the newest rotated file must end where the
    // metadata says the chain ends, or hold the metadata's record followed by the one whose
    // metadata a crash cut short.
    const bool meta_matches = !meta || (meta->last_seq == previous->last_seq && meta->last_hash == previous->last_hash) ||
                              (meta_record_in_previous && meta->last_seq <= previous->last_seq);
    if (!meta_matches) {
      return {fmt::format("TRUNCATION DETECTED: the chain ends at seq {} in {}, the metadata at seq {}",
                          previous->last_seq, previous->from, meta->last_seq),
              entries, false, std::nullopt};
    }
    return {"Chain intact", entries, true, std::nullopt};
  }
  const LogFileFacts facts{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                           static_cast<std::uint64_t>(st.st_size)};
  ChainLink link;
  link.genesis = false;
  link.predecessors.push_back(*previous);
  const ChainScan scan = scan_chain_file(log_path, link, meta);
  if (!scan.failure && scan.entries > 0 && !scan.continuation) {
    return {in_file(log_path, "Line 1: Chain broken"), entries, false, std::nullopt};
  }
  ChainVerdict verdict = judge_chain(scan, meta, facts, format_rfc3339_utc(clock.now()));
  verdict.result.entries += entries;
  if (!verdict.result.ok) {
    verdict.result.message = in_file(log_path, verdict.result.message);
    return verdict.result;
  }
  if (verdict.rewrite) {
    (void)write_audit_meta(audit_meta_path(root), *verdict.rewrite);
  }
  return verdict.result;
}

}  // namespace quellis
