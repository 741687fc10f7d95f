#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"
#include "engine/catalogue.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"
#include "engine/text_scan.hpp"

namespace quellis {
namespace {

using re2::StringPiece;

std::string_view view(StringPiece s) { return {s.data(), s.size()}; }

constexpr std::array<std::string_view, AUTH_ROW_COUNT> ROW_TYPES = {
    AUTH_FAIL, INVALID_USER, INVALID_USER,     AUTH_FAIL,
    SUDO_FAIL, AUTH_SUCCESS, AUTH_KEY_SUCCESS, SESSION_OPENED};

// What a row yields: the user group and the address group (for the sudo row, the rhost
// value).
struct RowMatch {
  std::string_view user;
  std::string_view address;
};

// ---- The patterns themselves (any message) -------------------------------------------

std::optional<RowMatch> regex_row(const AuthCatalogue& cat, std::size_t row,
                                  std::string_view message, std::size_t from) {
  std::array<StringPiece, 3> groups;
  const StringPiece text(message.data(), message.size());
  // An unanchored row pattern starts with its scanner literal, so no match starts before
  // `from`; anchored rows are searched from 0.
  if (!cat.rows[row]->Match(text, from, text.size(), RE2::UNANCHORED, groups.data(),
                            static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  if (row == ROW_SUDO) return RowMatch{view(groups[2]), view(groups[1])};
  return RowMatch{view(groups[1]), view(groups[2])};
}

// ---- The same rows read directly (messages without a newline) ------------------------
//
// Each reader starts where its row's literal stands: at the start of the message for the
// anchored rows, at the first occurrence for the session row (whose `(\S+)` may fail on
// one occurrence and hold on the next, so it looks further itself).

bool port_at(std::string_view m, std::size_t i) {
  return m.substr(i, 6) == " port " && i + 6 < m.size() && digit_len(m, i + 6) > 0;
}

constexpr std::string_view FAILED_PASSWORD = "Failed password for ";
constexpr std::string_view FAILED_PUBLICKEY = "Failed publickey for ";
constexpr std::string_view INVALID_USER_LIT = "Invalid user ";
constexpr std::string_view CLOSED_INVALID = "Connection closed by invalid user ";
constexpr std::string_view MAX_ATTEMPTS = "maximum authentication attempts exceeded for ";
constexpr std::string_view SUDO_FAILURE = "pam_unix(sudo:auth): authentication failure";
constexpr std::string_view ACCEPTED_PASSWORD = "Accepted password for ";
constexpr std::string_view ACCEPTED_PUBLICKEY = "Accepted publickey for ";
constexpr std::string_view SESSION_OPENED_LIT = "session opened for user ";
constexpr std::string_view OPTIONAL_INVALID = "invalid user ";
constexpr std::string_view ERROR_LEVEL = "error: ";

constexpr std::size_t NPOS = std::string_view::npos;

// The last occurrence of `needle` (not empty) that starts at or after `lo` and before `hi`.
// The needles start with a space: memrchr finds the candidates, where string_view::rfind
// would compare the whole needle at every position.
std::size_t rfind_from(std::string_view m, std::string_view needle, std::size_t lo,
                       std::size_t hi) {
  if (needle.size() > m.size()) return NPOS;
  hi = std::min(hi, m.size() - needle.size() + 1);
  while (hi > lo) {
    const void* hit = ::memrchr(m.data() + lo, needle[0], hi - lo);
    if (hit == nullptr) return NPOS;
    const auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - m.data());
    if (std::memcmp(m.data() + p + 1, needle.data() + 1, needle.size() - 1) == 0) return p;
    hi = p;
  }
  return NPOS;
}

// `(.*) from (\S+) port \d` with `.*` starting at `u`: the LAST " from " whose tail fits,
// so that the greedy `.*` takes everything before it.
std::optional<RowMatch> user_then_from_port(std::string_view m, std::size_t u) {
  for (std::size_t j = rfind_from(m, " from ", u, m.size()); j != NPOS;
       j = rfind_from(m, " from ", u, j)) {
    const std::size_t x = j + 6;
    const std::size_t k = run_end(m, x);
    if (k > x && port_at(m, k)) return RowMatch{m.substr(u, j - u), m.substr(x, k - x)};
  }
  return std::nullopt;
}

// Rows of the shape `PREFIX (?:invalid user )?(.*) ...`: the optional group is tried
// first; only if the rest then fails is it given back to `.*` (where it can still count
// when "invalid user " is directly followed by "from ").
template <typename Rest>
std::optional<RowMatch> with_optional_invalid(std::string_view m, std::size_t u, Rest rest) {
  if (m.substr(u, OPTIONAL_INVALID.size()) == OPTIONAL_INVALID) {
    if (auto r = rest(m, u + OPTIONAL_INVALID.size())) return r;
  }
  return rest(m, u);
}

// Length of the character of `[0-9a-fA-F.:]` at `i`, or 0 (addresses are ASCII only).
std::size_t address_char_len(std::string_view m, std::size_t i) {
  const char c = m[i];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == '.' || c == ':'
             ? 1
             : 0;
}

// `(.*) from ([0-9a-fA-F.:]*)` with `.*` starting at `u`: the last " from " at all.
std::optional<RowMatch> user_then_from_address(std::string_view m, std::size_t u) {
  const std::size_t j = rfind_from(m, " from ", u, m.size());
  if (j == NPOS) return std::nullopt;
  std::size_t k = j + 6;
  while (k < m.size()) {
    const std::size_t len = address_char_len(m, k);
    if (len == 0) break;
    k += len;
  }
  return RowMatch{m.substr(u, j - u), m.substr(j + 6, k - j - 6)};
}

// ---- Where the message starts (the catalogue's optional header, read directly) -------

bool ascii_digit_at(std::string_view m, std::size_t i) {
  return i < m.size() && m[i] >= '0' && m[i] <= '9';
}

bool char_at(std::string_view m, std::size_t i, char c) { return i < m.size() && m[i] == c; }

// `pattern` over the text at `i`: '9' stands for [0-9], any other character for itself.
bool shape_at(std::string_view m, std::size_t i, std::string_view pattern) {
  if (i + pattern.size() > m.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '9' ? !ascii_digit_at(m, i + k) : m[i + k] != pattern[k]) return false;
  }
  return true;
}

// End of the timestamp at the start of `m`, or NPOS.
std::size_t timestamp_end(std::string_view m) {
  std::size_t i = NPOS;
  if (m.size() > 4 && m[0] >= 'A' && m[0] <= 'Z' && m[1] >= 'a' && m[1] <= 'z' && m[2] >= 'a' &&
      m[2] <= 'z' && m[3] == ' ') {
    // `[ 0-9]?[0-9] ` then the time.
    if ((m[4] == ' ' || ascii_digit_at(m, 4)) && ascii_digit_at(m, 5) && char_at(m, 6, ' ')) {
      i = 7;
    } else if (ascii_digit_at(m, 4) && char_at(m, 5, ' ')) {
      i = 6;
    } else {
      return NPOS;
    }
    if (!shape_at(m, i, "99:99:99")) return NPOS;
    i += 8;
  } else if (shape_at(m, 0, "9999-99-99") && (char_at(m, 10, 'T') || char_at(m, 10, ' ')) &&
             shape_at(m, 11, "99:99:99")) {
    i = 19;
  } else {
    return NPOS;
  }
  if (char_at(m, i, '.') && ascii_digit_at(m, i + 1)) {
    ++i;
    while (ascii_digit_at(m, i)) ++i;
  }
  if (char_at(m, i, 'Z')) {
    ++i;
  } else if (char_at(m, i, '+') || char_at(m, i, '-')) {
    if (shape_at(m, i + 1, "99:99")) {
      i += 6;
    } else if (shape_at(m, i + 1, "9999")) {
      i += 5;
    }
  }
  return i;
}

// `[^\s:]+: ` at `t`: the end of the tag's ": ", or NPOS.
std::size_t tag_end(std::string_view m, std::size_t t) {
  std::size_t k = t;
  while (k < m.size() && m[k] != ':' && space_len(m, k) == 0) ++k;
  if (k == t || !char_at(m, k, ':') || !char_at(m, k + 1, ' ')) return NPOS;
  return k + 2;
}

// `\S+ ` then the tag, at `h`: the end of the tag's ": ", or NPOS.
std::size_t host_and_tag_end(std::string_view m, std::size_t h) {
  const std::size_t host_end = run_end(m, h);
  if (host_end == h || !char_at(m, host_end, ' ')) return NPOS;
  return tag_end(m, host_end + 1);
}

// The places where a message may start, in the order the catalogue's pattern tries them:
// after a timestamp, host and tag; after a host and tag; after a bare tag; at the start.
// NPOS for a form the line does not have. Each is read only when asked for: almost every
// line's row stands after the first.
class MessageStarts {
 public:
  static constexpr std::size_t COUNT = 4;
  explicit MessageStarts(std::string_view m) : m_m(m) {}

