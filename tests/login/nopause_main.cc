// The login program for flow tests: a pause after a failed attempt is
// written as "[pause N]" to standard output, in order with the dialogue,
// instead of being waited for.
#include "login/driver.h"
#include "login/pam_login.h"
#include "platform/records_helper.h"
#include "platform/streams.h"
#include "platform/waits.h"

namespace {

void mark_pause(unsigned ms) { std_out().printf("[pause %u]", ms); }

}  // namespace

int main(int argc, char** argv) {
#ifdef TELNET_LOGIN_PAM_PROGRAM
  hand_over_for_pam(TELNET_LOGIN_PAM_PROGRAM, argv);
#endif
#ifdef TELNET_LOGIN_RECORDS_PROGRAM
  // The release's databases of logins, through their helper (started only
  // when a login happens).
  set_records_program(TELNET_LOGIN_RECORDS_PROGRAM);
#endif
  int status = login_main(argc, argv, mark_pause);
  flush_std_streams();
  let_end_signals_in();
  return status;
}
