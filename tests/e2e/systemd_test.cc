// The systemd units that are installed: they pass systemd-analyze verify,
// and the service's command line, run as systemd runs it for each accepted
// connection (by systemd-socket-activate, since the tests do not run under
// systemd), serves single logins, overlapping logins and a burst of
// connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/records.h"
#include "tests/support/telnet.h"

namespace {

const char* const kTelnetd = "/usr/sbin/telnetd";

const char* find_program(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

const char* socket_activate() {
  return find_program({"/usr/bin/systemd-socket-activate", "/lib/systemd/systemd-socket-activate"});
}

const char* systemd_analyze() { return find_program({"/usr/bin/systemd-analyze"}); }

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

/// The values of `key` in the unit file text, in order.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

/// `text` with the unit file specifiers resolved as systemd resolves them;
/// the units use only %% and %H. Adds a failure for any other.
std::string resolve_specifiers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i++;
    } else if (i + 1 < text.size() && text[i + 1] == 'H') {
      out += host_name();
      i++;
    } else {
      ADD_FAILURE() << "a specifier this test does not know in: " << text;
    }
  }
  return out;
}

/// A command line split into words as systemd splits it: at blanks, with
/// double or single quotes keeping words together and a backslash taking
/// the next character as it is.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

/// `word` with each ${NAME} replaced by the variable's value, as systemd
/// does when it starts the command. The variables that systemd sets for
/// each accepted connection, and each "$$" (a "$" that starts no
/// variable), are left for connection-env to replace.
std::string substitute(const std::string& word, const std::map<std::string, std::string>& env) {
  static const std::regex kVariable(R"(\$\$|\$\{([A-Za-z_][A-Za-z0-9_]*)\})");
  std::string out;
  auto last = word.cbegin();
  for (std::sregex_iterator m(word.begin(), word.end(), kVariable), end; m != end; ++m) {
    out.append(last, (*m)[0].first);
    auto value = env.find((*m)[1].str());
    if ((*m)[0] == "$$" || (*m)[1] == "REMOTE_ADDR" || (*m)[1] == "REMOTE_PORT") {
      out += (*m)[0].str();
    } else if (value != env.end()) {
      out += value->second;
    }
    last = (*m)[0].second;
  }
  out.append(last, word.cend());
  return out;
}

/// What systemd runs for one connection: the service's ExecStart, its
/// specifiers and variables expanded, and the variables of its
/// Environment= lines, then of the drop-in's (`dropin`, the text of a
/// file as "systemctl edit" writes it); `etc` takes the place of the
/// configured ETC (as a drop-in would), `program` from the build tree
/// that of the installed one, and the build's telnet-login-peer the
/// installed one. With an empty `etc` the command is left as installed.
struct ServiceCommand {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  static ServiceCommand read(const std::string& unit_path, const std::string& etc,
                             const std::string& dropin = "", const char* program = TELNET_LOGIN) {
    std::string unit = read_file(unit_path);
    ServiceCommand c;
    for (const std::string* text : std::initializer_list<const std::string*>{&unit, &dropin}) {
      for (const std::string& e : unit_values(*text, "Environment")) {
        std::string value = resolve_specifiers(e);
        size_t eq = value.find('=');
        c.env[value.substr(0, eq)] = value.substr(eq + 1);
      }
    }
    EXPECT_EQ(c.env.count("ETC"), 1u) << "the unit does not set ETC";
    if (!etc.empty()) c.env["ETC"] = etc;
    std::vector<std::string> exec = unit_values(unit, "ExecStart");
    EXPECT_EQ(exec.size(), 1u);
    if (exec.empty()) return c;
    std::string line = resolve_specifiers(exec[0]);
    if (!line.empty() && line[0] == '-') line.erase(0, 1);  // failure is not an error
    bool found = false;
    for (const std::string& word : split_words(line)) {
      std::string arg = substitute(word, c.env);
      if (c.args.empty() && arg == INSTALLED_TELNET_LOGIN_PEER && !etc.empty()) {
        arg = TELNET_LOGIN_PEER;
      }
      size_t at = arg.find(INSTALLED_TELNET_LOGIN " ");
      if (at != std::string::npos && !etc.empty()) {
        arg.replace(at, strlen(INSTALLED_TELNET_LOGIN), program);
        found = true;
      }
      c.args.push_back(arg);
    }
    EXPECT_TRUE(found || etc.empty()) << "ExecStart does not start " INSTALLED_TELNET_LOGIN;
    return c;
  }
};

