#include "login/peer_command.h"

#include <string.h>

#include "platform/net_address.h"

bool parse_peer_command(int argc, char** argv, PeerCommand* out) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--from-env") == 0) {
    out->from_env = argv[2];
    first = 3;
  }
  // A program and its argument 0, at least; no option of ours after them.
  if (argc - first < 2 || argv[first][0] == '-') return false;
  out->program = argv + first;
  return true;
}

std::string connection_address(bool from_env, const char* env_value, const std::string& peer) {
  // Each deployment has one source: a terminator's variable is never
  // looked at under inetd, nor the terminator's own socket under it.
  if (from_env) return numeric_address(env_value != nullptr ? env_value : "");
  return numeric_address(peer);
}

long long login_timeout_of(const std::vector<std::string>& args) {
  static const std::string kSetting = "LOGIN_TIMEOUT=";
  constexpr int kMaxDigits = 10;  // as the program: more is no limit at all
  for (const std::string& a : args) {
    for (size_t at = 0; (at = a.find(kSetting, at)) != std::string::npos; at += kSetting.size()) {
      if (at > 0 && a[at - 1] != ' ' && a[at - 1] != '\t') continue;
      long long seconds = 0;
      int digits = 0;
      size_t p = at + kSetting.size();
      for (; p < a.size() && a[p] != ' ' && a[p] != '\t'; p++) {
        if (a[p] < '0' || a[p] > '9' || ++digits > kMaxDigits) return 0;
        seconds = seconds * 10 + (a[p] - '0');
      }
      return seconds;
    }
  }
  return 0;
}

std::vector<std::string> with_remote_addr(std::vector<std::string> args,
                                          const std::string& address) {
  static const std::string kVariable = "${REMOTE_ADDR}";
  for (std::string& a : args) {
    for (size_t at = 0; (at = a.find(kVariable, at)) != std::string::npos; at += address.size()) {
      a.replace(at, kVariable.size(), address);
    }
  }
  return args;
}
