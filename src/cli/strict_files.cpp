/*
 * Gathers the load errors of the breaker configuration and the egress policy, breaker first, split
 * into one entry per non-empty line.
 */
#include "cli/strict_files.hpp"

#include "circuit_breaker/breaker_config.hpp"
#include "egress/egress_policy.hpp"

namespace quellis::cli {
namespace {

// Splits on \n and drops empty pieces, so "a\n\nb\n" gives a and b. A last line without a newline
// is still kept.
void add_lines(const std::string& text, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> side_file_errors(const Root& root) {
  std::vector<std::string> out;
  if (const auto breaker = try_load_breaker_config(root); !breaker) {
    add_lines(breaker.error().message, out);
  }
  if (const auto egress = try_load_egress_policy(root); !egress) {
    add_lines(egress.error().message, out);
  }
  return out;
}

}  // namespace quellis::cli