/// systemd-socket-activate on 127.0.0.1 running the service's command for
/// each accepted connection, as systemd does with the units (connection-env
/// gives it the client's address, as systemd does).
class ActivatedService {
 public:
  ActivatedService(const ServiceCommand& c, const std::string& log)
      : port_(free_port()), daemon_(command(c, port_), {"PATH=/usr/bin:/bin"}, log) {}
  int port() const { return port_; }

 private:
  static std::vector<std::string> command(const ServiceCommand& c, int port) {
    std::vector<std::string> args = {socket_activate(), "--inetd", "--accept",
                                     "--listen=127.0.0.1:" + std::to_string(port)};
    for (const auto& [name, value] : c.env) args.push_back("--setenv=" + name + "=" + value);
    args.push_back(CONNECTION_ENV);
    args.insert(args.end(), c.args.begin(), c.args.end());
    return args;
  }
  int port_;
  Daemon daemon_;
};

/// What the client types, each after the text that asks for it.
const std::vector<std::pair<std::string, std::string>> kLoginScript = {
    {"login: ", "bob\r\n"},
    {"password: ", std::string("secret\r\0", 8)},
    {"shell of bob\r\n", "\r\n"},  // ends the shell's read
};

struct CrowdResult {
  int done = 0;         // clients that went through the whole script and saw the close
  int most_open = 0;    // the most connections open at one time
  std::string failure;  // what the first client that failed saw
};

/// Logs `n` clients in at once. With `burst` every client connects before
/// any is served; otherwise each connects once the daemon has answered the
/// one before, so the logins overlap at every stage.
CrowdResult log_in_crowd(int port, int n, bool burst) {
  CrowdResult result;
  struct Login {
    std::unique_ptr<TelnetClient> client;
    size_t step = 0;  // the next line of the script
  };
  std::vector<Login> logins;
  auto connect_one = [&] { logins.push_back({std::make_unique<TelnetClient>(port), 0}); };
  if (burst) {
    for (int i = 0; i < n; i++) connect_one();
  }
  long long deadline = now_ms() + 90000;
  for (;;) {
    // The next client starts once the daemon has answered the last one
    // (or it failed).
    if (!burst && static_cast<int>(logins.size()) < n &&
        (logins.empty() || logins.back().client->heard_from() ||
         !logins.back().client->connected())) {
      connect_one();
    }
    std::vector<pollfd> fds;
    std::vector<Login*> open;
    for (Login& l : logins) {
      if (l.client->connected() && !l.client->closed()) {
        fds.push_back({l.client->fd(), POLLIN, 0});
        open.push_back(&l);
      }
    }
    result.most_open = std::max(result.most_open, static_cast<int>(open.size()));
    if ((open.empty() && static_cast<int>(logins.size()) == n) || now_ms() > deadline) break;
    poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      Login& l = *open[i];
      l.client->read_available();
      while (l.step < kLoginScript.size() && l.client->take(kLoginScript[l.step].first)) {
        l.client->send(kLoginScript[l.step].second);
        l.step++;
      }
    }
  }
  for (size_t i = 0; i < logins.size(); i++) {
    const Login& l = logins[i];
    if (l.step == kLoginScript.size() && l.client->closed()) {
      result.done++;
    } else if (result.failure.empty()) {
      result.failure = "client " + std::to_string(i) + " at step " + std::to_string(l.step) +
                       (l.client->closed() ? " (closed)" : "") + ": " + l.client->data();
    }
  }
  return result;
}

