#pragma once
// The keys config.yaml may hold. Add a key here (and read it in config.cpp); a key that is
// not in this table is an error, as is a value outside a key's words.

#include <span>

#include "common/yaml_schema.hpp"

namespace quellis {

/// Every key of config.yaml with its type and, for closed sets, its allowed words.
std::span<const YamlKey> config_keys();

/// The source types a collector may name: "auth" and the web access-log names.
std::span<const std::string_view> collector_source_types();

}  // namespace quellis
