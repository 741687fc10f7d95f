/*
 * Maps fixed absolute paths under a configurable base. resolve strips leading slashes so that the
 * path joins under the base.
 */
#include "common/root.hpp"

namespace quellis {

Root::Root(std::filesystem::path base) : m_base(std::move(base)) {}

std::filesystem::path Root::resolve(std::string_view absolute) const {
  std::string_view rel = absolute;
  // Joining with an absolute right-hand side would discard m_base. Example: base "/tmp/t" with
  // "/etc/quellis" gives "/tmp/t/etc/quellis".
  while (!rel.empty() && rel.front() == '/') {
    rel.remove_prefix(1);
  }
  if (is_system()) {
    return std::filesystem::path("/") / rel;
  }
  return m_base / rel;
}

std::filesystem::path Root::state_file(std::string_view name) const {
  return state_dir() / name;
}

}  // namespace quellis
