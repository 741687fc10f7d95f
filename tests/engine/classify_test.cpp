/*
 * Table-driven tests of classify_line, which picks a reading of the line from the source type.
 * Each table row pairs a line with the event it must yield, or none. The check helper compares
 * event type, address and user for every row. The tables cover the authentication rows, the sudo
 * row, the repeated-message wrapper, where a row may start, the web families and access-line
 * shapes, and how a source type is chosen. Two seeded random tests hold effective_source_type to a
 * std::regex form, and one table holds the web readings to each other.
 */
#include "engine/classify.hpp"
#include "engine/classifiers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>

namespace quellis {
namespace {

// Expected event. An engaged user must match exactly, and nullopt means the event must carry no
// user at all, not that any user is accepted.
struct Want {
  std::string_view type;
  std::string_view ip;
  std::optional<std::string_view> user;
};

// One table row. The name labels failures through SCOPED_TRACE, so rows can share a loop and still
// be told apart.
struct Case {
  std::string_view name;
  std::string_view line;
  std::optional<Want> want;  // nullopt: no event
};

// Runs one row under the given source type. The tables in this file pass "auth", "web" or "nginx",
// so the same helper serves both readings.
void check(const Case& c, std::string_view source_type) {
  SCOPED_TRACE(c.name);
  const auto got = classify_line(c.line, source_type);
  // The streamed message dereferences got, but gtest only evaluates it when the expectation fails,
  // that is, when got does hold an event.
  if (!c.want) {
    EXPECT_FALSE(got.has_value()) << "type " << got->event_type << " ip " << got->ip;
    return;
  }
  // An ASSERT in a void helper returns from check only. That keeps the dereferences below from
  // running on nullopt while the calling loop goes on to the next row.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->event_type, c.want->type);
  EXPECT_EQ(got->ip, c.want->ip);
  // Both sides of the user comparison are checked. A row that wants no user fails if the event
  // brings one, for example if a session row ever filled a user for a web hit.
  if (c.want->user) {
    ASSERT_TRUE(got->user.has_value());
    EXPECT_EQ(*got->user, *c.want->user);
  } else {
    EXPECT_FALSE(got->user.has_value());
  }
}

// Catalogue rows in order. The first hit wins, so "Failed password for invalid user admin" must
// give auth_fail with user admin, not invalid_user. Non-ASCII digits may satisfy the port but
// never the address, and a Unicode space inside the repeated-message wrapper counts as white
// space.
TEST(ClassifyAuth, CatalogueRows) {
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"white space only, Unicode included", " \t\u00a0\u3000 ", std::nullopt},
      {"failed password for invalid user is auth_fail (row 1 before row 2)",
       "Failed password for invalid user admin from 203.0.113.7 port 4242 ssh2",
       Want{"auth_fail", "203.0.113.7", "admin"}},
      {"failed publickey with syslog prefix",
       "Mar  1 10:00:00 host sshd[42]: Failed publickey for root from 198.51.100.4 port 22 ssh2: "
       "RSA SHA256:abc",
       Want{"auth_fail", "198.51.100.4", "root"}},
      {"invalid user", "Invalid user oracle from 203.0.113.7 port 5000",
       Want{"invalid_user", "203.0.113.7", "oracle"}},
      // sshd wrote "Invalid user pi" for the same connection: the probe counts once.
      {"connection closed by invalid user is no second event",
       "Connection closed by invalid user pi 192.0.2.10 port 40000 [preauth]", std::nullopt},
      {"maximum attempts",
       "error: maximum authentication attempts exceeded for root from 192.0.2.3 port 22 ssh2 "
       "[preauth]",
       Want{"auth_fail", "192.0.2.3", "root"}},
      {"maximum attempts for invalid user",
       "maximum authentication attempts exceeded for invalid user bob from 192.0.2.3",
       Want{"auth_fail", "192.0.2.3", "bob"}},
      {"accepted password", "Accepted password for alice from 192.0.2.8 port 50000 ssh2",
       Want{"auth_success", "192.0.2.8", "alice"}},
      {"accepted publickey with IPv6 normalised",
       "Accepted publickey for deploy from 2001:DB8::1 port 22 ssh2",
       Want{"auth_key_success", "2001:db8::1", "deploy"}},
      {"session opened is local",
       "pam_unix(sshd:session): session opened for user alice by (uid=0)",
       Want{"session_opened", "local", "alice"}},
      {"host name instead of address", "Failed password for root from myhost.example port 22",
       std::nullopt},
      {"ordinary sshd noise", "Received disconnect from 192.0.2.1 port 22:11: Bye Bye [preauth]",
       std::nullopt},
      {"address with leading zero stays as written",
       "Failed password for root from 010.0.0.1 port 22 ssh2",
       Want{"auth_fail", "010.0.0.1", "root"}},
      {"mapped IPv6 becomes IPv4", "Failed password for root from ::FFFF:192.0.2.1 port 22 ssh2",
       Want{"auth_fail", "192.0.2.1", "root"}},
      {"full-width digits are no address",
       "Failed password for root from \uff11\uff10.0.0.1 port 22 ssh2", std::nullopt},
      {"Arabic-Indic digits are no address",
       "Invalid user bob from \u0661\u0660.0.0.1 port 22", std::nullopt},
      {"full-width digits end the address of row 4",
       "maximum authentication attempts exceeded for root from \uff11\uff10.0.0.1",
       std::nullopt},
      {"Unicode digits are digits to \\d (port)",
       "Invalid user bob from 192.0.2.1 port \u0661\u0662",
       Want{"invalid_user", "192.0.2.1", "bob"}},
      {"Unicode space is white space to \\s in the unwrapping",
       "message repeated 2 times: [\u2003Failed password for root from 198.51.100.2 port 22 "
       "ssh2\u00a0]",
       Want{"auth_fail", "198.51.100.2", "root"}},
  };
  // Every row here is read as an authentication source. Web classification never enters, whatever
  // the line looks like.
  for (const auto& c : cases) check(c, "auth");
}

