// What the system sees of telnet-login runs as root: who, w, last and lastb
// read the records it writes, and the system log gets one message per event
// that a fail2ban filter can act on. The programs run with records and a
// log listener of the test's own (tests/support/records.h).
#include "login/system_records.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "login/remote_client.h"
#include "platform/system_log.h"
#include "tests/support/harness.h"
#include "tests/support/records.h"

namespace {

constexpr char kHost[] = "203.0.113.9";

/// Runs a shell command line; its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(EscapeControls, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"a b, FROM 1.2.3.4", "a b, FROM 1.2.3.4"},  // printable bytes stay
      {"x\ny", "x\\x0ay"},
      {"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\\x0a", "\\\\x0a"},            // an escape typed as text stays told apart
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 above 127 stays as typed
      // C1 controls (NEL, CSI, the first and the last) are escaped byte by byte.
      {"a\xc2\x85"
       "b\xc2\x9b"
       "2J",
       "a\\xc2\\x85b\\xc2\\x9b2J"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // U+00A0, U+00BF: printable
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // 3 and 4 bytes
      // Bytes that are not UTF-8: each written as \xHH.
      {"\x9b"
       "2J",
       "\\x9b2J"},              // a lone 8-bit CSI
      {"\x85", "\\x85"},        // a lone 8-bit NEL
      {"caf\xe9", "caf\\xe9"},  // Latin-1
      {"\xc2", "\\xc2"},        // cut short by the end
      {"\xc2"
       "A",
       "\\xc2"
       "A"},                                         // cut short by ASCII
      {"\xc0\x80", "\\xc0\\x80"},                    // an overlong NUL
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xf5\xff\xfe", "\\xf5\\xff\\xfe"},
      {"\xe2\x82", "\\xe2\\x82"},  // a character's start only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.want) << testing::PrintToString(std::string(c.text));
  }
}

/// An account "bob" (password "secret", uid 4242) whose shell says it is
/// ready and then waits; the records and the log are the test's own.
class SystemRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records are written by root only";
    // w and last show only names the system knows as users.
    records_.system_users("root:x:0:0:root:/root:/bin/sh\nbob:x:4242:4243::/:/bin/sh\n",
                          "root:x:0:\n");
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("out").c_str(), 0777);
    chmod(dir_.file("out").c_str(), 0777);
    dir_.write("shell.sh", "#!/bin/sh\n: > " + ready() + "\nexec sleep 30\n");
    chmod(dir_.file("shell.sh").c_str(), 0755);
    account(dir_.file("shell.sh"));
  }

  void account(const std::string& shell) {
    dir_.write("passwd", "bob:" + des_hash("secret") + ":4242:4243:Bob:" + dir_.file("out") + ":" +
                             shell + "\n");
  }
  std::string ready() const { return dir_.file("out/ready"); }
  /// The environment as the daemon gives it; `with_client` adds the
  /// client's address as the systemd units and telnet-login-peer pass it.
  std::vector<std::string> env(bool with_client = true) const {
    std::vector<std::string> e = {"TELNET_COMSPEC=cmd", "ETC=" + dir_.path(), "TERM=vt100"};
    if (with_client) e.push_back(std::string("REMOTE_ADDR=") + kHost);
    return e;
  }
  /// The command line; `with_host` names the client as -h HOST, as the
  /// shipped command lines do.
  std::vector<std::string> args(bool with_host) const {
    return with_host ? std::vector<std::string>{"-h", kHost} : std::vector<std::string>{};
  }

  /// The texts of the messages received so far.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const SyslogMessage& m : records_.messages()) out.push_back(m.text);
    return out;
  }

  PrivateRecords records_;
  TempDir dir_;
};

/// What `last` lists, the system's tool for past sessions: where the
/// machine keeps them in wtmpdb, its `last` reading the test's database;
/// else util-linux's reading the test's wtmp. `prefix` runs it (in the
/// program's mount namespace).
std::string last_output(const PrivateRecords& records, const std::string& prefix = "") {
  return command_output(prefix + "last -w -f " +
                        records.file(machine_keeps_wtmpdb() ? "wtmpdb/wtmp.db" : "wtmp"));
}

