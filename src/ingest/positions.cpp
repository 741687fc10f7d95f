/*
 * Turns source positions into a compact JSON document and reads them back, refusing any document
 * with a field that is missing, of the wrong type or out of range for its C++ type.
 * render_positions and parse_positions are inverses. load_positions reads the state file under the
 * root and parses it, so a missing file and a malformed one both give nullopt. save_positions
 * renders the positions and writes them with mode 0600. Parsing throws inside and catches in one
 * place, so one bad entry discards the whole document.
 */
#include "ingest/positions.hpp"

#include <limits>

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
  // The journal object is attached only when it holds a member, so a document without journal
  // state has no "journal" key at all.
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

namespace {

// An empty tag thrown by the range checks, caught apart from the library's own exceptions.
struct Malformed {};

// The file is only ever written with integers in range. A float, a negative count or a
// value past the field's width is a damaged or forged file, and converting it would be
// undefined behaviour, not just a wrong position.
std::uint64_t unsigned_at(const nlohmann::json& obj, const char* key,
                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  const nlohmann::json& v = obj.at(key);
  // is_number_unsigned is false for floats and negative integers, so those are refused along with
  // values above `max`; a dev of -1 fails here instead of wrapping to a huge dev_t.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    throw Malformed{};
  }
  return v.get<std::uint64_t>();
}

std::int64_t signed_value(const nlohmann::json& v) {
  // Negative integers pass; a value held as unsigned must still fit in int64, so 2^63 is refused
  // instead of turning negative.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() &&
       v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw Malformed{};
  }
  return v.get<std::int64_t>();
}

}  // namespace

std::optional<Positions> parse_positions(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    Positions out;
    out.saved_at = signed_value(doc.at("saved_at"));
    for (const nlohmann::json& f : doc.at("files")) {
      FilePosition pos;
      pos.path = f.at("path").get<std::string>();
      // The limit is the target type's maximum, so the static_cast that follows cannot truncate.
      pos.id.dev = static_cast<dev_t>(unsigned_at(f, "dev", std::numeric_limits<dev_t>::max()));
      pos.id.ino = static_cast<ino_t>(unsigned_at(f, "ino", std::numeric_limits<ino_t>::max()));
      pos.offset = unsigned_at(f, "offset");
      pos.fingerprint.length =
          static_cast<std::uint32_t>(unsigned_at(f, "fingerprint_length", std::numeric_limits<std::uint32_t>::max()));
      pos.fingerprint.hash = unsigned_at(f, "fingerprint");
      out.files.push_back(std::move(pos));
    }
    // The journal members are optional, but a cursor that is not a string throws in get and
    // discards the whole file.
    if (const auto j = doc.find("journal"); j != doc.end()) {
      if (const auto c = j->find("cursor"); c != j->end()) {
        out.journal_cursor = c->get<std::string>();
      }
      if (const auto t = j->find("since"); t != j->end()) {
        out.journal_since = signed_value(*t);
      }
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const Malformed&) {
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
  // Any error from creating the parent directory is ignored here; only the result of replace_file
  // is returned.
  std::filesystem::create_directories(path.parent_path(), ec);
  QUELLIS_TRY(replace_file(path, render_positions(positions), 0600));
  return {};
}

}  // namespace quellis
