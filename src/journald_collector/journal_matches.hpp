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

/// The match groups for the configured identifiers, in order, without repeats. sshd and
/// sshd-session (and any other name) run as root: `_UID=0` and `_COMM`. sudo logs with
/// the credentials of the user who ran it, so only `_COMM=sudo`; its lines carry no
/// remote address and never lead to a block. `_COMM` holds at most 15 bytes of the name.
std::vector<JournalMatchGroup> journal_matches(const std::vector<std::string>& services);

/// The groups as journalctl arguments: the fields of a group in turn, groups joined by "+".
std::vector<std::string> journal_match_args(const std::vector<JournalMatchGroup>& groups);

/// The groups as one line for a report: "_UID=0 _COMM=sshd + _COMM=sudo".
std::string render_journal_matches(const std::vector<JournalMatchGroup>& groups);

}  // namespace quellis
