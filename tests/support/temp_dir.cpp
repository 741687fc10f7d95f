/*
 * Makes a uniquely named directory under the system temp path, writes files into it on request,
 * and deletes it and everything in it when the object is destroyed.
 */
#include "temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quellis::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quellis-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl, so tmpl then holds the created name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  const auto p = m_path / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

}  // namespace quellis::test