// Sudo row: an empty rhost gives the address "local", and the last user= on the line supplies the
// user. A line with no rhost= at all does not stop the search, so later rows still match, as the
// carol row shows.
TEST(ClassifyAuth, SudoRow) {
  const Case cases[] = {
      {"remote host",
       "sudo: pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 euid=0 "
       "tty=/dev/pts/1 ruser=bob rhost=203.0.113.5  user=bob",
       Want{"sudo_fail", "203.0.113.5", "bob"}},
      {"empty rhost is local",
       "sudo: pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 euid=0 "
       "tty=/dev/pts/1 ruser=bob rhost=  user=bob",
       Want{"sudo_fail", "local", "bob"}},
      {"last user= supplies the user",
       "pam_unix(sudo:auth): authentication failure; ruser=x rhost= user=first user=last",
       Want{"sudo_fail", "local", "last"}},
      {"no rhost falls through to later rows",
       "pam_unix(sudo:auth): authentication failure; user=bob session opened for user carol",
       Want{"session_opened", "local", "carol"}},
      {"no rhost and nothing else", "pam_unix(sudo:auth): authentication failure; user=bob",
       std::nullopt},
  };
  // Same helper and source type as the catalogue table, so these rows pass through the whole row
  // list, not the sudo row alone.
  for (const auto& c : cases) check(c, "auth");
}

// The wrapped message runs from after "[ " to the first "]". In " sshd[77]: Failed…" that cuts the
// message at "sshd[77", so no row can start it. Without a "]" the whole line is the message, and
// no row starts it.
TEST(ClassifyAuth, RepeatedMessages) {
  const Case cases[] = {
      {"unwrapped",
       "message repeated 5 times: [ Failed password for root from 198.51.100.2 port 22 ssh2]",
       Want{"auth_fail", "198.51.100.2", "root"}},
      {"message ends at the first closing bracket",
       "message repeated 2 times: [ sshd[77]: Failed password for root from 198.51.100.2 port "
       "22 ssh2]",
       std::nullopt},
      {"after a syslog header",
       "Mar  1 10:00:00 host sshd[42]: message repeated 3 times: [ Invalid user bob from "
       "192.0.2.7 port 22]",
       Want{"invalid_user", "192.0.2.7", "bob"}},
      {"after a header, the first bracket still ends the message",
       "Mar  1 10:00:00 host sshd[42]: message repeated 2 times: [ sshd[77]: Failed password "
       "for root from 198.51.100.2 port 22 ssh2]",
       std::nullopt},
      {"no closing bracket: the whole line is the message, and no row starts it",
       "message repeated 2 times: [ Failed password for root from 198.51.100.2 port 22 ssh2",
       std::nullopt},
  };
  for (const auto& c : cases) check(c, "auth");
}

