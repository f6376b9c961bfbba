// Reading what the session probe (tests/support/session_probe.cc), a
// stand-in for a user's shell, wrote about how it was started.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

struct ProbeReport {
  bool ran = false;                          // the report file exists
  std::vector<std::string> args;             // argument 0 first
  std::map<std::string, std::string> items;  // cwd, ids, groups, fds, ...
  std::map<std::string, std::string> env;    // the environment it got

  /// The report in `path`; ran is false when there is none.
  static ProbeReport read(const std::string& path) {
    ProbeReport r;
    std::ifstream f(path);
    if (!f) return r;
    r.ran = true;
    std::string line;
    while (std::getline(f, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "arg") {
        r.args.push_back(value);
      } else if (key == "env") {
        size_t e = value.find('=');
        r.env[value.substr(0, e)] = e == std::string::npos ? "" : value.substr(e + 1);
      } else {
        r.items[key] = value;
      }
    }
    return r;
  }

  /// An item's value, or "<none>".
  std::string item(const std::string& key) const {
    auto it = items.find(key);
    return it == items.end() ? "<none>" : it->second;
  }
  /// An environment variable's value, or "<unset>".
  std::string var(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? "<unset>" : it->second;
  }
};
