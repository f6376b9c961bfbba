// telnet-login-records: writes an account-file login into the release's own
// databases of logins (platform/login_databases.h), for telnet-login, which
// is static and cannot load their shared libraries. telnet-login starts it
// at a login and at its logout (platform/records_helper.h has the calls and
// what they print); it is never started by hand.
//   telnet-login-records login USER LINE HOST    prints the record's id
//   telnet-login-records logout ID
//   telnet-login-records lastlog USER LINE HOST  prints the last login before
//   telnet-login-records session USER UID LEADER LINE HOST
//       opens a logind session led by LEADER, prints "ok" and holds it until
//       its standard input ends (status 3: no logind to ask)
// A failure prints "PATH\tREASON" and ends with status 1; a wrong call ends
// with status 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/login_databases.h"

namespace {

// The reason is sent at once: a run that ends abnormally after it (a
// sanitizer's leak report ends the process without flushing stdio) still
// tells telnet-login why.
int failed(const char* path, const std::string& reason) {
  printf("%s\t%s\n", path, reason.c_str());
  fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (argc == 5 && strcmp(argv[1], "login") == 0) {
    int64_t id = wtmpdb_add_login(argv[2], argv[3], argv[4], &error);
    if (id < 0) return failed(kWtmpdbPath, error);
    printf("%lld\n", static_cast<long long>(id));
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "logout") == 0) {
    char* end = nullptr;
    long long id = strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || id < 0) return 2;
    return wtmpdb_add_logout(id, &error) == 0 ? 0 : failed(kWtmpdbPath, error);
  }
  if (argc == 5 && strcmp(argv[1], "lastlog") == 0) {
    Lastlog2Entry now = {static_cast<int64_t>(time(nullptr)), argv[3], argv[4]};
    Lastlog2Entry before;
    if (lastlog2_swap(argv[2], now, &before, &error) != 0) return failed(kLastlog2Path, error);
    // NUL-separated: the texts are as the database holds them, whoever
    // wrote them, and a NUL is the one byte none of them can hold.
    printf("%lld", static_cast<long long>(before.time));
    fwrite("", 1, 1, stdout);
    fwrite(before.line.c_str(), 1, before.line.size() + 1, stdout);
    fwrite(before.host.c_str(), 1, before.host.size() + 1, stdout);
    return 0;
  }
  if (argc == 7 && strcmp(argv[1], "session") == 0) {
    int hold = -1;
    int r = logind_open_session(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)),
                                atoi(argv[4]), argv[5], argv[6], &hold, &error);
    if (r == 1) return 3;
    if (r != 0) {
      printf("%s\n", error.c_str());
      return 1;
    }
    printf("ok\n");
    fflush(stdout);
    // Held until the login's end closes our input (or the login is gone).
    for (;;) {
      char c;
      ssize_t n = read(0, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(hold);
    return 0;
  }
  return 2;
}
