/*
 * One flag links the two calls: failed warns only on the first failure after a success, and
 * succeeded logs only after such a warning.
 */
#include "ingest/read_error_report.hpp"

#include <system_error>

namespace quellis {

void ReadErrorReport::failed(spdlog::logger& logger, std::string_view path, int errnum) {
  if (m_reported) {
    return;
  }
  m_reported = true;
  logger.warn("Cannot read log file {}: {}", path, std::generic_category().message(errnum));
}

void ReadErrorReport::succeeded(spdlog::logger& logger, std::string_view path) {
  if (!m_reported) {
    return;
  }
  m_reported = false;
  logger.info("Log file readable again: {}", path);
}

}  // namespace quellis
