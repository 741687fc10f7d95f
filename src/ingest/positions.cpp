#include "ingest/positions.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/state_file.hpp"

namespace quellis {

std::string render_positions(const Positions& p) {
  nlohmann::json files = nlohmann::json::array();
  for (const FilePosition& f : p.files) {
    files.push_back({{"path", f.path},
                     {"dev", static_cast<std::uint64_t>(f.id.dev)},
                     {"ino", static_cast<std::uint64_t>(f.id.ino)},
                     {"offset", f.offset},
                     {"fingerprint_length", f.fingerprint.length},
                     {"fingerprint", f.fingerprint.hash}});
  }
  nlohmann::json doc = {{"saved_at", p.saved_at}, {"files", files}};
  nlohmann::json journal = nlohmann::json::object();
  if (p.journal_cursor) {
    journal["cursor"] = *p.journal_cursor;
  }
  if (p.journal_since) {
    journal["since"] = *p.journal_since;
  }
  if (!journal.empty()) {
    doc["journal"] = journal;
  }
  return doc.dump() + "\n";
}

std::optional<Positions> parse_positions(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    Positions out;
    out.saved_at = doc.at("saved_at").get<std::int64_t>();
    for (const nlohmann::json& f : doc.at("files")) {
      FilePosition pos;
      pos.path = f.at("path").get<std::string>();
      pos.id.dev = static_cast<dev_t>(f.at("dev").get<std::uint64_t>());
      pos.id.ino = static_cast<ino_t>(f.at("ino").get<std::uint64_t>());
      pos.offset = f.at("offset").get<std::uint64_t>();
      pos.fingerprint.length = f.at("fingerprint_length").get<std::uint32_t>();
      pos.fingerprint.hash = f.at("fingerprint").get<std::uint64_t>();
      out.files.push_back(std::move(pos));
    }
    if (const auto j = doc.find("journal"); j != doc.end()) {
      if (const auto c = j->find("cursor"); c != j->end()) {
        out.journal_cursor = c->get<std::string>();
      }
      if (const auto t = j->find("since"); t != j->end()) {
        out.journal_since = t->get<std::int64_t>();
      }
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<Positions> load_positions(const Root& root) {
  const auto text = read_file(root.state_file("positions.json"));
  if (!text) {
    return std::nullopt;
  }
  return parse_positions(*text);
}

Result<> save_positions(const Root& root, const Positions& positions) {
  const auto path = root.state_file("positions.json");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  QUELLIS_TRY(replace_file(path, render_positions(positions), 0600));
  return {};
}

}  // namespace quellis
