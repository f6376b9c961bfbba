/* The floor for a login program's start: a C program that prints the
   prompt and waits for the name, as telnet-login does, and nothing else. */
#include <unistd.h>

int main(void) {
  static const char prompt[] = "login: ";
  char c;
  if (write(STDOUT_FILENO, prompt, sizeof prompt - 1) < 0) return 1;
  return read(STDIN_FILENO, &c, 1) < 0;
}