/// How many records of each kind ("message: detail") `log` holds; a line
/// that is not a whole record counts under "<torn>".
std::map<std::string, int> record_counts(const std::string& log) {
  static const std::regex kRecord(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d: (.*))");
  std::map<std::string, int> counts;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::smatch m;
    std::string line = log.substr(start, end - start);
    counts[std::regex_match(line, m, kRecord) ? m[1].str() : "<torn>"]++;
  }
  if (start != log.size()) counts["<torn>"]++;
  return counts;
}

class SystemdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (socket_activate() == nullptr) GTEST_SKIP() << "systemd-socket-activate is not installed";
    if (access(kTelnetd, X_OK) != 0) GTEST_SKIP() << kTelnetd << " is not installed";
    dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
                             std::to_string(getgid()) + ":Bob:" + dir_.path() +
                             ":/bin/sh -c \"echo shell of $USER && read x\"\r\n");
  }
  TempDir dir_;
};

}  // namespace

TEST(SystemdUnits, PassVerify) {
  if (systemd_analyze() == nullptr) GTEST_SKIP() << "systemd-analyze is not installed";
  // Manual pages of other packages may be left out of a minimal system, so
  // the Documentation= lines are not looked up here.
  RunResult r = run_program(systemd_analyze(), {"PATH=/usr/bin:/bin"}, "",
                            {"verify", "--man=no", SOCKET_UNIT, SERVICE_UNIT});
  EXPECT_EQ(r.status, 0) << r.err;
  // A systemd older than 255 knows no PollLimit* and says so; nothing else.
  static const std::regex kUnknownPollLimit(
      R"([^\n]*: Unknown key '?PollLimit\w+'? in section \[?Socket\]?, ignoring\.\n)");
  std::string said = std::regex_replace(r.out + r.err, kUnknownPollLimit, "");
  EXPECT_EQ(said, "");
}

// systemd's guard against fast activations, as systemd.socket(5) documents
// it (TriggerLimitIntervalSec= 2 s and TriggerLimitBurst= 200 by default for
// Accept=yes; 0 for either turns it off): a socket activated more often
// fails and accepts nothing until an administrator restarts it. Every
// connection counts, those it then closes for MaxConnections= too, so one
// source refused by the penalties, reconnecting some 400 times a second,
// would switch the service off for everyone. The shipped socket must turn
// it off, and the polling limit of systemd 255 and later (150 polls in 2 s
// by default, then nothing is accepted for the rest of the 2 s) with it;
// what limits the connections is said per source and for all.
TEST(SystemdUnits, NoFloodGuardSwitchesTheServiceOff) {
  std::string socket = read_file(SOCKET_UNIT);
  auto setting = [&](const std::string& key, const std::string& otherwise) {
    std::vector<std::string> v = unit_values(socket, key);
    return v.empty() ? otherwise : v.back();
  };
  // One source's 1000 connections in 2 s, against the limits as set.
  struct Guard {
    const char* interval;
    const char* burst;
    const char* burst_default;
  } guards[] = {{"TriggerLimitIntervalSec", "TriggerLimitBurst", "200"},
                {"PollLimitIntervalSec", "PollLimitBurst", "150"}};
  for (const Guard& g : guards) {
    std::string interval = setting(g.interval, "2s"), burst = setting(g.burst, g.burst_default);
    bool off = interval == "0" || burst == "0";
    EXPECT_TRUE(off || std::stoul(burst) >= 1000)
        << g.interval << "=" << interval << " " << g.burst << "=" << burst;
  }
  int most = std::stoi(setting("MaxConnections", "64"));
  int per_source = std::stoi(setting("MaxConnectionsPerSource", "0"));
  EXPECT_GT(per_source, 0) << "one source may take every connection";
  // Twenty sources at their limit leave room for others.
  EXPECT_GT(most, 20 * per_source);
}