// sshd logs the user name the client sent, spaces included, and appends the peer address
// after it; only that appended address may be taken.
TEST(ClassifyAuth, UserNameCannotChooseTheAddress) {
  const Case cases[] = {
      {"real sshd line",
       "Failed password for invalid user test from 10.10.1.2 port 55555 ssh2 from 127.0.0.1 "
       "port 58946 ssh2",
       Want{"auth_fail", "127.0.0.1", "test from 10.10.1.2 port 55555 ssh2"}},
      {"injected address on a row-1 line",
       "Failed password for invalid user x from 6.6.6.6 port 1 from 203.0.113.9 port 5555 ssh2",
       Want{"auth_fail", "203.0.113.9", "x from 6.6.6.6 port 1"}},
      {"user without port",
       "Failed password for invalid user from 10.10.1.1 from 127.0.0.1 port 58946 ssh2",
       Want{"auth_fail", "127.0.0.1", "from 10.10.1.1"}},
      {"publickey with key info", "Failed publickey for a from 6.6.6.6 port 1 from 192.0.2.4 port "
       "22 ssh2: ED25519 SHA256:xyz",
       Want{"auth_fail", "192.0.2.4", "a from 6.6.6.6 port 1"}},
      {"invalid user row",
       "Invalid user x from 6.6.6.6 port 1 from 203.0.113.9 port 5555",
       Want{"invalid_user", "203.0.113.9", "x from 6.6.6.6 port 1"}},
      {"connection closed row",
       "Connection closed by invalid user x 6.6.6.6 port 1 203.0.113.9 port 5555 [preauth]",
       std::nullopt},
      {"maximum attempts row",
       "maximum authentication attempts exceeded for invalid user x from 6.6.6.6 from "
       "203.0.113.9 port 22 ssh2 [preauth]",
       Want{"auth_fail", "203.0.113.9", "x from 6.6.6.6"}},
      {"accepted password row",
       "Accepted password for x from 6.6.6.6 port 1 from 203.0.113.9 port 22 ssh2",
       Want{"auth_success", "203.0.113.9", "x from 6.6.6.6 port 1"}},
      {"accepted publickey row",
       "Accepted publickey for x from 6.6.6.6 port 1 from 203.0.113.9 port 22 ssh2",
       Want{"auth_key_success", "203.0.113.9", "x from 6.6.6.6 port 1"}},
      {"appended host name is not replaced by an injected address",
       "Failed password for invalid user x from 6.6.6.6 port 1 from gw.example port 22 ssh2",
       std::nullopt},
      {"user name with a trailing space is not an evasion",
       "Failed password for invalid user root  from 203.0.113.9 port 22 ssh2",
       Want{"auth_fail", "203.0.113.9", "root "}},
      {"empty user name", "Invalid user  from 203.0.113.9 port 22",
       Want{"invalid_user", "203.0.113.9", ""}},
      {"connection closed, user with trailing space",
       "Connection closed by invalid user admin  203.0.113.9 port 22 [preauth]", std::nullopt},
      {"a user name holding a repeated-message wrapper is not unwrapped",
       "Mar  1 10:00:00 host sshd[42]: Invalid user message repeated 1 times: [ Failed password "
       "for root from 6.6.6.6 port 22] from 203.0.113.9 port 5555",
       Want{"invalid_user", "203.0.113.9",
            "message repeated 1 times: [ Failed password for root from 6.6.6.6 port 22]"}},
      {"not even after a colon inside the user name",
       "Mar  1 10:00:00 host sshd[42]: Invalid user x: message repeated 1 times: [ Invalid user "
       "a from 6.6.6.6 port 22] from 203.0.113.9 port 5555",
       Want{"invalid_user", "203.0.113.9",
            "x: message repeated 1 times: [ Invalid user a from 6.6.6.6 port 22]"}},
      {"ruser text after the port is not an address",
       "Failed password for user from 127.0.0.1 port 20000 ssh1: ruser from 1.2.3.4",
       Want{"auth_fail", "127.0.0.1", "user"}},
  };
  // All rows go through classify_line with "auth". Several expect a user name holding spaces,
  // brackets or a trailing space exactly as logged, such as "root ".
  for (const auto& c : cases) check(c, "auth");
}

