#pragma once
// What every target does when a property fails: say which one and on what input, then
// abort so that libFuzzer keeps the input as a crash artifact.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quellis::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s on input [%.*s]\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view input) {
  if (!ok) fail(what, input);
}

// Local time with daylight saving time (gap and repeated hour) and, before 1893, a mean solar
// offset of seconds (+00:53:28). The rule string gives the first where the zone database is
// not installed.
inline void use_berlin_time() {
  const bool database = ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
  ::setenv("TZ", database ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

}  // namespace quellis::fuzz
