// Real log samples, read in place: every line classifies, the direct readings agree with
// the patterns on every line, and the addresses agree with the samples' own labels.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"
#include "engine/pattern_syntax.hpp"

namespace quellis {
namespace {

// Beside the checkout, or beside the directory that holds the developers' worktrees.
std::filesystem::path corpora() {
  const std::filesystem::path source(QUELLIS_SOURCE_DIR);
  for (const auto& base : {source.parent_path(), source.parent_path().parent_path()}) {
    if (std::filesystem::is_directory(base / "shared" / "corpora")) return base / "shared" / "corpora";
  }
  return source.parent_path() / "shared" / "corpora";
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log lines a sample file holds, as a collector would read them: the structured CSV
// exports, read-me and licence files hold none, and the rule-test files hold one after
// each "log N pass = " or "log N fail = ".
std::vector<std::string> log_lines(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() == ".csv" || path.extension() == ".md" || name.starts_with("LICENSE")) {
    return {};
  }
  std::vector<std::string> lines = read_lines(path);
  if (path.extension() != ".ini") return lines;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    for (const std::string_view marker : {" pass = ", " fail = "}) {
      const std::size_t at = line.find(marker);
      if (line.starts_with("log ") && at != std::string::npos) {
        out.push_back(line.substr(at + marker.size()));
        break;
      }
    }
  }
  return out;
}

#define REQUIRE_CORPORA()                                                  \
  if (!std::filesystem::is_directory(corpora())) {                         \
    GTEST_SKIP() << "no corpora at " << corpora();                         \
  }

std::string describe(const std::optional<Classification>& c) {
  if (!c) return "none";
  return c->event_type + " ip=[" + c->ip + "] user=[" + c->user.value_or("<none>") + "]";
}

TEST(Corpus, EveryLineClassifiesAndTheDirectReadingsAgree) {
  REQUIRE_CORPORA();
  std::size_t lines = 0;
  std::map<std::string, std::size_t> events;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpora())) {
    if (!entry.is_regular_file()) continue;
    for (const std::string& raw : read_lines(entry.path())) {
      ++lines;
      for (const std::string_view source : {"auth", "nginx"}) {
        if (const auto c = classify_line(raw, source)) ++events[c->event_type];
      }
      const std::string repaired = utf8_lossy(raw);
      const std::string_view line = trim_unicode(repaired);
      if (line.empty()) continue;
      const auto auth_fast = classify_auth_line(line, AuthMatcher::Fast);
      const auto auth_regex = classify_auth_line(line, AuthMatcher::Regex);
      ASSERT_EQ(auth_fast, auth_regex) << entry.path() << ": " << line << "\nfast:  "
                                       << describe(auth_fast) << "\nregex: " << describe(auth_regex);
      const auto web_fast = classify_web_line(line, WebMatcher::Fast);
      const auto web_regex = classify_web_line(line, WebMatcher::Regex);
      ASSERT_EQ(web_fast, web_regex) << entry.path() << ": " << line << "\nfast:  "
                                     << describe(web_fast) << "\nregex: " << describe(web_regex);
    }
  }
  EXPECT_GT(lines, 50000u);
  // The kinds of line the samples hold (they have no sudo line and few web attacks).
  for (const char* type : {"auth_fail", "invalid_user", "auth_success", "auth_key_success",
                           "session_opened", "web_scan"}) {
    EXPECT_GT(events[type], 0u) << type;
  }
}

// fail2ban labels each failure line with the address it must yield. Where a line is one
// of ours, the address must be the same. One labelled line cannot be: in
//   Failed password for invalid user test from 127.0.0.1 port 58946 ssh2: from 10.10.1.2 port 55555 ssh2
// the label reads the tail as sshd's auth-info, but sshd logs no auth-info for password
// logins, and the line is exactly what the client at 10.10.1.2 produces with the user name
// "test from 127.0.0.1 port 58946 ssh2:". The address sshd appended last is the one taken.
TEST(Corpus, AddressesAgreeWithTheSampleLabels) {
  REQUIRE_CORPORA();
  std::size_t compared = 0;
  for (const char* name : {"sshd", "sshd-journal"}) {
    const auto lines = read_lines(corpora() / "fail2ban-auth-logs" / name);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string_view label = "# failJSON: ";
      if (!lines[i].starts_with(label)) continue;
      const auto json = nlohmann::json::parse(lines[i].substr(label.size()), nullptr, false);
      if (json.is_discarded() || !json.value("match", false) || !json.contains("host")) continue;
      const std::string& line = lines[i + 1];
      const auto c = classify_line(line, "auth");
      if (!c || c->ip == "local") continue;
      SCOPED_TRACE(line);
      std::string want = normalize_ip(json["host"].get<std::string>());
      if (line.ends_with("ssh2: from 10.10.1.2 port 55555 ssh2")) want = "10.10.1.2";
      EXPECT_EQ(c->ip, want);
      ++compared;
    }
  }
  EXPECT_GT(compared, 30u);
}

