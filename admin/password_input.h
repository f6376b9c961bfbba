// How telnet-passwd takes passwords: typed twice without echo on the
// terminal, as the one line of standard input (--stdin), or as the
// 'name:password' lines of passwd --batch. Every copy is wiped when it goes.
#pragma once

#include <stddef.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "admin/command_line.h"

/// Makes a signal that ends the program give the terminal its mode at
/// start back first: the password prompt turns echo off.
void guard_terminal();

/// A password as read, wiped when it goes.
struct Secret {
  static constexpr size_t kKeep = 511;  // most characters kept of a line
  char text[kKeep + 1] = {};
  size_t length = 0;  // of the whole line, also beyond what was kept

  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { explicit_bzero(text, sizeof text); }

  bool cut() const { return length > kKeep; }
};

/// Reads one line of standard input into `s`, without its line feed.
/// Returns 1 for a line, 0 when input had ended, -1 when the read failed.
int read_input_line(Secret* s);

/// Why the password `s` is refused, or nullptr when it is fine.
const char* password_problem(const Secret& s);

/// Reads the password of --stdin: the one line of standard input. From a
/// pipe or file, anything after that line is refused rather than ignored.
int read_stdin_password(Secret* s);

/// Reads the password typed on the terminal, without echo, once or (with
/// `confirm`) twice.
int read_typed_password(bool confirm, const char* prompt, Secret* s);

/// Hashes `s` into `hash` (CRYPT_OUTPUT_SIZE bytes). 0 or kExitFailed.
int hash_password(const Secret& s, bool des, char* hash);

/// Asks for a new password, checks it and hashes it into `hash`.
int new_password_hash(const Options& opt, char* hash);

/// One line of passwd --batch: the account's name, its new password until
/// it is hashed, then the hash.
struct BatchLine {
  int line = 0;
  std::string name;
  std::string password;
  std::string hash;
  ~BatchLine() {
    explicit_bzero(password.data(), password.size());
    explicit_bzero(hash.data(), hash.size());
  }
};

/// The bad lines of a batch, reported in line order once all are known.
class BatchErrors {
 public:
  void add(int line, int status, const std::string& why) { errors_.push_back({line, status, why}); }
  bool empty() const { return errors_.empty(); }
  /// Reports every bad line; the exit status of the first.
  int report();

 private:
  struct Error {
    int line;
    int status;
    std::string why;
  };
  std::vector<Error> errors_;
};

/// Reads the 'name:password' lines of standard input, checking each
/// password. Empty lines are passed over. 0, or kExitFailed when standard
/// input cannot be read.
int read_batch(const Options& opt, std::vector<BatchLine>* lines, BatchErrors* errors);

/// One line of add --batch: a new account in the form newusers(8) reads,
/// "name:password:uid:gid:full name:home:shell", its password until it is
/// hashed, then the hash. A field left empty (or out, at the end) takes
/// the default; the password cannot hold ':'.
struct NewAccountLine {
  int line = 0;
  std::string name;
  std::string password;
  std::string hash;
  std::string uid, gid, fullname, home, shell;
  ~NewAccountLine() {
    explicit_bzero(password.data(), password.size());
    explicit_bzero(hash.data(), hash.size());
  }
};

/// Reads the lines of add --batch from standard input, checking each
/// password. Empty lines are passed over. A deque: its lines never move,
/// so no copy of a password is left behind in memory given back. 0, or kExitFailed when standard
/// input cannot be read.
int read_new_accounts(const Options& opt, std::deque<NewAccountLine>* lines, BatchErrors* errors);
