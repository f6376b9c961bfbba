// Programs that tests start as root are kept away from the machine's login
// records and system log (see records.h).
#pragma once

#include <string>

/// In the calling process: a mount namespace of its own in which the
/// system's utmp, wtmp, btmp and lastlog files are `dir`'s files "utmp",
/// "wtmp", "btmp" and "lastlog" and the system log's socket /dev/log is `dir`'s socket "log"
/// (and /etc/passwd, /etc/group and /etc/shadow its "etc-passwd",
/// "etc-group" and "etc-shadow", when it has them); or,
/// when `dir` is empty, stand-ins that keep nothing. Returns 0, or -1 when
/// this process is not root or the namespace could not be made as asked.
int isolate_records(const std::string& dir);
