// telnet-login: the login front end that the telnet daemon starts for each
// connecting user.
#include "login/driver.h"
#include "platform/streams.h"
#include "platform/waits.h"

int main(int argc, char** argv) {
  int status = login_main(argc, argv, pause_ms);
  flush_std_streams();
  return status;
}