// Text that the client chose (a disconnect reason, a user name, a banner) follows sshd's
// own words. A row found there would let the client pick the address to block; rows 1 to
// 7 count only at the start of the message.
TEST(ClassifyAuth, RowsCountOnlyAtTheStartOfTheMessage) {
  // The accepted starts are: the bare line, a bare "sshd[42]: " tag, an RFC 3164 header with host,
  // and ISO headers with fraction or offset. "error: " is accepted before row 4 only. A header
  // without a host gives no event, while the session row matches anywhere.
  const Case cases[] = {
      {"disconnect reason carrying a failed password",
       "sshd[42]: Received disconnect from 203.0.113.9 port 5555:11: Failed password for root "
       "from 127.0.0.53 port 22 [preauth]",
       std::nullopt},
      {"the same behind an RFC 3164 header",
       "Mar  1 14:02:07 host sshd[42]: Received disconnect from 203.0.113.9 port 5555:11: "
       "Failed password for root from 127.0.0.53 port 22 [preauth]",
       std::nullopt},
      {"the same behind an ISO header",
       "2024-03-01T14:02:07+0000 host sshd[42]: Received disconnect from 203.0.113.9 port "
       "5555:11: Invalid user x from 127.0.0.53 port 22",
       std::nullopt},
      {"disconnect reason carrying row 4",
       "Mar  1 14:02:07 host sshd[42]: Disconnected from 203.0.113.9 port 5555:11: error: "
       "maximum authentication attempts exceeded for root from 127.0.0.53 port 22",
       std::nullopt},
      {"disconnect reason carrying an accepted login",
       "Mar  1 14:02:07 host sshd[42]: Received disconnect from 203.0.113.9 port 1:11: "
       "Accepted publickey for root from 127.0.0.53 port 22 ssh2",
       std::nullopt},
      {"a user name that is itself a connection-closed line",
       "Mar  1 14:02:07 host sshd[42]: Disconnected from invalid user Connection closed by "
       "invalid user x 127.0.0.53 port 22 203.0.113.9 port 5555 [preauth]",
       std::nullopt},
      {"a wrapper inside a disconnect reason is not unwrapped",
       "Mar  1 14:02:07 host sshd[42]: Received disconnect from 203.0.113.9 port 1:11: message "
       "repeated 5 times: [ Failed password for root from 127.0.0.53 port 22 ssh2]",
       std::nullopt},
      {"a real wrapper whose message is a disconnect reason",
       "Mar  1 14:02:07 host sshd[42]: message repeated 5 times: [ Received disconnect from "
       "203.0.113.9 port 1:11: Failed password for root from 127.0.0.53 port 22 ssh2]",
       std::nullopt},
      {"a real wrapper: its message starts with the row",
       "Mar  1 14:02:07 host sshd[42]: message repeated 5 times: [ Failed password for root "
       "from 198.51.100.2 port 22 ssh2]",
       Want{"auth_fail", "198.51.100.2", "root"}},
      {"sudo text inside a reason",
       "Mar  1 14:02:07 host sshd[42]: Received disconnect from 203.0.113.9 port 1:11: "
       "pam_unix(sudo:auth): authentication failure; rhost=127.0.0.53 user=root",
       std::nullopt},
      {"line start without a header", "Failed password for root from 203.0.113.9 port 22 ssh2",
       Want{"auth_fail", "203.0.113.9", "root"}},
      {"bare program tag", "sshd[42]: Invalid user bob from 203.0.113.9 port 22",
       Want{"invalid_user", "203.0.113.9", "bob"}},
      {"RFC 3164 header, two-digit day",
       "Mar 12 14:02:07 web-1 sshd[42]: Accepted password for alice from 192.0.2.8 port 5 ssh2",
       Want{"auth_success", "192.0.2.8", "alice"}},
      {"journalctl short-iso header",
       "2024-03-01T14:02:07+0000 host sshd-session[42]: Failed publickey for root from "
       "198.51.100.4 port 22 ssh2",
       Want{"auth_fail", "198.51.100.4", "root"}},
      {"rsyslog ISO header with fraction and colon offset",
       "2024-03-01T14:02:07.123456+00:00 host sshd[42]: Invalid user pi from 192.0.2.10 port 4",
       Want{"invalid_user", "192.0.2.10", "pi"}},
      {"sudo behind its tag without a pid",
       "Mar  1 14:02:07 host sudo: pam_unix(sudo:auth): authentication failure; logname=bob "
       "uid=1000 euid=0 tty=/dev/pts/1 ruser=bob rhost=203.0.113.5  user=bob",
       Want{"sudo_fail", "203.0.113.5", "bob"}},
      {"sshd's error level before row 4",
       "Mar  1 14:02:07 host sshd[42]: error: maximum authentication attempts exceeded for root "
       "from 192.0.2.3 port 22 ssh2 [preauth]",
       Want{"auth_fail", "192.0.2.3", "root"}},
      {"another level word before row 1 is not the message start",
       "Mar  1 14:02:07 host sshd[42]: error: Failed password for root from 192.0.2.3 port 22",
       std::nullopt},
      {"header without a host", "Mar  1 14:02:07 sshd[42]: Failed password for root from "
       "192.0.2.3 port 22",
       std::nullopt},
      {"session opened needs no anchor",
       "Mar  1 14:02:07 host sshd[42]: pam_unix(sshd:session): session opened for user alice by "
       "(uid=0)",
       Want{"session_opened", "local", "alice"}},
  };
  // A row that expects no event here fails if any row is found in client-chosen text, even when
  // that row would be valid at the start of a message.
  for (const auto& c : cases) check(c, "auth");
}

