// The literal screen and the direct reading of access lines must give exactly what the
// access-log pattern and the family patterns give on every line.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "engine/classifiers.hpp"

namespace quellis {
namespace {

std::string describe(const std::optional<Classification>& c) {
  if (!c) return "none";
  return c->event_type + " ip=[" + c->ip + "]";
}

TEST(WebMatcher, FastReadingEqualsThePatterns) {
  // A line is a head of three tokens (mostly well formed) and a random tail.
  const std::string_view heads[] = {"1.2.3.4 - - [", "2001:DB8::1 - bob [", "h x y [",
                                    "1.2.3.4 -  - [", "1.2.3.4 - -[", "a b c d ["};
  const std::string_view pieces[] = {
      "10/Oct/2024:13:55:36 +0000", "]", "] ", "] \"", "\"", "\" ", " ", "GET ", "POST ",
      "/", "/admin", "/api/", "/v1/x", "/wp-login.php", "/.env", "x.sql", "../", "%2e%2e%2f",
      "%ff", "%3Cscript%3E", "<script>", "'", " or ", "1=1", "select ", " from ", "union ",
      "sleep(", "onload=", "?q=", " HTTP/1.1", " HTTP/", "HTTP/1.1\"", "\" 200", " 200 1",
      "200", "\u0661", "\u00a0", "\u2003", "\t", "\n", "[", "x", "\"GET /admin HTTP/1.1\" 404 0"};
  const std::string_view targets[] = {"/", "/index.html", "/admin", "/api/x", "/%2e%2e/etc/passwd",
                                      "/q?id=1%20or%201=1", "/x?<script>", "/.git/", "/v2/"};
  std::mt19937 rng(5);
  int events = 0;
  for (int n = 0; n < 300000; ++n) {
    std::string line(heads[rng() % std::size(heads)]);
    const auto some = [&](int max) {
      const int len = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
      for (int k = 0; k < len; ++k) line += pieces[rng() % std::size(pieces)];
    };
    if (rng() % 2 == 0) {
      // Close to a real line, with random pieces in every part.
      some(1);
      line += "] \"GET ";
      line += targets[rng() % std::size(targets)];
      some(3);
      line += rng() % 2 ? " HTTP/1.1\" " : "\" ";
      line += rng() % 4 ? "200" : "x";
      some(4);
    } else {
      some(12);
    }
    const auto fast = classify_web_line(line, WebMatcher::Fast);
    const auto regex = classify_web_line(line, WebMatcher::Regex);
    events += regex.has_value();
    ASSERT_EQ(fast, regex) << "line [" << line << "]\nfast:  " << describe(fast)
                           << "\nregex: " << describe(regex);
  }
  EXPECT_GT(events, 20000);
}

}  // namespace
}  // namespace quellis
