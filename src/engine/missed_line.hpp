#pragma once
// Lines the classifiers let through that still look like an attack surface's traffic:
// what a replay's --missed lists, so that an operator sees where a pattern is missing.

#include <string_view>

namespace quellis {

/// Whether `line` (cleaned, no line end) looks like authentication or web traffic worth a
/// pattern: an authentication context (sshd, pam, sudo, a login or password) together with
/// a failure word (failed, invalid, denied, refused, ...), or an HTTP request whose answer
/// was an error status (4xx, 5xx). Ordinary successful requests and unrelated daemon chatter
/// are not listed: the question is which refusals went unseen.
bool looks_like_auth_or_web(std::string_view line);

}  // namespace quellis
