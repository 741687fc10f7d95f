#include <algorithm>
#include <array>

#include "engine/ascii.hpp"
#include "engine/catalogue.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"
#include "engine/text_scan.hpp"

namespace quellis {
namespace {

using re2::StringPiece;

std::string_view view(StringPiece s) { return {s.data(), s.size()}; }

constexpr std::array<std::string_view, WEB_FAMILY_COUNT> FAMILY_TYPES = {
    PATH_TRAVERSAL, SQL_INJECTION, XSS_ATTEMPT, WEB_SCAN, API_ABUSE};

// The lowest family any pattern of which matches `candidate`, or WEB_FAMILY_COUNT.
std::size_t best_family(const WebCatalogue& cat, std::string_view candidate,
                        std::vector<int>& hits) {
  hits.clear();
  RE2::Set::ErrorInfo error{};
  const StringPiece text(candidate.data(), candidate.size());
  std::size_t best = WEB_FAMILY_COUNT;
  if (cat.families->Match(text, &hits, &error)) {
    for (const int index : hits) {
      best = std::min<std::size_t>(best, cat.family_of[static_cast<std::size_t>(index)]);
    }
    return best;
  }
  if (error.kind == RE2::Set::kNoError) {
    return best;
  }
  // The set's DFA gave up (out of memory on an odd input): one pattern at a time, in
  // order, each of which falls back to RE2's NFA on its own.
  for (std::size_t i = 0; i < cat.patterns.size(); ++i) {
    if (cat.family_of[i] >= best) continue;
    if (RE2::PartialMatch(text, *cat.patterns[i])) best = cat.family_of[i];
  }
  return best;
}

struct AccessLine {
  std::string_view address;
  std::string_view target;
};

std::optional<AccessLine> regex_access_line(const WebCatalogue& cat, std::string_view line) {
  std::array<StringPiece, 4> groups;
  const StringPiece text(line.data(), line.size());
  if (!cat.access->Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(),
                         static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  return AccessLine{view(groups[1]), view(groups[3])};
}

// A non-empty run of non-spaces from `i`, followed by a plain space; returns the end.
std::optional<std::size_t> token_then_space(std::string_view m, std::size_t i) {
  const std::size_t end = run_end(m, i);
  if (end == i || end >= m.size() || m[end] != ' ') return std::nullopt;
  return end;
}

// Where the request part may end: `" \d` or ` HTTP/\S+" \d` starts at `te`.
bool request_ends_at(std::string_view m, std::size_t te) {
  if (m[te] == '"') {
    return te + 2 < m.size() && m[te + 1] == ' ' && digit_len(m, te + 2) > 0;
  }
  if (m.substr(te, 6) != " HTTP/") return false;
  // `\S+"` then a space: the quote is the last character of the run.
  const std::size_t r = run_end(m, te + 6);
  return r >= te + 8 && m[r - 1] == '"' && r + 1 < m.size() && m[r] == ' ' &&
         digit_len(m, r + 1) > 0;
}

// `^(\S+) \S+ \S+ \[.*?\] "(\S+) (.+?)(?: HTTP/\S+)?" (\d+)` read directly. Nothing in it
// crosses a newline, so the text is cut at the first one. The lazy `.*?` takes the first
// "]" after which `] "METHOD ` follows; a later one could only end the request later, so if
// the request cannot end after the first such "]", it cannot end after any.
std::optional<AccessLine> read_access_line(std::string_view line) {
  const std::string_view m = line.substr(0, line.find('\n'));
  const auto t1 = token_then_space(m, 0);
  if (!t1) return std::nullopt;
  const auto t2 = token_then_space(m, *t1 + 1);
  if (!t2) return std::nullopt;
  const auto t3 = token_then_space(m, *t2 + 1);
  if (!t3 || *t3 + 1 >= m.size() || m[*t3 + 1] != '[') return std::nullopt;
  for (std::size_t q = m.find(']', *t3 + 2); q != std::string_view::npos;
       q = m.find(']', q + 1)) {
    if (q + 2 >= m.size() || m[q + 1] != ' ' || m[q + 2] != '"') continue;
    const auto method_end = token_then_space(m, q + 3);
    if (!method_end) continue;
    const std::size_t ts = *method_end + 1;
    for (std::size_t te = ts + 1; te < m.size(); ++te) {
      if (request_ends_at(m, te)) return AccessLine{m.substr(0, *t1), m.substr(ts, te - ts)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Classification> classify_web_line(std::string_view line, WebMatcher matcher) {
  const WebCatalogue& cat = web_catalogue();
  // Most requests are ordinary. On ASCII text without percent escapes the target is a
  // part of the line as it stands, so a line holding none of the literals that every
  // family pattern needs cannot produce an event.
  if (matcher == WebMatcher::Fast && line.find('%') == std::string_view::npos &&
      is_ascii(line) && !cat.scanner.any(line)) {
    return std::nullopt;
  }
  const auto access =
      matcher == WebMatcher::Fast ? read_access_line(line) : regex_access_line(cat, line);
  if (!access) {
    return std::nullopt;
  }
  const std::string_view target = access->target;
  const std::string decoded = percent_decode(target);

  thread_local std::vector<int> hits;
  std::size_t family = best_family(cat, decoded, hits);
  if (decoded != target && family > 0) {
    family = std::min(family, best_family(cat, target, hits));
  }
  if (family >= WEB_FAMILY_COUNT) {
    return std::nullopt;
  }
  Classification out;
  out.event_type = FAMILY_TYPES[family];
  out.ip = normalize_ip(access->address);
  return out;
}

}  // namespace quellis