TEST_F(SystemRecordsTest, WhoWAndLastShowTheSessionWhileItRunsAndAfter) {
  // `last` is util-linux's on Debian 12, wtmpdb's on Debian 13.
  for (const char* tool : {"/usr/bin/w", "/usr/bin/nsenter", "/usr/bin/last"}) {
    if (access(tool, X_OK) != 0) {
      GTEST_SKIP() << tool << " is not installed (procps, util-linux, wtmpdb)";
    }
  }
  enum class End { kShellExits, kHangup, kTermination };
  for (End end : {End::kShellExits, End::kHangup, End::kTermination}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::ofstream(records_.file("utmp"), std::ios::trunc);
    std::ofstream(records_.file("wtmp"), std::ios::trunc);
    unlink(records_.file("wtmpdb/wtmp.db").c_str());
    unlink(ready().c_str());
    if (end == End::kShellExits) {
      // A shell that ends once the test has looked.
      dir_.write("shell.sh", "#!/bin/sh\n: > " + ready() + "\nwhile [ -e " + ready() +
                                 " ]; do sleep 0.05; done\n");
    } else {
      dir_.write("shell.sh", "#!/bin/sh\n: > " + ready() + "\nexec sleep 30\n");
    }
    // (The program whose records helper is the build's: the release's
    // databases are written through it.)
    PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
    std::string line = std::string(ptsname(s.master())).substr(5);  // "pts/N"
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    // w tells what the user runs from the login program by a later start,
    // counted in clock ticks (10 ms): a session that starts within the
    // program's own tick (a login typed faster than any user types it)
    // shows as the program. So the password comes a few ticks later.
    usleep(30 * 1000);
    s.send("secret\r");
    ASSERT_TRUE(poll_until([&] { return access(ready().c_str(), F_OK) == 0; })) << s.output();

    // who: the account's name, the terminal, the host, and the pid of the
    // process that leads the session (ours), as the system's login gives.
    std::string who = command_output("who -u " + records_.file("utmp"));
    EXPECT_NE(who.find("bob"), std::string::npos) << who;
    EXPECT_NE(who.find(line + " "), std::string::npos) << who;
    EXPECT_NE(who.find(" " + std::to_string(s.pid()) + " (" + kHost + ")"), std::string::npos)
        << who;
    // w and last ask the system's user database about the name, and w
    // reads the system's utmp: run them where those are the test's.
    std::string inside = "nsenter -t " + std::to_string(s.pid()) + " -m ";
    std::string w = command_output(inside + "w -h -i");
    EXPECT_NE(w.find("bob "), std::string::npos) << w;
    EXPECT_NE(w.find(line + " "), std::string::npos) << w;
    EXPECT_NE(w.find(kHost), std::string::npos) << w;
    // What the user runs, the terminal's foreground, not the login program.
    EXPECT_TRUE(w.find("sleep") != std::string::npos || w.find("shell.sh") != std::string::npos)
        << w;
    EXPECT_EQ(w.find("telnet-login"), std::string::npos) << w;
    std::string last = last_output(records_, inside);
    EXPECT_NE(last.find("still logged in"), std::string::npos) << last;

    switch (end) {
      case End::kShellExits:
        unlink(ready().c_str());
        break;
      case End::kHangup:
        s.hang_up();
        break;
      case End::kTermination:
        kill(s.pid(), SIGTERM);
        break;
    }
    EXPECT_EQ(s.wait(), 0);
    who = command_output("who " + records_.file("utmp"));
    EXPECT_EQ(who, "");
    last = last_output(records_);
    EXPECT_NE(last.find("bob"), std::string::npos) << last;
    EXPECT_NE(last.find(line), std::string::npos) << last;
    EXPECT_NE(last.find(kHost), std::string::npos) << last;
    EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
    EXPECT_EQ(last.find("gone - no logout"), std::string::npos) << last;
  }
}