// What the test's systemd-socket-activate command line stands for.
TEST(SystemdUnits, AcceptEachConnectionOnTheTelnetPort) {
  std::string socket = read_file(SOCKET_UNIT), service = read_file(SERVICE_UNIT);
  EXPECT_EQ(unit_values(socket, "ListenStream"), std::vector<std::string>{"23"});
  EXPECT_EQ(unit_values(socket, "Accept"), std::vector<std::string>{"yes"});
  EXPECT_EQ(unit_values(service, "StandardInput"), std::vector<std::string>{"socket"});
}

TEST_F(SystemdTest, LoginThroughTheServiceCommand) {
  ServiceCommand c = ServiceCommand::read(SERVICE_UNIT, dir_.path());
  ActivatedService service(c, dir_.file("activate.out"));
  TelnetClient client(service.port());
  ASSERT_TRUE(client.connected()) << dir_.read("activate.out");
  // Without an issue file (and without HOSTNAME) the banner names this host.
  ASSERT_TRUE(client.expect("(" + host_name() + ")\r\n")) << client.data();

  ASSERT_TRUE(client.expect("login: ")) << client.data();
  // The client's numeric address is passed on as REMOTE_ADDR, from which
  // the program takes the address it logs, and as -h, never a name that
  // its address resolves to.
  auto commands = command_lines_of(TELNET_LOGIN, "ETC=" + dir_.path());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{TELNET_LOGIN, "-h", "127.0.0.1"}));
  EXPECT_EQ(command_lines_of(TELNET_LOGIN, {"ETC=" + dir_.path(), "REMOTE_ADDR=127.0.0.1"}),
            commands);

  client.send(kLoginScript[0].second);
  for (size_t step = 1; step < kLoginScript.size(); step++) {
    ASSERT_TRUE(client.expect(kLoginScript[step].first)) << client.data();
    client.send(kLoginScript[step].second);
  }
  EXPECT_TRUE(client.wait_closed()) << client.data();
  EXPECT_NE(client.data().find("login successful.\r\n"), std::string::npos) << client.data();
  EXPECT_EQ(client.data().find("secret"), std::string::npos) << "password echoed";
  EXPECT_EQ(record_counts(dir_.read("login.log")),
            (std::map<std::string, int>{
                {"telnet login started: ", 1}, {"user login: bob", 1}, {"user logout: bob", 1}}));
}

// The documented way to turn PAM on: a drop-in with
// Environment=LOGIN_AUTH=pam. The unit's command line hands it through
// telnetd, which clears the environment, to telnet-login, which hands the
// connection over to telnet-login-pam. bob's PAM password (a stack of the
// test's own in the host's /etc/pam.d, in a namespace of the test's) is
// not his account file's.
TEST_F(SystemdTest, LoginThroughPamWithADropInSettingLoginAuth) {
#if defined(TELNET_LOGIN_HANDOVER) && defined(PAM_MATRIX_MODULE)
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the system's users and PAM are the test's)";
  PrivateRecords system;
  chmod(dir_.path().c_str(), 0755);
  dir_.write("shell", "#!/bin/sh\necho shell of $USER && read x\n");
  chmod(dir_.file("shell").c_str(), 0755);
  system.system_users(
      "root:x:0:0:root:/root:/bin/sh\nbob:x:4242:4243:Bob:/:" + dir_.file("shell") + "\n",
      "root:x:0:\nusers:x:4243:\n");
  dir_.write("passdb", "bob:pam-secret:telnet-login\n");
  std::string matrix = std::string(PAM_MATRIX_MODULE) + " passdb=" + dir_.file("passdb") + "\n";
  system.etc_file("pam.d/telnet-login", "auth required " + matrix + "account required " + matrix +
                                            "session required " + matrix);
  ServiceCommand c = ServiceCommand::read(
      SERVICE_UNIT, dir_.path(), "[Service]\nEnvironment=LOGIN_AUTH=pam\n", TELNET_LOGIN_HANDOVER);
  ActivatedService service(c, dir_.file("activate.out"));
  TelnetClient client(service.port());
  ASSERT_TRUE(client.connected()) << dir_.read("activate.out");
  ASSERT_TRUE(client.expect("login: ")) << client.data();
  // The connection's process is the PAM program's now, with the variable.
  EXPECT_EQ(command_lines_of(TELNET_LOGIN_PAM, {"ETC=" + dir_.path(), "LOGIN_AUTH=pam"}).size(),
            1u);
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: ")) << client.data();
  client.send(std::string("pam-secret\r\0", 12));
  ASSERT_TRUE(client.expect("shell of bob\r\n")) << client.data() << dir_.read("login.bad");
  client.send("\r\n");
  EXPECT_TRUE(client.wait_closed()) << client.data();
  EXPECT_EQ(record_counts(dir_.read("login.log")),
            (std::map<std::string, int>{
                {"telnet login started: ", 1}, {"user login: bob", 1}, {"user logout: bob", 1}}));
