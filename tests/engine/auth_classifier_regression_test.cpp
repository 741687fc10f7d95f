// Inputs the classify_auth fuzz target found, kept so that the fix stays. Each goes through
// classify_line and both ways of reading the authentication rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/classifiers.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

// The sudo row took any rhost value as the event address: a host name, or a network such
// as "0.0.0.0/0" that the firewall accepts as a block target, from a line any local user
// can log. A value that is not address text now makes the row not match, as the address of
// every other row must be address text; address text that is no address stays as written.
TEST(ClassifyAuthRegression, SudoRhostMustBeAddressText) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::optional<std::string_view> want_ip;  // of a sudo_fail event; nullopt: no event
  };
  const Case cases[] = {
      {"fuzz input",
       "sudo: pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 euid=0 "
       "tty=/dev/pts/1 ruser=bob rhost=203.0.1u3.5  user=bob",
       std::nullopt},
      {"network", "sudo: pam_unix(sudo:auth): authentication failure; rhost=0.0.0.0/0 user=root",
       std::nullopt},
      {"IPv6 network", "sudo: pam_unix(sudo:auth): authentication failure; rhost=::/0 user=root",
       std::nullopt},
      {"host name", "sudo: pam_unix(sudo:auth): authentication failure; rhost=host.example user=root",
       std::nullopt},
      {"address", "sudo: pam_unix(sudo:auth): authentication failure; rhost=2001:DB8::1 user=root",
       "2001:db8::1"},
      {"address text that is no address stays as written",
       "sudo: pam_unix(sudo:auth): authentication failure; rhost=010.0.0.1 user=root", "010.0.0.1"},
      {"white space only is no remote host",
       "sudo: pam_unix(sudo:auth): authentication failure; rhost=\u00a0 user=root", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = classify_line(c.line, "auth");
    if (c.want_ip) {
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->event_type, "sudo_fail");
      EXPECT_EQ(event->ip, *c.want_ip);
    } else {
      EXPECT_FALSE(event.has_value()) << event->ip;
    }
    EXPECT_EQ(classify_auth_line(c.line, AuthMatcher::Fast), event);
    EXPECT_EQ(classify_auth_line(c.line, AuthMatcher::Regex), event);
  }
}

}  // namespace
}  // namespace quellis
