/*
 * Reads and writes the audit metadata file, which records the last sequence number and hash, the
 * log file's inode and ctime, the update time and an optional rotation. parse_audit_meta rejects
 * the whole text when a required member is missing or of the wrong type, but drops only a
 * malformed optional member. audit_meta_json writes the members in a fixed order, and
 * write_audit_meta creates the parent directory before writing the file through write_file_atomic.
 */
#include "audit/audit_meta.hpp"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace quellis {

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A file that cannot be stat'ed gives a default FileIdentity rather than an error.
    return {};
  }
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_ctim.tv_sec)};
}

std::filesystem::path audit_meta_path(const Root& root) { return root.state_file("audit_meta.json"); }

std::optional<AuditMeta> parse_audit_meta(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return std::nullopt;
  }
  const auto seq = j.find("last_seq");
  const auto hash = j.find("last_hash");
  const auto updated = j.find("updated_at");
  // last_seq must be an unsigned JSON number, so a negative or fractional value rejects the whole
  // file, as does a missing last_hash or updated_at.
  if (seq == j.end() || !seq->is_number_unsigned() || hash == j.end() || !hash->is_string() ||
      updated == j.end() || !updated->is_string()) {
    return std::nullopt;
  }
  AuditMeta meta;
  meta.last_seq = seq->get<std::uint64_t>();
  meta.last_hash = hash->get<std::string>();
  meta.updated_at = updated->get<std::string>();
  // A missing or non-unsigned log_inode leaves the AuditMeta default in place.
  if (const auto inode = j.find("log_inode"); inode != j.end() && inode->is_number_unsigned()) {
    meta.log_inode = inode->get<std::uint64_t>();
  }
  if (const auto ctime = j.find("log_ctime"); ctime != j.end() && ctime->is_number_integer()) {
    // A value past the signed range counts as absent rather than wrapping around.
    if (!ctime->is_number_unsigned() ||
        ctime->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      meta.log_ctime = ctime->get<std::int64_t>();
    }
  }
  // A rotation record that is not whole is no rotation: a continuation is then only
  // accepted against last_seq and last_hash.
  if (const auto rot = j.find("rotation"); rot != j.end() && rot->is_object()) {
    const auto from = rot->find("from");
    const auto rseq = rot->find("last_seq");
    const auto rhash = rot->find("last_hash");
    if (from != rot->end() && from->is_string() && rseq != rot->end() && rseq->is_number_unsigned() &&
        rhash != rot->end() && rhash->is_string()) {
      meta.rotation = AuditRotation{from->get<std::string>(), rseq->get<std::uint64_t>(),
                                    rhash->get<std::string>()};
    }
  }
  return meta;
}

std::optional<AuditMeta> read_audit_meta(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return parse_audit_meta(*text);
}

std::string audit_meta_json(const AuditMeta& meta) {
  // Written by hand to keep the member order fixed; the texts go through the JSON writer
  // for escaping.
  const auto str = [](const std::string& s) {
    // With the replace handler, invalid UTF-8 in a text becomes U+FFFD instead of making dump
    // throw.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string rotation;
  // The rotation member is written only when one is set, which matches how the parser treats it as
  // optional.
  if (meta.rotation) {
    rotation = ",\"rotation\":{\"from\":" + str(meta.rotation->from) +
               ",\"last_seq\":" + std::to_string(meta.rotation->last_seq) +
               ",\"last_hash\":" + str(meta.rotation->last_hash) + "}";
  }
  return "{\"last_seq\":" + std::to_string(meta.last_seq) + ",\"last_hash\":" + str(meta.last_hash) +
         ",\"log_inode\":" + std::to_string(meta.log_inode) +
         ",\"log_ctime\":" + std::to_string(meta.log_ctime) + ",\"updated_at\":" + str(meta.updated_at) + rotation + "}";
}

Result<> write_audit_meta(const std::filesystem::path& path, const AuditMeta& meta) {
  std::error_code ec;
  if (path.has_parent_path()) {
    // The directory error code is not checked; only write_file_atomic's result is returned.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  return write_file_atomic(path, audit_meta_json(meta));
}

}  // namespace quellis
