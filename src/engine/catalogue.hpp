#pragma once
// The built-in pattern catalogue, compiled once on first use (thread-safe static
// initialisation) and shared read-only by every thread.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "engine/literal_scanner.hpp"

namespace quellis {

/// Authentication rows in the order they are tried.
enum AuthRow : std::size_t {
  ROW_FAILED,            // auth_fail
  ROW_INVALID_USER,      // invalid_user
  ROW_CLOSED_INVALID,    // recognised, no event: the "Invalid user" line counts the probe
  ROW_MAX_ATTEMPTS,      // auth_fail
  ROW_SUDO,              // sudo_fail
  ROW_ACCEPTED_PASSWORD, // auth_success
  ROW_ACCEPTED_KEY,      // auth_key_success
  ROW_SESSION_OPENED,    // session_opened
  AUTH_ROW_COUNT
};

/// Literals of the authentication scanner: the unwrapping text, then one per row (the
/// text every match of that row starts with or contains).
enum AuthLiteral : std::size_t { LIT_REPEATED = AUTH_ROW_COUNT, AUTH_LITERAL_COUNT };
extern const std::array<std::string_view, AUTH_LITERAL_COUNT> AUTH_LITERALS;

struct AuthCatalogue {
  std::unique_ptr<RE2> unwrap;                             // groups: count, message
  std::array<std::unique_ptr<RE2>, AUTH_ROW_COUNT> rows;   // groups: see catalogue.cpp
  std::unique_ptr<RE2> address;                            // whole-text address check
  LiteralScanner scanner;                                  // literal i <-> row i, then LIT_REPEATED
  AuthCatalogue();
};

/// Signature families in the order they are tried.
enum WebFamily : std::size_t {
  FAMILY_TRAVERSAL,
  FAMILY_SQL,
  FAMILY_XSS,
  FAMILY_SCAN,
  FAMILY_API,
  WEB_FAMILY_COUNT
};

struct WebCatalogue {
  std::unique_ptr<RE2> access;  // groups: address, request, status
  // All family patterns in one set (a single DFA pass per candidate); `family_of` maps a
  // set index to its family. `patterns` holds the same patterns one by one, for the rare
  // input on which the set's DFA runs out of memory.
  std::unique_ptr<RE2::Set> families;
  std::vector<WebFamily> family_of;
  std::vector<std::unique_ptr<RE2>> patterns;
  // Case-insensitive literals, one of which every family pattern needs (ASCII text only).
  LiteralScanner scanner;
  WebCatalogue();
};

const AuthCatalogue& auth_catalogue();
const WebCatalogue& web_catalogue();

/// The catalogue's family patterns in Perl syntax (exposed for tests and benchmarks).
struct FamilyPattern {
  WebFamily family;
  std::string_view perl;
};
extern const std::vector<FamilyPattern> FAMILY_PATTERNS;

}  // namespace quellis
