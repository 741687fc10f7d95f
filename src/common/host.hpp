#pragma once

#include <string>

namespace quellis {

/// The host's name, "unknown" when it cannot be had; invalid UTF-8 is replaced.
std::string host_name();

/// True when the process runs with effective user id 0.
bool is_root();

}  // namespace quellis