#else
  GTEST_SKIP() << "telnet-login-pam or pam_matrix (libpam0g-dev, libpam-wrapper) is missing";
#endif
}

// LOGIN_TIMEOUT counts from the connection under the unit's command line
// too (telnet-login-peer in front of inetutils telnetd): clients that never
// finish telnetd's negotiation are ended at the deadline, one that finishes
// it late has what is left of its time.
TEST_F(SystemdTest, IdleClientsEndAtTheDeadlineFromTheirConnection) {
  dir_.write("penalties", "enabled no\n");  // timeouts, one source: not what is tested
  ServiceCommand c =
      ServiceCommand::read(SERVICE_UNIT, dir_.path(), "[Service]\nEnvironment=LOGIN_TIMEOUT=6\n");
  ActivatedService service(c, dir_.file("activate.out"));
  expect_idle_clients_end(service.port(), 6, dir_.file("activate.out"));
}

// At most ten connections at once from one source under the unit's
// command line too (telnet-login-peer's limit; systemd's
// MaxConnectionsPerSource= of the socket is not emulated here).
TEST_F(SystemdTest, TenConnectionsAtOnceFromOneSource) {
  ServiceCommand c =
      ServiceCommand::read(SERVICE_UNIT, dir_.path(), "[Service]\nEnvironment=LOGIN_TIMEOUT=30\n");
  ActivatedService service(c, dir_.file("activate.out"));
  expect_ten_at_once_per_source(service.port(), dir_.path(), dir_.file("activate.out"));
}

TEST_F(SystemdTest, FiftyOverlappingLogins) {
  // Fifty from one address: past its limit of connections at once.
  dir_.write("penalties", "exempt 127.0.0.1\n");
  ServiceCommand c = ServiceCommand::read(SERVICE_UNIT, dir_.path());
  ActivatedService service(c, dir_.file("activate.out"));
  long long start = now_ms();
  CrowdResult r = log_in_crowd(service.port(), 50, false);
  std::cout << "50 overlapping logins in " << now_ms() - start << " ms, at most " << r.most_open
            << " connections open at once\n";
  EXPECT_EQ(r.done, 50) << r.failure;
  EXPECT_GT(r.most_open, 1) << "the logins did not overlap";
  EXPECT_EQ(
      record_counts(dir_.read("login.log")),
      (std::map<std::string, int>{
          {"telnet login started: ", 50}, {"user login: bob", 50}, {"user logout: bob", 50}}));
}

TEST_F(SystemdTest, BurstOfFiftyConnections) {
  // Fifty from one address: past its limit of connections at once.
  dir_.write("penalties", "exempt 127.0.0.1\n");
  ServiceCommand c = ServiceCommand::read(SERVICE_UNIT, dir_.path());
  ActivatedService service(c, dir_.file("activate.out"));
  long long start = now_ms();
  CrowdResult r = log_in_crowd(service.port(), 50, true);
  std::cout << "50 connections at once logged in within " << now_ms() - start << " ms\n";
  EXPECT_EQ(r.done, 50) << r.failure;
  EXPECT_EQ(
      record_counts(dir_.read("login.log")),
      (std::map<std::string, int>{
          {"telnet login started: ", 50}, {"user login: bob", 50}, {"user logout: bob", 50}}));
}

