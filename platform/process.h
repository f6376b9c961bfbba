// Starting the user's program and waiting for it to end.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

/// The account a started program runs under.
struct ProcessUser {
  const char* name;  // whose supplementary groups the system's group list gives
  int32_t uid;
  int32_t gid;
};

/// run_program_and_wait's result when no program was started.
constexpr int kNotStarted = -1;

/// Splits an argument text into arguments the way a program's runtime splits
/// its command tail: at runs of blanks (spaces and tabs); a pair of double
/// quotes groups what lies between into one argument and is removed (so `""`
/// is an empty argument); a quote left open runs to the end of the text.
/// A text of blanks only, or an empty one, gives no arguments.
std::vector<std::string> split_arguments(const char* text);

/// Runs the program file `path` and waits until it has ended. `path` is
/// taken as given (absolute, or relative to the current directory; the
/// command search path is not searched); argument 0 is `path`, the others
/// come from `arg_text` as split_arguments cuts it. The program gets the
/// current environment, standard input, output and error and no other
/// descriptor, every signal at its default action and none blocked.
///
/// When this process runs as root and `user` is given, the program runs
/// with the user's supplementary groups, gid and uid, and the terminal on
/// standard input belongs to the user until the program has ended. When
/// standard input is this process's controlling terminal, the program runs
/// in a process group of its own that holds the terminal's foreground; a
/// hangup that reaches this process meanwhile is passed on to that group.
///
/// Returns the program's exit status, 128 + the number of the signal that
/// ended it, or kNotStarted when `path` names no regular file, the user's
/// ids cannot be taken (or are negative), or the start failed.
int run_program_and_wait(const char* path, const char* arg_text, const ProcessUser* user);
