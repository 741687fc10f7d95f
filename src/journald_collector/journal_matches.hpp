#pragma once
// Which journal entries count as a service's own. SYSLOG_IDENTIFIER is whatever the sender
// wrote (`logger -t sshd` by any user), so an unprivileged user could feed the daemon sshd
// lines naming any address and have it blocked. The journal records `_UID` and `_COMM` from
// the sending process's kernel credentials; those are what the reader matches on.

#include <string>
#include <vector>

namespace quellis {

/// One group of field matches that must all hold ("_UID=0", "_COMM=sshd").
using JournalMatchGroup = std::vector<std::string>;

/// The match groups for the configured identifiers, in order, without repeats: `_UID=0`
/// and `_COMM` for each. sshd and sshd-session run as root. sudo is set-user-ID root and
/// becomes root in full (real uid 0) before PAM runs, so its pam_unix failures, which
/// name a remote host and feed the sudo_failures rule, are recorded with `_UID=0`; a copy
/// named "sudo" run by a user is not. `_COMM` holds at most 15 bytes of the name.
std::vector<JournalMatchGroup> journal_matches(const std::vector<std::string>& services);

/// The groups as journalctl arguments: the fields of a group in turn, groups joined by "+".
std::vector<std::string> journal_match_args(const std::vector<JournalMatchGroup>& groups);

/// The groups as one line for a report: "_UID=0 _COMM=sshd + _UID=0 _COMM=sudo".
std::string render_journal_matches(const std::vector<JournalMatchGroup>& groups);

}  // namespace quellis
