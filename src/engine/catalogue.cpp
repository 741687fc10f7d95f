#include "engine/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/pattern_syntax.hpp"

namespace quellis {
namespace {

// A broken catalogue is a programming error that no input can cause; stop loudly.
[[noreturn]] void catalogue_broken(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "quellis: bad built-in pattern %.*s: %.*s\n",
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(why.size()),
               why.data());
  std::abort();
}

RE2::Options options() {
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_encoding(RE2::Options::EncodingUTF8);
  return opt;
}

std::unique_ptr<RE2> compile(std::string_view perl) {
  const std::string re2 = to_re2_syntax(perl);
  if (re2.empty()) catalogue_broken(perl, "unsupported syntax");
  auto re = std::make_unique<RE2>(re2, options());
  if (!re->ok()) catalogue_broken(perl, re->error());
  return re;
}

// Address text shared by the rows: ASCII hex digits, dots and colons. A Unicode digit is
// never part of an address: "１０.0.0.1" would reach the firewall, which refuses it.
constexpr std::string_view ADDRESS = R"(^[0-9a-fA-F.:]+$)";

constexpr std::string_view UNWRAP = R"(message repeated (\d+) times: \[\s*(.*?)\s*\])";

// Where a message starts: at the start of the line, or after the header that a syslog
// daemon or journalctl writes in front of it: a timestamp (RFC 3164 "Mar  1 14:02:07", or
// an ISO form as `journalctl -o short-iso`, rsyslog and macOS write), the host, and the
// program tag with its colon; or the host and tag alone (journal output without a time);
// or a bare tag. Rows 1 to 7 must begin there. sshd logs text the client chose (user
// names, disconnect reasons) after its own fixed words, so a row found further into the
// line could be reading an address the client wrote.
#define QUELLIS_MESSAGE_START                                                             \
  "^(?:(?:(?:(?:[A-Z][a-z][a-z] [ 0-9]?[0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]"           \
  "|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][T ][0-9][0-9]:[0-9][0-9]:[0-9][0-9]"      \
  ")(?:\\.[0-9]+)?(?:Z|[+-][0-9][0-9]:?[0-9][0-9])? +)?\\S+ )?[^\\s:]+: )?"

// sshd writes the user name the client sent verbatim, spaces included, and appends the
// peer address after it. A name such as "x from 6.6.6.6 port 1" must not choose the
// address, and a name ending in a space must not make the line unmatched. So the rows
// that name a user and an address take everything up to the LAST "from ADDR port N"
// (greedy `(.*)`) as the user, and the address is then checked on its own; for a line
// that holds only one such text the result is the same as with `(\S+)`.
constexpr std::array<std::string_view, AUTH_ROW_COUNT> ROWS = {
    // user, address token
    QUELLIS_MESSAGE_START
    R"(Failed (?:password|publickey) for (?:invalid user )?(.*) from (\S+) port \d+)",
    QUELLIS_MESSAGE_START R"(Invalid user (.*) from (\S+) port \d+)",
    QUELLIS_MESSAGE_START R"(Connection closed by invalid user (.*) (\S+) port \d+)",
    // user, address: sshd's text ends in "from ADDR" here; the address is the run of
    // address characters after the last " from " and must not be empty. sshd logs this
    // one at error level, with its "error: " prefix.
    QUELLIS_MESSAGE_START
    R"((?:error: )?maximum authentication attempts exceeded for (?:invalid user )?(.*) from ([0-9a-fA-F.:]*))",
    // rhost value, user
    QUELLIS_MESSAGE_START
    R"(pam_unix\(sudo:auth\): authentication failure.*?(?:rhost=(\S*)).*user=(\S+))",
    QUELLIS_MESSAGE_START R"(Accepted password for (.*) from (\S+) port \d+)",
    QUELLIS_MESSAGE_START R"(Accepted publickey for (.*) from (\S+) port \d+)",
    // user; always "local", so it may appear anywhere
    R"(session opened for user (\S+))",
};

#undef QUELLIS_MESSAGE_START

}  // namespace

