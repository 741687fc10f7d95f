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
  std::string_view request;
};

std::optional<AccessLine> regex_access_line(const WebCatalogue& cat, std::string_view line) {
  std::array<StringPiece, 4> groups;
  const StringPiece text(line.data(), line.size());
  if (!cat.access->Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(),
                         static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  return AccessLine{view(groups[1]), view(groups[2])};
}

// `^(\S+) (?:[^"\\\n]|\\[^\n])*"((?:[^"\\\n]|\\[^\n]|")*?)" (\d+)` read directly. Nothing
// in it crosses a newline, so the text is cut at the first one. A backslash always takes
// the next character with it; the lazy body ends at the first quote outside such a pair
// that " STATUS follows.
std::optional<AccessLine> read_access_line(std::string_view line) {
  const std::string_view m = line.substr(0, line.find('\n'));
  const std::size_t address_end = run_end(m, 0);
  if (address_end == 0 || address_end >= m.size() || m[address_end] != ' ') return std::nullopt;
  std::size_t i = address_end + 1;
  while (i < m.size() && m[i] != '"') {
    if (m[i] == '\\' && ++i >= m.size()) return std::nullopt;
    ++i;
  }
  if (i >= m.size()) return std::nullopt;
  const std::size_t open = i;
  for (std::size_t j = open + 1; j < m.size(); ++j) {
    if (m[j] == '\\') {
      if (++j >= m.size()) return std::nullopt;
      continue;
    }
    if (m[j] == '"' && j + 2 < m.size() && m[j + 1] == ' ' && digit_len(m, j + 2) > 0) {
      return AccessLine{m.substr(0, address_end), m.substr(open + 1, j - open - 1)};
    }
  }
  return std::nullopt;
}

// The target of a request `(\S+) (.+?)(?: HTTP/\S+)?`: after the method and one space,
// without a final " HTTP/..." word; nullopt when there is no method or no target.
std::optional<std::string_view> request_target(std::string_view request) {
  const std::size_t method_end = run_end(request, 0);
  if (method_end == 0 || method_end >= request.size() || request[method_end] != ' ') {
    return std::nullopt;
  }
  std::string_view target = request.substr(method_end + 1);
  if (target.empty()) return std::nullopt;
  // The version is the last word when the character before it is a plain space.
  const std::size_t version = run_start(target, target.size(), 0);
  if (version >= 2 && target[version - 1] == ' ' && target.size() - version > 5 &&
      target.substr(version).starts_with("HTTP/")) {
    target = target.substr(0, version - 1);
  }
  return target;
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
  const auto target_text = request_target(access->request);
  // The web server wrote the first field itself: only a valid address (ASCII) is one.
  auto address = canonical_ip(access->address);
  if (!target_text || !address) {
    return std::nullopt;
  }
  const std::string_view target = *target_text;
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
  out.ip = std::move(*address);
  return out;
}

}  // namespace quellis
