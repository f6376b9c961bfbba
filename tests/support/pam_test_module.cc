// A PAM module for the tests of the PAM login, loaded by pam_wrapper from
// the test's own service file. What it does is chosen by its arguments:
//   auth:     code=TEXT      asks "Verification code: " (hidden) and wants TEXT
//             prompt=TEXT    asks for the code with TEXT instead
//             shown=TEXT     asks "Your colour? " (echoed) and wants TEXT
//             info=TEXT      says TEXT (PAM_TEXT_INFO)
//             error=TEXT     says TEXT (PAM_ERROR_MSG)
//             delay=USEC     asks for a failure delay (pam_fail_delay)
//             user=NAME      sets PAM_USER to NAME, as a module that
//                            spells the name its own way does
//             log=FILE       appends "end USER" when the transaction ends
//                            (pam_end)
//             (in TEXT '_' stands for a blank and %XX for the byte XX)
//   account:  answer=expired|denied|newpass   refuses, or wants a new password
//   password: asks "New password: " (hidden) when updating; wants it non-empty
//   session, setcred: log=FILE   appends "open USER", "close USER",
//                                "establish USER", "reinitialize USER",
//                                "delete USER", with the terminal, the
//                                remote host and the groups, at each
//   session:  env=NAME=VALUE  sets a variable for the session
//             refuse=yes      the session cannot be opened
//             say=TEXT        says TEXT when it opens ('_' shows as a blank),
//                             unless PAM_SILENT, as pam_lastlog says the
//                             last login; the log then reads "open silent"
// Any module type with nothing to do answers PAM_IGNORE.
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

/// The value of argument "key=..." or nullptr.
const char* arg(int argc, const char** argv, const char* key) {
  size_t n = strlen(key);
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return nullptr;
}

std::string user_of(pam_handle_t* pamh) {
  const char* user = nullptr;
  if (pam_get_item(pamh, PAM_USER, reinterpret_cast<const void**>(&user)) != PAM_SUCCESS ||
      user == nullptr) {
    return "?";
  }
  return user;
}

void note(pam_handle_t* pamh, int argc, const char** argv, const char* what) {
  const char* file = arg(argc, argv, "log");
  if (file == nullptr) return;
  FILE* f = fopen(file, "a");
  if (f == nullptr) return;
  gid_t groups[64];
  int n = getgroups(64, groups);
  const char* tty = nullptr;
  const char* rhost = nullptr;
  pam_get_item(pamh, PAM_TTY, reinterpret_cast<const void**>(&tty));
  pam_get_item(pamh, PAM_RHOST, reinterpret_cast<const void**>(&rhost));
  fprintf(f, "%s %s tty=%s rhost=%s groups", what, user_of(pamh).c_str(), tty ? tty : "",
          rhost ? rhost : "");
  for (int i = 0; i < n; i++) fprintf(f, " %ld", static_cast<long>(groups[i]));
  fprintf(f, "\n");
  fclose(f);
}

/// Asks one question; the answer (malloc'd) or nullptr.
char* ask(pam_handle_t* pamh, int style, const char* text) {
  const pam_conv* conv = nullptr;
  if (pam_get_item(pamh, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS ||
      conv == nullptr) {
    return nullptr;
  }
  pam_message message = {style, text};
  const pam_message* messages[] = {&message};
  pam_response* response = nullptr;
  if (conv->conv(1, messages, &response, conv->appdata_ptr) != PAM_SUCCESS || response == nullptr) {
    return nullptr;
  }
  char* answer = response->resp;
  free(response);
  return answer;
}

/// An argument's text: '_' a blank, %XX the byte of hex XX.
std::string decoded(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '_') {
      out += ' ';
    } else if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      char hex[3] = {p[1], p[2], '\0'};
      out += static_cast<char>(strtol(hex, nullptr, 16));
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

/// pam_end's call of the data's cleanup: "end USER" to the log file.
void note_end(pam_handle_t*, void* data, int) {
  char* line = static_cast<char*>(data);  // "FILE\0end USER"
  if (FILE* f = fopen(line, "a")) {
    fprintf(f, "%s\n", line + strlen(line) + 1);
    fclose(f);
  }
  free(line);
}

/// Whether the answer to a question is `wanted`.
bool answered(pam_handle_t* pamh, int style, const char* text, const char* wanted) {
  char* answer = ask(pamh, style, text);
  bool right = answer != nullptr && strcmp(answer, wanted) == 0;
  free(answer);
  return right;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  if (const char* delay = arg(argc, argv, "delay")) {
    pam_fail_delay(pamh, static_cast<unsigned>(strtoul(delay, nullptr, 10)));
  }
  if (const char* user = arg(argc, argv, "user")) pam_set_item(pamh, PAM_USER, user);
  if (const char* file = arg(argc, argv, "log")) {
    std::string line = std::string(file) + '\0' + "end " + user_of(pamh);
    char* data = static_cast<char*>(malloc(line.size() + 1));
    memcpy(data, line.data(), line.size() + 1);
    pam_set_data(pamh, "pam_test_module_end", data, note_end);
  }
  for (auto [name, style] : {std::pair{"info", PAM_TEXT_INFO}, {"error", PAM_ERROR_MSG}}) {
    if (const char* text = arg(argc, argv, name)) {
      char* none = ask(pamh, style, decoded(text).c_str());
      free(none);
    }
  }
  if (const char* code = arg(argc, argv, "code")) {
    const char* prompt = arg(argc, argv, "prompt");
    std::string text = prompt != nullptr ? decoded(prompt) : "Verification code: ";
    if (!answered(pamh, PAM_PROMPT_ECHO_OFF, text.c_str(), code)) return PAM_AUTH_ERR;
  }
  if (const char* shown = arg(argc, argv, "shown")) {
    if (!answered(pamh, PAM_PROMPT_ECHO_ON, "Your colour? ", shown)) return PAM_AUTH_ERR;
  }
  return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  if (flags & PAM_ESTABLISH_CRED) note(pamh, argc, argv, "establish");
  if (flags & PAM_REINITIALIZE_CRED) note(pamh, argc, argv, "reinitialize");
  if (flags & PAM_DELETE_CRED) note(pamh, argc, argv, "delete");
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t*, int, int argc, const char** argv) {
  const char* answer = arg(argc, argv, "answer");
  if (answer == nullptr) return PAM_IGNORE;
  if (strcmp(answer, "expired") == 0) return PAM_ACCT_EXPIRED;
  if (strcmp(answer, "denied") == 0) return PAM_PERM_DENIED;
  if (strcmp(answer, "newpass") == 0) return PAM_NEW_AUTHTOK_REQD;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int, const char**) {
  if (flags & PAM_PRELIM_CHECK) return PAM_SUCCESS;
  char* answer = ask(pamh, PAM_PROMPT_ECHO_OFF, "New password: ");
  bool given = answer != nullptr && answer[0] != '\0';
  free(answer);
  return given ? PAM_SUCCESS : PAM_AUTHTOK_ERR;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  note(pamh, argc, argv, (flags & PAM_SILENT) ? "open silent" : "open");
  if (arg(argc, argv, "refuse") != nullptr) return PAM_SESSION_ERR;
  if (const char* env = arg(argc, argv, "env")) pam_putenv(pamh, env);
  if (const char* say = arg(argc, argv, "say"); say != nullptr && !(flags & PAM_SILENT)) {
    std::string text = say;
    for (char& c : text) c = c == '_' ? ' ' : c;
    free(ask(pamh, PAM_TEXT_INFO, text.c_str()));
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  note(pamh, argc, argv, "close");
  return PAM_SUCCESS;
}

}  // extern "C"
