// The account file `passwd` in the configuration directory.
//
// One account per line, seven fields separated by ':':
//   name:password:uid:gid:full name:home:shell
// Lines starting with '#' are comments. In the home and shell fields every
// ':' is stored as ';' (so that drive letters survive); the reader turns
// them back. Lines are read in pieces of at most 255 characters; a longer
// line holds no account.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>

struct passwd_entry {
  const char* name;      // user name as spelled in the file
  const char* home;      // home directory, ';' already turned into ':'
  const char* fullname;  // full name
  const char* password;  // stored password hash
  const char* shell;     // shell path and its arguments, ';' turned into ':'
  int32_t uid;
  int32_t gid;
  /// Set by the lookup: whether the uid and gid fields are both written as
  /// plain numbers (pw_plain_id). The numbers above are read by the older,
  /// looser rule (pw_decimal), which takes "", "0x0BB9" or "4294967296" for
  /// 0: an account without plain ids must never start a session.
  bool ids_valid = false;
};

/// Size of the reader's line buffer: a piece of 255 characters.
constexpr size_t PW_LINE_SIZE = 256;

/// Looks an account up by name; the letters A-Z match in either case, every
/// other byte must be the same. The record and its texts live in static
/// storage that the next lookup overwrites. nullptr when ETC is unset, the
/// file cannot be read, or no line matches; an empty name matches none.
/// `error`, when given, tells the cases apart: 0 when the file was read
/// (the name is simply not in it), else why it could not be: EINVAL for
/// ETC unset or too long, or the errno of the failed open or read (ENOENT
/// for a missing file, EACCES, EISDIR, EIO, ...).
const passwd_entry* pw_find_name(const char* name, int* error = nullptr);

/// Looks an account up by uid; -1 never matches.
const passwd_entry* pw_find_uid(int32_t uid);

/// The lookup engine: the first line that matches `name` (when not nullptr
/// or empty) or else `uid` (when not -1). Only a whole line of at most 255
/// characters is an account: never a later piece of a longer line, nor its
/// first. `error` as for pw_find_name.
const passwd_entry* pw_lookup(const char* name, int32_t uid, int* error = nullptr);

/// The lookup over a text already read under the text rules (a CR LF pair
/// as one line feed, no final Ctrl-Z): the same pieces and the same answer
/// as pw_lookup gives for a file holding that text. `e`'s texts point into
/// `line` (PW_LINE_SIZE bytes).
const passwd_entry* pw_lookup_text(std::string_view text, const char* name, int32_t uid,
                                   passwd_entry* e, char* line);

/// Where a password field stands in the order pw_sample_hash takes them:
/// the dearer first (pw_hash_cost), then the earlier line. The default
/// stands before every field.
struct PwHashRank {
  uint64_t cost = UINT64_MAX;
  size_t line = 0;  // the account's place among the file's accounts
};

/// Copies the password field of the account whose hash costs the most to
/// check (pw_hash_cost; a locked field counts by what follows its '!'; the
/// first of equally dear ones) into `out`. Lets a login against an unknown
/// name (or an account without a usable hash) cost the hash work of the
/// dearest account, so that the time of the answer tells no name apart,
/// whatever the order and methods of the file's hashes. Returns 0, or -1
/// when no account has a hash that any method can check, or it does not
/// fit.
///
/// With `rank`, only the fields after *rank in that order are looked at,
/// and *rank is set to the one copied: so a caller goes on to the next
/// dearest when the hash library refuses a field that looked checkable.
int pw_sample_hash(char* out, size_t size, PwHashRank* rank = nullptr);

/// Cuts one account line (a piece as the lookup reads it, without its line
/// feed) into `e`, as the lookup does: `e`'s texts point into `line`, whose
/// separators are overwritten. Returns false for a comment or a line with
/// fewer than the four separators after name, password, uid and gid: such a
/// line holds no account for the login. Sets e->ids_valid.
bool pw_parse_line(char* line, passwd_entry* e);

/// How long a rewrite waits for another rewrite of the file to finish.
constexpr int PW_LOCK_WAIT_MS = 3000;

