/*
 * Reads passwords from the terminal or standard input, refuses those the login could not take, and
 * hashes accepted ones. new_password_hash joins these steps for a single password: a reader fills
 * a Secret, password_problem judges it, hash_password turns it into the hash. The two batch
 * readers apply the same check line by line but leave hashing to their caller; they gather bad
 * lines in BatchErrors and go on, so a kExitOk from them does not mean that every line was good.
 * guard_terminal has to run before a prompt turns echo off, because it saves the mode that the
 * signal handler puts back.
 */
#include "admin/password_input.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "admin/accounts.h"
#include "admin/tool.h"
#include "login/password_check.h"
#include "login/prompts.h"
#include "platform/keyboard.h"
#include "platform/streams.h"

namespace {

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 of a UTF-8 letter would be negative and pass for a
    // control character; as unsigned it is 195 and is let through.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// ---- terminal and signal safety ---------------------------------------------

// The terminal's mode at start: the password prompt turns echo off, and a
// Ctrl-C there must not leave the terminal without echo.
termios g_saved_mode;
bool g_have_mode = false;

// Runs as a signal handler, so it keeps to async-signal-safe calls: tcsetattr, write and _exit,
// with no stdio. The status follows the shell's custom: SIGINT, signal 2, gives 130.
void restore_and_exit(int sig) {
  if (g_have_mode) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  static const char kNewline[] = "\n";
  ssize_t ignored = write(STDERR_FILENO, kNewline, 1);
  (void)ignored;
  _exit(128 + sig);
}

}  // namespace

void guard_terminal() {
  // Fails when standard input is a pipe or file; the handler then leaves the mode alone. Set
  // before the handlers are installed, so they never see a half-made state.
  g_have_mode = tcgetattr(STDIN_FILENO, &g_saved_mode) == 0;
  struct sigaction sa = {};
  sa.sa_handler = restore_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// An empty line returns 1 with length 0, which tells it from the end of input. A last line without
// a line feed still counts as a line.
int read_input_line(Secret* s) {
  char piece[256];
  s->length = 0;
  int n = 0;
  bool any = false;
  while ((n = std_in().read_piece(piece, sizeof piece)) > 0) {
    any = true;
    size_t take = static_cast<size_t>(n);
    bool end = piece[n - 1] == '\n';
    if (end) take--;
    for (size_t i = 0; i < take; i++, s->length++) {
      // Characters beyond kKeep are counted but not stored: a line of 600 leaves 511 in `text` and
      // a length of 600, which is how cut() knows.
      if (s->length < Secret::kKeep) s->text[s->length] = piece[i];
    }
    if (end) break;
  }
  explicit_bzero(piece, sizeof piece);
  s->text[std::min(s->length, Secret::kKeep)] = '\0';
  if (n < 0) return -1;
  return any ? 1 : 0;
}

const char* password_problem(const Secret& s) {
  if (s.length == 0) {
    return "an empty password is refused (it would need none at all); use lock to close an "
           "account";
  }
  // `length` covers the part of a line that was not kept, so an overlong line is refused here and
  // not judged by its beginning.
  if (s.length > MAX_PASSWORD_LENGTH) {
    return "the password is longer than 63 characters, the most the login reads";
  }
  // A NUL byte would end the password early; the other control keys do
  // not reach the login as characters.
  if (strlen(s.text) != s.length ||
      has_control(std::string_view(s.text, std::min(s.length, Secret::kKeep)))) {
    return "the password holds control characters, which cannot be typed at the login";
  }
  return nullptr;
}

int read_stdin_password(Secret* s) {
  int r = read_input_line(s);
  if (r <= 0) {
    error("no password on standard input");
    return kExitBadArgument;
  }
  // On a terminal this second read would wait for more typing, so only other input is tested. Even
  // an empty second line counts as more, and a failed read is refused too.
  if (!isatty(STDIN_FILENO)) {
    char more[2];
    int n = std_in().read_piece(more, sizeof more);
    explicit_bzero(more, sizeof more);
    if (n != 0) {
      error(
          "standard input holds more than the one line of the password (passwd --batch reads "
          "many); nothing changed");
      return kExitBadArgument;
    }
  }
  return kExitOk;
}

int read_typed_password(bool confirm, const char* prompt, Secret* s) {
  if (!isatty(STDIN_FILENO)) {
    error("standard input is not a terminal; give the password on it with --stdin");
    return kExitUsage;
  }
  // Echo goes off before the first prompt appears and stays off between
  // the two prompts, so that nothing typed ahead is shown.
  KeyReader no_echo(std_in());
  const char* typed = read_password(prompt);
  s->length = strlen(typed);
  // Copied before forget_password and the second prompt, as the comparison below needs the first
  // entry; the extra byte is the closing NUL.
  memcpy(s->text, typed, s->length + 1);  // PASSWORD_MAX is below Secret::kKeep
  forget_password();
  if (!confirm) return kExitOk;
  bool same = strcmp(s->text, read_password("Retype new password: ")) == 0;
  forget_password();
  if (same) return kExitOk;
  error("the passwords do not match; nothing changed");
  return kExitBadArgument;
}

// make_hash gets `text` without the length, so a NUL inside would cut the password short; run
// password_problem first.
int hash_password(const Secret& s, bool des, char* hash) {
  if (make_hash(s.text, des, hash, CRYPT_OUTPUT_SIZE) == 0) return kExitOk;
  error("the hash library failed to hash the password");
  return kExitFailed;
}

int new_password_hash(const Options& opt, char* hash) {
  Secret s;
  int r = opt.given & kOptStdin ? read_stdin_password(&s)
                                : read_typed_password(true, "New password: ", &s);
  if (r != kExitOk) return r;
  if (const char* why = password_problem(s)) {
    error("%s; nothing changed", why);
    return kExitBadArgument;
  }
  if ((opt.given & kOptDes) && s.length > 8) {
    warning("the DES hash keeps only the first 8 characters of the password");
  }
  return hash_password(s, opt.given & kOptDes, hash);
}

int BatchErrors::report() {
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const Error& x, const Error& y) { return x.line < y.line; });
  for (const Error& e : errors_) error("line %d: %s", e.line, e.why.c_str());
  error("nothing changed");
  return errors_.front().status;
}