TEST_F(SystemRecordsTest, FailedAttemptsGoToBtmpWithTheTypedNameEscaped) {
  dir_.write("passwd", "bob:" + des_hash("secret") + ":4242:4243::/:/bin/sh\n" +
                           "evil\\name\xc2\x85:" + des_hash("secret") + ":4244:4243::/:/bin/sh\n");
  PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
  std::string line = std::string(ptsname(s.master())).substr(5);
  // A backslash and a C1 control reach the name, and are written escaped.
  // A name that is no account's is recorded as UNKNOWN.
  for (const char* name : {"ghost", "evil\\name\xc2\x85", "bob"}) {
    ASSERT_TRUE(s.expect("login: "));
    s.send(std::string(name) + "\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("wrong-password\r");
  }
  ASSERT_TRUE(s.expect("login: "));
  s.hang_up();
  s.wait();
  // What lastb shows, one record per attempt.
  std::vector<std::string> users;
  for (const RecordEntry& r : login_records(records_.file("btmp"))) {
    users.push_back(r.user);
    EXPECT_EQ(r.type, LOGIN_PROCESS) << r.user;
    EXPECT_EQ(r.line, line) << r.user;
    EXPECT_EQ(r.host, kHost) << r.user;
  }
  EXPECT_EQ(users, (std::vector<std::string>{"UNKNOWN", R"(evil\\name\xc2\x85)", "bob"}));
  // Never a password, in any form.
  std::ifstream f(records_.file("btmp"), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("wrong-password"), std::string::npos);
}

TEST_F(SystemRecordsTest, BtmpNamesTheHostAsGivenAndOnlyTheConnectionsAddress) {
  // lastb shows the host as the daemon named it, as for the system's
  // login; lastb -i the address, which only the connection can give.
  struct Case {
    const char* what;
    bool with_client;  // REMOTE_ADDR=203.0.113.9
    std::vector<std::string> args;
    const char* host;
    const char* address;
  } cases[] = {
      {"the address and -h", true, {"-h", kHost}, kHost, kHost},
      {"the address alone", true, {}, kHost, kHost},
      {"-h alone, reading like an address", false, {"-h", "203.0.113.99"}, "203.0.113.99", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtySession s(TELNET_LOGIN_NOPAUSE, env(c.with_client), c.args);
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("wrong\r");
    ASSERT_TRUE(s.expect("login: "));
    s.hang_up();
    s.wait();
    EXPECT_EQ(last_record_client(records_.file("btmp")),
              std::make_pair(std::string(c.host), std::string(c.address)));
  }
}

TEST_F(SystemRecordsTest, UtmpIsReadOnlyForARecordAndThenInOneRead) {
  // On a busy host (500 sessions in utmp) started as busybox telnetd starts
  // it (no -h, no REMOTE_ADDR): the file is opened once and read in one
  // call, not record by record, at start-up (with per-source penalties on
  // or off): the client's address and host are taken from the daemon's
  // record before the prompt, since a client that hangs up takes the
  // terminal, and so the way to that record, with it.
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (bool penalties : {true, false}) {
    SCOPED_TRACE(penalties ? "penalties on" : "penalties off");
    if (!penalties) dir_.write("penalties", "enabled no\n");
    std::string sessions;
    for (int i = 0; i < 500; i++) {
      utmpx ut = {};
      ut.ut_type = USER_PROCESS;
      ut.ut_pid = 4000000 + i;
      std::string line = "pts/" + std::to_string(1000 + i);
      memcpy(ut.ut_line, line.data(), line.size());
      memcpy(ut.ut_id, line.data() + 4, 4);
      sessions.append(reinterpret_cast<const char*>(&ut), sizeof ut);
    }
    std::ofstream(records_.file("utmp"), std::ios::binary) << sessions;
    std::string trace = dir_.file("out/trace");
    {
      PtySession s(strace, env(false),
                   {"-f", "-qq", "-s", "256", "-e", "trace=open,openat,read,pread64,mmap,write",
                    "-o", trace, TELNET_LOGIN_NOPAUSE});
      ASSERT_TRUE(s.expect("login: "));
      s.send("bob\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("wrong\r");
      ASSERT_TRUE(s.expect("login: "));
      s.hang_up();
      s.wait();
    }
    std::ifstream f(trace);
    std::string call;
    bool prompted = false;
    int opens = 0, reads = 0;
    std::string fd;  // utmp's descriptor while it is open
    static const std::regex kOpen(R"(open(at)?\(.*"(/var)?/run/utmp".* = (\d+)$)");
    static const std::regex kOtherOpen(R"(open(at)?\(.* = (\d+)$)");
    while (std::getline(f, call)) {
      std::smatch m;
      if (std::regex_search(call, m, kOpen)) {
        EXPECT_FALSE(prompted) << "utmp is opened after the prompt: " << call;
        opens++;
        fd = m[3];
      } else if (std::regex_search(call, m, kOtherOpen) && m[2] == fd) {
        fd.clear();  // the descriptor now names another file
      } else if (!fd.empty() && (call.find(" read(" + fd + ",") != std::string::npos ||
                                 call.find(" pread64(" + fd + ",") != std::string::npos ||
                                 call.find(", " + fd + ", 0) = ") != std::string::npos)) {
        reads++;  // a read, or a mapping of the file (mmap's descriptor is its fifth argument)
      }
      if (call.find("write(") != std::string::npos && call.find("login: ") != std::string::npos) {
        prompted = true;
      }
    }
    EXPECT_TRUE(prompted);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reads, 1);
  }
}

TEST_F(SystemRecordsTest, OneSyslogMessagePerEvent) {
  const std::vector<std::string> without_address = {
      "FAILED LOGIN 1 FOR UNKNOWN, User not known to the underlying authentication module",
      "FAILED LOGIN 2 FOR BOB, Authentication failure", "LOGIN ON TTY BY bob",
      "LOGOUT ON TTY BY bob"};
  struct Case {
    const char* what;
    bool with_client;               // REMOTE_ADDR=203.0.113.9
    std::vector<std::string> args;  // the command line
    std::vector<std::string> want;  // the messages' texts; "TTY" stands for the line
  } cases[] = {
      {"with the client's address and host",
       true,
       {"-h", kHost},
       {"FAILED LOGIN 1 FROM 203.0.113.9 FOR UNKNOWN, User not known to the underlying "
        "authentication module",
        "FAILED LOGIN 2 FROM 203.0.113.9 FOR BOB, Authentication failure",
        "LOGIN ON TTY BY bob FROM 203.0.113.9", "LOGOUT ON TTY BY bob FROM 203.0.113.9"}},
      {"with the client's address alone", true, {}, {}},
      // telnetd's %h: the client's reverse DNS name, which its owner
      // chooses and may make read like another host's address. Nothing a
      // log watcher could take for the client's address is written.
      {"with -h alone, a name that reads like an address",
       false,
       {"-h", "203.0.113.99"},
       without_address},
      {"with -h alone, a name with a port", false, {"-h", "203.0.113.99:23"}, without_address},
      {"without either", false, {}, without_address},
  };
  cases[1].want = cases[0].want;
  account("/bin/true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN_NOPAUSE, env(c.with_client), c.args);
    std::string line = std::string(ptsname(s.master())).substr(5);
    for (const char* typed : {"ghost\rx\r", "BOB\rwrong\r", "bob\rsecret\r"}) {
      ASSERT_TRUE(s.expect("login: "));
      std::string t = typed;
      size_t cr = t.find('\r');
      s.send(t.substr(0, cr + 1));
      ASSERT_TRUE(s.expect("password: "));
      s.send(t.substr(cr + 1));
    }
    EXPECT_EQ(s.wait(), 0);
    // The next case's terminal may have this one's name: only its own
    // messages count.
    ASSERT_TRUE(records_.wait_for_message("LOGOUT ON " + line, before));
    std::vector<SyslogMessage> all = records_.messages();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); i++) {
      const SyslogMessage& m = all[i];
      EXPECT_EQ(m.facility, LOG_AUTHPRIV);
      EXPECT_EQ(m.tag, "telnet-login[" + std::to_string(s.pid()) + "]");
      std::string text = m.text;
      size_t at = text.find(line);
      if (at != std::string::npos) text.replace(at, line.size(), "TTY");
      got.push_back(text);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SystemRecordsTest, AbortAndShellFailureAreLogged) {
  account(dir_.file("no-such-shell"));
  {
    PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(s.expect("login: "));
      s.send("mallory\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("guess\r");
    }
    EXPECT_EQ(s.wait(), 1);
  }
  EXPECT_TRUE(records_.wait_for_message("TOO MANY LOGIN TRIES (5) FROM 203.0.113.9 FOR UNKNOWN"));
  {
    PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
    std::string line = std::string(ptsname(s.master())).substr(5);
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("secret\r");
    EXPECT_EQ(s.wait(), 0);
    EXPECT_TRUE(records_.wait_for_message("CANNOT EXECUTE " + dir_.file("no-such-shell") + " ON " +
                                          line +
                                          " BY bob FROM 203.0.113.9: No such file or directory"));
    EXPECT_TRUE(records_.wait_for_message("LOGOUT ON " + line + " BY bob"));
  }
  for (const SyslogMessage& m : records_.messages()) {
    if (m.text.rfind("CANNOT EXECUTE", 0) == 0) {
      EXPECT_EQ(m.severity, LOG_ERR);
    } else if (m.text.rfind("TOO MANY", 0) == 0) {
      EXPECT_EQ(m.severity, LOG_NOTICE);
    }
  }
}

/// The records of failures kept in btmp.
size_t btmp_records(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / sizeof(utmpx) : 0;
}

/// How many lines of `text` contain `what`.
int lines_with(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(SystemRecordsTest, HangingUpAtTheAnswerLosesNoRecord) {
  // A client that closes the connection as soon as "login failed." arrives:
  // each failure is in login.bad, the system log and btmp all the same.
  constexpr int kRuns = 25;
  size_t before = records_.messages().size();
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE(i);
    PtySession s(TELNET_LOGIN, env(), args(true));
    ASSERT_TRUE(s.expect("login: "));
    s.send(i % 2 ? "bob\r" : "ghost\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("wrong\r");
    ASSERT_TRUE(s.expect("login failed."));
    s.hang_up();
    EXPECT_NE(s.wait(), -1);
  }
  std::string bad = dir_.read("login.bad");
  EXPECT_EQ(lines_with(bad, ": no such user: ghost\r\n") +
                lines_with(bad, ": wrong password for user: bob\r\n"),
            kRuns)
      << bad;
  EXPECT_EQ(btmp_records(records_.file("btmp")), static_cast<size_t>(kRuns));
  // The log's listener may still be reading: wait for the count, bounded.
  auto failures = [&] {
    int n = 0;
    std::vector<SyslogMessage> all = records_.messages();
    for (size_t i = before; i < all.size(); i++) n += all[i].text.rfind("FAILED LOGIN 1 ", 0) == 0;
    return n;
  };
  poll_until([&] { return failures() >= kRuns; });
  EXPECT_EQ(failures(), kRuns);
}

/// How many messages from the `from`th on contain `text`.
int messages_with(PrivateRecords& records, const std::string& text, size_t from = 0) {
  int n = 0;
  std::vector<SyslogMessage> all = records.messages();
  for (size_t i = from; i < all.size(); i++) n += all[i].text.find(text) != std::string::npos;
  return n;
}

TEST_F(SystemRecordsTest, AHangupOrTerminationSoonAfterEnterLosesNoRecord) {
  // A DES account in a file whose dearest hash is yescrypt: a failure is
  // answered only after the dearest hash's work, a success at once. A
  // client that hangs up (or a SIGTERM) soon after Enter, before any
  // answer came, has made a guess all the same: it must be in login.bad,
  // btmp and the system log, and only then may the run end.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data = {};
  std::string dear = crypt_rn("other", setting, &data, sizeof data);
  dir_.write("passwd", "bob:" + des_hash("secret") + ":4242:4243::/:/bin/sh\ncarol:" + dear +
                           ":4244:4243::/:/bin/sh\n");
  struct Case {
    const char* name;
    int after_ms;
    int signal;  // SIGHUP: the client hangs up
    const char* bad;
    const char* logged;
  } cases[] = {
      {"bob", 10, SIGHUP, ": wrong password for user: bob\r\n", "FOR bob, Authentication failure"},
      {"bob", 30, SIGHUP, ": wrong password for user: bob\r\n", "FOR bob, Authentication failure"},
      {"bob", 150, SIGHUP, ": wrong password for user: bob\r\n", "FOR bob, Authentication failure"},
      {"bob", 30, SIGTERM, ": wrong password for user: bob\r\n", "FOR bob, Authentication failure"},
      {"ghost", 10, SIGHUP, ": no such user: ghost\r\n", "FOR UNKNOWN, User not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + strsignal(c.signal) + " " +
                 std::to_string(c.after_ms) + " ms after Enter");
    unlink(dir_.file("login.bad").c_str());
    size_t failures = records_.records_in("btmp");
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN, env(), args(true));
    ASSERT_TRUE(s.expect("login: "));
    s.send(std::string(c.name) + "\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("wrong\r");
    usleep(static_cast<useconds_t>(c.after_ms) * 1000);
    if (c.signal == SIGHUP) {
      s.hang_up();
    } else {
      kill(s.pid(), c.signal);
    }
    EXPECT_EQ(s.wait(), 128 + c.signal);  // ended by it, once recorded
    EXPECT_EQ(lines_with(dir_.read("login.bad"), c.bad), 1) << dir_.read("login.bad");
    EXPECT_EQ(records_.records_in("btmp"), failures + 1);
    std::string logged = std::string("FAILED LOGIN 1 FROM 203.0.113.9 ") + c.logged;
    EXPECT_TRUE(records_.wait_for_message(logged, before, 5000));
    EXPECT_EQ(messages_with(records_, "FAILED LOGIN", before), 1);
  }
}

/// CPU time (user and system) the process `pid` has used, in ms.
long long cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

/// The line and the address of the last record of the record file `path`.
std::pair<std::string, std::string> last_record_line_and_address(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  utmpx ut = {}, last = {};
  bool any = false;
  while (f.read(reinterpret_cast<char*>(&ut), sizeof ut)) last = ut, any = true;
  if (!any) return {};
  return {std::string(last.ut_line, strnlen(last.ut_line, sizeof last.ut_line)),
          last_record_client(path).second};
}

TEST_F(SystemRecordsTest, AHangupDuringTheCheckKeepsTheLineAndTheClient) {
  // The client hangs up while the password's hash is computed (a slow
  // yescrypt): the terminal is gone when the records are written, and they
  // name it and the client all the same. A wrong password leaves its btmp
  // record and its system log line; a right one logs in and out.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$y$", 7, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data = {};
  std::string slow = crypt_rn("secret", setting, &data, sizeof data);
  dir_.write("passwd", "bob:" + slow + ":4242:4243:Bob:" + dir_.file("out") + ":" +
                           dir_.file("shell.sh") + "\n");
  for (const char* password : {"wrong", "secret"}) {
    const bool right = strcmp(password, "secret") == 0;
    SCOPED_TRACE(password);
    unlink(dir_.file("login.log").c_str());
    size_t failures = records_.records_in("btmp");
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN, env(), args(true));
    const std::string line = std::string(ptsname(s.master())).substr(5);
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    long long cpu = cpu_ms(s.pid());
    s.send(std::string(password) + "\r");
    // The hash has begun once the program has spent some of its time.
    ASSERT_TRUE(poll_until([&] { return cpu_ms(s.pid()) >= cpu + 20; }));
    s.hang_up();
    s.wait();
    std::string log = dir_.read("login.log");
    if (right) {
      EXPECT_NE(log.find(": user login: bob\r\n"), std::string::npos) << log;
      EXPECT_TRUE(records_.wait_for_message("LOGIN ON " + line + " BY bob FROM " + kHost, before));
      EXPECT_EQ(records_.records_in("btmp"), failures);
    } else {
      EXPECT_EQ(records_.records_in("btmp"), failures + 1);
      EXPECT_EQ(last_record_line_and_address(records_.file("btmp")),
                std::make_pair(line, std::string(kHost)));
      EXPECT_TRUE(records_.wait_for_message(
          std::string("FAILED LOGIN 1 FROM ") + kHost + " FOR bob, Authentication failure",
          before));
    }
  }
}

TEST_F(SystemRecordsTest, TheLogoutNamesTheTerminalAfterAHangupOrTermination) {
  // The terminal is gone (hung up) when the logout is recorded: the message
  // names the one the login was recorded on, not "?".
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    unlink(ready().c_str());
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN, env(), args(true));
    std::string line = std::string(ptsname(s.master())).substr(5);
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("secret\r");
    ASSERT_TRUE(poll_until([&] { return access(ready().c_str(), F_OK) == 0; })) << s.output();
    if (sig == SIGHUP) {
      s.hang_up();
    } else {
      kill(s.pid(), sig);
    }
    EXPECT_EQ(s.wait(), 0);
    EXPECT_TRUE(
        records_.wait_for_message("LOGOUT ON " + line + " BY bob FROM 203.0.113.9", before));
    EXPECT_EQ(messages_with(records_, "LOGOUT ON ?", before), 0);
  }
}