const std::array<std::string_view, AUTH_LITERAL_COUNT> AUTH_LITERALS = {
    "Failed p",
    "Invalid user ",
    "Connection closed by invalid user ",
    "maximum authentication attempts exceeded for ",
    "pam_unix(sudo:auth): authentication failure",
    "Accepted password for ",
    "Accepted publickey for ",
    "session opened for user ",
    "message repeated ",
};

AuthCatalogue::AuthCatalogue()
    : unwrap(compile(UNWRAP)),
      address(compile(ADDRESS)),
      scanner(
          {
              AUTH_LITERALS[0],
              AUTH_LITERALS[1],
              AUTH_LITERALS[2],
              AUTH_LITERALS[3],
              AUTH_LITERALS[4],
              AUTH_LITERALS[5],
              AUTH_LITERALS[6],
              AUTH_LITERALS[7],
              AUTH_LITERALS[8],
          },
          LiteralScanner::Case::Exact) {
  for (std::size_t i = 0; i < AUTH_ROW_COUNT; ++i) rows[i] = compile(ROWS[i]);
}

// `\b` has no Unicode form in RE2. The two SQL patterns that use it only need a yes/no
// answer, so each boundary is written as a consumed non-word character (or the start or
// end of the text): `\bor\b\s+` becomes `(?:^|[^\w])or\s+` (the space after "or" is itself
// the boundary), and `\bselect\b.*\bfrom\b` becomes the form below, in which the character
// after "select" and the one before "from" are non-word characters that `.` could also
// have matched (so neither may be a newline).
const std::vector<FamilyPattern> FAMILY_PATTERNS = {
    {FAMILY_TRAVERSAL, R"(\.\./)"},
    {FAMILY_TRAVERSAL, R"((?i)/etc/passwd)"},
    {FAMILY_TRAVERSAL, R"((?i)/proc/self)"},
    {FAMILY_SQL, R"((?i)union\s+select)"},
    {FAMILY_SQL, R"((?i)union\s+all\s+select)"},
    {FAMILY_SQL, R"((?i)'\s*or\s+'?1)"},
    {FAMILY_SQL, R"((?i)'\s*or\s+'?'?1'?\s*=\s*'?1)"},
    {FAMILY_SQL, R"((?i)\d+\s+or\s+\d+\s*=\s*\d+)"},
    {FAMILY_SQL, R"((?i)(?:^|[^\w])or\s+\d+\s*=\s*\d+)"},
    {FAMILY_SQL, R"((?i)'\s*or\s+true)"},
    {FAMILY_SQL, R"((?i)'\s*and\s+'?1\s*=\s*'?1)"},
    {FAMILY_SQL, R"('--)"},
    {FAMILY_SQL, R"((?i);\s*drop\s+(table|database))"},
    {FAMILY_SQL, R"((?i);\s*delete\s+from)"},
    {FAMILY_SQL, R"((?i)(?:^|[^\w])select[^\w\n](?:.*[^\w\n])?from(?:[^\w]|$))"},
    {FAMILY_SQL, R"((?i)information_schema)"},
    {FAMILY_SQL, R"((?i)benchmark\s*\()"},
    {FAMILY_SQL, R"((?i)sleep\s*\()"},
    {FAMILY_XSS, R"((?i)<script)"},
    {FAMILY_XSS, R"((?i)javascript:)"},
    {FAMILY_XSS, R"((?i)onerror\s*=)"},
    {FAMILY_XSS, R"((?i)onload\s*=)"},
    {FAMILY_XSS, R"((?i)onclick\s*=)"},
    {FAMILY_XSS, R"((?i)onmouseover\s*=)"},
    {FAMILY_XSS, R"((?i)<iframe)"},
    {FAMILY_XSS, R"((?i)document\.cookie)"},
    {FAMILY_XSS, R"((?i)eval\s*\()"},
    {FAMILY_SCAN, R"((?i)^/admin(/|$))"},
    {FAMILY_SCAN, R"((?i)^/wp-admin(/|$))"},
    {FAMILY_SCAN, R"((?i)^/wp-login\.php)"},
    {FAMILY_SCAN, R"((?i)^/phpmyadmin(/|$))"},
    {FAMILY_SCAN, R"((?i)^/\.git(/|$))"},
    {FAMILY_SCAN, R"((?i)^/\.env$)"},
    {FAMILY_SCAN, R"((?i)^/\.htaccess$)"},
    {FAMILY_SCAN, R"((?i)^/backup)"},
    {FAMILY_SCAN, R"((?i)\.sql$)"},
    {FAMILY_SCAN, R"((?i)\.bak$)"},
    {FAMILY_SCAN, R"((?i)^/shell)"},
    {FAMILY_API, R"((?i)^/api/)"},
    {FAMILY_API, R"((?i)^/v1/)"},
    {FAMILY_API, R"((?i)^/v2/)"},
    {FAMILY_API, R"((?i)^/graphql)"},
    {FAMILY_API, R"((?i)^/rest/)"},
};

