#pragma once
// Classification of one raw log line into a security event, with the built-in pattern
// catalogue (RE2, linear time: every line an attacker can make a server log passes here).

#include <optional>
#include <string>
#include <string_view>

#include "engine/security_event.hpp"

namespace quellis {

/// Classifies `line` read by a collector of `source_type`. Web source types ("web", "http",
/// "nginx", "apache", "access", any case) parse access-log lines; every other source type
/// parses authentication lines. Pure and thread-safe; nullopt when the line carries no event.
std::optional<Classification> classify_line(std::string_view line, std::string_view source_type);

/// The source type the pipeline classifies with: "web" for a line from source "auth" that
/// has_web_server_form, otherwise `source_type` itself.
std::string_view effective_source_type(std::string_view line, std::string_view source_type);

/// True when `line` has a web server's access-log form: an IP address first, then after
/// the identity and user fields (no quote among them) a bracketed time, then a space and a
/// quoted request starting "GET ", "POST " or "PUT ". Text quoted inside another program's
/// message never qualifies.
bool has_web_server_form(std::string_view line);

/// Canonical text of a valid IPv4/IPv6 address (RFC 5952 for IPv6; an IPv4-mapped IPv6
/// address in any spelling becomes dotted IPv4); anything else comes back trimmed but
/// otherwise as written.
std::string normalize_ip(std::string_view text);

/// The canonical text as normalize_ip gives it when `text` (not trimmed) is a valid
/// address written in ASCII; nullopt otherwise.
std::optional<std::string> canonical_ip(std::string_view text);

/// Percent-decodes a request target ("+" stays). Returns "" when the decoded bytes are not
/// valid UTF-8; the input unchanged when it holds no "%".
std::string percent_decode(std::string_view target);

/// True when `source_type` (any case) names a web access log.
bool is_web_source(std::string_view source_type);

}  // namespace quellis
