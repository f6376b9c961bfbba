// Per-source penalties as clients and administrators see them: the
// program run from chosen addresses (as the daemons pass them with -h) on a
// /run of the test's own, and behind real telnet daemons (busybox telnetd;
// inetutils telnetd under socket activation, as the systemd units run it)
// in a network namespace of the test's own, with clients from several
// IPv4 and IPv6 addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "login/driver.h"
#include "login/penalties.h"
#include "login/penalty_settings.h"
#include "platform/penalty_store.h"
#include "platform/streams.h"
#include "tests/support/harness.h"
#include "tests/support/records.h"
#include "tests/support/telnet.h"

namespace {

const char kRefusal[] = "\r\nToo many failed logins from your address; try again in ";
const char kWelcome[] = "login successful.\r\n";

/// bob, password "secret", with `shell`.
std::string accounts(const std::string& shell = "/bin/true") {
  return "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
         std::to_string(getgid()) + ":Bob:/:" + shell + "\n";
}

/// How many times `text` occurs in `s`.
int count(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) n++;
  return n;
}

/// The program run over pipes from chosen addresses, on a /run that is
/// kept from one run to the next, with the records and the system log of
/// the test's own.
class PenaltiesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the program keeps its table in /run";
    dir_.write("passwd", accounts());
    run_ = records_.shared_run();
  }
  void settings(const std::string& text) { dir_.write("penalties", text); }
  std::vector<std::string> env() const {
    return {"TELNET_COMSPEC=cmd", "ETC=" + dir_.path(), "HOSTNAME=host"};
  }
  /// A run from `host` (as the units pass the connection's address);
  /// `input` ends after what it types, and the login then fails on until
  /// its fifth attempt.
  RunResult from(const std::string& host, const std::string& input,
                 const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = env();
    e.push_back("REMOTE_ADDR=" + host);
    e.insert(e.end(), extra.begin(), extra.end());
    return run_program(TELNET_LOGIN_NOPAUSE, e, input);
  }
  RunResult passwd_tool(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--etc", dir_.path()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin", "TZ=UTC"}, "", all);
  }
  /// The system log's messages that contain `text`.
  std::vector<SyslogMessage> logged(const std::string& text) {
    std::vector<SyslogMessage> found;
    for (const SyslogMessage& m : records_.messages()) {
      if (m.text.find(text) != std::string::npos) found.push_back(m);
    }
    return found;
  }
  PenaltyTable table() const { return PenaltyTable(run_ + "/telnet-login"); }

  TempDir dir_;
  PrivateRecords records_;
  std::string run_;
};

}  // namespace

