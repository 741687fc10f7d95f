// Replay line times: every line of a replayed log goes through LineClock. The input is
// one or more lines. Properties: reading a line never depends on the lines read before it
// (the clock caches the last RFC 3164 stamp), and time_of gives the line's own time or,
// for a line without one, the last time given.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "replay/replay_time.hpp"
#include "common/time_text.hpp"
#include "fuzz_check.hpp"

namespace {

using quellis::fuzz::check;

quellis::TimePoint reference() {
  static const quellis::TimePoint t = *quellis::parse_rfc3339("2025-03-30T01:30:00Z");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quellis::fuzz::use_berlin_time();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quellis::replay::LineClock shared(reference());
  quellis::TimePoint last = reference();
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    quellis::replay::LineClock fresh(reference());
    const auto alone = fresh.parse(line);
    const auto in_sequence = shared.parse(line);
    check(alone == in_sequence, "line time depends on the lines before it", line);
    const quellis::TimePoint t = shared.time_of(line);
    check(t == (alone ? *alone : last), "time_of is neither the line's time nor the last one", line);
    last = t;
    start = end + 1;
  }
  return 0;
}
