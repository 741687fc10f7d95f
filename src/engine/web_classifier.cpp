#include <algorithm>
#include <array>

#include "engine/catalogue.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

using re2::StringPiece;

std::string_view view(StringPiece s) { return {s.data(), s.size()}; }

constexpr std::array<std::string_view, WEB_FAMILY_COUNT> FAMILY_TYPES = {
    PATH_TRAVERSAL, SQL_INJECTION, XSS_ATTEMPT, WEB_SCAN, API_ABUSE};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

}  // namespace

std::optional<Classification> classify_web_line(std::string_view line) {
  const WebCatalogue& cat = web_catalogue();
  // Most requests are ordinary. On ASCII text without percent escapes the target is a
  // part of the line as it stands, so a line holding none of the literals that every
  // family pattern needs cannot produce an event.
  if (line.find('%') == std::string_view::npos && is_ascii(line) && !cat.scanner.any(line)) {
    return std::nullopt;
  }
  std::array<StringPiece, 4> groups;
  const StringPiece text(line.data(), line.size());
  if (!cat.access->Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(),
                         static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  const std::string_view target = view(groups[3]);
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
  out.ip = normalize_ip(view(groups[1]));
  return out;
}

}  // namespace quellis
