// Shared by the fuzz targets: simple models of the text rules, checks that
// stop the run with a message, and a private configuration directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

struct passwd_entry;

/// Stops the run (libFuzzer saves the input) when `ok` is false.
#define FUZZ_CHECK(ok, ...)                                                    \
  do {                                                                         \
    if (!(ok)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #ok); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fprintf(stderr, "\n");                                                   \
      abort();                                                                 \
    }                                                                          \
  } while (0)

/// A file's bytes as the text rules read them: a Ctrl-Z that is the last
/// byte is not read, each CR LF pair reads as one LF, a lone CR stays.
std::string text_of_file(const std::string& bytes);

/// `text` cut as read_piece cuts it: pieces of at most size - 1 characters,
/// each ending after the first line feed.
std::vector<std::string> pieces_of(const std::string& text, size_t size);

/// `text` as a text stream writes it: every LF as CR LF.
std::string with_crlf(const std::string& text);

/// An account as the reference reader reads it.
struct RefAccount {
  std::string name, password, fullname, home, shell;
  int32_t uid = 0, gid = 0;
};

/// One piece of the account file (without its line feed) by the reading
/// steps: a comment or a line with fewer than four ':' holds no account;
/// uid and gid as decimal fields; ';' in home and shell read as ':' (the
/// home keeps its ';' when there is no shell field).
bool ref_parse_line(std::string line, RefAccount* a);

/// Equal but for the case of the letters A-Z.
bool ref_same_name(const std::string& a, const std::string& b);

/// The accounts of a file's text in order: its whole lines of at most 255
/// characters (the line feed not counted), each parsed on its own.
std::vector<RefAccount> ref_accounts(const std::string& text);

/// The account the login finds for `name` in `text`, the first match;
/// none for the empty name.
const RefAccount* ref_find_name(const std::vector<RefAccount>& accounts, const std::string& name);

/// Checks a record the program gave against the reference's (nullptr on
/// both sides: nothing found).
void expect_account(const passwd_entry* got, const RefAccount* want, const char* what);

/// The lines of `text`, each with its line feed (the last may lack one).
std::vector<std::string> ref_lines(const std::string& text);

/// The name of an account line as a rewrite judges it, by its first piece
/// of 255 characters; false for a comment or a line without ':' there.
bool ref_line_name(const std::string& line, std::string* name);

/// The writer's line for `e`, line feed included: ':' in home and shell
/// written as ';'.
std::string ref_entry_line(const passwd_entry& e);

/// Whether a rewrite can store `e` as one line that reads back as the same
/// account: no ':' in name, password or full name, no CR or LF anywhere, a
/// name not starting with '#', at most 255 characters with the line feed.
bool ref_storable(const passwd_entry& e);

/// A fresh directory for the run (on a memory file system when there is
/// one), set as ETC; made once per process.
const std::string& fuzz_etc();

/// Writes `bytes` as the file `name` of fuzz_etc(), or removes it when
/// `exists` is false.
void put_etc_file(const std::string& name, const std::string& bytes, bool exists = true);

/// The file's bytes, or "<missing>".
std::string read_etc_file(const std::string& name);

/// A descriptor that polls as ready at once (its pipe's write end is
/// closed), so a reader's short waits for more input never wait; the reads
/// themselves go to the target's scripted read function.
int ready_fd();

/// A printable form of `s` for messages.
std::string shown(const std::string& s);