  std::size_t operator[](std::size_t k) {
    if (!(m_known & (1U << k))) {
      m_known |= 1U << k;
      m_start[k] = compute(k);
    }
    return m_start[k];
  }

 private:
  std::size_t compute(std::size_t k) const {
    switch (k) {
      case 0: {
        const std::size_t ts = timestamp_end(m_m);
        if (ts == NPOS || !char_at(m_m, ts, ' ')) return NPOS;
        std::size_t h = ts;
        while (char_at(m_m, h, ' ')) ++h;
        return host_and_tag_end(m_m, h);
      }
      case 1:
        return host_and_tag_end(m_m, 0);
      case 2:
        return tag_end(m_m, 0);
      default:
        return 0;
    }
  }

  std::string_view m_m;
  std::array<std::size_t, COUNT> m_start{};
  unsigned m_known = 0;
};

std::optional<RowMatch> fast_row(std::size_t row, std::string_view m, std::size_t s) {
  switch (row) {
    case ROW_FAILED: {
      // "Failed p" is at `s`; the row needs one of the two full prefixes there.
      const std::string_view rest = m.substr(s);
      std::size_t u = NPOS;
      if (rest.starts_with(FAILED_PASSWORD)) u = s + FAILED_PASSWORD.size();
      if (rest.starts_with(FAILED_PUBLICKEY)) u = s + FAILED_PUBLICKEY.size();
      if (u == NPOS) return std::nullopt;
      return with_optional_invalid(m, u, user_then_from_port);
    }
    case ROW_INVALID_USER:
      return user_then_from_port(m, s + INVALID_USER_LIT.size());
    case ROW_ACCEPTED_PASSWORD:
      return user_then_from_port(m, s + ACCEPTED_PASSWORD.size());
    case ROW_ACCEPTED_KEY:
      return user_then_from_port(m, s + ACCEPTED_PUBLICKEY.size());
    case ROW_CLOSED_INVALID: {
      // `(.*) (\S+) port \d`: the last " port " followed by a digit whose preceding run
      // of non-spaces is not empty and is preceded by a plain space at or after `u`.
      const std::size_t u = s + CLOSED_INVALID.size();
      for (std::size_t p = rfind_from(m, " port ", u, m.size()); p != NPOS;
           p = rfind_from(m, " port ", u, p)) {
        const std::size_t x = run_start(m, p, u);
        if (x <= u) break;  // no room for `(.*) `; earlier ones have even less
        if (x == p || m[x - 1] != ' ' || !(p + 6 < m.size() && digit_len(m, p + 6) > 0)) {
          continue;
        }
        return RowMatch{m.substr(u, x - 1 - u), m.substr(x, p - x)};
      }
      return std::nullopt;
    }
    case ROW_MAX_ATTEMPTS:
      return with_optional_invalid(m, s + MAX_ATTEMPTS.size(), user_then_from_address);
    case ROW_SUDO: {
      // `.*?rhost=(\S*).*user=(\S+)`: the first "rhost=", the last "user=" after its
      // value's start that is followed by a non-space, and the rhost run cut where that
      // "user=" begins if it lies inside the run.
      const std::size_t r = m.find("rhost=", s + SUDO_FAILURE.size());
      if (r == NPOS) return std::nullopt;
      const std::size_t v = r + 6;
      std::size_t last = NPOS;
      for (std::size_t p = rfind_from(m, "user=", v, m.size()); p != NPOS;
           p = rfind_from(m, "user=", v, p)) {
        if (p + 5 < m.size() && space_len(m, p + 5) == 0) {
          last = p;
          break;
        }
      }
      if (last == NPOS) return std::nullopt;
      const std::size_t rhost_end = std::min(run_end(m, v), last);
      return RowMatch{m.substr(last + 5, run_end(m, last + 5) - last - 5),
                      m.substr(v, rhost_end - v)};
    }
    case ROW_SESSION_OPENED: {
      for (std::size_t p = s; p != NPOS; p = m.find(SESSION_OPENED_LIT, p + 1)) {
        const std::size_t x = p + SESSION_OPENED_LIT.size();
        const std::size_t e = run_end(m, x);
        if (e > x) return RowMatch{m.substr(x, e - x), {}};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// `^[\da-fA-F.:]+$`
bool is_address(std::string_view a) {
  if (a.empty()) return false;
  for (std::size_t i = 0; i < a.size();) {
    const std::size_t len = address_char_len(a, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Builds the classification for a row's groups; nullopt when the row's address part is
// not an address after all (the row then does not match).
std::optional<Classification> build(const AuthCatalogue& cat, std::size_t row,
                                    const RowMatch& match, AuthMatcher matcher) {
  Classification out;
  out.event_type = ROW_TYPES[row];
  out.user = std::string(match.user);
  const auto address_text = [&](std::string_view a) {
    return matcher == AuthMatcher::Fast ? is_address(a)
                                        : RE2::FullMatch(StringPiece(a.data(), a.size()), *cat.address);
  };
  switch (row) {
    case ROW_SUDO: {
      // The rhost key is required but its value may be empty: then no remote host. Any
      // local user can log a sudo line (logger -t sudo), so a value that is not address
      // text makes the row not match, as for the other rows: a network such as
      // "0.0.0.0/0" must never become an event address the firewall would take.
      const std::string_view rhost = trim_unicode(match.address);
      if (rhost.empty()) {
        out.ip = std::string(LOCAL_ADDRESS);
        return out;
      }
      if (!address_text(rhost)) return std::nullopt;
      out.ip = normalize_ip(rhost);
      return out;
    }
    case ROW_SESSION_OPENED:
      out.ip = std::string(LOCAL_ADDRESS);
      return out;
    case ROW_MAX_ATTEMPTS:
      if (match.address.empty()) return std::nullopt;
      break;
    default:
      if (!address_text(match.address)) return std::nullopt;
      break;
  }
  out.ip = normalize_ip(match.address);
  return out;
}

// rsyslog writes "message repeated N times: [ ...]" as the whole message of a line: at its
// start, or right after the syslog header, which ends at the line's first ": " (after the
// program tag). Anywhere else the text is part of a message, for example a user name sshd
// logged ("Invalid user message repeated 1 times: [ Failed password for root from 6.6.6.6
// port 22] from 203.0.113.9 port 5555"), and unwrapping it would let the client choose the
// address again; such a line is classified as it stands.
std::optional<std::string_view> unwrap_repeated(const AuthCatalogue& cat, std::string_view line) {
  const StringPiece text(line.data(), line.size());
  std::array<StringPiece, 3> groups;
  const std::size_t colon = line.find(": ");
  for (const std::size_t start : {std::size_t{0}, colon == std::string_view::npos ? 0 : colon + 2}) {
    if (cat.unwrap->Match(text, start, text.size(), RE2::ANCHOR_START, groups.data(),
                          static_cast<int>(groups.size()))) {
      return view(groups[2]);
    }
  }
  return std::nullopt;
}

// sshd ends every connection of an unknown user with "Connection closed by invalid user",
// after the "Invalid user" line it wrote at that user's first attempt. Counting both would
// count every probe twice (two names would reach a threshold of three), so the closing line
// is recognised, ends the search, and is no event.
std::optional<Classification> as_event(std::size_t row, std::optional<Classification> out) {
  if (row == ROW_CLOSED_INVALID) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Classification> classify_auth_line(std::string_view line, AuthMatcher matcher) {
  const AuthCatalogue& cat = auth_catalogue();
  std::array<std::size_t, LiteralScanner::MAX_LITERALS> first{};
  std::uint64_t found = cat.scanner.scan(line, first.data());
  if (found == 0) {
    return std::nullopt;
  }
  std::string_view message = line;
  if (found & (std::uint64_t{1} << LIT_REPEATED)) {
    if (const auto inner = unwrap_repeated(cat, line)) {
      message = *inner;
      found = cat.scanner.scan(message, first.data());
    }
  }
  if (matcher == AuthMatcher::Regex) {
    for (std::size_t row = 0; row < AUTH_ROW_COUNT; ++row) {
      if (!(found & (std::uint64_t{1} << row))) continue;
      // Rows 1 to 7 are anchored at the start of the message.
      const std::size_t from = row == ROW_SESSION_OPENED ? first[row] : 0;
      const auto match = regex_row(cat, row, message, from);
      if (!match) continue;
      if (auto out = build(cat, row, *match, AuthMatcher::Regex)) return as_event(row, std::move(out));
    }
    return std::nullopt;
  }
  // Nothing in a row crosses a newline: the anchored rows live in the first line segment.
  const std::string_view head = message.substr(0, message.find('\n'));
  MessageStarts starts(head);
  for (std::size_t row = 0; row < AUTH_ROW_COUNT; ++row) {
    if (!(found & (std::uint64_t{1} << row))) continue;
    std::optional<RowMatch> match;
    if (row == ROW_SESSION_OPENED) {
      // Unanchored: a row's leftmost match is its first match in the first line segment
      // that has one.
      for (std::size_t begin = 0; begin <= message.size() && !match;) {
        const std::size_t nl = message.find('\n', begin);
        const std::size_t end = nl == std::string_view::npos ? message.size() : nl;
        const std::string_view segment = message.substr(begin, end - begin);
        const std::size_t at = segment.find(AUTH_LITERALS[row]);
        if (at != std::string_view::npos) match = fast_row(row, segment, at);
        begin = end + 1;
      }
    } else {
      // The same order of attempts as the pattern: with the header before without it, and
      // with sshd's "error: " before without it.
      const auto try_at = [&](std::size_t at) {
        if (!match && head.substr(at).starts_with(AUTH_LITERALS[row])) {
          match = fast_row(row, head, at);
        }
      };
      for (std::size_t k = 0; k < MessageStarts::COUNT && !match; ++k) {
        const std::size_t start = starts[k];
        if (start == NPOS) continue;
        if (row == ROW_MAX_ATTEMPTS && head.substr(start).starts_with(ERROR_LEVEL)) {
          try_at(start + ERROR_LEVEL.size());
        }
        try_at(start);
      }
    }
    if (!match) continue;
    if (auto out = build(cat, row, *match, AuthMatcher::Fast)) return as_event(row, std::move(out));
  }
  return std::nullopt;
}

}  // namespace quellis
