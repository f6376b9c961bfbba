#include "platform/pam.h"

#include <errno.h>
#include <grp.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

/// Most bytes one answer keeps (PAM's own limit for a response).
constexpr size_t kAnswerSize = PAM_MAX_RESP_SIZE;

/// Frees `count` responses, wiping each answer first: they may hold a
/// password.
void free_responses(pam_response* responses, int count) {
  if (responses == nullptr) return;
  for (int i = 0; i < count; i++) {
    if (responses[i].resp == nullptr) continue;
    explicit_bzero(responses[i].resp, strlen(responses[i].resp));
    free(responses[i].resp);
  }
  free(responses);
}

/// Answers one message into `out`; false when it cannot be answered.
bool answer(PamTalk& talk, const pam_message& message, pam_response& out) {
  const char* text = message.msg != nullptr ? message.msg : "";
  switch (message.msg_style) {
    case PAM_PROMPT_ECHO_OFF:
    case PAM_PROMPT_ECHO_ON: {
      char buf[kAnswerSize];
      bool given = talk.ask(text, message.msg_style == PAM_PROMPT_ECHO_ON, buf, sizeof buf);
      buf[sizeof buf - 1] = '\0';
      // PAM frees the answer with free(): it must be malloc'd memory.
      if (given) out.resp = strdup(buf);
      explicit_bzero(buf, sizeof buf);
      return given && out.resp != nullptr;
    }
    case PAM_ERROR_MSG:
    case PAM_TEXT_INFO:
      talk.show(text, message.msg_style == PAM_ERROR_MSG);
      return true;
    default:
      return false;  // a binary prompt or a style we do not know
  }
}

/// The conversation function: every message in order, through the talk.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  *responses = nullptr;
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  PamTalk& talk = *static_cast<PamTalk*>(data);
  for (int i = 0; i < count; i++) {
    if (!answer(talk, *messages[i], out[i])) {
      free_responses(out, count);
      return PAM_CONV_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

/// The failure delay modules ask for (pam_fail_delay) is not waited: the
/// login pauses after every failed attempt itself, for the same time
/// whatever failed, so a module's delay could only tell failures apart or
/// lengthen the pause.
void no_fail_delay(int, unsigned, void*) {}

}  // namespace

const int PamTransaction::kSilent = PAM_SILENT;

PamTransaction::~PamTransaction() {
  if (handle_ != nullptr) pam_end(handle_, status_);
  free(conv_);
}

PamResult PamTransaction::result(int status) {
  status_ = status;
  switch (status) {
    case PAM_SUCCESS:
      return PamResult::kOk;
    case PAM_USER_UNKNOWN:
      return PamResult::kUnknownUser;
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
      return PamResult::kWrongPassword;
    case PAM_NEW_AUTHTOK_REQD:
      return PamResult::kPasswordExpired;
    case PAM_ACCT_EXPIRED:
    case PAM_PERM_DENIED:
    case PAM_AUTHTOK_EXPIRED:
      return PamResult::kNotPermitted;
    default:
      return PamResult::kError;
  }
}

PamResult PamTransaction::start(const char* service, const char* user, PamTalk* talk,
                                const char* tty, const char* rhost) {
  auto* conv = static_cast<pam_conv*>(calloc(1, sizeof(pam_conv)));
  if (conv == nullptr) return result(PAM_BUF_ERR);
  conv->conv = converse;
  conv->appdata_ptr = talk;
  conv_ = conv;
  PamResult r = result(pam_start(service, user, conv, &handle_));
  if (r != PamResult::kOk) {
    handle_ = nullptr;  // pam_start leaves nothing to end when it fails
    return r;
  }
  if (tty != nullptr && tty[0] != '\0') {
    // The device's path, as Linux-PAM documents the item (pam_access,
    // pam_time and pam_securetty take either form).
    std::string device = std::string("/dev/") + tty;
    r = result(pam_set_item(handle_, PAM_TTY, device.c_str()));
  }
  if (r == PamResult::kOk && rhost != nullptr && rhost[0] != '\0') {
    r = result(pam_set_item(handle_, PAM_RHOST, rhost));
  }
  if (r == PamResult::kOk) {
    void (*delay)(int, unsigned, void*) = no_fail_delay;
    r = result(pam_set_item(handle_, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay)));
  }
  return r;
}

PamResult PamTransaction::authenticate() { return result(pam_authenticate(handle_, 0)); }

PamResult PamTransaction::check_account() { return result(pam_acct_mgmt(handle_, 0)); }

PamResult PamTransaction::change_expired_password() {
  return result(pam_chauthtok(handle_, PAM_CHANGE_EXPIRED_AUTHTOK));
}

PamResult PamTransaction::establish_credentials() {
  return result(pam_setcred(handle_, PAM_ESTABLISH_CRED | session_flags_));
}

PamResult PamTransaction::open_session() {
  return result(pam_open_session(handle_, session_flags_));
}

PamResult PamTransaction::reinitialize_credentials() {
  return result(pam_setcred(handle_, PAM_REINITIALIZE_CRED | session_flags_));
}

PamResult PamTransaction::close_session() {
  return result(pam_close_session(handle_, session_flags_));
}

PamResult PamTransaction::delete_credentials() {
  return result(pam_setcred(handle_, PAM_DELETE_CRED | session_flags_));
}

std::string PamTransaction::user() const {
  const void* item = nullptr;
  if (handle_ == nullptr || pam_get_item(handle_, PAM_USER, &item) != PAM_SUCCESS ||
      item == nullptr) {
    return "";
  }
  return static_cast<const char*>(item);
}

std::vector<std::string> PamTransaction::environment() const {
  std::vector<std::string> env;
  if (handle_ == nullptr) return env;
  char** list = pam_getenvlist(handle_);
  if (list == nullptr) return env;
  for (char** e = list; *e != nullptr; e++) {
    env.push_back(*e);
    free(*e);
  }
  free(list);
  return env;
}

const char* PamTransaction::status_text() const { return pam_strerror(handle_, status_); }

int pam_take_groups(const char* name, gid_t gid) { return initgroups(name, gid); }

std::vector<gid_t> pam_current_groups(gid_t gid) {
  int count = getgroups(0, nullptr);
  std::vector<gid_t> found(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) {
    count = getgroups(count, found.data());
    found.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  // Each group once, in the order found: modules such as pam_group add
  // theirs at every pam_setcred, the establishing and the reinitialising
  // one alike, without looking whether they are there already.
  std::vector<gid_t> groups = {gid};
  for (gid_t g : found) {
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  return groups;
}
