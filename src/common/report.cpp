/*
 * Builds the report header; {0} puts SEPARATOR both above and below the title line.
 */
#include "common/report.hpp"

#include <fmt/format.h>

namespace quellis {

std::string banner(std::string_view title) {
  return fmt::format("{0}\n  Quellis v{1} - {2}\n{0}\n", SEPARATOR, VERSION, title);
}

}  // namespace quellis
