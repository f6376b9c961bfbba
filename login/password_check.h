// Checking a typed password against an account's stored password field.
#pragma once

/// Whether `typed` is the password for the stored field `stored`. An empty
/// field means the account has no password: anything passes. Otherwise the
/// field is the hash setting: crypt(typed, stored) must give `stored` again,
/// byte for byte. A field the hash routine refuses (a single character, a
/// "*" field, an unknown method) never matches. A locked field ('!' before
/// the hash) never matches either, but the hash behind the '!' is computed
/// all the same, so that locking an account does not change how long its
/// check takes.
///
/// `hashed`, when given, tells whether a hash was computed: false for a
/// field that holds none ("", "*", "!", "*LK*", a method the routine
/// refuses), whose check answers at once; the caller then spends the work
/// with spend_hash_work, so that the time of the answer does not tell.
bool password_matches(const char* typed, const char* stored, bool* hashed = nullptr);

/// Does the hash work of one check of `typed` against `setting` (after the
/// '!' of a locked field) and forgets the result: a login for an unknown
/// name or an account without a hash then takes as long as one for a known
/// name. Returns whether a hash was computed.
bool spend_hash_work(const char* typed, const char* setting);

/// Called with the setting of every hash computed, for tests that count the
/// work; nullptr (the default): nothing is called.
using HashObserver = void (*)(const char* setting);
void set_hash_observer(HashObserver observer);