// Without a settings file: the defaults, penalties on.
TEST_F(PenaltiesTest, AGuessingSourceIsRefusedBeforeAnyPromptAndOthersAreNot) {
  // Three failures and a login, then five failures: refused.
  RunResult r = from("192.0.2.2", "bob\nwrong\nbob\nwrong\nbob\nwrong\nbob\nsecret\n");
  EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  r = from("192.0.2.2", "bob\nwrong\n");
  ASSERT_EQ(count(r.out, "login failed."), 5) << r.out;
  // Each refused connection counts too: from 2m30s to 3m left.
  for (int i = 0; i < 3; i++) {
    r = from("192.0.2.2", "bob\nsecret\n");
    EXPECT_EQ(r.out, std::string(kRefusal) + "3 minutes.\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  r = from("192.0.2.3", "bob\nsecret\n");
  EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);

  // Refusals are logged once a minute at most, at notice level; the
  // program did no work for them: no start in login.log.
  std::vector<SyslogMessage> refusals = logged("LOGIN REFUSED");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].severity, LOG_NOTICE);
  EXPECT_EQ(refusals[0].facility, LOG_AUTHPRIV);
  EXPECT_EQ(refusals[0].text,
            "LOGIN REFUSED ON ? FROM 192.0.2.2 (penalty: 8 failures, 3 minutes left)");
  std::string bad = dir_.read("login.bad");
  EXPECT_EQ(count(bad, ": telnet login refused after too many failed logins: 192.0.2.2\r\n"), 1)
      << bad;
  EXPECT_EQ(count(dir_.read("login.log"), "telnet login started"), 3);

  // The administrator sees it, and lifts it.
  RunResult list = passwd_tool({"penalties"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("penalties are on: 15s per failure, refused from 1m30s until it has run "
                          "out, at most 10m, 60s of it run out per minute; IPv4 per /32, IPv6 "
                          "per address, /64 and /48 (each refused from twice the threshold of "
                          "the one inside it); exempt: none\n"),
            std::string::npos)
      << list.out;
  std::regex row(R"(\n192\.0\.2\.2 +refused +(2m\d+s|3m) +8 +3 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_search(list.out, row)) << list.out;
  EXPECT_EQ(list.out.find("192.0.2.3"), std::string::npos) << "no penalty, not listed";

  RunResult lift = passwd_tool({"penalties", "--clear", "192.0.2.2"});
  EXPECT_EQ(lift.status, 0) << lift.err;
  EXPECT_EQ(lift.out, "lifted 1 penalty of 192.0.2.2\n");
  r = from("192.0.2.2", "bob\nsecret\n");
  EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  EXPECT_EQ(passwd_tool({"penalties"}).out.find("192.0.2.2"), std::string::npos);
}

// A guesser that owns an account does not wash its penalty off by logging
// in to it between guesses.
TEST_F(PenaltiesTest, ASuccessfulLoginDoesNotResetThePenalty) {
  settings("threshold 20s\nfailure 15s\n");
  for (int i = 0; i < 2; i++) {
    RunResult r = from("192.0.2.9", "bob\nwrong\nbob\nsecret\n");
    EXPECT_EQ(count(r.out, "login failed."), 1);
    EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  }
  RunResult r = from("192.0.2.9", "bob\nsecret\n");
  EXPECT_EQ(r.out, std::string(kRefusal) + "1 minute.\r\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(PenaltiesTest, SourcesAreAddressesAndIpv6Networks) {
  settings("threshold 30s\nexempt 192.0.2.4 2001:db8:9::/48\n");
  struct Case {
    const char* guesser;  // fails five times
    const char* then;     // connects afterwards
    bool refused;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", true},
      {"192.0.2.11", "192.0.2.12", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:192.0.2.13", "192.0.2.13", true},          // an IPv6 socket's form
      // Five failures pass the /64's threshold (twice the address's)...
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      // ...but not the /48's (twice the /64's).
      {"2001:db8:2:3::1", "2001:db8:2:4::1", false},
      {"2001:db8:3:5::1", "2001:db8:3:5::2", true},
      {"192.0.2.4", "192.0.2.4", false},  // exempt
      {"2001:db8:9:1::1", "2001:db8:9:1::1", false},
      // A name is never counted, nor looked up (busybox telnetd's
      // "addr:port" is the daemon's record's form, not REMOTE_ADDR's).
      {"attacker.example", "attacker.example", false},
      {"localhost", "localhost", false},
      {"198.51.100.7:51796", "198.51.100.7:51796", false},
  };
  for (const Case& c : cases) {
    from(c.guesser, "bob\nwrong\n");
    RunResult r = from(c.then, "bob\nsecret\n");
    EXPECT_EQ(r.out.find(kRefusal) == 0, c.refused) << c.guesser << " " << c.then << ": " << r.out;
  }
  // Nothing of the exempt sources and the names is kept.
  std::vector<PenaltyRecord> all;
  PenaltyTable t = table();
  ASSERT_EQ(t.list(&all), 0);
  std::vector<std::string> kept;
  for (const PenaltyRecord& rec : all) kept.push_back(source_text(rec.source));
  std::sort(kept.begin(), kept.end());
  // An IPv6 guesser counts for its address, its /64 and its /48.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "127.0.0.1", "192.0.2.10", "192.0.2.11", "192.0.2.13", "2001:db8:1:2::/64",
                      "2001:db8:1:2::1", "2001:db8:1::/48", "2001:db8:2:3::/64",
                      "2001:db8:2:3::1", "2001:db8:2::/48", "2001:db8:3:5::/64", "2001:db8:3:5::1",
                      "2001:db8:3::/48"}));
}

// A guesser that moves to another /64 of its /48 for each connection (a
// /48 holds 65,536 of them) is refused at the /48 within a few
// connections; a client of another /48 is not, nor one of another site
// that shares the first 32 bits.
TEST_F(PenaltiesTest, AGuesserMovingBetweenThe64sOfItsSiteIsRefusedThere) {
  int refused_at = 0;
  for (int k = 1; k <= 12 && refused_at == 0; k++) {
    char address[64];
    snprintf(address, sizeof address, "2001:db8:1:%x::7", k);
    RunResult r = from(address, "bob\nwrong\n");  // five failures
    if (r.out.find(kRefusal) == 0) refused_at = k;
  }
  // Four or five connections of five failures reach the /48's threshold,
  // four times the address's (the penalty runs out meanwhile, a little).
  EXPECT_GE(refused_at, 5);
  EXPECT_LE(refused_at, 6);
  EXPECT_EQ(from("2001:db8:1:ffff::1", "bob\nsecret\n").out.find(kRefusal), 0u);
  EXPECT_TRUE(records_.wait_for_message("(penalty of 2001:db8:1::/48: "));
  RunResult other = from("2001:db8:2::7", "bob\nsecret\n");
  EXPECT_NE(other.out.find(kWelcome), std::string::npos) << other.out;
}

