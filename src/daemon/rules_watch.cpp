/*
 * Computes the rules directory's fingerprint from the modification times of the directory and its
 * yaml files.
 */
#include "daemon/rules_watch.hpp"

#include <algorithm>
#include <system_error>

#include "common/fs.hpp"

namespace quellis {

bool has_yaml_extension(const std::filesystem::path& name) {
  const std::string file = name.filename().string();
  const std::size_t dot = file.rfind('.');
  // Rejects a name that is only ".yaml"; "a.yaml" passes, while "a.yml" and "a.yaml.bak" do not.
  return dot != std::string::npos && dot != 0 && file.substr(dot + 1) == "yaml";
}

std::optional<long long> rules_fingerprint(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  long long newest = mtime_ns(dir).value_or(0);
  // A listing error stops the scan and keeps the newest time found so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    if (has_yaml_extension(it->path())) {
      newest = std::max(newest, mtime_ns(it->path()).value_or(0));
    }
  }
  return newest;
}

}  // namespace quellis