// Request targets in one fixed access line, each mapped to one event family or to none. The names
// pin the order (xss before scan, sql before api), word boundaries, the newline cases, and which
// text is screened when percent-decoding gives invalid UTF-8.
TEST(ClassifyWeb, Families) {
  const auto line = [](std::string_view target) {
    return "203.0.113.50 - - [10/Oct/2024:13:55:36 +0000] \"GET " + std::string(target) +
           " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0\"";
  };
  // type nullopt means the line must give no event. Otherwise only the family is checked here; the
  // address and user checks are the same for every row.
  struct WebCase {
    std::string_view name;
    std::string_view target;
    std::optional<std::string_view> type;
  };
  const WebCase cases[] = {
      {"ordinary", "/index.html", std::nullopt},
      {"encoded traversal", "/%2e%2e/%2e%2e/etc/passwd", "path_traversal"},
      {"traversal only after decoding", "/..%2fetc", "path_traversal"},
      {"proc self any case", "/x?f=/PROC/SELF/environ", "path_traversal"},
      {"xss before scan", "/wp-admin/?q=<script>", "xss_attempt"},
      {"sql before api", "/api/users?id=1%20union%20select%201", "sql_injection"},
      {"quote or", "/login?u=admin'%20or%20'1'='1", "sql_injection"},
      {"numeric tautology", "/item?id=1%20or%201=1", "sql_injection"},
      {"drop table", "/q?x=1;drop%20table%20users", "sql_injection"},
      {"comment", "/q?x=a'--", "sql_injection"},
      {"sleep", "/q?x=sleep(5)", "sql_injection"},
      {"select from with word boundaries", "/q?x=select%20name%20from%20users", "sql_injection"},
      {"select inside a word is no keyword", "/q?x=preselect%20a%20from%20b", std::nullopt},
      {"from inside a word is no keyword", "/q?x=select%20a%20fromage", std::nullopt},
      {"select, newline, from: `.` stops at the newline", "/q?x=select%0Afrom", std::nullopt},
      {"select, tab, from", "/q?x=select%09from", "sql_injection"},
      {"select, text on two lines, from", "/q?x=select%0Aa%20from", std::nullopt},
      {"or as a word", "/q?x=a%20or%202=2", "sql_injection"},
      {"or inside a word", "/q?x=color%202=2", std::nullopt},
      {"or after a Unicode letter is inside a word", "/q?x=%C3%A9or%202=2", std::nullopt},
      {"onerror", "/q?x=<img%20onerror%20=alert(1)>", "xss_attempt"},
      {"admin exact", "/admin", "web_scan"},
      {"admin subpath any case", "/ADMIN/x", "web_scan"},
      {"administrator is not admin", "/administrator", std::nullopt},
      {"admin with query", "/admin?x=1", std::nullopt},
      {"env file", "/.env", "web_scan"},
      {"backup suffix", "/site.bak", "web_scan"},
      {"api v1", "/v1/status", "api_abuse"},
      {"graphql", "/graphql", "api_abuse"},
      {"invalid UTF-8 after decoding screens the raw target", "/%ff/../x", "path_traversal"},
      {"invalid UTF-8: only the raw target, which is harmless", "/%ff%2e%2e/x", std::nullopt},
      {"Unicode space in union select", "/q?x=union%E2%80%83select", "sql_injection"},
      {"plus is not a space", "/q?x=union+select", std::nullopt},
  };
  // Unlike check, a hit here must also carry the line's fixed client address and no user, since
  // web events have no user field to fill.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = classify_line(line(c.target), "nginx");
    if (!c.type) {
      EXPECT_FALSE(got.has_value()) << got->event_type;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->event_type, *c.type);
    EXPECT_EQ(got->ip, "203.0.113.50");
    EXPECT_FALSE(got->user.has_value());
  }
}