// One guesser on a LAN whose hosts share a /64 (SLAAC) is refused alone:
// its neighbours log in. Guessers on more of its addresses make the /64
// refused.
TEST_F(PenaltiesTest, OneGuesserDoesNotLockOutItsLan) {
  const std::string lan = "2001:db8:5:1::";
  // Five failures and the end reach the threshold, just; two more pass it.
  from(lan + "a", "bob\nwrong\n");
  from(lan + "a", "bob\nwrong\nbob\nwrong\nbob\nsecret\n");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(from(lan + "a", "bob\nsecret\n").out.find(kRefusal), 0u) << "keeps trying";
  }
  RunResult r = from(lan + "b", "bob\nsecret\n");
  EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  from(lan + "c", "bob\nwrong\n");
  from(lan + "e", "bob\nwrong\n");
  EXPECT_EQ(from(lan + "d", "bob\nsecret\n").out.find(kRefusal), 0u)
      << passwd_tool({"penalties"}).out;
  // Logged for c's or e's connection (once a minute per source).
  EXPECT_TRUE(records_.wait_for_message("(penalty of 2001:db8:5:1::/64: "));
}

// Twenty thousand sources with seven failures each (each of them refused
// too, with more penalty left than the first) do not push a refused
// source out of the table: it stays refused.
TEST_F(PenaltiesTest, AFloodOfGuessersDoesNotLetARefusedSourceIn) {
  from("192.0.2.66", "bob\nwrong\n");
  from("192.0.2.66", "bob\nwrong\nbob\nsecret\n");
  ASSERT_EQ(from("192.0.2.66", "bob\nsecret\n").out.find(kRefusal), 0u);
  PenaltySettings s;
  PenaltyTable t = table();
  for (uint32_t n = 0; n < 20000; n++) {
    char address[32];
    snprintf(address, sizeof address, "10.%u.%u.%u", n >> 16, (n >> 8) & 0xff, n & 0xff);
    PenaltySource sources[kMostTiers];
    int tiers = sources_of(address, s, sources);
    for (int i = 0; i < 8; i++) {  // five failures, the connection's end, two failures
      ASSERT_EQ(add_to_sources(t, s, sources, tiers, penalty_clock_ms(), s.failure_ms, i != 5), 0)
          << t.problem();
    }
  }
  EXPECT_EQ(from("192.0.2.66", "bob\nsecret\n").out.find(kRefusal), 0u);
}

// A connection that holds the prompt until the login timeout counts as
// one failure's worth, without being a failure.
TEST_F(PenaltiesTest, TheLoginTimeoutCountsToo) {
  std::vector<std::string> e = env();
  e.push_back("LOGIN_TIMEOUT=1");
  e.push_back("REMOTE_ADDR=192.0.2.80");
  PtySession s(TELNET_LOGIN_NOPAUSE, e);
  ASSERT_TRUE(s.expect("Login timed out after 1 seconds.")) << s.output();
  EXPECT_EQ(s.wait(), 1);
  PenaltyTable t = table();
  PenaltyRecord rec;
  PenaltySource source;
  ASSERT_TRUE(source_of("192.0.2.80", PenaltySettings(), &source));
  ASSERT_EQ(t.find(source, &rec), 1);
  EXPECT_EQ(rec.failures, 0u);
  EXPECT_EQ(rec.penalty_ms, 15000);
}

TEST_F(PenaltiesTest, SwitchedOffNothingIsCountedOrRefused) {
  settings("enabled no\n");
  for (int i = 0; i < 3; i++) EXPECT_EQ(from("192.0.2.20", "bob\nwrong\n").status, 1);
  RunResult r = from("192.0.2.20", "bob\nsecret\n");
  EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
  EXPECT_FALSE(access((run_ + "/telnet-login").c_str(), F_OK) == 0) << "a table was made";
}

// A settings file with mistakes still protects: each bad line is told to
// the system log, and its setting keeps its default.
TEST_F(PenaltiesTest, BadSettingsAreReportedAndTheDefaultsHold) {
  settings("threshold 30s\ntreshold 1s\nenabled off\n");
  from("192.0.2.21", "bob\nwrong\n");
  EXPECT_EQ(from("192.0.2.21", "bob\nsecret\n").out.find(kRefusal), 0u);
  std::vector<SyslogMessage> told = logged("penalties line");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].severity, LOG_ERR);
  EXPECT_EQ(told[0].text, dir_.file("penalties") + " line 2: 'treshold' is no setting");
  EXPECT_EQ(told[1].text, dir_.file("penalties") + " line 3: 'enabled' needs yes or no");
}

