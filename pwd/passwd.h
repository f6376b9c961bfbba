// The account file `passwd` in the configuration directory.
//
// One account per line, seven fields separated by ':':
//   name:password:uid:gid:full name:home:shell
// Lines starting with '#' are comments. In the home and shell fields every
// ':' is stored as ';' (so that drive letters survive); the reader turns
// them back. Lines are read in pieces of at most 255 characters.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct passwd_entry {
  const char* name;      // user name as spelled in the file
  const char* home;      // home directory, ';' already turned into ':'
  const char* fullname;  // full name
  const char* password;  // stored password hash
  const char* shell;     // shell path and its arguments, ';' turned into ':'
  int32_t uid;
  int32_t gid;
};

/// Size of the reader's line buffer: a piece of 255 characters.
constexpr size_t PW_LINE_SIZE = 256;

/// Looks an account up by name; the letters A-Z match in either case, every
/// other byte must be the same. The record and its texts live in static
/// storage that the next lookup overwrites. nullptr when ETC is unset, the
/// file cannot be read, or no line matches.
const passwd_entry* pw_find_name(const char* name);

/// Looks an account up by uid; -1 never matches.
const passwd_entry* pw_find_uid(int32_t uid);

/// The lookup engine: the first line that matches `name` (when not nullptr)
/// or else `uid` (when not -1).
const passwd_entry* pw_lookup(const char* name, int32_t uid);

/// Copies the password field of the first account line whose field looks
/// like a hash (two characters or more) into `out`. Lets a login against an
/// unknown name cost the same hash work as one against a known name.
/// Returns 0, or -1 when there is no such line or it does not fit.
int pw_sample_hash(char* out, size_t size);

/// Cuts one account line (a piece as the lookup reads it, without its line
/// feed) into `e`, as the lookup does: `e`'s texts point into `line`, whose
/// separators are overwritten. Returns false for a comment or a line with
/// fewer than the four separators after name, password, uid and gid: such a
/// line holds no account for the login.
bool pw_parse_line(char* line, passwd_entry* e);

/// How long a rewrite waits for another rewrite of the file to finish.
constexpr int PW_LOCK_WAIT_MS = 3000;

/// Rewrites the account file with `entry`: every line whose name is exactly
/// entry.name (letter case counts) is replaced by the entry's line, or left
/// out when entry.uid is -1; the line is appended when none matched. Other
/// lines are kept as they are and in order; every line ends in CR LF.
/// The former file is kept as "passwd.bak"; the file is swapped in whole,
/// so readers see the old or the new file, never a part or none.
///
/// Returns 0, or -1 with errno telling why, the account file then unchanged:
/// - EINVAL: ETC unset or too long, or an entry that cannot be stored (a
///   line over 255 characters, a ':' in name, password or full name, a CR or
///   LF in any field, a name starting with '#');
/// - EWOULDBLOCK: another rewrite held the file for PW_LOCK_WAIT_MS;
/// - EEXIST: the old "passwd.bak" could not be removed; the complete new
///   copy stays as "passwd.new";
/// - otherwise the errno of the call that failed (ENOSPC for a full disk).
int pw_update(const passwd_entry& entry);

/// A decimal field: leading white space, an optional sign, digits up to the
/// first other character; no digits give 0; wraps around modulo 2^32.
int32_t pw_decimal(const char* text);
