// Starting the user's program and waiting for it to end.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// The account a started program runs under.
struct ProcessUser {
  int32_t uid;
  int32_t gid;
  std::vector<gid_t> groups;  // supplementary groups; empty: the gid alone
};

/// How a program is started.
struct ProgramStart {
  /// The program file: absolute, or relative to the current directory at
  /// the call (also when `directory` is given); the command search path is
  /// never searched.
  const char* path = "";
  /// Argument 0; nullptr: `path`.
  const char* argv0 = nullptr;
  /// The other arguments, as split_arguments cuts them.
  const char* arg_text = "";
  /// The program's whole environment, "NAME=value" each; nullptr: this
  /// process's own.
  const std::vector<std::string>* env = nullptr;
  /// The directory the program starts in, entered with the user's ids;
  /// nullptr: this process's current directory.
  const char* directory = nullptr;
  /// Written to standard output, as it is, when `directory` cannot be
  /// entered; the program then starts in "/".
  const char* no_directory_notice = "";
  /// The program's file mode creation mask; -1: this process's.
  int umask = -1;
  /// When this process runs as root: the ids the program runs with.
  const ProcessUser* user = nullptr;
};

/// run_program_and_wait's result when no program was started.
constexpr int kNotStarted = -1;

/// Splits an argument text into arguments the way a program's runtime splits
/// its command tail: at runs of blanks (spaces and tabs); a pair of double
/// quotes groups what lies between into one argument and is removed (so `""`
/// is an empty argument); a quote left open runs to the end of the text.
/// A text of blanks only, or an empty one, gives no arguments.
std::vector<std::string> split_arguments(const char* text);

/// Runs the program that `start` describes and waits until it has ended.
/// The program gets standard input, output and error and no other
/// descriptor, every signal at its default action and none blocked.
///
/// When this process runs as root and `start.user` is given, the program
/// runs with the user's supplementary groups, gid and uid, and the terminal
/// on standard input belongs to the user until the program has ended. When
/// standard input is this process's controlling terminal, the program runs
/// in a process group of its own that holds the terminal's foreground.
/// While it runs, a hangup (a dropped connection) or a termination signal
/// that reaches this process is passed on to the program as a hangup
/// (SIGHUP, then SIGCONT), and to the group that the program put in the
/// terminal's foreground (a shell's job); this process goes on to return
/// as usual. Once the program has ended after such a hangup, no process
/// keeps the terminal: as root the terminal is hung up (vhangup(2)), so
/// that every descriptor of it, this process's own included, is dead.
///
/// Returns the program's exit status, 128 + the number of the signal that
/// ended it, or kNotStarted with *start_error set to the errno of the step
/// that failed: the user's ids could not be taken (or are negative: EINVAL),
/// the program could not be executed, or no process could be made.
int run_program_and_wait(const ProgramStart& start, int* start_error);

/// Replaces this process by the program at `path` (absolute; the command
/// search path is never searched) with the arguments `argv` (argument 0
/// first, ended by nullptr) and this process's environment: the process
/// id, the descriptors and the terminal stay. Returns only when that
/// failed: the errno.
int replace_program(const char* path, char* const* argv);

/// For the life of the object, a hangup or termination signal does not end
/// this process: it waits, blocked, until run_program_and_wait passes it on
/// to the program it runs, or is dropped when the object goes. Lets the
/// caller write what must be written before and after the program runs.
class ProgramSignalGuard {
 public:
  ProgramSignalGuard();
  ~ProgramSignalGuard();
  ProgramSignalGuard(const ProgramSignalGuard&) = delete;
  ProgramSignalGuard& operator=(const ProgramSignalGuard&) = delete;

 private:
  struct sigaction saved_[2] = {};  // the former actions of SIGHUP and SIGTERM
  bool installed_[2] = {};
  sigset_t saved_mask_;
};