// Fifty copies of the program fail at once from one source: the table
// counts every failure.
TEST_F(PenaltiesTest, FiftyParallelConnectionsLoseNoCount) {
  // Fifty at once from one source: past its limit of connections at once,
  // which is not what is tested.
  settings("threshold 24h\nmaximum 24h\nconnections 0\n");
  constexpr int kConnections = 50;
  std::vector<std::thread> threads;
  std::vector<RunResult> results(kConnections);
  for (int i = 0; i < kConnections; i++) {
    // With a login deadline, as the daemons give one: fifty copies' messages
    // at once can keep a copy waiting on the test's small log queue for
    // seconds, and without a deadline a copy gives a stalled log only three.
    threads.emplace_back([this, i, &results] {
      results[i] = from("192.0.2.50", "bob\nwrong\n", {"LOGIN_TIMEOUT=60"});
    });
  }
  for (std::thread& t : threads) t.join();
  int failures = 0;
  for (const RunResult& r : results) failures += count(r.out, "login failed.");
  EXPECT_EQ(failures, kConnections * 5);
  PenaltyTable t = table();
  PenaltyRecord rec;
  PenaltySource source;
  ASSERT_TRUE(source_of("192.0.2.50", PenaltySettings(), &source));
  ASSERT_EQ(t.find(source, &rec), 1);
  EXPECT_EQ(rec.failures, static_cast<uint32_t>(failures));
  EXPECT_EQ(rec.refusals, 0u);
}

// The shipped fail2ban filter counts the failures that earned a penalty,
// not the refusals that follow: they are logged once a minute at most and
// say nothing of the guesses made.
TEST_F(PenaltiesTest, TheFail2banFilterDoesNotCountRefusals) {
  if (access("/usr/bin/fail2ban-regex", X_OK) != 0 ||
      access("/etc/fail2ban/filter.d/common.conf", F_OK) != 0) {
    GTEST_SKIP() << "fail2ban is not installed";
  }
  settings("threshold 30s\n");
  from("192.0.2.30", "bob\nwrong\n");
  for (int i = 0; i < 2; i++) EXPECT_EQ(from("192.0.2.30", "bob\nsecret\n").status, 1);
  ASSERT_TRUE(records_.wait_for_message("LOGIN REFUSED ON ? FROM 192.0.2.30"));
  std::string log;
  for (const SyslogMessage& m : records_.messages()) log += m.file_line + "\n";
  mkdir(dir_.file("f2b").c_str(), 0755);
  mkdir(dir_.file("f2b/filter.d").c_str(), 0755);
  ASSERT_EQ(
      symlink("/etc/fail2ban/filter.d/common.conf", dir_.file("f2b/filter.d/common.conf").c_str()),
      0);
  ASSERT_EQ(symlink(SOURCE_DIR "/examples/fail2ban/filter.d/telnet-login.conf",
                    dir_.file("f2b/filter.d/telnet-login.conf").c_str()),
            0);
  dir_.write("syslog", log);
  RunResult r =
      run_program("/usr/bin/fail2ban-regex", {"PATH=/usr/bin:/bin"}, "",
                  {"-c", dir_.file("f2b"), "-o", "ip", dir_.file("syslog"), "telnet-login"});
  std::string five;
  for (int i = 0; i < 5; i++) five += "192.0.2.30\n";
  EXPECT_EQ(r.out, five) << log << r.err;
}

namespace {

// The program in a child process (in a mount namespace of its own), on a
// fresh /run damaged as each case says.
std::string g_etc;
void (*g_damage)();

int log_in_on_damaged_run() {
  if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) return 98;
  g_damage();
  setenv("TELNET_COMSPEC", "cmd", 1);
  setenv("ETC", g_etc.c_str(), 1);
  setenv("REMOTE_ADDR", "192.0.2.60", 1);
  char a0[] = "telnet-login";
  char* argv[] = {a0, nullptr};
  return login_main(1, argv, [](unsigned) {});
}

void make_dir(const char* path) {
  if (mkdir(path, 0700) != 0) abort();
}

void write_file(const char* path, const std::string& bytes) {
  {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  chmod(path, 0600);
}

}  // namespace