TEST(ClassifyWeb, AccessLineShapes) {
  const Case cases[] = {
      {"common format without HTTP version",
       "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /.git/config\" 404 0",
       Want{"web_scan", "192.0.2.1", std::nullopt}},
      {"IPv6 client normalised",
       "2001:DB8::5 - - [10/Oct/2024:13:55:36 +0000] \"GET /v2/x HTTP/1.1\" 200 1",
       Want{"api_abuse", "2001:db8::5", std::nullopt}},
      {"no status", "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /admin HTTP/1.1\"",
       std::nullopt},
      {"not an access line", "GET /admin HTTP/1.1", std::nullopt},
      {"target containing a quote",
       "192.0.2.1 - - [x] \"GET /a\"/../b HTTP/1.1\" 200 1",
       Want{"path_traversal", "192.0.2.1", std::nullopt}},
      {"mapped client address becomes IPv4",
       "::ffff:192.0.2.9 - - [x] \"GET /.env HTTP/1.1\" 404 0",
       Want{"web_scan", "192.0.2.9", std::nullopt}},
      {"full-width digits in the client field are no address",
       "\uff11\uff10.0.0.1 - - [x] \"GET /.env HTTP/1.1\" 404 0", std::nullopt},
      {"a host name in the client field is no address",
       "scanner.example - - [x] \"GET /.env HTTP/1.1\" 404 0", std::nullopt},
  };
  // Source "web" selects the web reading directly, so the access-line form alone decides these
  // rows.
  for (const auto& c : cases) check(c, "web");
}

