#pragma once
// The keys a rule file may hold. Add a key here (and read it in rule_yaml.cpp); a key not
// in this table is an error, as is an event, action or duration that does not exist.

#include <span>

#include "common/yaml_schema.hpp"

namespace quellis {

/// Every key of a rule file, correlation stages included.
std::span<const YamlKey> rule_keys();

/// The actions a rule may take: "block", "alert" and "log".
std::span<const std::string_view> rule_actions();

}  // namespace quellis