// The units of the installed package, on this machine: the service's
// command line as installed (its program, its configuration directory and
// the account in it) serves a login, the package is upgraded while the
// session's shell runs, and the session goes on and ends as usual.
// tests/install/package_test.sh installs the package and runs this test
// with the unit's path and the upgrade's command; alone it is skipped.
TEST(InstalledPackage, SessionOutlivesAnUpgrade) {
  const char* unit = getenv("INSTALLED_SERVICE_UNIT");
  const char* upgrade = getenv("PACKAGE_UPGRADE_COMMAND");
  if (unit == nullptr || upgrade == nullptr) {
    GTEST_SKIP() << "run by tests/install/package_test.sh on a machine with the package installed";
  }
  ServiceCommand c = ServiceCommand::read(unit, "");
  std::string command;
  for (const std::string& arg : c.args) command += arg + " ";
  ASSERT_NE(command.find("/usr/sbin/telnet-login "), std::string::npos) << command;
  ASSERT_EQ(c.env["ETC"], "/etc/telnet-login");
  // Other tests log bob in too: this login's records are those added.
  const size_t logged = read_file("/etc/telnet-login/login.log").size();
  TempDir dir;
  ActivatedService service(c, dir.file("activate.out"));
  TelnetClient client(service.port());
  ASSERT_TRUE(client.connected()) << dir.read("activate.out");
  for (size_t step = 0; step < kLoginScript.size(); step++) {
    ASSERT_TRUE(client.expect(kLoginScript[step].first))
        << client.data() << dir.read("activate.out");
    if (step + 1 == kLoginScript.size()) {
      // The shell waits for a line: the session is open.
      RunResult r = run_program(
          "/bin/sh", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive"}, "",
          {"-c", upgrade});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    client.send(kLoginScript[step].second);
  }
  EXPECT_TRUE(client.wait_closed()) << client.data();
  EXPECT_EQ(record_counts(read_file("/etc/telnet-login/login.log").substr(logged)),
            (std::map<std::string, int>{
                {"telnet login started: ", 1}, {"user login: bob", 1}, {"user logout: bob", 1}}));
}

namespace {

/// One login through the service at `port`: `name` and `password`, a
/// shell that prints "shell of NAME on TTY" and waits for a line, which
/// `during` (when given) runs before. The client's data, or "" after a
/// failure (added to the test's, with the daemon's output in `daemon_log`).
std::string log_in_once(int port, const std::string& name, const std::string& password,
                        const std::string& daemon_log,
                        const std::function<void()>& during = nullptr) {
  TelnetClient client(port);
  if (!client.expect("login: ") || !client.send(name + "\r\n") || !client.expect("password: ") ||
      !client.send(password + std::string("\r\0", 2)) ||
      !client.expect("shell of " + name + " on /dev/pts/") || !client.expect("\r\n")) {
    ADD_FAILURE() << client.data() << read_file(daemon_log);
    return "";
  }
  if (during) during();
  client.send("\r\n");  // ends the shell's read
  EXPECT_TRUE(client.wait_closed()) << client.data();
  return client.data();
}

/// The terminal ("pts/3") the shell of a login's data printed.
std::string session_terminal(const std::string& data) {
  std::smatch m;
  std::regex_search(data, m, std::regex("shell of \\S+ on /dev/(pts/[0-9]+)\r\n"));
  return m.empty() ? "<none>" : m[1].str();
}

/// The "Last login:" lines of a login's data.
std::vector<std::string> last_login_lines(const std::string& data) {
  std::vector<std::string> lines;
  for (size_t at = 0; (at = data.find("Last login:", at)) != std::string::npos; at++) {
    lines.push_back(data.substr(at, data.find("\r\n", at) + 2 - at));
  }
  return lines;
}

/// What the lines of a second login must read, the first login having
/// been on `terminal` from 127.0.0.1 (the time in between is the local
/// time's, in pam_lastlog's words).
std::regex last_login_of(const std::string& terminal) {
  return std::regex(
      "Last login: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} \\S+ [0-9]{4} "
      "from 127\\.0\\.0\\.1 on " +
      terminal + "\r\n");
}

/// How many lines of `text` contain `word`.
size_t lines_with(const std::string& text, const std::string& word) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(word) != std::string::npos;
  return n;
}

/// What the machine's `last` lists of the test's wtmpdb (Debian 13).
std::string wtmpdb_last(const PrivateRecords& records) {
  return run_program("/usr/bin/last", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "",
                     {"-w", "-f", records.file("wtmpdb/wtmp.db")})
      .out;
}

/// The records as the machine keeps them: no utmp where it keeps none
/// (systemd built without it, Debian 13).
void like_the_machine(PrivateRecords* records) {
  if (access("/run/utmp", F_OK) != 0) records->without_utmp();
}

/// The messages since the `from`th that tell of a fault: a record not
/// written, a PAM module missing.
std::vector<std::string> faults_told(PrivateRecords& records, size_t from) {
  std::vector<std::string> faults;
  std::vector<SyslogMessage> all = records.messages();
  for (size_t i = from; i < all.size(); i++) {
    const std::string& t = all[i].text;
    if (t.find("cannot write") != std::string::npos || t.find("dlopen") != std::string::npos ||
        t.find("faulty module") != std::string::npos) {
      faults.push_back(t);
    }
  }
  return faults;
}

}  // namespace

