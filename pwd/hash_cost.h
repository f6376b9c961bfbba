// How much work a stored password hash costs to check, told from its text.
#pragma once

#include <stdint.h>

/// A rough estimate of the time one check against `field` takes (a hash,
/// or a locked one: the '!' marks before it are skipped), in nanoseconds of
/// a typical machine: enough to tell which of two fields costs more, by the
/// method and its cost parameters (rounds, cost factor, memory). 0 for a
/// field that holds no hash any method can check (empty, one character,
/// "*...", a method libxcrypt does not know, parameters cut short such as
/// "$7$C"). The hash work of an unknown name must
/// equal the dearest account of the file, and this ranks them without
/// computing a single hash.
uint64_t pw_hash_cost(const char* field);