// Whatever the fault, a source without a penalty logs in, and the fault
// is told to the system log once, at error level.
TEST_F(PenaltiesTest, FaultsOfTheTableNeverKeepAnUnpenalisedSourceOut) {
  struct Case {
    const char* what;
    void (*damage)();
    const char* told;  // in the one error message; nullptr for none
  } cases[] = {
      {"no table yet", [] {}, nullptr},
      {"a read-only /run",
       [] {
         if (mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, "size=1m") != 0) abort();
       },
       "cannot be made: Read-only file system"},
      {"a full /run",
       [] {
         int fd = open("/run/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         static char block[4096];
         while (write(fd, block, sizeof block) > 0) {
         }
         close(fd);
       },
       "No space left on device"},
      {"a corrupt table",
       [] {
         make_dir("/run/telnet-login");
         write_file("/run/telnet-login/penalties", std::string(600000, 'x'));
       },
       "is oversized (600000 bytes); made anew"},
      {"a table that is a link",
       [] {
         make_dir("/run/telnet-login");
         write_file("/run/other", "other\n");
         if (symlink("/run/other", "/run/telnet-login/penalties") != 0) abort();
       },
       "is a symbolic link; made anew"},
      {"a directory of another user",
       [] {
         make_dir("/run/telnet-login");
         if (chown("/run/telnet-login", 12345, 12345) != 0) abort();
       },
       "is owned by uid 12345; not used"},
  };
  g_etc = dir_.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_damage = c.damage;
    size_t before = records_.messages().size();
    RunResult r = run_in_child(log_in_on_damaged_run, "bob\nwrong\nbob\nsecret\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "login failed."), 1) << r.out;
    EXPECT_NE(r.out.find(kWelcome), std::string::npos) << r.out;
    // The messages of the run have come once its login has.
    ASSERT_TRUE(records_.wait_for_message("LOGIN ON", before));
    std::vector<SyslogMessage> all = records_.messages();
    std::vector<std::string> errors;
    for (size_t i = before; i < all.size(); i++) {
      if (all[i].severity == LOG_ERR) errors.push_back(all[i].text);
    }
    if (c.told == nullptr) {
      EXPECT_EQ(errors, std::vector<std::string>{});
    } else {
      ASSERT_EQ(errors.size(), 1u) << "told once per run";
      EXPECT_NE(errors[0].find(c.told), std::string::npos) << errors[0];
    }
  }
}

namespace {

const char* find_program(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

const char* busybox() { return find_program({"/usr/bin/busybox", "/bin/busybox"}); }
const char* socket_activate() {
  return find_program({"/usr/bin/systemd-socket-activate", "/lib/systemd/systemd-socket-activate"});
}
const char* ip_command() {
  return find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}
const char* const kTelnetd = "/usr/sbin/telnetd";

// The clients' addresses. The IPv6 guesser's two addresses share a /64.
const char* const kGuesser4 = "127.0.0.2";
const char* const kOther4 = "127.0.0.3";
const char* const kExempt4 = "127.0.0.4";
const char* const kGuesser6 = "fd00:1::2";
const char* const kGuesser6b = "fd00:1::3";
const char* const kOther6 = "::1";

/// A network namespace of the calling thread's own while the object lives
/// (the daemons started meanwhile stay in it): its loopback up, with the
/// clients' IPv6 addresses.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = "no network namespace";
      return;
    }
    entered_ = true;
    std::vector<std::vector<std::string>> commands = {{"link", "set", "lo", "up"}};
    for (const char* a : {kGuesser6, kGuesser6b}) {
      commands.push_back({"addr", "add", std::string(a) + "/128", "dev", "lo", "nodad"});
    }
    for (const auto& args : commands) {
      RunResult r = run_program(ip_command(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "", args);
      if (r.status != 0) {
        why_ = "ip " + args[0] + " " + args[1] + ": " + r.err;
        return;
      }
    }
  }
  ~PrivateNetwork() {
    if (entered_) setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) close(saved_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  /// Why it could not be made as asked; "" when it was.
  const std::string& why() const { return why_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  std::string why_;
};

/// One failed attempt from `from`, then the connection is dropped (the
/// program is in its pause after the failure).
void fail_once(int port, const std::string& from, const std::string& to) {
  TelnetClient c(port, from, to);
  ASSERT_TRUE(c.connected()) << from;
  ASSERT_TRUE(c.expect("login: ")) << from << ": " << c.data();
  c.send("bob\r\n");
  ASSERT_TRUE(c.expect("password: ")) << c.data();
  c.send(std::string("wrong\r\0", 7));
  ASSERT_TRUE(c.expect("login failed.")) << c.data();
}

/// What a connection from `from` is shown: a prompt, or (the whole of it,
/// up to the close) a refusal.
std::string first_words(int port, const std::string& from, const std::string& to) {
  TelnetClient c(port, from, to);
  if (!c.connected()) return "<no connection>";
  if (c.expect("login: ", 10000)) return "login: ";
  c.wait_closed();
  return c.data();
}

/// Logs in as bob from `from`: "" when the session came, else what the
/// client saw. The session's shell waits for a line: inetutils telnetd
/// closes the connection as soon as the shell has ended, what it wrote
/// unread.
std::string logs_in(int port, const std::string& from, const std::string& to) {
  TelnetClient c(port, from, to);
  if (c.expect("login: ") && c.send("bob\r\n") && c.expect("password: ") &&
      c.send(std::string("secret\r\0", 8)) && c.expect(kWelcome) && c.expect("shell of bob") &&
      c.send("\r\n")) {
    return "";
  }
  return from + " saw: " + c.data();
}

/// The daemons' tests: a configuration directory with bob and short
/// penalties,
/// records and a network of the test's own.
class PenaltyDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    if (ip_command() == nullptr) GTEST_SKIP() << "ip (iproute2) is not installed";
    dir_.write("passwd", accounts("/bin/sh -c \"echo shell of $USER && read x\""));
    // A minute of penalty runs out in four seconds here: two failures
    // within a second and a half refuse a source for about three seconds.
    dir_.write("penalties", "failure 30s\nthreshold 35s\nmaximum 45s\ndecay 900\nexempt " +
                                std::string(kExempt4) + "\n");
    net_ = std::make_unique<PrivateNetwork>();
    if (!net_->why().empty()) GTEST_SKIP() << net_->why();
  }
  void TearDown() override { net_.reset(); }

