// telnet-login: the login front end that the telnet daemon starts for each
// connecting user.
#include "login/driver.h"
#include "login/pam_login.h"
#include "platform/records_helper.h"
#include "platform/streams.h"
#include "platform/waits.h"

int main(int argc, char** argv) {
#ifdef TELNET_LOGIN_PAM_PROGRAM
  // LOGIN_AUTH=pam: the login linked with PAM takes the run over before
  // anything is done. Without it this program never loads PAM.
  hand_over_for_pam(TELNET_LOGIN_PAM_PROGRAM, argv);
#endif
#ifdef TELNET_LOGIN_RECORDS_PROGRAM
  // The release's databases of logins, through their helper (started only
  // when a login happens).
  set_records_program(TELNET_LOGIN_RECORDS_PROGRAM);
#endif
  int status = login_main(argc, argv, pause_ms);
  flush_std_streams();
  let_end_signals_in();
  return status;
}
