// The login program's flow, run as the binary over pipes. The pause after a
// failed attempt shows as "[pause 5000]" on standard output.
#include "login/driver.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "login/password_check.h"
#include "platform/streams.h"
#include "tests/support/harness.h"
#include "tests/support/probe.h"

namespace {

const char kRefusal[] =
    "\r\nThis program cannot be called directly, only by the telnet daemon.\r\n";
const char kFailed[] = "login failed.\r\n\r\n";
const char kPause[] = "[pause 5000]";
const char kWelcome[] = "login successful.\r\n";  // no motd here
const char kPasswordLine[] = "password: \r\r\n";

/// The banner as this machine's kernel version gives it.
/// This host's name as hostname(1) shows it.
std::string own_host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string banner(const std::string& host) {
  utsname u;
  uname(&u);
  int major = 0, minor = 0;
  sscanf(u.release, "%d.%d", &major, &minor);
  char buf[300];
  snprintf(buf, sizeof buf, "\r\nOS/2 %d.%02d (%s)\r\n", major, minor, host.c_str());
  return buf;
}

std::string sha256_hash(const std::string& password) {
  crypt_data data = {};
  const char* h = crypt_rn(password.c_str(), "$5$saltsalt", &data, sizeof data);
  return h ? h : "";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

class DriverTest : public testing::Test {
 protected:
  DriverTest() {
    const std::string secret = des_hash("secret");
    const std::string lines[] = {
        "# name:password:uid:gid:full name:home:shell",
        // Homes and shells that exist: the session then says nothing.
        "bob:" + secret + ":100:100:Bob Smith:/:/bin/true",
        "open::101:100:No Password:/:/bin/true",
        "one:x:102:100:One Char:/:/bin/true",
        "nohome:" + secret + ":103:100:No Home::/bin/true",
        "noshell:" + secret + ":104:100:No Shell:/:",
        "long:" + des_hash("password") + ":105:100:Eight:/:/bin/true",
    };
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    accounts(content);
  }
  void accounts(const std::string& content) { dir_.write("passwd", content); }
  std::vector<std::string> env() const {
    return {"TELNET_COMSPEC=C:\\OS2\\CMD.EXE", "ETC=" + dir_.path(), "HOSTNAME=host"};
  }
  RunResult run(const std::string& input) const { return run(env(), input); }
  RunResult run(const std::vector<std::string>& env, const std::string& input) const {
    return run_program(TELNET_LOGIN_NOPAUSE, env, input);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(DriverTest, RefusesWithoutTelnetComspec) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-h", "--help", "bob"}}) {
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, {"ETC=" + dir_.path()}, "bob\nsecret\n", args);
    EXPECT_EQ(r.out, kRefusal);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(DriverTest, ArgumentsAreIgnored) {
  RunResult r = run_program(TELNET_LOGIN_NOPAUSE, env(), "bob\nsecret\n", {"-x", "--help"});
  EXPECT_EQ(r.out, banner("host") + "login: " + kWelcome);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, DaemonArgumentsAreAccepted) {
  // What telnet daemons pass to a login program: the remote host, and -p.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "-h", "203.0.113.9"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"-h203.0.113.9", "bob"}}) {
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, env(), "bob\nsecret\n", args);
    EXPECT_EQ(r.out, banner("host") + "login: " + kWelcome) << args[0];
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(DriverTest, VersionPrintsAndLogsNothing) {
  for (const std::vector<std::string>& env :
       {env(), std::vector<std::string>{"ETC=" + dir_.path()}}) {
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, env, "bob\nsecret\n", {"--version"});
    EXPECT_EQ(r.out, "telnet-login " TELNET_LOGIN_VERSION "\n");  // for scripts: a plain line
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_FALSE(dir_.exists("login.log"));
  EXPECT_FALSE(dir_.exists("login.bad"));
}

TEST_F(DriverTest, BannerBeforeTheFirstPromptOnly) {
  struct Case {
    std::vector<std::string> env;
    std::string host;
  } cases[] = {
      {{"TELNET_COMSPEC=x", "ETC=" + dir_.path(), "HOSTNAME=vienna"}, "vienna"},
      // Without a name to show (unset or empty), the host's own.
      {{"TELNET_COMSPEC=x", "ETC=" + dir_.path()}, own_host_name()},
      {{"TELNET_COMSPEC=x", "ETC=" + dir_.path(), "HOSTNAME="}, own_host_name()},
      // An empty TELNET_COMSPEC is still the daemon's.
      {{"TELNET_COMSPEC=", "ETC=" + dir_.path(), "HOSTNAME=h"}, "h"},
      // A value longer than any fixed entry is taken whole, without harm.
      {{"TELNET_COMSPEC=" + std::string(1000, 'c'), "ETC=" + dir_.path(), "HOSTNAME=h"}, "h"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.env, "nobody\nx\nbob\nsecret\n");
    EXPECT_EQ(r.out, banner(c.host) + "login: " + kFailed + kPause + "login: " + kWelcome)
        << c.host;
    EXPECT_EQ(r.err, repeat(kPasswordLine, 2));
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(DriverTest, FiveFailuresEndTheRun) {
  // Four pauses, none after the fifth failure; every password is asked for,
  // even after an empty name.
  std::string input = "nobody\nx\nbob\nwrong\n\n\none\nx\nnohome\nsecret\n";
  RunResult r = run(input + "bob\nsecret\n");
  EXPECT_EQ(r.out, banner("host") + repeat(std::string("login: ") + kFailed + kPause, 4) +
                       "login: " + kFailed);
  EXPECT_EQ(r.err, repeat(kPasswordLine, 5));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverTest, EndOfInputFailsFiveTimesAndEnds) {
  RunResult r = run("");
  EXPECT_EQ(r.out, banner("host") + repeat(std::string("login: ") + kFailed + kPause, 4) +
                       "login: " + kFailed);
  EXPECT_EQ(r.err, repeat(kPasswordLine, 5));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverTest, WhoGetsIn) {
  struct Case {
    const char* what;
    std::string input;  // name and password lines
    bool in;
  } cases[] = {
      {"right password", "bob\nsecret\n", true},
      {"CR LF line ends", "bob\r\nsecret\r\n", true},
      {"name in another case", "BOB\nsecret\n", true},
      {"name in mixed case", "bOb\nsecret\n", true},
      {"wrong password", "bob\nSecret\n", false},
      {"no such user", "bobby\nsecret\n", false},
      {"empty name", "\nsecret\n", false},
      {"password edited", "bob\nsecxx\b\bret\n", true},
      {"empty password field takes anything", "open\nwhatever\n", true},
      {"empty password field takes nothing", "open\n\n", true},
      {"one-character field never matches", "one\nx\n", false},
      {"one-character field never matches", "one\n\n", false},
      {"no home", "nohome\nsecret\n", false},
      {"no shell", "noshell\nsecret\n", false},
      {"DES: eight characters count", "long\npassword\n", true},
      {"DES: the ninth does not", "long\npassword-and-more\n", true},
      {"DES: seven are not enough", "long\npasswor\n", false},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.input);
    std::string want = banner("host") + "login: ";
    want +=
        c.in ? std::string(kWelcome) : std::string(kFailed) + kPause + "login: " + kFailed + kPause;
    // Failing runs go on to an ended input; cut them at the second attempt.
    std::string out = c.in ? r.out : r.out.substr(0, want.size());
    EXPECT_EQ(out, want) << c.what;
    EXPECT_EQ(r.status, c.in ? 0 : 1) << c.what;
  }
}

TEST_F(DriverTest, IdFieldsThatAreNotPlainNumbersStartNoSession) {
  // The lookup reads each of these uids as 0: the shell would run as root.
  // The right password is not enough; the user sees the same failure. The
  // shell is the probe, which reports beside itself that it ran.
  const std::string probe = dir_.file("probe");
  std::filesystem::copy_file(SESSION_PROBE, probe);
  chmod(probe.c_str(), 0755);
  const std::string head = ":" + des_hash("secret") + ":";
  const std::string tail = ":Bad Id:" + dir_.path() + ":" + probe + "\n";
  const std::string self = std::to_string(geteuid()), group = std::to_string(getegid());
  struct Case {
    std::string line;
    bool in;
  } cases[] = {
      {"emptyuid" + head + ":3001" + tail, false},
      {"hexuid" + head + "0x0BB9:3001" + tail, false},
      {"wrap2" + head + "4294967296:3001" + tail, false},
      {"gid" + head + self + ":" + group + "x" + tail, false},
      {"zeros" + head + "00:" + group + tail, false},
      {"plain" + head + self + ":" + group + tail, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.line.substr(0, c.line.find(':'));
    SCOPED_TRACE(name);
    accounts(c.line);
    dir_.write("login.bad", "");
    unlink((probe + ".out").c_str());
    RunResult r = run(name + "\nsecret\n");
    EXPECT_EQ(ProbeReport::read(probe + ".out").ran, c.in);
    if (c.in) {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    const std::string want = banner("host") + "login: " + kFailed + kPause;
    EXPECT_EQ(r.out.substr(0, want.size()), want);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(dir_.read("login.bad").find(": login not permitted: " + name), std::string::npos)
        << dir_.read("login.bad");
  }
}

TEST_F(DriverTest, LoginAfterFailures) {
  RunResult r = run("bob\nwrong\nsue\nx\nbob\nsecret\n");
  EXPECT_EQ(r.out, banner("host") + repeat(std::string("login: ") + kFailed + kPause, 2) +
                       "login: " + kWelcome);
  EXPECT_EQ(r.err, repeat(kPasswordLine, 3));
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, PasswordEndedByCrLeavesTheNextNameWhole) {
  // Telnet clients end a line with CR LF or CR NUL, raw clients with a bare
  // CR: the key after the CR belongs to the next name.
  RunResult r = run("bob\nwrong\rbob\nsecret\r");
  EXPECT_EQ(r.out, banner("host") + "login: " + kFailed + kPause + "login: " + kWelcome);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, OverlongInput) {
  const std::string n63(63, 'a');
  const std::string p63 = std::string(60, 'p') + "end";
  // A hash in which every character of the key counts, so that a cut shows.
  const std::string h63 = sha256_hash(p63);
  accounts(n63 + ":" + des_hash("secret") + ":1:1::/h:/bin/sh\n" + "pat:" + h63 +
           ":2:2::/h:/bin/sh\n");
  struct Case {
    const char* what;
    std::string input;
    bool in;
  } cases[] = {
      {"63-character name", n63 + "\nsecret\n", true},
      // A longer name is not cut down to one that exists.
      {"64-character name", n63 + "b\nsecret\n", false},
      {"300-character name", n63 + std::string(237, 'b') + "\nsecret\n", false},
      {"63-character password", "pat\n" + p63 + "\n", true},
      {"62 characters of it", "pat\n" + p63.substr(0, 62) + "\n", false},
      // A longer password is wrong: it is not cut down to one that matches.
      {"64-character password", "pat\n" + p63 + "x\n", false},
      {"300 keys", "pat\n" + p63 + std::string(237, 'x') + "\n", false},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.input);
    EXPECT_EQ(r.status, c.in ? 0 : 1) << c.what;
  }
}

TEST_F(DriverTest, PasswordLongerThanKeptIsWrongForEveryMethod) {
  // 63 characters are kept. For every method a password of 64 whose first
  // 63 are right is wrong, and so a hash made from a password longer than
  // 63 characters never lets anyone in; the 63 themselves do.
  const std::string p63 = std::string(55, 'q') + "12345678";
  const std::string p64 = p63 + "z";
  std::string content;
  const char* const methods[] = {"", "$1$", "$5$", "$6$", "$2b$", "$y$"};
  for (size_t i = 0; i < sizeof methods / sizeof methods[0]; i++) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(
        crypt_gensalt_rn(methods[i][0] ? methods[i] : "ab", 0, nullptr, 0, setting, sizeof setting),
        nullptr);
    crypt_data data = {};
    std::string h63 = crypt_rn(p63.c_str(), setting, &data, sizeof data);
    std::string h64 = crypt_rn(p64.c_str(), setting, &data, sizeof data);
    content += "a" + std::to_string(i) + ":" + h63 + ":1:1::/:/bin/true\n";
    content += "b" + std::to_string(i) + ":" + h64 + ":1:1::/:/bin/true\n";
  }
  accounts(content + "open::1:1::/:/bin/true\n");
  for (size_t i = 0; i < sizeof methods / sizeof methods[0]; i++) {
    SCOPED_TRACE(std::string("method ") + (methods[i][0] ? methods[i] : "DES"));
    std::string n = std::to_string(i);
    EXPECT_EQ(run("a" + n + "\n" + p63 + "\n").status, 0);
    EXPECT_EQ(run("a" + n + "\n" + p64 + "\n").status, 1);
    EXPECT_EQ(run("b" + n + "\n" + p64 + "\n").status, 1);
  }
  // An empty field asks for no password: any will do.
  EXPECT_EQ(run("open\n" + p64 + "\n").status, 0);
}

TEST_F(DriverTest, NoEtcOrEtcTooLongFindsNoAccount) {
  // Extra slashes name the same directory in a longer path.
  const std::string etc256 = dir_.path() + std::string(256 - dir_.path().size() - 7, '/');
  const std::string etc255 = etc256.substr(0, etc256.size() - 1);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool in;
  } cases[] = {
      {"ETC unset", {"TELNET_COMSPEC=x", "HOSTNAME=host"}, false},
      {"path of 256 characters", {"TELNET_COMSPEC=x", "HOSTNAME=host", "ETC=" + etc256}, false},
      // The same directory with a path that fits.
      {"path of 255 characters", {"TELNET_COMSPEC=x", "HOSTNAME=host", "ETC=" + etc255}, true},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.env, "bob\nsecret\n");
    EXPECT_EQ(r.status, c.in ? 0 : 1) << c.what;
    EXPECT_EQ(r.out.substr(0, banner("host").size()), banner("host")) << c.what;
  }
}

// Figures, not a pass mark: an unknown name, a locked and a disabled
// account should each cost about as much time as a known name with a wrong
// password, so the reply does not tell whether the name exists or what kind
// of account it is. Each run is five failed attempts against a slow hash;
// the pass mark is DriverHashWork's count of the hashes.
TEST_F(DriverTest, TimeOfUnknownKnownLockedAndDisabledNames) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data = {};
  const char* h = crypt_rn("secret", setting, &data, sizeof data);
  ASSERT_NE(h, nullptr);
  accounts(std::string("bob:") + h + ":1:1::/h:/bin/sh\n" + "locked:!" + h + ":2:2::/h:/bin/sh\n" +
           "disabled:*:3:3::/h:/bin/sh\n");
  for (int round = 0; round < 2; round++) {
    for (const char* name : {"bob", "nobody", "locked", "disabled"}) {
      long long start = now_ms();
      RunResult r = run(std::string(name) + "\nwrong\n");
      EXPECT_EQ(r.status, 1);
      long long took = now_ms() - start;
      printf("five failed attempts as %-8s: %lld ms (%lld ms each)\n", name, took, took / 5);
    }
  }
}

namespace {

/// A hash of "secret" made with crypt_gensalt's `prefix` and `count`.
std::string hash_of(const char* prefix, unsigned long count) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data = {};
  const char* h = crypt_rn("secret", setting, &data, sizeof data);
  return h != nullptr && h[0] != '*' ? h : "";
}

// The quickest of a case's runs: a loaded machine only ever adds time to a
// run, so the quickest is the nearest to what the case itself costs.
double quickest_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

// Every failed attempt against the account file answers after the same
// time whatever the file holds: an unknown name, a known one with a wrong
// password, a locked one and one whose field the library refuses. Each file
// holds the dearest hash ("dear") and the account tried ("known", with its
// locked twin): in the mixed files a cheaper one. The quickest of a few
// runs of five attempts each are compared, the cases taken in turn so that
// a machine's load falls on all; a wrong padding differs by 40 % or more
// (a cheaper account paid its own hash on top), a right one by noise.
TEST_F(DriverTest, FailuresTakeTheSameTimeWhateverTheFileMixes) {
  const std::string yescrypt = hash_of("$y$", 0), bcrypt9 = hash_of("$2b$", 9),
                    yescrypt2x = hash_of("$y$", 6);
  ASSERT_FALSE(yescrypt.empty() || bcrypt9.empty() || yescrypt2x.empty());
  struct File {
    const char* what;
    std::string dear, known;
  } files[] = {
      {"uniform yescrypt", yescrypt, yescrypt},
      {"yescrypt and a dearer bcrypt", bcrypt9, yescrypt},
      {"yescrypt and one of twice the memory", yescrypt2x, yescrypt},
      {"a refused field ranked first", "$7$C", yescrypt},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.what);
    std::string file = "odd:$7$C/..:1:1::/h:/bin/sh\n";
    file += "dear:" + f.dear + ":2:2::/h:/bin/sh\n";
    file += "known:" + f.known + ":3:3::/h:/bin/sh\n";
    file += "locked:!" + f.known + ":4:4::/h:/bin/sh\n";
    accounts(file);
    const char* const names[] = {"nobody", "known", "locked", "odd"};
    // A machine busy with other work can stretch one case's runs more than
    // another's: a file is measured again, up to three times, until its cases
    // agree. A wrong padding never agrees.
    std::string differs;
    for (int trial = 0; trial < 3; trial++) {
      std::vector<double> took[4];
      for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 4; i++) {
          long long start = now_ms();
          RunResult r = run(std::string(names[i]) + "\nwrong\n");
          took[i].push_back(static_cast<double>(now_ms() - start));
          EXPECT_EQ(r.status, 1);
        }
      }
      double unknown = quickest_of(took[0]);
      differs.clear();
      for (int i = 1; i < 4; i++) {
        double ratio = quickest_of(took[i]) / unknown;
        if (ratio <= 1 / 1.25 || ratio >= 1.25) {
          differs += std::string(names[i]) + ": " + std::to_string(quickest_of(took[i])) +
                     " ms, nobody: " + std::to_string(unknown) + " ms; ";
        }
      }
      if (differs.empty()) break;
    }
    EXPECT_EQ(differs, "");
  }
}