  /// What users of the daemon on `port` see: the guessers are refused after
  /// two failures (and the IPv6 one in its whole /64), the other sources and
  /// the exempt one never, and the guessers are let in again once the
  /// penalty has run out.
  void play(int port, const std::string& v4, const std::string& v6) {
    const std::string refused = std::string(kRefusal) + "1 minute.\r\n";
    for (int i = 0; i < 2; i++) fail_once(port, kGuesser4, v4);
    std::string seen = first_words(port, kGuesser4, v4);
    EXPECT_NE(seen.find(refused), std::string::npos) << seen;
    EXPECT_EQ(seen.find("login:"), std::string::npos) << seen;
    for (int i = 0; i < 2; i++) fail_once(port, kGuesser6, v6);
    seen = first_words(port, kGuesser6b, v6);
    EXPECT_NE(seen.find(refused), std::string::npos) << seen;
    long long last_refusal = now_ms();
    EXPECT_EQ("", logs_in(port, kOther4, v4));
    EXPECT_EQ("", logs_in(port, kOther6, v6));
    for (int i = 0; i < 3; i++) fail_once(port, kExempt4, v4);
    EXPECT_EQ(first_words(port, kExempt4, v4), "login: ");

    EXPECT_TRUE(records_.wait_for_message("FROM 127.0.0.2 (penalty: 2 failures, 1 minute left)"));
    EXPECT_TRUE(records_.wait_for_message(
        "FROM fd00:1::3 (penalty of fd00:1::/64: 2 failures, 1 minute left)"));
    std::regex form(R"(LOGIN REFUSED ON pts/\d+ FROM 127\.0\.0\.2 \(.*\))");
    bool found = false;
    for (const SyslogMessage& m : records_.messages()) {
      found = found || std::regex_match(m.text, form);
    }
    EXPECT_TRUE(found) << "no refusal naming the terminal";

    // The most a penalty holds here, 45s, runs out in three seconds: no
    // connection is made meanwhile, as each would count.
    long long wait = last_refusal + 3000 + 100 - now_ms();
    if (wait > 0) usleep(static_cast<useconds_t>(wait) * 1000);
    EXPECT_EQ("", logs_in(port, kGuesser4, v4));
    EXPECT_EQ("", logs_in(port, kGuesser6b, v6));
  }

  TempDir dir_;
  PrivateRecords records_;
  std::unique_ptr<PrivateNetwork> net_;
};

}  // namespace

