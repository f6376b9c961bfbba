// The processes of the machine as /proc shows them, for the tests and the
// programs that run their daemons.
#pragma once

#include <sys/types.h>

#include <vector>

/// The processes whose parent is `parent` (zombies included).
std::vector<pid_t> children_of(pid_t parent);