TEST_F(SystemRecordsTest, AStalledSystemLogHoldsNoRunPastItsBound) {
  // The logger takes nothing (a paused rsyslogd or journald): its send
  // would wait for ever while the records hold hangups and SIGTERM. Each
  // run ends a little after its bound all the same (three seconds past the
  // login's deadline, or past the message when there is none), the local
  // records written first. The runs go side by side.
  account("/bin/true");
  records_.stall_log();
  struct Case {
    const char* what;
    const char* timeout;  // LOGIN_TIMEOUT
    const char* typed;    // after the first prompt
    int signal;           // sent once the answer is typed; 0: none
  } cases[] = {
      {"a failure, then a hangup", "", "bob\rwrong\r", SIGHUP},
      {"a failure, then SIGTERM", "", "bob\rwrong\r", SIGTERM},
      {"the login's time runs out", "1", "", 0},
      {"a login", "", "bob\rsecret\r", 0},
  };
  std::vector<std::unique_ptr<PtySession>> runs;
  long long start = now_ms();
  for (const Case& c : cases) {
    std::vector<std::string> e = env();
    e.push_back(std::string("LOGIN_TIMEOUT=") + c.timeout);
    runs.push_back(std::make_unique<PtySession>(TELNET_LOGIN, e, args(true)));
    PtySession& s = *runs.back();
    ASSERT_TRUE(s.expect("login: ")) << c.what;
    if (c.typed[0] == '\0') continue;
    std::string t = c.typed;
    s.send(t.substr(0, t.find('\r') + 1));
    ASSERT_TRUE(s.expect("password: ")) << c.what;
    s.send(t.substr(t.find('\r') + 1));
    usleep(50 * 1000);
    if (c.signal == SIGHUP) s.hang_up();
    if (c.signal == SIGTERM) kill(s.pid(), SIGTERM);
  }
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    // Without a bound none of them would ever end.
    EXPECT_NE(runs[i]->wait(20000), -1) << testing::PrintToString(runs[i]->output());
  }
  std::cout << "[ measure  ] all ended " << now_ms() - start << " ms after the start\n";
  std::string bad = dir_.read("login.bad");
  EXPECT_EQ(lines_with(bad, ": wrong password for user: bob\r\n"), 2) << bad;
  EXPECT_EQ(lines_with(bad, ": telnet login timed out: \r\n"), 1) << bad;
  EXPECT_EQ(records_.records_in("btmp"), 2u);
}

