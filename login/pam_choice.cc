// LOGIN_AUTH's choice between the account file and PAM, the same in every
// build; make_pam_login (pam_login.cc, or pam_none.cc without PAM) says
// whether the build has PAM.
#include <string.h>

#include "login/pam_login.h"

const char* choose_account_source(const char* value, std::unique_ptr<PamLogin>* pam) {
  if (value == nullptr || value[0] == '\0' || strcmp(value, "passwd") == 0) return nullptr;
  if (strcmp(value, "pam") != 0) return "LOGIN_AUTH must be passwd or pam.";
  *pam = make_pam_login();
  if (*pam == nullptr) return pam_missing_reason();
  return nullptr;
}