// The user name field comes from the client's Authorization header and is logged with its
// spaces and brackets; quotes in it and in the request are escaped by the server. None of
// that may hide a request or change the address.
TEST(ClassifyWeb, UserNamesAndEscapedQuotes) {
  // User-name fields holding spaces, brackets, an escaped quote (\" or \x22) or a fake status must
  // not change the request the reading finds or the client address. A trailing backslash escapes
  // the closing quote, so the request never ends and no event results.
  const Case cases[] = {
      {"user name with a space",
       "203.0.113.5 - a b [10/Oct/2024:13:55:36 +0000] \"GET /wp-login.php HTTP/1.1\" 200 5",
       Want{"web_scan", "203.0.113.5", std::nullopt}},
      {"user name with brackets",
       "203.0.113.5 - [x] ] [10/Oct/2024:13:55:36 +0000] \"GET /.env HTTP/1.1\" 404 5",
       Want{"web_scan", "203.0.113.5", std::nullopt}},
      {"user name holding an escaped fake request (backslash)",
       "203.0.113.5 - x \\\"GET / HTTP/1.1\\\" 200 [10/Oct/2024:13:55:36 +0000] \"GET "
       "/../../etc/passwd HTTP/1.1\" 404 5",
       Want{"path_traversal", "203.0.113.5", std::nullopt}},
      {"user name holding an escaped fake request (\\x22)",
       "203.0.113.5 - x\\x22GET / HTTP/1.1\\x22 200 [10/Oct/2024:13:55:36 +0000] \"GET "
       "/q?id=1%20union%20select%201 HTTP/1.1\" 200 5",
       Want{"sql_injection", "203.0.113.5", std::nullopt}},
      {"an escaped quote and status inside the request do not end it",
       "203.0.113.5 - - [x] \"GET /x\\\" 200 /../../etc/passwd HTTP/1.1\" 404 5",
       Want{"path_traversal", "203.0.113.5", std::nullopt}},
      {"an escaped backslash, then the real closing quote",
       "203.0.113.5 - - [x] \"GET /wp-login.php\\\\\" 404 5",
       Want{"web_scan", "203.0.113.5", std::nullopt}},
      {"a backslash at the end leaves the request open", "203.0.113.5 - - [x] \"GET /.env \\",
       std::nullopt},
      {"ordinary request with a spaced user name is no event",
       "203.0.113.5 - a b [x] \"GET /index.html HTTP/1.1\" 200 5", std::nullopt},
      {"the client address is the first field, whatever the user name holds",
       "203.0.113.5 - 127.0.0.53 - - [x] \"GET /.env HTTP/1.1\" 404 5",
       Want{"web_scan", "203.0.113.5", std::nullopt}},
  };
  // Each row runs twice: once through classify_line with "nginx", then with the Regex and Fast web
  // readings compared directly on the same text.
  for (const auto& c : cases) {
    check(c, "nginx");
    // Placed after check returns, so this label marks only the comparison of the two readings,
    // while check's own trace covers its expectations.
    SCOPED_TRACE("regex reading");
    std::string line(c.line);
    EXPECT_EQ(classify_web_line(line, WebMatcher::Regex), classify_web_line(line, WebMatcher::Fast));
  }
}

