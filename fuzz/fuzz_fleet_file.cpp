// Fleet files come from other hosts through a shared directory. The input is the file
// name, a line feed, then the content. Whatever passes parse_fleet_file must hold what the
// import promises: a canonical address naming the file, an acceptable host, a time inside
// the window.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "circuit_breaker/fleet_import.hpp"
#include "circuit_breaker/fleet_sync.hpp"
#include "common/time_text.hpp"
#include "engine/classify.hpp"
#include "fuzz_check.hpp"

namespace {

using quellis::fuzz::check;

constexpr std::string_view OWN_HOST = "self";

quellis::TimePoint fixed_now() {
  static const quellis::TimePoint now = *quellis::parse_rfc3339("2026-03-01T12:00:00Z");
  return now;
}

void check_record(std::string_view name, const quellis::ParsedFleetFile& parsed,
                  const quellis::ImportSettings& settings, std::string_view input) {
  if (!parsed.record) return;
  const quellis::FleetRecord& r = *parsed.record;
  check(quellis::canonical_ip(r.ip) == r.ip, "accepted address not canonical", input);
  check(quellis::fleet_file_name(r.ip) == name, "accepted address does not name the file", input);
  check(!r.host.empty() && r.host.size() <= 255 && r.host != OWN_HOST, "accepted host", input);
  for (const char c : r.host) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7f, "control character in an accepted host", input);
  }
  const auto published = quellis::parse_rfc3339(r.timestamp);
  check(published.has_value(), "accepted timestamp does not parse", input);
  check(*published <= fixed_now() + settings.max_clock_skew, "accepted timestamp in the future",
        input);
  check(*published >= fixed_now() - std::chrono::hours(settings.max_age_hours) - std::chrono::seconds(1),
        "accepted timestamp too old", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, newline);
  const std::string_view content = input.substr(newline + 1);
  const quellis::ImportSettings settings;
  check_record(name, quellis::parse_fleet_file(name, content, fixed_now(), OWN_HOST, settings),
               settings, input);
  // Mutating the address in the content would otherwise mostly end at "ip_mismatch": try
  // the name the content's own address gives as well, to reach the tests after it.
  const auto doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    const auto ip = doc.find("ip");
    if (ip != doc.end() && ip->is_string()) {
      const std::string own_name = quellis::fleet_file_name(ip->get<std::string>());
      check_record(own_name,
                   quellis::parse_fleet_file(own_name, content, fixed_now(), OWN_HOST, settings),
                   settings, input);
    }
  }
  return 0;
}
