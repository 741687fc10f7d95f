// The direct reading of the authentication rows must give exactly what the catalogue's
// RE2 patterns give. Random messages are assembled from the pieces the rows look for,
// with Unicode spaces and digits among them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "engine/classifiers.hpp"

namespace quellis {
namespace {

std::string describe(const std::optional<Classification>& c) {
  if (!c) return "none";
  return c->event_type + " ip=[" + c->ip + "] user=[" + c->user.value_or("<none>") + "]";
}

TEST(AuthMatcher, FastReadingEqualsThePatterns) {
  const std::string_view pieces[] = {
      "Failed password for ", "Failed publickey for ", "Failed p", "invalid user ",
      "Invalid user ", "Connection closed by invalid user ",
      "maximum authentication attempts exceeded for ",
      "pam_unix(sudo:auth): authentication failure", "Accepted password for ",
      "Accepted publickey for ", "session opened for user ", "message repeated 2 times: [",
      "]", " from ", "from ", " port ", "port", "22", "7", "1.2.3.4", "2001:db8::1", "::",
      "fe", "host.example", "root", "x", " ", "  ", "\t", "\r", "rhost=", "user=", " ssh2",
      ": ", "[preauth]", "Mar  1 14:02:07 host sshd[42]: ", "2024-03-01T14:02:07+0000 h x: ",
      "Mar 12 14:02:07.5Z ", "sshd[1]: ", "error: ", "\u00a0", "\u2003", "\u0661", "\uff11", "\u00e9", "e\u0301", "\n"};
  std::mt19937 rng(99);
  int events = 0;
  for (int n = 0; n < 300000; ++n) {
    // Rows count only at the start of a message: many lines start with a header (good or
    // damaged) and a row's text, as real ones do.
    const std::string_view headers[] = {"Mar  1 14:02:07 host sshd[42]: ",
                                        "Mar 12 14:02:07.5 h sshd: ",
                                        "Mar 1 14:02:07 h t:",
                                        "2024-03-01T14:02:07.25+00:00 h x[1]: ",
                                        "2024-03-01T14:02:07+0 h x: ",
                                        "sshd[1]: ",
                                        "error: ",
                                        "Mar  1 14:02:07 sshd[42]: ",
                                        ""};
    std::string line;
    if (rng() % 2 == 0) line = headers[rng() % std::size(headers)];
    if (rng() % 2 == 0) line += pieces[rng() % 11];
    const int len = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) {
      // Newlines split the message into segments; keep them rarer than other pieces.
      std::size_t i = rng() % std::size(pieces);
      if (i == std::size(pieces) - 1 && rng() % 3 != 0) i = rng() % (std::size(pieces) - 1);
      line += pieces[i];
    }
    const auto fast = classify_auth_line(line, AuthMatcher::Fast);
    const auto regex = classify_auth_line(line, AuthMatcher::Regex);
    events += regex.has_value();
    ASSERT_EQ(fast, regex) << "line [" << line << "]\nfast:  " << describe(fast)
                           << "\nregex: " << describe(regex);
  }
  EXPECT_GT(events, 20000);
}

}  // namespace
}  // namespace quellis