// busybox telnetd names the client in its login record, where the program
// reads it.
TEST_F(PenaltyDaemonTest, BusyboxTelnetd) {
  if (busybox() == nullptr) GTEST_SKIP() << "busybox (busybox-static) is not installed";
  int port = free_port();
  Daemon daemon({busybox(), "telnetd", "-F", "-b", "[::]:" + std::to_string(port), "-f",
                 "/dev/null", "-l", TELNET_LOGIN},
                {"TELNET_COMSPEC=/bin/sh", "ETC=" + dir_.path(), "PATH=/usr/bin:/bin"},
                dir_.file("daemon.out"));
  play(port, "127.0.0.1", "::1");
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// The service unit's command for one connection, as systemd runs it: its
/// Environment= variables (ETC replaced by `etc`) set, its ExecStart split
/// into words (double quotes keep one together) with ${NAME} replaced,
/// ${REMOTE_ADDR} and $$ left for connection-env, and the build's programs
/// for the installed ones.
std::vector<std::string> service_command(const std::string& etc, int port) {
  std::map<std::string, std::string> env;
  std::string exec;
  std::istringstream unit(read_file(SERVICE_UNIT));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("Environment=", 0) == 0) {
      std::string value = line.substr(12);
      env[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else if (line.rfind("ExecStart=", 0) == 0) {
      exec = line.substr(10);
    }
  }
  env["ETC"] = etc;
  if (!exec.empty() && exec[0] == '-') exec.erase(0, 1);
  std::vector<std::string> args = {socket_activate(), "--inetd", "--accept",
                                   "--listen=[::]:" + std::to_string(port)};
  for (const auto& [name, value] : env) args.push_back("--setenv=" + name + "=" + value);
  args.push_back(CONNECTION_ENV);
  std::string word;
  bool quoted = false, in_word = false;
  auto finish = [&] {
    static const std::regex kVariable(R"(\$\{((?!REMOTE_)[A-Z_]+)\})");
    std::string out;
    std::sregex_iterator m(word.begin(), word.end(), kVariable), end;
    size_t last = 0;
    for (; m != end; ++m) {
      out += word.substr(last, m->position() - last) + env[(*m)[1]];
      last = m->position() + m->length();
    }
    out += word.substr(last);
    size_t at = out.find(INSTALLED_TELNET_LOGIN " ");
    if (at != std::string::npos) out.replace(at, strlen(INSTALLED_TELNET_LOGIN), TELNET_LOGIN);
    if (out == INSTALLED_TELNET_LOGIN_PEER) out = TELNET_LOGIN_PEER;
    args.push_back(out);
    word.clear();
    in_word = false;
  };
  for (char c : exec) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) finish();
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) finish();
  return args;
}

}  // namespace

// inetutils telnetd, started for each connection as the systemd units
// start it: the program is told the client's address.
TEST_F(PenaltyDaemonTest, InetutilsTelnetdUnderSocketActivation) {
  if (socket_activate() == nullptr) GTEST_SKIP() << "systemd-socket-activate is not installed";
  if (access(kTelnetd, X_OK) != 0) GTEST_SKIP() << kTelnetd << " is not installed";
  int port = free_port();
  Daemon daemon(service_command(dir_.path(), port), {"PATH=/usr/bin:/bin"},
                dir_.file("daemon.out"));
  play(port, "127.0.0.1", "::1");
}

namespace {

// A link-local client, on a link of its own to the daemon's namespace: it
// comes in on the host's interface `tap0` or `eth0` (as the daemon's
// namespace names them), so systemd and busybox telnetd write it with that
// zone, "fe80::c08f:faff:fe16:96b5%tap0".
const char* const kLinkClient = "fe80::c08f:faff:fe16:96b5";
const char* const kLinkHost = "fe80::1";

/// The client's side of the links: a network namespace with one end of a
/// veth pair for each of the daemon's interfaces (`peer0` facing `tap0`,
/// `peer1` facing `eth0`). Made from the daemon's namespace, the calling
/// thread's, which it leaves the thread in.
class LinkLocalClients {
 public:
  LinkLocalClients() {
    host_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = "no network namespace for the clients";
      return;
    }
    client_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string client_ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(client_);
    if (client_ < 0 || !ip({"link", "set", "lo", "up"}) || setns(host_, CLONE_NEWNET) != 0) return;
    for (int i = 0; i < 2; i++) {
      std::string name = i == 0 ? "tap0" : "eth0", peer = "peer" + std::to_string(i);
      if (!ip({"link", "add", peer, "type", "veth", "peer", "name", name}) ||
          !ip({"link", "set", peer, "netns", client_ns}) ||
          !ip({"addr", "add", std::string(kLinkHost) + "/64", "dev", name, "nodad"}) ||
          !ip({"link", "set", name, "up"}) || !enter_clients() ||
          !ip({"addr", "add", std::string(kLinkClient) + "/64", "dev", peer, "nodad"}) ||
          !ip({"link", "set", peer, "up"}) || !leave_clients()) {
        return;
      }
    }
  }
  ~LinkLocalClients() {
    if (host_ >= 0) setns(host_, CLONE_NEWNET);
    for (int fd : {host_, client_}) {
      if (fd >= 0) close(fd);
    }
  }
  LinkLocalClients(const LinkLocalClients&) = delete;
  LinkLocalClients& operator=(const LinkLocalClients&) = delete;
  const std::string& why() const { return why_; }

  /// Connects to `port` of the daemon over the link to its interface
  /// `name`, from the client's link-local address.
  std::unique_ptr<TelnetClient> connect(int port, const std::string& name) {
    std::string peer = name == "tap0" ? "%peer0" : "%peer1";
    enter_clients();
    auto c = std::make_unique<TelnetClient>(port, kLinkClient + peer, kLinkHost + peer);
    leave_clients();
    return c;
  }

