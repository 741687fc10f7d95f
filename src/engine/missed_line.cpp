/*
 * Flags lines that look like authentication or web refusals the classifiers let through. A line
 * qualifies when a quoted request with a listed method is followed by a 4xx or 5xx status, or when
 * its lower-cased text holds both an authentication-context word and a failure word.
 */
#include "engine/missed_line.hpp"

#include <array>
#include <cctype>
#include <string>

namespace quellis {
namespace {

// These are matched against the lower-cased line, so every entry must itself be lower case.
constexpr std::array<std::string_view, 10> AUTH_CONTEXT = {
    "sshd", "pam_", "sudo", "login", "password", "authentication", "user ", "dovecot", "sasl", "su:"};
constexpr std::array<std::string_view, 10> FAILURE = {
    "fail", "invalid", "denied", "refused", "illegal", "bad ", "error", "not allowed", "unknown user", "mismatch"};
constexpr std::array<std::string_view, 7> METHODS = {"\"GET ", "\"POST ", "\"HEAD ", "\"PUT ",
                                                     "\"DELETE ", "\"PATCH ", "\"OPTIONS "};

bool contains_any(std::string_view text, const auto& words) {
  for (const std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// An access-log request ("METHOD target HTTP/x" in quotes) followed by a 4xx or 5xx status.
bool is_failed_request(std::string_view line) {
  // Only the first method found, in METHODS order, is examined; its result is final even if a
  // later method would qualify.
  for (const std::string_view method : METHODS) {
    const std::size_t at = line.find(method);
    if (at == std::string_view::npos) continue;
    const std::size_t close = line.find('"', at + method.size());
    if (close == std::string_view::npos) return false;
    std::size_t i = close + 1;
    while (i < line.size() && line[i] == ' ') ++i;
    // The status must start with 4 or 5, have three digits, and end the line or be followed by a
    // space: `"GET / HTTP/1.1" 404 512` qualifies.
    return i + 3 <= line.size() && (line[i] == '4' || line[i] == '5') &&
           std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
           std::isdigit(static_cast<unsigned char>(line[i + 2])) &&
           (i + 3 == line.size() || line[i + 3] == ' ');
  }
  return false;
}

}  // namespace

bool looks_like_auth_or_web(std::string_view line) {
  if (is_failed_request(line)) return true;
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return contains_any(lower, AUTH_CONTEXT) && contains_any(lower, FAILURE);
}

}  // namespace quellis
