// What the account administration tool knows about the account file: every
// account in it, read as the login reads it, the hash methods of the
// password fields, the rules for what a new account may hold, and the
// problems that keep a line from working.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "pwd/passwd.h"

/// One account as the login reads it from a line, its texts copied out of
/// the reader's buffer.
struct Account {
  int line = 0;  // line number in the file, from 1
  std::string name;
  std::string password;
  std::string uid_text;  // the uid field as written
  std::string gid_text;  // the gid field as written
  int32_t uid = 0;       // the uid as the login's decimal reading gives it
  int32_t gid = 0;
  std::string fullname;
  std::string home;   // ';' already turned into ':'
  std::string shell;  // ';' already turned into ':'
};

/// A line of the file and what is wrong with it, or (a warning) what an
/// administrator should know about it although the login can use it.
struct Problem {
  int line = 0;
  std::string text;
  bool warning = false;
};

/// A line too long for the login to read whole (over 255 characters with
/// its line end): no account, neither the line nor a piece of it, since
/// its last field may be cut anywhere. Kept to say why a name in it is not
/// an account.
struct OverlongLine {
  int line = 0;
  std::string name;                 // the text before its first ':'
  std::vector<std::string> inside;  // names of later 255-character pieces that read as lines
};

struct AccountFile {
  std::vector<Account> accounts;       // in file order
  std::vector<Problem> unusable;       // lines the login cannot use as they are meant
  std::vector<OverlongLine> overlong;  // in file order

  /// The account the login finds for `name`: the first whose name matches
  /// with the letters A-Z in either case. nullptr when none does.
  const Account* find(const char* name) const;

  /// The first over-long line that starts with `name` (in the login's
  /// letter case rule), or nullptr.
  const OverlongLine* overlong_named(const char* name) const;

  /// The first over-long line that holds `name` in a later piece, or
  /// nullptr.
  const OverlongLine* overlong_holding(const char* name) const;
};

/// The account in a record as pw_parse_line cut it from a piece (its texts
/// still pointing into that piece), with the uid and gid fields as written.
Account account_of(const passwd_entry& e, int line = 0);

/// Whether the login takes the names `a` and `b` for one: equal but for
/// the case of the letters A-Z (bytes above 127 must be equal).
bool same_login_name(std::string_view a, std::string_view b);

/// Parses the account file's text, as read under the text rules (a CR LF
/// pair as one line feed, no final Ctrl-Z), as the login reads it: a line
/// of more than 255 characters (more than the login reads at once; its
/// line end does not count) is no account and is kept in `overlong`.
/// Comments and empty lines are skipped. With `only_name`, only the lines
/// the login takes for that name are looked at (a change of one account
/// need not build a million others): `accounts` holds its accounts and
/// `unusable` the problems of its lines and of the over-long ones; every
/// over-long line is kept, with only that name among its `inside` names.
void parse_accounts(std::string_view text, AccountFile* out, const char* only_name = nullptr);

/// As parse_accounts, over the file's bytes as they are (a transaction's
/// bytes()), read under the text rules where they lie: the same result as
/// parse_accounts over their text, without making the text.
void parse_account_bytes(std::string_view bytes, AccountFile* out, const char* only_name = nullptr);

/// Reads the whole file at `path` under the text rules into `text`.
/// Returns 0, or -1 with errno set when it cannot be opened or read.
int read_file_text(const char* path, std::string* text);

/// Reads the account file at `path` under the text rules and parses it.
/// Returns 0, or -1 with errno set when the file cannot be opened or read.
int read_account_file(const char* path, AccountFile* out);

/// Everything in `file` that keeps an account from working as meant: the
/// unusable lines (too few fields, over-long lines, a byte-order mark, a CR
/// inside a line), lines with an empty name, names that only the first of
/// several lines can use, uid and gid fields that are not plain decimal
/// numbers, uids and gids that this system gives another user or group,
/// empty home and shell fields and empty password fields. And, as
/// warnings, what an administrator should know although the login can use
/// the line: names the tool refuses for new accounts (a system user's name
/// in other letters among them), uids held twice,
/// accounts with uid 0, password fields that look like hashes the library
/// cannot verify, and homes and shells that this system lacks (the file
/// may be made for another). In line order.
std::vector<Problem> check_accounts(const AccountFile& file);

/// What this system lacks of `a`'s home (when `home`) and shell (when
/// `shell`): a home that is missing, cannot be reached or is no directory,
/// a shell program (as the session takes it from the field) that is
/// missing, cannot be reached or is not executable. Texts for people, in
/// that order.
std::vector<std::string> missing_paths(const Account& a, bool home, bool shell);

/// Why `name` cannot be the name of a new account, or "" when it can.
/// Always refused: the empty name, "." and "..", more characters than the
/// login reads (MAX_NAME_LENGTH), ':', '/', blanks, control characters, a
/// leading '#' (a comment), '+' or '-'. Refused unless `badname`, as the
/// system's useradd does: bytes other than letters, digits, '_', '.', '-'
/// and a final '$', a name of digits only, and more than 32 characters.
std::string name_problem(std::string_view name, bool badname);

/// Most characters of a name that the login reads: a longer typed name
/// never finds an account.
constexpr size_t MAX_NAME_LENGTH = 63;

/// Most characters of a password that the login reads: it keeps the first
/// 63 typed, so a longer password could never be typed whole.
constexpr size_t MAX_PASSWORD_LENGTH = 63;

/// A user or group id given on the command line: one or more ASCII digits
/// with a value from 0 to 2147483647. -1 for anything else ("", "-5",
/// "12x", " 7", "99999999999").
int64_t parse_id(std::string_view text);

/// Whether the uid or gid field `text` is a plain id, the only form the
/// login accepts: as pw_plain_id says (digits only, 0 to 2147483647, no
/// leading zero, so that a uid of 0 is written exactly "0").
bool plain_id_field(std::string_view text);

/// The hash method of a stored password field, for people: "yescrypt",
/// "sha512crypt", "descrypt", ..., "none" for an empty field (no password
/// needed), and "disabled" for every other field that is no hash ("*",
/// "*LK*", "x"): no password matches it. A locked field ("!" and the former
/// field) gives "locked " and the method of the former field.
std::string hash_method(const char* field);

/// Whether the login can ever accept a password for `field`: the hash
/// library knows its method and gives hashes of its length. Fields that
/// are empty, one character long or locked are not hashes: false.
bool hash_verifiable(const char* field);

/// Hashes `password` with a new random salt: the library's preferred
/// method, or with `des` the traditional 13-character form. Writes the
/// hash into `out`. Returns 0, or -1 when the library failed.
int make_hash(const char* password, bool des, char* out, size_t size);
