// The last logins of the account file's accounts, kept in the
// configuration directory (`lastlog`) where the system's last-login file
// is no place for them: that file is indexed by uid, and an account's uid
// from 1879048192 on would make it a sparse file of hundreds of gigabytes.
//
// The file holds one record of kLoginRecordSize bytes per account that has
// logged in, keyed by the account's name (as the account file spells it)
// and uid, in no order; a record is found by reading the file through and
// changed in place, under a lock on the file, so its size stays that of
// the accounts that log in. A record whose name is empty is free for the
// next account. The file is made 0600 and never taken through a symbolic
// link, a hard link or when it is not a regular file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/login_records.h"

/// The file's name in the configuration directory.
constexpr char LOGIN_STORE_FILE[] = "lastlog";

/// The size of one record.
constexpr size_t kLoginRecordSize = 384;

/// Reads the last login of the account `name` with the uid `uid` into
/// `before` (time 0 when none is kept) and keeps `now` in its place.
/// Returns 0, or -1 when ETC is unset or the file cannot be used (nothing
/// is then kept).
int swap_stored_login(const char* name, int32_t uid, const LastLogin& now, LastLogin* before);

/// Forgets every login kept for the account name `name` (whatever its
/// uid): a new account of a former account's name (and maybe uid) must not
/// be shown that account's logins. Returns 0 (also when there is no file),
/// or -1 when the file cannot be changed.
int forget_stored_logins(const char* name);
