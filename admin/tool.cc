/*
 * Gives the commands their messages, their column output and their access to the account file. A
 * command that only reads goes through read_only; one that changes calls begin_edit first,
 * find_account if the account must exist, put_account to queue the new line, and commit_edit last
 * to write it. These steps share one Edit, whose transaction supplies the bytes for parsing. A
 * step that fails prints its own message and returns the exit status, so that the caller need only
 * pass it on.
 */
#include "admin/tool.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "etcfiles/login_store.h"
#include "platform/home_dir.h"

void error(const char* format, ...) {
  fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) {
  fprintf(stderr, "%s: warning: ", kProgram);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

// The first row fixes the number of columns: no later row may have more cells, because `width` has
// no entry for them.
void print_columns(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return;
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); c++) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); c++) {
      line += row[c];
      // Pads to the column's width plus two: in a column of width 6, a cell of 4 bytes gets 4
      // blanks. The last cell gets none, so no padding trails the line.
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
}

// Looks for the most telling cause first: a held lock, then a path that is no regular file, then a
// directory that is missing or is none. Only when these explain nothing is the text of `why`
// printed.
void report_read_error(const Context& ctx, int why, bool locking) {
  const char* what = locking ? "lock and read" : "read";
  if (why == EWOULDBLOCK && locking) {
    error("%s is being changed by another process; try again (nothing changed)", ctx.path);
    return;
  }
  switch (path_kind(ctx.path)) {
    case PathKind::kDirectory:
      error("%s is a directory, not an account file", ctx.path);
      return;
    case PathKind::kOther:
      error("%s is not a regular file", ctx.path);
      return;
    default:
      break;
  }
  const char* dir = ctx.dir.empty() ? "/" : ctx.dir.c_str();
  switch (path_kind(dir)) {
    case PathKind::kMissing:
      error("cannot %s %s: the directory %s does not exist", what, ctx.path, dir);
      return;
    case PathKind::kDirectory:
    case PathKind::kUnreachable:
      break;
    default:
      error("cannot %s %s: %s is not a directory", what, ctx.path, dir);
      return;
  }
  error("cannot %s %s: %s", what, ctx.path, strerror(why));
}

/// Says what became of the file when a rewrite failed.
void report_commit_error(const Context& ctx, int why) {
  std::string fresh = std::string(ctx.path) + ".new";
  if (why == EEXIST) {
    error("cannot replace the old backup %s.bak; %s is unchanged and the new copy is kept as %s",
          ctx.path, ctx.path, fresh.c_str());
  } else if (path_kind(fresh.c_str()) != PathKind::kMissing) {
    error("cannot rewrite %s: %s; the file is unchanged and the new copy is kept as %s", ctx.path,
          strerror(why), fresh.c_str());
  } else {
    error("cannot rewrite %s: %s; the file is unchanged", ctx.path, strerror(why));
  }
}

int read_only(const Context& ctx, ReadFile* in, bool missing_ok) {
  if (read_file_text(ctx.path, &in->text) == 0) {
    parse_accounts(in->text, &in->file);
    return kExitOk;
  }
  int why = errno;
  const char* dir = ctx.dir.empty() ? "/" : ctx.dir.c_str();
  // ENOENT alone does not tell a missing file from a missing directory, so the directory is looked
  // at too. `in` is then left as the caller made it.
  if (why == ENOENT && missing_ok && path_kind(dir) == PathKind::kDirectory) return kExitOk;
  report_read_error(ctx, why, false);
  return kExitFile;
}

int begin_edit(const Context& ctx, Edit* edit, Parse parse) {
  if (edit->t.begin() != 0) {
    report_read_error(ctx, errno, true);
    return kExitFile;
  }
  if (parse != Parse::kNone) {
    // kNamesakes passes the command's name as a filter, kAll passes nullptr for no filter. With
    // kNone edit->file stays empty, so it must not be searched.
    parse_account_bytes(edit->t.bytes(), &edit->file,
                        parse == Parse::kAll ? nullptr : ctx.opt.name);
  }
  return kExitOk;
}

int refuse_overlong(const Context& ctx, const AccountFile& file, const char* name) {
  if (const OverlongLine* o = file.overlong_named(name)) {
    error(
        "line %d of %s, the line of '%s', is over 255 characters: the login "
        "takes no account from it; shorten or remove it by hand (nothing changed)",
        o->line, ctx.path, o->name.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int say_no_account(const Context& ctx, const AccountFile& file, const char* name) {
  if (const OverlongLine* o = file.overlong_holding(name)) {
    error(
        "no account '%s' in %s: the name stands only inside line %d, which is over 255 "
        "characters and no account for the login",
        name, ctx.path, o->line);
  } else {
    error("no account '%s' in %s", name, ctx.path);
  }
  return kExitNoAccount;
}

// Parses the transaction's bytes afresh instead of using edit.file, so it works whatever
// begin_edit was told to parse, even kNone. `out` is written only on success.
int find_account(const Context& ctx, Edit& edit, const char* name, Account* out) {
  // Read as the login reads it, which takes no account from an over-long
  // line; the rewrite replaces or removes every line of the name, so a
  // name that starts such a line is refused.
  AccountFile namesakes;
  parse_account_bytes(edit.t.bytes(), &namesakes, name);
  if (int r = refuse_overlong(ctx, namesakes, name); r != kExitOk) return r;
  const Account* a = namesakes.find(name);
  if (a == nullptr) return say_no_account(ctx, namesakes, name);
  *out = *a;
  return kExitOk;
}

// The values go in by position, and five of them are texts: a swapped pair would still compile.
// The texts point into `a`, which must outlive the entry unchanged.
passwd_entry entry_of(const Account& a) {
  return {a.name.c_str(), a.home.c_str(), a.fullname.c_str(), a.password.c_str(), a.shell.c_str(),
          a.uid,          a.gid};
}

int put_account(Edit& edit, const Account& a) {
  if (edit.t.put(entry_of(a)) == 0) return kExitOk;
  error("the line for '%s' cannot be stored in the account file", a.name.c_str());
  return kExitBadArgument;
}

/// Writes the queued changes. 0, or kExitFile with a message that says
/// what became of the file.
int commit_edit(const Context& ctx, Edit& edit) {
  // Held until the function returns, so a Ctrl-C during the commit takes effect only after a
  // failure has been reported.
  SignalsHeld held;
  if (edit.t.commit() == 0) return kExitOk;
  report_commit_error(ctx, errno);
  return kExitFile;
}

// A failure here only warns and leaves the command's status alone. A store that does not exist
// counts as success, as it has nothing to forget.
void forget_last_logins(const Context& ctx, const std::string& name) {
  if (forget_stored_logins(name.c_str()) == 0) return;
  warning("cannot forget the last logins of '%s' in %s/%s: %s", name.c_str(), ctx.dir.c_str(),
          LOGIN_STORE_FILE, strerror(errno));
}

void warn_missing_paths(const Account& a, bool home, bool shell, const std::string& where) {
  for (const std::string& text : missing_paths(a, home, shell)) {
    warning("%s%s", where.c_str(), text.c_str());
  }
}