TEST_F(SystemRecordsTest, ALinkPlantedInALogsPlaceIsRefusedAndTold) {
  // Symbolic links where login.log and login.bad go: the files they name
  // are left alone, and the system log is told of each, at error level.
  account("/bin/true");
  dir_.write("victim", "kept\n");
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("login.log").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("login.bad").c_str()), 0);
  size_t before = records_.messages().size();
  PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
  ASSERT_TRUE(s.expect("login: "));
  s.send("bob\r");
  ASSERT_TRUE(s.expect("password: "));
  s.send("wrong\r");
  ASSERT_TRUE(s.expect("login: "));
  s.hang_up();
  s.wait();
  EXPECT_EQ(dir_.read("victim"), "kept\n");
  for (const char* log : {"login.log", "login.bad"}) {
    EXPECT_TRUE(records_.wait_for_message(
        "cannot write " + dir_.file(log) + ": Too many levels of symbolic links", before));
  }
}

TEST_F(SystemRecordsTest, ARecordThatCannotBeWrittenIsToldOnce) {
  // The configuration directory and the record files on full disks: the
  // logins go on, and the first failed write of each file in a run is
  // told to the system log at error level, naming the file and the reason.
  account("/bin/true");
  records_.full_disks(dir_.path());
  size_t before = records_.messages().size();
  PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
  for (const char* typed : {"ghost\rwrong\r", "bob\rwrong\r", "bob\rsecret\r"}) {
    ASSERT_TRUE(s.expect("login: ")) << testing::PrintToString(s.output());
    std::string t = typed;
    s.send(t.substr(0, t.find('\r') + 1));
    ASSERT_TRUE(s.expect("password: "));
    s.send(t.substr(t.find('\r') + 1));
  }
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(s.output().find("login successful."), std::string::npos) << s.output();
  ASSERT_TRUE(records_.wait_for_message("LOGOUT ON ", before));
  const std::string files[] = {dir_.file("login.log"), dir_.file("login.bad"), "/var/log/btmp",
                               "/var/log/wtmp", "/var/run/utmp"};
  std::vector<SyslogMessage> all = records_.messages();
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string told = "cannot write " + f + ": No space left on device";
    EXPECT_EQ(messages_with(records_, told, before), 1);
    for (size_t i = before; i < all.size(); i++) {
      if (all[i].text == told) {
        EXPECT_EQ(all[i].severity, LOG_ERR);
      }
    }
  }
  // The machine's databases too, in their libraries' words (bob is a
  // system user: his last login goes to lastlog2).
  std::vector<std::string> databases;
  if (machine_keeps_wtmpdb()) databases.push_back("/var/lib/wtmpdb/wtmp.db");
  if (machine_keeps_lastlog2()) databases.push_back("/var/lib/lastlog/lastlog2.db");
  for (const std::string& db : databases) {
    SCOPED_TRACE(db);
    std::string told = "cannot write " + db + ": ";
    EXPECT_EQ(messages_with(records_, told, before), 1) << testing::PrintToString(texts());
    for (size_t i = before; i < all.size(); i++) {
      if (all[i].text.find(told) == 0) {
        EXPECT_EQ(all[i].severity, LOG_ERR);
      }
    }
  }
  // The test's own files were never written.
  EXPECT_FALSE(dir_.exists("login.bad"));
  EXPECT_EQ(records_.records_in("btmp"), 0u);
}

