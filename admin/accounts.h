// What the account administration tool knows about the account file: every
// account in it, read as the login reads it, the hash methods of the
// password fields, and the problems that keep a line from working.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/// One account line, its texts copied out of the reader's buffer.
struct Account {
  int line = 0;  // line number in the file, from 1
  std::string name;
  std::string password;
  int32_t uid = 0;
  int32_t gid = 0;
  std::string fullname;
  std::string home;   // ';' already turned into ':'
  std::string shell;  // ';' already turned into ':'
};

/// A line of the file and what is wrong with it.
struct Problem {
  int line = 0;
  std::string text;
};

struct AccountFile {
  std::vector<Account> accounts;  // in file order
  std::vector<Problem> unusable;  // lines the login cannot use at all
};

/// Reads the account file at `path` line by line, in the pieces of 255
/// characters that the login reads. Comments and empty lines are skipped.
/// Returns 0, or -1 with errno set when the file cannot be opened or read.
int read_account_file(const char* path, AccountFile* out);

/// Everything in `file` that keeps an account from working as meant: the
/// unusable lines, names that only the first of several lines can use,
/// accounts without home or shell, empty password fields and password
/// fields the hash library cannot verify. In line order.
std::vector<Problem> check_accounts(const AccountFile& file);

/// The hash method of a stored password field, for people: "yescrypt",
/// "sha512crypt", "descrypt", ..., "none" for an empty field (no password
/// needed), "disabled" for a one-character field, "unknown" otherwise. A
/// locked field ("!" and the former field) gives "locked " and the method.
std::string hash_method(const char* field);

/// Whether the login can ever accept a password for `field`: the hash
/// library knows its method and gives hashes of its length. Fields that
/// are empty, one character long or locked are not hashes: false.
bool hash_verifiable(const char* field);

/// Hashes `password` with a new random salt: the library's preferred
/// method, or with `des` the traditional 13-character form. Writes the
/// hash into `out`. Returns 0, or -1 when the library failed.
int make_hash(const char* password, bool des, char* out, size_t size);