// Dispatch by source name. "HTTP", "Nginx" and "APACHE" are web, while "webx" and the empty name
// are not. The access line (target /admin, a web_scan hit) must give an event exactly under web
// sources. The sshd line must give one exactly under the rest, so the two expectations mirror each
// other.
TEST(ClassifyDispatch, SourceTypes) {
  const std::string_view access =
      "192.0.2.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /admin HTTP/1.1\" 404 0";
  const std::string_view auth = "Invalid user bob from 192.0.2.1 port 22";
  struct DispatchCase {
    std::string_view source;
    bool web;
  };
  // Spelling varies in case to show the match on names ignores case. "webx" shows it needs the
  // whole name, not a prefix.
  const DispatchCase cases[] = {{"web", true},   {"HTTP", true},  {"Nginx", true},
                                {"APACHE", true}, {"access", true}, {"auth", false},
                                {"syslog", false}, {"webx", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(is_web_source(c.source), c.web);
    EXPECT_EQ(classify_line(access, c.source).has_value(), c.web);
    EXPECT_EQ(classify_line(auth, c.source).has_value(), !c.web);
  }
}

// effective_source_type switches only the exact source "auth" to "web", and only for an
// access-shaped line with GET, POST or PUT. "Auth" and "syslog" are returned unchanged, DELETE
// keeps "auth", and so does a line whose first field is not address text or that starts with a
// space.
TEST(ClassifyDispatch, AuthSourceCarryingHttpRequests) {
  struct ReCase {
    std::string_view line;
    std::string_view source;
    std::string_view want;
  };
  // The sshd rows quote ` "GET ` inside a user name. They must stay "auth" so the authentication
  // rows still see the failure. Every other row breaks one part of the form: the bracketed time,
  // its spacing, or the method case.
  const ReCase cases[] = {
      {"1.2.3.4 - - [x] \"POST /login HTTP/1.1\" 200 1", "auth", "web"},
      {"1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1", "auth", "web"},
      {"1.2.3.4 - - [x] \"PUT /x HTTP/1.1\" 200 1", "auth", "web"},
      {"1.2.3.4 - - [x] \"DELETE /x HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1", "Auth", "Auth"},
      {"1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1", "syslog", "syslog"},
      {"203.0.113.9 - alice [10/Oct/2000:13:55:36 -0700] \"GET /a HTTP/1.0\" 200 2326", "auth", "web"},
      {"2001:db8::5 - - [10/Oct/2000:13:55:36 -0700] \"POST /b HTTP/1.1\" 404 0", "auth", "web"},
      {"::1 [x] \"GET ", "auth", "web"},
      // An sshd message quoting a request is still an sshd message: a user name holding
      // ` "GET ` must not hide the failure from the authentication patterns.
      {"Mar  1 10:00:00 host sshd[42]: Invalid user a \"GET b from 203.0.113.5 port 22", "auth", "auth"},
      {"Invalid user a \"GET b from 203.0.113.5", "auth", "auth"},
      {"sshd: user \"a b\" said \"hi\" then \"GET / HTTP/1.1\"", "auth", "auth"},
      {"Mar  1 10:00:00 host nginx: 1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      // Not an address first.
      {"host1 - - [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3 - - [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4- - [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {" 1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      // No bracketed time, or the request not right after it.
      {"1.2.3.4 - - \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - -[x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - [x \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - [x]\"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - [x] x \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 \"a\" [x] \"GET / HTTP/1.1\" 200 1", "auth", "auth"},
      {"1.2.3.4 - - [x] \"GETX / HTTP/1.1\"", "auth", "auth"},
      {"1.2.3.4 - - [x] \"get / HTTP/1.1\"", "auth", "auth"},
      {"1.2.3.4 - - [x] \"GET", "auth", "auth"},
      {"1.2.3.4", "auth", "auth"},
      {"\"", "auth", "auth"},
      {"", "auth", "auth"},
  };
  // Only the returned source type is checked here; what classify_line then makes of the line is
  // covered by the tables above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(effective_source_type(c.line, c.source), c.want);
  }
}

// Random short lines after a few first fields, against the form written as a regular
// expression: an address, a space, fields without a quote or bracket, a bracketed time,
// and the quoted request.
TEST(ClassifyDispatch, AuthSourceDetectionAgreesWithTheAccessLogForm) {
  // A candidate first field, and whether it is address text. Only true ones can make a line "web".
  struct First {
    std::string_view text;
    bool address;
  };
  const First firsts[] = {{"1.2.3.4", true}, {"::1", true}, {"2001:db8::5", true},
                          {"fe80::1", true}, {"host", false}, {"1.2.3", false},
                          {"", false},       {"a\"", false}, {"1.2.3.4[", false}};
  // The form applied to the text after the first field: a leading space, then optional fields free
  // of quotes and brackets ending in a space, then "[…]", a space, a quote, GET/POST/PUT and a
  // space. [^] matches any remaining character. For example, ` [x] "GET ` passes, while `[x] "GET
  // ` without the leading space fails.
  const std::regex form(R"(^ ([^"\[]* )?\[[^\]]*\] "(GET|POST|PUT) [^]*$)");
  const std::string_view alphabet = " \"[]GETPOSUx";
  std::mt19937 rng(7);
  // The fixed seed 7 makes the 50,000 lines the same on every run, so a failing line can be
  // reproduced from the printed text.
  for (int n = 0; n < 50'000; ++n) {
    const First& first = firsts[rng() % std::size(firsts)];
    // Up to 15 characters drawn from an alphabet that holds the form's punctuation and the letters
    // of the three methods. Short random strings therefore hit the form often enough to test both
    // outcomes.
    std::string rest(rng() % 16, ' ');
    for (char& ch : rest) ch = alphabet[rng() % alphabet.size()];
    const std::string line = std::string(first.text) + rest;
    // Both parts must hold. "host" followed by ` [x] "PUT x` still stays "auth", because the first
    // field is not address text.
    const bool web = first.address && std::regex_search(rest, form);
    ASSERT_EQ(effective_source_type(line, "auth"), web ? "web" : "auth") << "line: [" << line << "]";
  }
}

// A stray 0xFF byte in the user name must not drop the line. The event is still expected, with
// that byte turned into U+FFFD, whose UTF-8 is EF BF BD.
TEST(ClassifyDispatch, InvalidUtf8IsRepairedNotSkipped) {
  const auto got =
      classify_line("Failed password for invalid user a\xff b from 203.0.113.9 port 22 ssh2", "auth");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ip, "203.0.113.9");
  // The byte sits in the user name only, so the address after "from" is read unchanged, as the
  // check above shows.
  EXPECT_EQ(got->user, "a\xEF\xBF\xBD b");
}

}  // namespace
}  // namespace quellis