TEST(Corpus, InjectedUserNamesYieldTheAddressSshdAppended) {
  REQUIRE_CORPORA();
  struct Case {
    std::string_view suffix;  // the end of a line in the sshd sample
    std::string_view ip;
    std::string_view user;
  };
  const Case cases[] = {
      {"Failed password for invalid user test from 10.10.1.2 port 55555 ssh2 from 127.0.0.1 "
       "port 58946 ssh2",
       "127.0.0.1", "test from 10.10.1.2 port 55555 ssh2"},
      {"Failed password for invalid user from 10.10.1.1 from 127.0.0.1 port 58946 ssh2",
       "127.0.0.1", "from 10.10.1.1"},
      {"Failed password for user from 127.0.0.1 port 20000 ssh1: ruser from 1.2.3.4",
       "127.0.0.1", "user"},
  };
  const auto lines = read_lines(corpora() / "fail2ban-auth-logs" / "sshd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.ends_with(c.suffix); });
    ASSERT_NE(it, lines.end());
    const auto got = classify_line(*it, "auth");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->event_type, "auth_fail");
    EXPECT_EQ(got->ip, c.ip);
    EXPECT_EQ(got->user, c.user);
  }
}

// The authentication rows as first written, with `(\S+)` for the user: on every sample
// line that carries no injected text the result must be theirs.
class WrittenRows {
 public:
  WrittenRows() {
    const char* rows[][2] = {
        {R"(Failed (?:password|publickey) for (?:invalid user )?(\S+) from ([\da-fA-F.:]+) port (\d+))",
         "auth_fail"},
        {R"(Invalid user (\S+) from ([\da-fA-F.:]+) port (\d+))", "invalid_user"},
        // Recognised but no event: the connection's "Invalid user" line counted the probe.
        {R"(Connection closed by invalid user (\S+) ([\da-fA-F.:]+) port (\d+))", ""},
        {R"(maximum authentication attempts exceeded for (?:invalid user )?(\S+) from ([\da-fA-F.:]+))",
         "auth_fail"},
        {R"(pam_unix\(sudo:auth\): authentication failure.*?(?:rhost=(\S*)).*user=(\S+))",
         "sudo_fail"},
        {R"(Accepted password for (\S+) from ([\da-fA-F.:]+) port (\d+))", "auth_success"},
        {R"(Accepted publickey for (\S+) from ([\da-fA-F.:]+) port (\d+))", "auth_key_success"},
        {R"(session opened for user (\S+))", "session_opened"},
    };
    for (const auto& [pattern, type] : rows) {
      m_rows.push_back({std::make_unique<RE2>(to_re2_syntax(pattern)), type});
    }
    m_unwrap = std::make_unique<RE2>(to_re2_syntax(R"(message repeated (\d+) times: \[\s*(.*?)\s*\])"));
  }

  std::optional<Classification> classify(std::string_view line) const {
    re2::StringPiece message(line.data(), line.size());
    re2::StringPiece count, inner;
    if (RE2::PartialMatch(message, *m_unwrap, &count, &inner)) message = inner;
    const bool sudo = std::string(message.data(), message.size()).find("sudo") !=
                      std::string::npos;  // "sudo" is lower-case in the pattern
    for (const auto& [re, type] : m_rows) {
      if (type == "sudo_fail" && !sudo) continue;
      re2::StringPiece g1, g2;
      const RE2::Arg a1(&g1), a2(&g2);
      const RE2::Arg* args[] = {&a1, &a2};
      const int n = std::min(2, re->NumberOfCapturingGroups());
      if (!RE2::PartialMatchN(message, *re, args, n)) continue;
      if (type.empty()) return std::nullopt;
      Classification c;
      c.event_type = type;
      if (type == "sudo_fail") {
        c.user = std::string(g2.data(), g2.size());
        c.ip = g1.empty() ? "local" : normalize_ip(std::string_view(g1.data(), g1.size()));
      } else if (type == "session_opened") {
        c.user = std::string(g1.data(), g1.size());
        c.ip = "local";
      } else {
        c.user = std::string(g1.data(), g1.size());
        c.ip = normalize_ip(std::string_view(g2.data(), g2.size()));
      }
      return c;
    }
    return std::nullopt;
  }

 private:
  struct Row {
    std::unique_ptr<RE2> re;
    std::string type;
  };
  std::vector<Row> m_rows;
  std::unique_ptr<RE2> m_unwrap;
};

// The written rows match anywhere in the message; ours only at its start. On real lines
// that makes no difference: no event of theirs is lost.
TEST(Corpus, WithoutInjectedTextTheResultIsTheWrittenRows) {
  REQUIRE_CORPORA();
  const WrittenRows written;
  std::size_t differing = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpora())) {
    if (!entry.is_regular_file()) continue;
    for (const std::string& raw : log_lines(entry.path())) {
      const std::string repaired = utf8_lossy(raw);
      const std::string_view line = trim_unicode(repaired);
      if (line.empty()) continue;
      const auto ours = classify_line(line, "auth");
      const auto theirs = written.classify(line);
      if (ours == theirs) continue;
      ++differing;
      // Only a line with a second address text, or a user name that is empty or holds a
      // space, may differ.
      SCOPED_TRACE(line);
      ASSERT_TRUE(ours.has_value());
      const std::size_t from_count = [&] {
        std::size_t n = 0;
        for (auto p = line.find(" from "); p != std::string_view::npos; p = line.find(" from ", p + 1)) ++n;
        return n;
      }();
      EXPECT_TRUE(from_count >= 2 || ours->user->empty() ||
                  ours->user->find(' ') != std::string::npos)
          << "ours: " << describe(ours) << "\nwritten: " << describe(theirs);
    }
  }
  EXPECT_GT(differing, 0u);  // the samples do contain injected lines
}

}  // namespace
}  // namespace quellis