/// Rewrites the account file with `entry`: every line whose name is exactly
/// entry.name (letter case counts) is replaced by the entry's line, or left
/// out when entry.uid is -1; the line is appended when none matched. Other
/// lines are kept as they are and in order; every line ends in CR LF.
/// The former file is kept as "passwd.bak": a hard link, or where the file
/// system has none (link(2) fails with EPERM, EOPNOTSUPP, ENOSYS or EXDEV)
/// a copy, written as "passwd.bak.new", synced and renamed. The file is
/// swapped in whole, so readers see the old or the new file, never a part
/// or none.
///
/// Returns 0, or -1 with errno telling why, the account file then unchanged:
/// - EINVAL: ETC unset or too long, or an entry that cannot be stored (a
///   line over 255 characters, a ':' in name, password or full name, a CR or
///   LF in any field, a name starting with '#');
/// - EWOULDBLOCK: another rewrite held the file for PW_LOCK_WAIT_MS;
/// - EEXIST: the old "passwd.bak" could not be removed; the complete new
///   copy stays as "passwd.new" (as it does whenever keeping the backup
///   fails);
/// - ENAMETOOLONG: the backup had to be copied and "passwd.bak.new" does
///   not fit the path buffer;
/// - otherwise the errno of the call that failed (ENOSPC for a full disk).
int pw_update(const passwd_entry& entry);

/// A change of the account file that depends on what the file holds. The
/// whole read, check, change and write happens under the one rewrite lock
/// (passwd.lock), so that no other change can come between a check ("is the
/// name taken?", "is the uid free?") and the write it allows:
///
///   PwTransaction t;
///   if (t.begin() != 0) ...             // lock, then read the file once
///   const passwd_entry* e = t.find_name("bob");  // as the login finds it
///   t.put(changed); t.remove("eve");     // queue changes
///   if (t.commit() != 0) ...            // one rewrite with all of them
///
/// The lock is released when the object goes, committed or not.
class PwTransaction {
 public:
  PwTransaction();
  ~PwTransaction();
  PwTransaction(const PwTransaction&) = delete;
  PwTransaction& operator=(const PwTransaction&) = delete;

  /// Takes the rewrite lock, waiting up to PW_LOCK_WAIT_MS for another
  /// rewrite, and reads the account file; a missing file reads as empty.
  /// Returns 0, or -1 with errno: EINVAL when ETC is unset or too long,
  /// EWOULDBLOCK when the lock stayed taken, else that of the failed call.
  int begin();

  /// Whether the account file existed when begin() read it.
  bool existed() const;

  /// The file's text as the login reads it: a CR LF pair as one line feed,
  /// a final Ctrl-Z dropped. Valid until the object goes. Made on the first
  /// call, as a copy of the whole file: bytes() read through PwLines
  /// (pwd/lines.h) gives the same lines in place.
  std::string_view text() const;

  /// The file's bytes as begin() read them (empty when there was no file).
  /// Valid until the object goes.
  std::string_view bytes() const;

  /// The account the login finds for `name` in text(), by pw_find_name's
  /// rules, or nullptr. The record lives until the next find_name.
  const passwd_entry* find_name(const char* name);

  /// Queues a change: every line whose name is exactly entry.name is
  /// replaced by the entry's line, which is appended when none is. A later
  /// change of the same name takes the place of an earlier one. Returns 0,
  /// or -1 with errno EINVAL for an entry that pw_update refuses (a uid of
  /// -1 included: use remove).
  int put(const passwd_entry& entry);

  /// Queues the removal of every line whose name is exactly `name`. -1
  /// with EINVAL for a name that no line can have (':', CR or LF in it).
  int remove(const char* name);

  /// Writes the new file with every queued change and swaps it in, keeping
  /// the former file as "passwd.bak". Returns 0, or -1 with errno as
  /// pw_update gives it, the account file then unchanged. Ends the
  /// transaction either way.
  int commit();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// Whether an id field's text is a plain number: decimal digits only, from
/// 0 to 2147483647, with no leading zero ("0" itself is the one way to
/// write 0). No sign, blank, other character or empty text.
bool pw_plain_id(std::string_view text);

/// A decimal field: leading white space, an optional sign, digits up to the
/// first other character; no digits give 0; wraps around modulo 2^32.
int32_t pw_decimal(const char* text);
