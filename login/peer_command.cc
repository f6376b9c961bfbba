/*
 * Reads the launcher's own command line and the arguments meant for the daemon. The caller parses
 * first, settles the address, puts it into the arguments with with_remote_addr, and only then
 * looks up settings and the timeout in the result. The environment value and the peer's address
 * are passed in by the caller.
 */
#include "login/peer_command.h"

#include <string.h>

#include "platform/net_address.h"

bool parse_peer_command(int argc, char** argv, PeerCommand* out) {
  int first = 1;
  bool from_env = false, per_source = false;
  while (argc - first >= 2) {
    if (!from_env && strcmp(argv[first], "--from-env") == 0) {
      out->from_env = argv[first + 1];
      from_env = true;
    } else if (!per_source && strcmp(argv[first], "--per-source") == 0) {
      const char* n = argv[first + 1];
      int value = 0;
      for (const char* p = n; *p != '\0'; p++) {
        // Testing before the multiplication keeps value at 10009 or less, so it cannot overflow;
        // 10001 to 10009 are refused after the loop.
        if (*p < '0' || *p > '9' || value > 1000) return false;
        value = value * 10 + (*p - '0');
      }
      if (*n == '\0' || value > 10000) return false;
      out->per_source = value;
      per_source = true;
    } else {
      // A repeated option also ends up here, and its leading '-' then makes the parse fail.
      break;
    }
    first += 2;
  }
  // A program and its argument 0, at least; no option of ours after them.
  if (argc - first < 2 || argv[first][0] == '-') return false;
  // Points into argv, so it relies on argv's closing nullptr and lives as long as argv does.
  out->program = argv + first;
  return true;
}

std::string connection_address(bool from_env, const char* env_value, const std::string& peer) {
  // Each deployment has one source: a terminator's variable is never
  // looked at under inetd, nor the terminator's own socket under it.
  if (from_env) return numeric_address(env_value != nullptr ? env_value : "");
  return numeric_address(peer);
}

std::string setting_of(const std::vector<std::string>& args, const std::string& name, bool* found) {
  const std::string setting = name + "=";
  *found = false;
  for (const std::string& a : args) {
    // A hit inside a longer name is skipped: for ETC in "XETC=a ETC=b" the match at 1 follows an
    // X, the one at 7 gives "b". The first valid setting wins, even an empty one.
    for (size_t at = 0; (at = a.find(setting, at)) != std::string::npos; at += setting.size()) {
      if (at > 0 && a[at - 1] != ' ' && a[at - 1] != '\t') continue;
      size_t start = at + setting.size(), end = a.find_first_of(" \t", start);
      *found = true;
      return a.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return "";
}

long long login_timeout_of(const std::vector<std::string>& args) {
  constexpr int kMaxDigits = 10;  // as the program: more is no limit at all
  bool found;
  std::string value = setting_of(args, "LOGIN_TIMEOUT", &found);
  long long seconds = 0;
  int digits = 0;
  for (char c : value) {
    // An eleventh digit gives 0, as does a non-digit.
    if (c < '0' || c > '9' || ++digits > kMaxDigits) return 0;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

std::string per_source_name(const std::string& address, const PenaltySettings& settings) {
  PenaltySource host, source;
  // The exemption is tested on the address itself, not on the source it is counted under.
  if (!parse_network(address, &host) || exempt(settings, host) ||
      !source_of(address, settings, &source)) {
    return "";
  }
  std::string name = source_text(source);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

std::vector<std::string> with_remote_addr(std::vector<std::string> args,
                                          const std::string& address) {
  static const std::string kVariable = "${REMOTE_ADDR}";
  for (std::string& a : args) {
    // Stepping over the inserted address keeps it from being scanned again.
    for (size_t at = 0; (at = a.find(kVariable, at)) != std::string::npos; at += address.size()) {
      a.replace(at, kVariable.size(), address);
    }
  }
  return args;
}