// A release that keeps no utmp (systemd built without it: Debian 13, where
// who and w list logind's sessions) has no /run/utmp: a login there is no
// failure to write a record, and its other records are kept.
TEST_F(SystemRecordsTest, AReleaseWithoutUtmpIsNoFailureToWrite) {
  account("/bin/true");
  records_.without_utmp();
  size_t before = records_.messages().size();
  PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
  ASSERT_TRUE(s.expect("login: "));
  s.send("bob\r");
  ASSERT_TRUE(s.expect("password: "));
  s.send("secret\r");
  EXPECT_EQ(s.wait(), 0) << s.output();
  ASSERT_TRUE(records_.wait_for_message("LOGOUT ON ", before));
  EXPECT_EQ(messages_with(records_, "cannot write", before), 0) << testing::PrintToString(texts());
  EXPECT_EQ(records_.records_in("wtmp"), 2u);
  std::string last = last_output(records_);
  EXPECT_NE(last.find("bob "), std::string::npos) << last;
  EXPECT_EQ(last.find("still logged in"), std::string::npos) << last;
}

// The release's databases are written through the records helper: where
// the release keeps them (the database is there) and the helper is missing
// (a build without their libraries, or it was removed) or fails, the
// record lost is told at error level, once; a release that keeps neither
// (Debian 12) hears nothing of a helper it does not need. (The program's
// helper is /run/telnet-login-records, in the /run of its own namespace;
// bob is a system user, whose last login goes to lastlog2.)
TEST_F(SystemRecordsTest, ALostRecordOfTheReleasesDatabasesIsToldOnce) {
  const std::string helper = TELNET_LOGIN_RUNHELPER_RECORDS;
  const std::string missing = "no records helper (" + helper + ": No such file or directory)";
  const std::string failed = helper + " failed";
  struct Case {
    const char* what;
    bool databases;       // the release keeps wtmpdb and lastlog2: their files are there
    const char* script;   // the helper (nullptr: none)
    std::string told;     // why each database's record is lost ("": nothing told)
  };
  const Case cases[] = {
      {"a release without the databases, no helper", false, nullptr, ""},
      {"a release that keeps them, no helper", true, nullptr, missing},
      {"a release that keeps them, a helper that fails unsaid", true, "#!/bin/sh\nexit 1\n",
       failed},
  };
  account("/bin/true");
  records_.with_databases();
  const std::string run = records_.shared_run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* db : {"wtmpdb/wtmp.db", "lastlog2/lastlog2.db"}) {
      if (c.databases) {
        std::ofstream(records_.file(db), std::ios::trunc);
      } else {
        unlink(records_.file(db).c_str());
      }
    }
    unlink((run + "/telnet-login-records").c_str());
    if (c.script != nullptr) {
      std::ofstream(run + "/telnet-login-records") << c.script;
      chmod((run + "/telnet-login-records").c_str(), 0755);
    }
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN_RUNHELPER, env(), args(true));
    ASSERT_TRUE(s.expect("login: "));
    s.send("bob\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("secret\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    ASSERT_TRUE(records_.wait_for_message("LOGOUT ON ", before));
    std::vector<SyslogMessage> all = records_.messages();
    for (const char* db : {"/var/lib/wtmpdb/wtmp.db", "/var/lib/lastlog/lastlog2.db"}) {
      SCOPED_TRACE(db);
      std::string told = std::string("cannot write ") + db + ": ";
      if (c.told.empty()) {
        EXPECT_EQ(messages_with(records_, told, before), 0) << testing::PrintToString(texts());
        continue;
      }
      EXPECT_EQ(messages_with(records_, told, before), 1) << testing::PrintToString(texts());
      bool found = false;
      for (size_t i = before; i < all.size(); i++) {
        if (all[i].text != told + c.told) continue;
        found = true;
        EXPECT_EQ(all[i].severity, LOG_ERR);
      }
      EXPECT_TRUE(found) << testing::PrintToString(texts());
    }
    // Nothing else is told of a helper that is not there.
    if (c.script == nullptr) {
      EXPECT_EQ(messages_with(records_, "cannot", before), c.databases ? 2 : 0)
          << testing::PrintToString(texts());
    }
    // The login itself went on.
    EXPECT_NE(s.output().find("login successful."), std::string::npos) << s.output();
  }
}