namespace {

// The settings of the hashes a run computed, one per line.
std::string g_hashes;
void note_hash(const char* setting) {
  g_hashes += setting;
  g_hashes += '\n';
}
void no_pause(unsigned) {}

/// The login program, with the settings it hashed with after "[hashed]".
int login_noting_hashes() {
  set_hash_observer(note_hash);
  char name[] = "telnet-login";
  char* argv[] = {name, nullptr};
  int status = login_main(1, argv, no_pause);
  std_out().printf("[hashed]\n%s", g_hashes.c_str());
  return status;
}

std::vector<std::string> lines_after(const std::string& text, const std::string& mark) {
  std::vector<std::string> out;
  size_t at = text.find(mark);
  if (at == std::string::npos) return out;
  for (size_t start = at + mark.size(), end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

}  // namespace

// Every failed attempt costs one hash, whatever the account: the time of the
// answer must not tell a locked or disabled account from a live one or a
// name that does not exist. A locked account costs its own hash (behind the
// '!'), so locking it changes nothing in its timing; a field that holds no
// hash costs the hash an unknown name costs: the first real one of the file.
TEST(DriverHashWork, EveryFailedAttemptCostsOneHash) {
  TempDir dir;
  const std::string live = des_hash("secret", "li");
  const std::string locked = des_hash("secret", "lo");
  const std::string lines[] = {
      "# the first hashes of the file are no hashes",
      "dis:*LK*:1:1::/h:/bin/sh",
      "star:*:2:2::/h:/bin/sh",
      "one:x:3:3::/h:/bin/sh",
      "bang:!:4:4::/h:/bin/sh",
      "bob:" + live + ":5:5::/h:/bin/sh",
      "locked:!" + locked + ":6:6::/h:/bin/sh",
      "odd:$zz$abc:7:7::/h:/bin/sh",
  };
  std::string content;
  for (const std::string& line : lines) content += line + "\r\n";
  dir.write("passwd", content);
  ScopedEnv etc("ETC", dir.path().c_str());
  ScopedEnv comspec("TELNET_COMSPEC", "x");
  struct Case {
    const char* name;
    const char* password;  // the right one where there is one, but for bob
    std::string hashed;    // the setting every attempt hashes with
    const char* reason;
  } cases[] = {
      {"bob", "wrong", live, "wrong password for user"},
      {"nobody", "secret", live, "no such user"},
      {"locked", "secret", locked, "wrong password for user"},
      {"dis", "secret", live, "wrong password for user"},
      {"star", "*", live, "wrong password for user"},
      {"one", "x", live, "wrong password for user"},
      {"bang", "secret", live, "wrong password for user"},
      {"odd", "secret", live, "wrong password for user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("login.bad", "");
    // Five attempts: the input ends after the first, and the name stays.
    RunResult r = run_in_child(login_noting_hashes, std::string(c.name) + "\n" + c.password + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_after(r.out, "[hashed]\r\n"), std::vector<std::string>(5, c.hashed));
    std::string bad = dir.read("login.bad");
    EXPECT_NE(bad.find(std::string(": ") + c.reason + ": " + c.name + "\r\n"), std::string::npos)
        << bad;
  }
}

// In a file of mixed methods every failed attempt costs the hash work of the
// dearest account, whichever comes first in the file: an unknown name, a
// disabled account or one without a hash spend the dearest hash, and a
// cheaper account (live or locked) spends it after its own.
TEST(DriverHashWork, MixedMethodsCostTheDearestHash) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data = {};
  const std::string dear = crypt_rn("secret", setting, &data, sizeof data);
  const std::string cheap = des_hash("secret", "ch");
  const std::string cheap_locked = des_hash("secret", "cl");
  for (bool dear_first : {false, true}) {
    SCOPED_TRACE(dear_first ? "the dearest hash first" : "a cheap hash first");
    TempDir dir;
    std::string cheap_lines = "cheap:" + cheap + ":1:1::/h:/bin/sh\r\n" + "cheaplock:!" +
                              cheap_locked + ":2:2::/h:/bin/sh\r\n" + "dis:*:3:3::/h:/bin/sh\r\n";
    std::string dear_line = "dear:" + dear + ":4:4::/h:/bin/sh\r\n";
    dir.write("passwd", dear_first ? dear_line + cheap_lines : cheap_lines + dear_line);
    ScopedEnv etc("ETC", dir.path().c_str());
    ScopedEnv comspec("TELNET_COMSPEC", "x");
    struct Case {
      const char* name;
      std::vector<std::string> hashed;  // the settings of one attempt
    } cases[] = {
        {"nobody", {dear}},
        {"dear", {dear}},
        {"dis", {dear}},
        {"cheap", {cheap, dear}},
        {"cheaplock", {cheap_locked, dear}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      g_hashes.clear();
      RunResult r = run_in_child(login_noting_hashes, std::string(c.name) + "\nwrong\n");
      EXPECT_EQ(r.status, 1);
      std::vector<std::string> expected;
      for (int i = 0; i < 5; i++) expected.insert(expected.end(), c.hashed.begin(), c.hashed.end());
      EXPECT_EQ(lines_after(r.out, "[hashed]\r\n"), expected);
    }
  }
}
