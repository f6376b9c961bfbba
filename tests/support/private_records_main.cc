// private-records DIR PROGRAM [ARGUMENT...]
// Runs PROGRAM (with this environment, under this process id) where the
// login records and the system log are DIR's (see records.h), or, with DIR
// "-", stand-ins that keep nothing. Without the rights for a namespace of
// its own, "-" runs the program as it is.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/isolate_records.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: private-records DIR|- PROGRAM [ARGUMENT...]\n");
    return 126;
  }
  std::string dir = strcmp(argv[1], "-") == 0 ? "" : argv[1];
  if (isolate_records(dir) != 0 && !dir.empty()) {
    perror("private-records");
    return 126;
  }
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