// The last login of an account of the installed account file whose uid is
// one telnet-passwd gives by default (from 1879048192): nothing at its
// first login, the first one's host and terminal at the second. The
// system's lastlog, indexed by uid, is not written for such a uid (it
// would become a sparse file of some 550 GB): the login is kept in
// /etc/telnet-login/lastlog, root's alone. tests/install/package_test.sh
// adds the account (LAST_LOGIN_ACCOUNT, password "secret", its shell as
// log_in_once expects) with the installed telnet-passwd.
TEST(InstalledPackage, LastLoginOfAnAccountWithADefaultUid) {
  const char* unit = getenv("INSTALLED_SERVICE_UNIT");
  const char* account = getenv("LAST_LOGIN_ACCOUNT");
  if (unit == nullptr || account == nullptr) {
    GTEST_SKIP() << "run by tests/install/package_test.sh on a machine with the package installed";
  }
  ASSERT_EQ(geteuid(), 0u) << "the package is installed by root";
  PrivateRecords records;
  like_the_machine(&records);
  ServiceCommand c = ServiceCommand::read(unit, "");
  TempDir dir;
  ActivatedService service(c, dir.file("activate.out"));
  std::string first = log_in_once(service.port(), account, "secret", dir.file("activate.out"));
  EXPECT_EQ(last_login_lines(first), std::vector<std::string>{}) << first;
  std::string second = log_in_once(service.port(), account, "secret", dir.file("activate.out"));
  std::vector<std::string> lines = last_login_lines(second);
  ASSERT_EQ(lines.size(), 1u) << second;
  EXPECT_TRUE(std::regex_match(lines[0], last_login_of(session_terminal(first)))) << lines[0];

  struct stat st = {};
  ASSERT_EQ(lstat("/etc/telnet-login/lastlog", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_file(records.file("lastlog")).size(), 0u) << "the system's lastlog grew";
  // Both sessions where the release's `last` reads them (wtmpdb, through
  // the installed records helper), ended; and no fault told.
  if (machine_keeps_wtmpdb()) {
    std::string last = wtmpdb_last(records);
    EXPECT_EQ(lines_with(last, std::string(account) + " "), 2u) << last;
    EXPECT_NE(last.find(session_terminal(first) + " "), std::string::npos) << last;
    EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
  }
  EXPECT_EQ(faults_told(records, 0), std::vector<std::string>{});
}

// LOGIN_AUTH=pam with the installed package, as README turns it on: a
// drop-in of the installed service unit. The installed telnet-login hands
// the connection over to the installed telnet-login-pam, which runs the
// installed /etc/pam.d/telnet-login, Debian's common-* stack with
// pam_unix, for a system user with a password (/etc/passwd, /etc/group
// and /etc/shadow of a mount namespace of the test's). The stack's
// pam_lastlog shows nothing at the first login and the first one's host
// and terminal at the second, and keeps the login in the system's
// lastlog (the test's).
TEST(InstalledPackage, PamLoginWithTheStacksLastLogin) {
  const char* unit = getenv("INSTALLED_SERVICE_UNIT");
  const char* pam_program = getenv("INSTALLED_PAM_PROGRAM");
  if (unit == nullptr || pam_program == nullptr) {
    GTEST_SKIP() << "run by tests/install/package_test.sh on a machine with the package installed";
  }
  ASSERT_EQ(geteuid(), 0u) << "the package is installed by root";
  PrivateRecords records;
  like_the_machine(&records);
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  dir.write("shell", "#!/bin/sh\necho \"shell of $USER on $(tty)\"\nread x\n");
  chmod(dir.file("shell").c_str(), 0755);
  records.system_users(
      "root:x:0:0:root:/root:/bin/sh\ndave:x:4242:4242:Dave:/:" + dir.file("shell") + "\n",
      "root:x:0:\ndave:x:4242:\n",
      "root:*:19000:0:99999:7:::\ndave:" + des_hash("pam-secret") + ":19000:0:99999:7:::\n");
  ServiceCommand c = ServiceCommand::read(unit, "", "[Service]\nEnvironment=LOGIN_AUTH=pam\n");
  ActivatedService service(c, dir.file("activate.out"));

  std::string first =
      log_in_once(service.port(), "dave", "pam-secret", dir.file("activate.out"), [&] {
        // The session's process is the installed PAM program's.
        EXPECT_EQ(command_lines_of(pam_program, "LOGIN_AUTH=pam").size(), 1u);
      });
  EXPECT_EQ(last_login_lines(first), std::vector<std::string>{}) << first;
  std::string second = log_in_once(service.port(), "dave", "pam-secret", dir.file("activate.out"));
  std::vector<std::string> lines = last_login_lines(second);
  ASSERT_EQ(lines.size(), 1u) << second;
  EXPECT_TRUE(std::regex_match(lines[0], last_login_of(session_terminal(first)))) << lines[0];
  if (machine_keeps_lastlog2()) {
    // Debian 13: pam_lastlog2 of common-session keeps it, by name.
    RunResult r = run_program("/usr/bin/lastlog2", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "",
                              {"-d", records.file("lastlog2/lastlog2.db"), "-u", "dave"});
    EXPECT_NE(r.out.find(session_terminal(second) + " "), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(records.file("lastlog")).size(), 0u);
  } else {
    EXPECT_EQ(read_file(records.file("lastlog")).size(), 4243u * 292u)
        << "pam_lastlog keeps the record of uid 4242";
  }
  // Each session once where `last` reads it: pam_wtmpdb of common-session
  // records it, the program does not as well.
  if (machine_keeps_wtmpdb() &&
      read_file("/etc/pam.d/common-session").find("pam_wtmpdb") != std::string::npos) {
    std::string last = wtmpdb_last(records);
    EXPECT_EQ(lines_with(last, "dave "), 2u) << last;
    EXPECT_NE(last.find(session_terminal(first) + " "), std::string::npos) << last;
  }
  // No module is missing from the shipped stack, and no record the release
  // keeps is left unwritten.
  EXPECT_EQ(faults_told(records, 0), std::vector<std::string>{});
}
