#include "engine/missed_line.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quellis {
namespace {

TEST(MissedLine, AuthRefusalsAndFailedRequestsLookLikeTraffic) {
  struct Case {
    std::string_view line;
    bool looks;
  };
  const Case cases[] = {
      {"host dovecot: auth-worker(42): pam(bob,203.0.113.9): unknown user", true},
      {"host sshd[7]: error: PAM: Authentication failure for illegal user x from 203.0.113.9", true},
      {"host sshd[7]: Connection closed by invalid user admin 203.0.113.9 port 22 [preauth]", true},
      {"host su: FAILED SU (to root) bob on pts/1", true},
      {"203.0.113.9 - - [10/Mar/2025:10:00:03 +0000] \"GET /missing.html HTTP/1.1\" 404 12", true},
      {"203.0.113.9 - - [10/Mar/2025:10:00:03 +0000] \"POST /api HTTP/1.1\" 503 0 \"-\" \"curl\"", true},
      // Ordinary traffic and chatter: no refusal to miss.
      {"host sshd[7]: Received disconnect from 203.0.113.9 port 22:11: Bye", false},
      {"203.0.113.9 - - [10/Mar/2025:10:00:04 +0000] \"GET /index.html HTTP/1.1\" 200 512", false},
      {"203.0.113.9 - - [10/Mar/2025:10:00:04 +0000] \"GET /index.html HTTP/1.1\" 4040 512", false},
      {"host cron[9]: (root) CMD (run-parts /etc/cron.hourly)", false},
      {"host kernel: usb 1-1: device descriptor read/64, error -71", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_auth_or_web(c.line), c.looks) << c.line;
  }
}

}  // namespace
}  // namespace quellis