TEST_F(SystemRecordsTest, AnUnreadableAccountFileIsAConfigurationErrorNotAnAttack) {
  struct Case {
    const char* what;
    bool as_directory;  // passwd is a directory: it opens, but cannot be read
    const char* reason;
  } cases[] = {
      {"missing", false, "No such file or directory"},
      {"a directory", true, "Is a directory"},
  };
  unlink(dir_.file("passwd").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_directory) mkdir(dir_.file("passwd").c_str(), 0700);
    std::ofstream(records_.file("btmp"), std::ios::trunc);
    size_t before = records_.messages().size();
    PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
    std::string line = std::string(ptsname(s.master())).substr(5);
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(s.expect("login: "));
      s.send("bob\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("secret\r");
      ASSERT_TRUE(s.expect("login failed."));  // what the user sees stays the same
    }
    // Records come before the answer: the run's messages are all sent.
    s.hang_up();
    s.wait();
    std::string want = "cannot read account file " + dir_.file("passwd") + ": " + c.reason;
    ASSERT_TRUE(records_.wait_for_message(want, before));
    std::vector<SyslogMessage> all = records_.messages();
    int errors = 0;
    for (size_t i = before; i < all.size(); i++) {
      EXPECT_EQ(all[i].text.find("FAILED LOGIN"), std::string::npos) << all[i].text;
      if (all[i].text == want) {
        errors++;
        EXPECT_EQ(all[i].severity, LOG_ERR);
      }
    }
    EXPECT_EQ(errors, 1);  // once per run
    EXPECT_EQ(btmp_records(records_.file("btmp")), 0u);
    if (c.as_directory) rmdir(dir_.file("passwd").c_str());
  }
}

