#include <array>

#include "engine/catalogue.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

using re2::StringPiece;

std::string_view view(StringPiece s) { return {s.data(), s.size()}; }

constexpr std::array<std::string_view, AUTH_ROW_COUNT> ROW_TYPES = {
    AUTH_FAIL, INVALID_USER, INVALID_USER,     AUTH_FAIL,
    SUDO_FAIL, AUTH_SUCCESS, AUTH_KEY_SUCCESS, SESSION_OPENED};

// Tries one row on `message`, starting the search at the first occurrence of the row's
// literal (no match can start earlier).
std::optional<Classification> try_row(const AuthCatalogue& cat, std::size_t row,
                                      std::string_view message, std::size_t from) {
  std::array<StringPiece, 3> groups;
  const StringPiece text(message.data(), message.size());
  if (!cat.rows[row]->Match(text, from, text.size(), RE2::UNANCHORED, groups.data(),
                            static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  Classification out;
  out.event_type = ROW_TYPES[row];
  switch (row) {
    case ROW_SUDO: {
      // The rhost value is required as a key but may be empty: then no remote host.
      out.user = std::string(view(groups[2]));
      const std::string_view rhost = view(groups[1]);
      out.ip = rhost.empty() ? std::string(LOCAL_ADDRESS) : normalize_ip(rhost);
      return out;
    }
    case ROW_SESSION_OPENED:
      out.user = std::string(view(groups[1]));
      out.ip = std::string(LOCAL_ADDRESS);
      return out;
    case ROW_MAX_ATTEMPTS:
      if (groups[2].empty()) return std::nullopt;
      break;
    default:
      if (!RE2::FullMatch(groups[2], *cat.address)) return std::nullopt;
      break;
  }
  out.user = std::string(view(groups[1]));
  out.ip = normalize_ip(view(groups[2]));
  return out;
}

}  // namespace

std::optional<Classification> classify_auth_line(std::string_view line) {
  const AuthCatalogue& cat = auth_catalogue();
  std::array<std::size_t, LiteralScanner::MAX_LITERALS> first{};
  std::uint64_t found = cat.scanner.scan(line, first.data());
  if (found == 0) {
    return std::nullopt;
  }
  std::string_view message = line;
  if (found & (std::uint64_t{1} << LIT_REPEATED)) {
    std::array<StringPiece, 3> groups;
    const StringPiece text(line.data(), line.size());
    if (cat.unwrap->Match(text, first[LIT_REPEATED], text.size(), RE2::UNANCHORED,
                          groups.data(), static_cast<int>(groups.size()))) {
      message = view(groups[2]);
      found = cat.scanner.scan(message, first.data());
    }
  }
  for (std::size_t row = 0; row < AUTH_ROW_COUNT; ++row) {
    if (!(found & (std::uint64_t{1} << row))) continue;
    if (auto out = try_row(cat, row, message, first[row])) {
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace quellis
