// Checking a typed password against an account's stored password field.
#pragma once

/// Whether `typed` is the password for the stored field `stored`. An empty
/// field means the account has no password: anything passes. Otherwise the
/// field is the hash setting: crypt(typed, stored) must give `stored` again,
/// byte for byte. A field the hash routine refuses (a single character, a
/// locked "!..." or "*" field, an unknown method) never matches.
bool password_matches(const char* typed, const char* stored);

/// Does the hash work of one check of `typed` against `setting` and forgets
/// the result: a login for an unknown name then takes as long as one for a
/// known name.
void spend_hash_work(const char* typed, const char* setting);