TEST_F(SystemRecordsTest, NologinRefusesAllButRootAfterThePassword) {
  account("/bin/true");
  dir_.write("passwd", dir_.read("passwd") + "root:" + des_hash("rootpw") + ":0:0::/:/bin/true\n");
  struct Case {
    const char* what;
    const char* etc;  // /etc/nologin's text, or nullptr for none
    const char* run;  // /run/nologin's text
    const char* shown;
    const char* file;
  } cases[] = {
      {"/etc/nologin", "Down for maintenance.\nBack at six.\n", nullptr,
       "Down for maintenance.\r\nBack at six.\r\n", "/etc/nologin"},
      {"/run/nologin wins", "from etc\n", "System is going down.\n", "System is going down.\r\n",
       "/run/nologin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    records_.nologin(c.etc, c.run);  // each case adds to the last
    size_t failures_before = btmp_records(records_.file("btmp"));
    {
      PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
      std::string line = std::string(ptsname(s.master())).substr(5);
      ASSERT_TRUE(s.expect("login: "));
      s.send("bob\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("secret\r");
      ASSERT_TRUE(s.expect(c.shown)) << s.output();
      EXPECT_TRUE(s.expect("[pause 5000]")) << s.output();
      EXPECT_EQ(s.wait(), 1);
      EXPECT_EQ(s.output().find("login successful."), std::string::npos) << s.output();
      EXPECT_NE(dir_.read("login.bad").find(": login not permitted: bob\r\n"), std::string::npos);
      EXPECT_TRUE(records_.wait_for_message("LOGIN REFUSED ON " + line +
                                            " BY bob FROM 203.0.113.9 (" + c.file + ")"));
      EXPECT_EQ(btmp_records(records_.file("btmp")), failures_before);
    }
    {
      // A wrong password fails as usual, without the text.
      PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
      ASSERT_TRUE(s.expect("login: "));
      s.send("bob\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("wrong\r");
      ASSERT_TRUE(s.expect("login failed."));
      EXPECT_EQ(s.output().find(c.shown), std::string::npos);
    }
    {
      // Root still logs in.
      PtySession s(TELNET_LOGIN_NOPAUSE, env(), args(true));
      ASSERT_TRUE(s.expect("login: "));
      s.send("root\r");
      ASSERT_TRUE(s.expect("password: "));
      s.send("rootpw\r");
      EXPECT_EQ(s.wait(), 0);
      EXPECT_NE(s.output().find("login successful."), std::string::npos) << s.output();
    }
  }
  // The machine's own /etc was never written.
  EXPECT_NE(access("/etc/nologin", F_OK), 0);
}

int record_timeouts() {
  {
    ScopedEnv env("REMOTE_ADDR", kHost);
    remote_client_start(nullptr);
    record_login_timeout();
  }
  remote_client_start("203.0.113.99");
  record_login_timeout();
  return 0;
}

TEST_F(SystemRecordsTest, TimeoutMessage) {
  // The driver calls it when the wait for a login times out; here standard
  // input is no terminal.
  EXPECT_EQ(run_in_child(record_timeouts, "").status, 0);
  EXPECT_TRUE(records_.wait_for_message("LOGIN TIMED OUT ON ? FROM 203.0.113.9"));
  std::vector<std::string> t = texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "LOGIN TIMED OUT ON ?"), t.end());
}

// ---- fail2ban: the shipped filter against what the program wrote ----

/// fail2ban-regex with the shipped filter over `log`: one line per failure
/// it matched, the host's address.
std::string fail2ban_hosts(const TempDir& dir, const std::string& log) {
  // A configuration directory of the filter and the common definitions it
  // builds on, as an installed fail2ban has them.
  mkdir(dir.file("f2b").c_str(), 0755);
  mkdir(dir.file("f2b/filter.d").c_str(), 0755);
  EXPECT_EQ(
      symlink("/etc/fail2ban/filter.d/common.conf", dir.file("f2b/filter.d/common.conf").c_str()),
      0);
  EXPECT_EQ(symlink(SOURCE_DIR "/examples/fail2ban/filter.d/telnet-login.conf",
                    dir.file("f2b/filter.d/telnet-login.conf").c_str()),
            0);
  dir.write("syslog", log);
  return command_output("fail2ban-regex -c " + dir.file("f2b") + " -o ip " + dir.file("syslog") +
                        " telnet-login 2>&1");
}

TEST_F(SystemRecordsTest, Fail2banCountsEveryFailureOfFiveConnectionsFromOneHost) {
  if (access("/usr/bin/fail2ban-regex", X_OK) != 0) GTEST_SKIP() << "fail2ban is not installed";
  // Five connections from one host, five wrong passwords each, with names
  // an attacker might type to forge a message or mislead the filter.
  const std::vector<std::string> names = {
      "alice",
      "bob FROM 198.51.100.7",
      "x, Authentication failure FROM 198.51.100.8",
      "evil\rFAILED LOGIN 1 FROM 198.51.100.9 FOR root, Authentication failure",
      "\x1b[2Jroot",
      "",
      "FOR FROM 198.51.100.10 FOR",
      "back\\slash x0a",
  };
  size_t before = records_.messages().size();
  for (int connection = 0; connection < 5; connection++) {
    std::string input;
    for (int attempt = 0; attempt < 5; attempt++) {
      input += names[(connection * 5 + attempt) % names.size()] + "\nwrong\n";
    }
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, env(), input, args(true));
    EXPECT_EQ(r.status, 1);
  }
  // A connection without a host (its input ends after the first attempt,
  // and the rest fail too): nothing to ban.
  run_program(TELNET_LOGIN_NOPAUSE, env(false), "alice\nwrong\n", args(false));
  // And a good login: no failure.
  account("/bin/true");
  run_program(TELNET_LOGIN_NOPAUSE, env(), "bob\nsecret\n", args(true));
  ASSERT_TRUE(records_.wait_for_message("LOGOUT ON ? BY bob FROM 203.0.113.9"));

  std::string log;
  int failures = 0;
  std::vector<SyslogMessage> all = records_.messages();
  for (size_t i = before; i < all.size(); i++) {
    log += all[i].file_line + "\n";
    failures += all[i].text.rfind("FAILED LOGIN", 0) == 0;
  }
  EXPECT_EQ(failures, 30);
  std::string hosts = fail2ban_hosts(dir_, log);
  std::string want;
  for (int i = 0; i < 25; i++) want += std::string(kHost) + "\n";
  EXPECT_EQ(hosts, want) << log;
}

}  // namespace
