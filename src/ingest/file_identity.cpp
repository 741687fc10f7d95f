#include "ingest/file_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quellis {

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

std::optional<Fingerprint> fingerprint_of(int fd, std::uint64_t length) {
  const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, Fingerprint::FINGERPRINT_BYTES));
  std::array<unsigned char, Fingerprint::FINGERPRINT_BYTES> buf{};
  std::uint32_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::uint32_t>(n);
  }
  // FNV-1a: not a defence against a forger (who can write the log anyway), only a way to
  // tell one file's start from another's.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint32_t i = 0; i < want; ++i) {
    hash = (hash ^ buf[i]) * 0x100000001b3ULL;
  }
  return Fingerprint{want, hash};
}

}  // namespace quellis