namespace {
// The client address is the first field; the request is the text between the first
// double quote and its closing `" STATUS`. Fields between them are not read: the user
// name (from the client's Authorization header) is logged with its spaces and brackets.
// Both common servers escape a double quote inside the user name and the request (with a
// backslash, or as \x22), so a quote after a backslash neither opens nor closes it; a
// bare quote inside the request closes it only when " STATUS follows.
constexpr std::string_view ACCESS =
    R"re(^(\S+) (?:[^"\\\n]|\\[^\n])*"((?:[^"\\\n]|\\[^\n]|")*?)" (\d+))re";
}  // namespace

WebCatalogue::WebCatalogue()
    : access(compile(ACCESS)),
      // Every family pattern contains one of these (compared ignoring ASCII case). The
      // SQL patterns with `\s+or\s+` or `\bor\b\s+` need "or" and a white-space character;
      // the others need a quote, ";drop"/";delete" need the keyword.
      scanner(
          {
              "../",        "/etc/passwd", "/proc/self",   "union",       "'",
              "or ",        "or\t",        "or\n",         "or\v",        "or\f",
              "or\r",       "drop",        "delete",       "select",      "information_schema",
              "benchmark",  "sleep",       "<script",      "javascript:", "onerror",
              "onload",     "onclick",     "onmouseover",  "<iframe",     "document.cookie",
              "eval",       "/admin",      "/wp-admin",    "/wp-login.php", "/phpmyadmin",
              "/.git",      "/.env",       "/.htaccess",   "/backup",     ".sql",
              ".bak",       "/shell",      "/api/",        "/v1/",        "/v2/",
              "/graphql",   "/rest/",
          },
          LiteralScanner::Case::AsciiInsensitive) {
  RE2::Options set_options = options();
  // The set's DFA holds all patterns at once; give it room so that it rarely gives up.
  set_options.set_max_mem(64 << 20);
  families = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
  for (const auto& [family, perl] : FAMILY_PATTERNS) {
    const std::string re2 = to_re2_syntax(perl);
    if (re2.empty()) catalogue_broken(perl, "unsupported syntax");
    std::string error;
    if (families->Add(re2, &error) < 0) catalogue_broken(perl, error);
    family_of.push_back(family);
    patterns.push_back(compile(perl));
  }
  if (!families->Compile()) catalogue_broken("family set", "does not compile");
}

const AuthCatalogue& auth_catalogue() {
  static const AuthCatalogue catalogue;
  return catalogue;
}

const WebCatalogue& web_catalogue() {
  static const WebCatalogue catalogue;
  return catalogue;
}

}  // namespace quellis