int read_batch(const Options& opt, std::vector<BatchLine>* lines, BatchErrors* errors) {
  Secret s;
  int r;
  // The count rises for empty and refused lines too, so messages match the line numbers of the
  // input.
  for (int line = 1; (r = read_input_line(&s)) > 0; line++) {
    if (s.length == 0) continue;
    if (s.cut()) {
      errors->add(line, kExitBadArgument, "the line is too long");
      continue;
    }
    // Splits at the first colon, so a password may hold colons: "bob:a:b" is the name "bob" and
    // the password "a:b", of length 7 - 4 = 3.
    const char* colon = static_cast<const char*>(memchr(s.text, ':', s.length));
    if (colon == nullptr || colon == s.text) {
      errors->add(line, kExitBadArgument, "not 'name:password'");
      continue;
    }
    Secret password;
    password.length = s.length - static_cast<size_t>(colon + 1 - s.text);
    memcpy(password.text, colon + 1, password.length);
    if (const char* why = password_problem(password)) {
      errors->add(line, kExitBadArgument, why);
      continue;
    }
    if ((opt.given & kOptDes) && password.length > 8) {
      warning("line %d: the DES hash keeps only the first 8 characters of the password", line);
    }
    lines->push_back({line, std::string(s.text, static_cast<size_t>(colon - s.text)),
                      std::string(password.text, password.length), ""});
  }
  if (r < 0) {
    error("cannot read standard input: %s", strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

int read_new_accounts(const Options& opt, std::deque<NewAccountLine>* lines, BatchErrors* errors) {
  Secret s;
  int r;
  for (int line = 1; (r = read_input_line(&s)) > 0; line++) {
    if (s.length == 0) continue;
    if (s.cut()) {
      errors->add(line, kExitBadArgument, "the line is too long");
      continue;
    }
    // These views point into `s.text`, which the next read overwrites, so what is kept is copied
    // into strings below.
    std::vector<std::string_view> fields;
    std::string_view rest(s.text, s.length);
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    fields.push_back(rest);
    if (fields.size() < 2 || fields.size() > 7 || fields[0].empty()) {
      errors->add(line, kExitBadArgument,
                  "not 'name:password:uid:gid:full name:home:shell' (the fields after the "
                  "password may be empty or left out)");
      continue;
    }
    // Fills fields left out at the end with empty views, so the fixed indexes below are valid:
    // "bob:pw:1001" has a uid and four empty fields.
    fields.resize(7);
    Secret password;
    password.length = fields[1].size();
    memcpy(password.text, fields[1].data(), password.length);
    if (const char* why = password_problem(password)) {
      errors->add(line, kExitBadArgument, why);
      continue;
    }
    if ((opt.given & kOptDes) && password.length > 8) {
      warning("line %d: the DES hash keeps only the first 8 characters of the password", line);
    }
    NewAccountLine& n = lines->emplace_back();
    n.line = line;
    n.name = fields[0];
    n.password.assign(password.text, password.length);
    n.uid = fields[2];
    n.gid = fields[3];
    n.fullname = fields[4];
    n.home = fields[5];
    n.shell = fields[6];
  }
  // Lines read before the failure stay in `lines`; the status tells the caller that the input is
  // incomplete.
  if (r < 0) {
    error("cannot read standard input: %s", strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}
