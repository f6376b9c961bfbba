// The program without PAM (telnet-login): LOGIN_AUTH=pam is handed over to
// the PAM program, or refused when that cannot start.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "login/pam_login.h"
#include "platform/process.h"
#include "platform/system_log.h"

namespace {

// The hand-over that failed, for the refusal: the program and the errno.
const char* g_failed_program = nullptr;
int g_failed_error = 0;

}  // namespace

void hand_over_for_pam(const char* pam_program, char** argv) {
  const char* auth = getenv("LOGIN_AUTH");
  if (auth == nullptr || strcmp(auth, "pam") != 0) return;
  g_failed_error = replace_program(pam_program, argv);
  g_failed_program = pam_program;
}

std::unique_ptr<PamLogin> make_pam_login() {
  // The refusal that follows says why to the user; the administrator
  // learns which program is missing.
  if (g_failed_program != nullptr) {
    system_log(LogLevel::kError, std::string("LOGIN_AUTH=pam: cannot start ") + g_failed_program +
                                     ": " + strerror(g_failed_error));
  }
  return nullptr;
}

const char* pam_missing_reason() {
  // The hand-over's failure is what is wrong, not the build.
  if (g_failed_program == nullptr) return "LOGIN_AUTH=pam: this telnet-login is built without PAM.";
  if (g_failed_error == ENOENT) return "LOGIN_AUTH=pam: the PAM login program is missing.";
  return "LOGIN_AUTH=pam: the PAM login program cannot be started.";
}