 private:
  bool ip(const std::vector<std::string>& args) {
    RunResult r = run_program(ip_command(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "", args);
    if (r.status != 0 && why_.empty()) why_ = "ip " + args[0] + " " + args[1] + ": " + r.err;
    return r.status == 0;
  }
  bool enter_clients() { return setns(client_, CLONE_NEWNET) == 0 || (why_ = "setns", false); }
  bool leave_clients() { return setns(host_, CLONE_NEWNET) == 0 || (why_ = "setns", false); }

  int host_ = -1, client_ = -1;
  std::string why_;
};

class LinkLocalTest : public PenaltyDaemonTest {
 protected:
  void SetUp() override {
    PenaltyDaemonTest::SetUp();
    if (IsSkipped()) return;
    links_ = std::make_unique<LinkLocalClients>();
    if (!links_->why().empty()) GTEST_SKIP() << links_->why();
  }
  void TearDown() override {
    links_.reset();
    PenaltyDaemonTest::TearDown();
  }

  /// Over the link to `name`: two failures, each logged with the client's
  /// address (the zone, this host's interface, left off), and then the
  /// client is refused for its penalty (a refusal is logged once a minute
  /// per source: see refusal_logged).
  void fail_twice_and_be_refused(int port, const std::string& name) {
    const size_t before = records_.messages().size();
    for (int i = 0; i < 2; i++) {
      auto c = links_->connect(port, name);
      ASSERT_TRUE(c->connected()) << name;
      ASSERT_TRUE(c->expect("login: ")) << name << ": " << c->data() << dir_.read("daemon.out");
      c->send("bob\r\n");
      ASSERT_TRUE(c->expect("password: ")) << c->data();
      c->send(std::string("wrong\r\0", 7));
      ASSERT_TRUE(c->expect("login failed.")) << c->data();
    }
    EXPECT_TRUE(records_.wait_for_message(
        "FAILED LOGIN 1 FROM " + std::string(kLinkClient) + " FOR bob, Authentication failure",
        before))
        << name;
    auto c = links_->connect(port, name);
    c->wait_closed();
    EXPECT_NE(c->data().find(kRefusal), std::string::npos) << name << ": " << c->data();
    EXPECT_EQ(c->data().find("login:"), std::string::npos) << name << ": " << c->data();
    // The penalty runs out in three seconds here: the next link starts
    // afresh.
    usleep(3200 * 1000);
  }

  /// The refusal of the link-local client is in the system log.
  void refusal_logged() {
    EXPECT_TRUE(records_.wait_for_message("FROM " + std::string(kLinkClient) + " (penalty"));
  }

  std::unique_ptr<LinkLocalClients> links_;
};

}  // namespace

// busybox telnetd writes a link-local client in its login record with the
// zone: "[fe80::c08f:faff:fe16:96b5%tap0]:40000".
TEST_F(LinkLocalTest, BusyboxTelnetd) {
  if (busybox() == nullptr) GTEST_SKIP() << "busybox (busybox-static) is not installed";
  int port = free_port();
  Daemon daemon({busybox(), "telnetd", "-F", "-b", "[::]:" + std::to_string(port), "-f",
                 "/dev/null", "-l", TELNET_LOGIN},
                {"TELNET_COMSPEC=/bin/sh", "ETC=" + dir_.path(), "PATH=/usr/bin:/bin"},
                dir_.file("daemon.out"));
  for (const char* name : {"tap0", "eth0"}) fail_twice_and_be_refused(port, name);
  refusal_logged();
}

// Under the unit's command line systemd names the client
// "fe80::c08f:faff:fe16:96b5%tap0": no '%' of it may reach telnetd's -E
// command line, which expands %t (the terminal) and refuses %e.
TEST_F(LinkLocalTest, InetutilsTelnetdUnderSocketActivation) {
  if (socket_activate() == nullptr) GTEST_SKIP() << "systemd-socket-activate is not installed";
  if (access(kTelnetd, X_OK) != 0) GTEST_SKIP() << kTelnetd << " is not installed";
  int port = free_port();
  Daemon daemon(service_command(dir_.path(), port), {"PATH=/usr/bin:/bin"},
                dir_.file("daemon.out"));
  for (const char* name : {"tap0", "eth0"}) {
    {
      // The records name the client by its address, as -h gives it.
      auto c = links_->connect(port, name);
      ASSERT_TRUE(c->expect("login: ")) << name << ": " << c->data() << dir_.read("daemon.out");
      const std::vector<std::string> want = {TELNET_LOGIN, "-h", kLinkClient};
      EXPECT_EQ(command_lines_of(TELNET_LOGIN, "ETC=" + dir_.path()),
                std::vector<std::vector<std::string>>{want})
          << name;
    }
    fail_twice_and_be_refused(port, name);
  }
  refusal_logged();
}
