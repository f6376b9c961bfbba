// A build without PAM (the static telnet-login): LOGIN_AUTH=pam is refused.
#include "login/pam_login.h"

std::unique_ptr<PamLogin> make_pam_login() { return nullptr; }
