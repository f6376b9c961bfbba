// How fast telnet-login puts "login: " up on a pseudo-terminal and how much
// memory it holds there and during a session, beside a trivial C program
// that only prints the prompt (linked dynamically, and linked as
// telnet-login is: static and position independent, the floor of its
// memory per copy) and busybox's static login.
//
//   bench_startup [--rounds N] [--starts N] [--sessions N] [--copies N]
//                 [--login PATH] [--also PATH]...
//
// --also adds another build of telnet-login to the rounds (for comparing
// builds side by side; only the details show it).
// Each start: forkpty, exec, read the master side until "login: " (the
// time), wait until the program sleeps waiting for the name, read its peak
// resident size (VmHWM), its time on a processor and its page faults, kill
// it. Rounds alternate the programs, so that a machine that gets busier or
// quieter meanwhile weighs on all of them.
// A session: log in with a DES account whose shell only waits, then read
// telnet-login's VmHWM while the shell runs.
// As root, everything runs with login records of the benchmark's own (the
// tests' records namespace): telnet-login starts as under busybox telnetd
// (no -h, no REMOTE_ADDR), once with an empty utmp and once with 500
// sessions in it, as on a busy host.
//
// Both account sources side by side: with LOGIN_AUTH=pam, telnet-login
// hands the connection over to telnet-login-pam (the build tree's, as the
// test build's telnet-login-handover does), and the rounds show that and
// telnet-login-pam started directly (the hand-over's own cost is the
// difference). Nothing of PAM's stack is read before the name, so the
// starts run as deployed, with the system's Linux-PAM. Pss: the programs'
// proportional set size per copy, with several copies waiting at
// "login: " at once, as connections do (shared pages counted once among
// them). The PAM session (as root, under pam_wrapper with a stack of
// pam_matrix, as the PAM tests run it, and the bench account as a user
// of the system in a mount namespace of its own) gives the PAM program's
// VmHWM while the shell runs.
//
// The per-source penalties: telnet-login started with a client's address
// (REMOTE_ADDR, as the units pass it) whose source has no penalty, beside the same
// with penalties switched off (the check is then skipped), and a refused
// source's start until its refusal is shown; and, in this process, the
// check alone (the settings read and the table looked up) timed over many
// rounds. As root these run on the /run of the records namespace, with a table that holds other
// sources, so the machine's table is never touched.
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "login/penalties.h"
#include "login/remote_client.h"
#include "platform/penalty_store.h"
#include "tests/bench/bench_support.h"
#include "tests/support/isolate_records.h"

namespace {

struct Options {
  int rounds = 10;
  int starts = 200;  // per program and round
  int sessions = 20;
  int copies = 40;  // waiting at once, for Pss
  std::string login = TELNET_LOGIN;
  std::vector<std::string> also;
};

struct Program {
  std::string label;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  /// When not empty: the program runs in a mount namespace of its own
  /// with this file as /etc/passwd (as root only).
  std::string passwd;
  int sessions = 0;               // other sessions in utmp while it runs (with records of our own)
  std::string shows = "login: ";  // what the start is timed to
};

/// The records directory of the benchmark's own, or "" without one.
std::string g_records;

/// Puts `n` sessions of other terminals into the benchmark's utmp.
void fill_utmp(int n) {
  if (g_records.empty()) return;
  std::string bytes;
  for (int i = 0; i < n; i++) {
    utmpx ut = {};
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = 4000000 + i;
    snprintf(ut.ut_line, sizeof ut.ut_line, "pts/%d", 1000 + i);
    std::string id = std::to_string(1000 + i);  // four digits, no terminator
    memcpy(ut.ut_id, id.data(), sizeof ut.ut_id);
    snprintf(ut.ut_user, sizeof ut.ut_user, "user%d", i);
    snprintf(ut.ut_host, sizeof ut.ut_host, "198.51.100.%d:%d", i % 250, 40000 + i);
    bytes.append(reinterpret_cast<const char*>(&ut), sizeof ut);
  }
  FILE* f = fopen((g_records + "/utmp").c_str(), "w");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

/// What one start gave.
struct Start {
  double us = 0;       // from before the fork until "login: " was read
  long hwm = -1;       // peak resident kilobytes while waiting for the name
  long faults = -1;    // page faults until then (the harness's child's few before exec among them)
  double cpu_us = -1;  // time on a processor until then (the same)
};

/// Figures of one program over all rounds.
struct Figures {
  std::vector<double> us;               // every start
  std::vector<double> round_median_us;  // per round
  std::vector<double> hwm;              // every start
  std::vector<double> faults;           // every start
  std::vector<double> cpu_us;           // every start
  int failed = 0;
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

/// A program on the slave side of a new pseudo-terminal; killed and reaped
/// when the object goes.
class PtyProgram {
 public:
  explicit PtyProgram(const Program& p) {
    std::vector<char*> argv = c_strings(p.argv);
    std::vector<char*> envp = c_strings(p.env);
    winsize ws = {24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (!p.passwd.empty() &&
          (unshare(CLONE_NEWNS) != 0 ||
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount(p.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

  /// Hangs the terminal up and waits for the program to end. Returns its
  /// wait status, or -1 when it had to be killed.
  int hang_up_and_wait(int timeout_ms) {
    close(master_);
    master_ = -1;
    double deadline = now_us() + timeout_ms * 1000.0;
    int status;
    while (now_us() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(1000);
    }
    return -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

bool start_once(const Program& p, Start* out) {
  double t0 = now_us();
  PtyProgram program(p);
  if (!program.started()) return false;
  Conversation c(program.master(), Conversation::Peer::kTerminal);
  if (!c.expect(p.shows)) return false;
  out->us = now_us() - t0;
  wait_until_asleep(program.pid(), 1000);
  out->hwm = status_kb(program.pid(), "VmHWM");
  out->faults = minor_faults(program.pid());
  out->cpu_us = cpu_time_us(program.pid());
  return true;
}

std::string describe_status(int status) {
  if (status < 0) return "did not end";
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

/// Logs in with the DES account "bench" and reads telnet-login's peak
/// resident size at the prompt and while the account's shell runs.
bool session_once(const Program& login, long* at_prompt, long* in_session, std::string* why) {
  PtyProgram program(login);
  if (!program.started()) return false;
  Conversation c(program.master(), Conversation::Peer::kTerminal);
  if (!c.expect("login: ")) return false;
  wait_until_asleep(program.pid(), 1000);
  *at_prompt = status_kb(program.pid(), "VmHWM");
  if (!c.send("bench\r") || !c.expect("password: ") || !c.send("bench\r") ||
      !c.expect("session-ready", 10000)) {
    *why = "the session did not start (telnet-login " +
           describe_status(program.hang_up_and_wait(2000)) + ")";
    return false;
  }
  wait_until_asleep(program.pid(), 1000);
  *in_session = status_kb(program.pid(), "VmHWM");
  program.hang_up_and_wait(5000);
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  if (quick_run()) {
    o.rounds = 2;
    o.starts = 20;
    o.sessions = 3;
    o.copies = 5;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") o.rounds = atoi(argv[i + 1]);
    if (flag == "--starts") o.starts = atoi(argv[i + 1]);
    if (flag == "--sessions") o.sessions = atoi(argv[i + 1]);
    if (flag == "--copies") o.copies = std::max(atoi(argv[i + 1]), 1);
    if (flag == "--login") o.login = argv[i + 1];
    if (flag == "--also") o.also.push_back(argv[i + 1]);
  }
  o.rounds = std::max(o.rounds, 1);
  o.starts = std::max(o.starts, 1);
  return o;
}

/// The median of per-round ratios a/b.
double round_ratio(const Figures& a, const Figures& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.round_median_us.size() && i < b.round_median_us.size(); i++) {
    if (b.round_median_us[i] > 0) r.push_back(a.round_median_us[i] / b.round_median_us[i]);
  }
  return median(r);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

/// Runs the rounds: in each, every program `starts` times in a row, the
/// order turned by one from round to round.
std::vector<Figures> run_rounds(const std::vector<Program>& programs, const Options& o) {
  std::vector<Figures> figures(programs.size());
  for (int round = 0; round < o.rounds; round++) {
    for (size_t k = 0; k < programs.size(); k++) {
      size_t i = (k + static_cast<size_t>(round)) % programs.size();
      fill_utmp(programs[i].sessions);
      std::vector<double> us;
      for (int n = 0; n < o.starts; n++) {
        Start s;
        if (!start_once(programs[i], &s)) {
          figures[i].failed++;
          continue;
        }
        us.push_back(s.us);
        figures[i].us.push_back(s.us);
        if (s.hwm > 0) figures[i].hwm.push_back(static_cast<double>(s.hwm));
        if (s.faults > 0) figures[i].faults.push_back(static_cast<double>(s.faults));
        if (s.cpu_us > 0) figures[i].cpu_us.push_back(s.cpu_us);
      }
      figures[i].round_median_us.push_back(median(us));
    }
  }
  return figures;
}

/// One line per program; `busybox` is the index of busybox's login, or -1.
/// "vs busybox" is the median of the rounds' ratios for the time on the
/// clock, the ratio of the medians for the time on a processor.
void print_details(const std::vector<Program>& programs, const std::vector<Figures>& figures,
                   int busybox, const Options& o) {
  printf("exec to \"login: \" on a pseudo-terminal: %d rounds x %d starts, programs alternating\n",
         o.rounds, o.starts);
  printf("  %-30s %9s %9s %7s %9s %7s %9s %7s\n", "program", "median", "p90", "vs bb", "on CPU",
         "vs bb", "VmHWM", "faults");
  for (size_t i = 0; i < programs.size(); i++) {
    const Figures& f = figures[i];
    double vs = 0, cpu_vs = 0;
    if (busybox >= 0) {
      const Figures& bb = figures[static_cast<size_t>(busybox)];
      vs = round_ratio(f, bb);
      cpu_vs = median(f.cpu_us) / median(bb.cpu_us);
    }
    printf("  %-30s %9s %9s %6.2fx %9s %6.2fx %9s %7.0f", programs[i].label.c_str(),
           format_us(median(f.us)).c_str(), format_us(percentile(f.us, 0.9)).c_str(), vs,
           format_us(median(f.cpu_us)).c_str(), cpu_vs, format_kb(median(f.hwm)).c_str(),
           median(f.faults));
    if (f.failed > 0) printf("   (%d starts failed)", f.failed);
    printf("\n");
  }
}

/// The Pss per copy of `copies` copies of `p` waiting at "login: " at
/// once; -1 when not all of them got there.
double pss_per_copy(const Program& p, int copies) {
  std::vector<std::unique_ptr<PtyProgram>> running;
  for (int i = 0; i < copies; i++) {
    running.push_back(std::make_unique<PtyProgram>(p));
    Conversation c(running.back()->master(), Conversation::Peer::kTerminal);
    if (!running.back()->started() || !c.expect("login: ")) return -1;
  }
  long total = 0;
  for (auto& r : running) {
    wait_until_asleep(r->pid(), 1000);
    long kb = pss_kb(r->pid());
    if (kb < 0) return -1;
    total += kb;
  }
  return static_cast<double>(total) / copies;
}

/// telnet-login's peak resident sizes at the prompt and during sessions.
struct SessionFigures {
  std::vector<double> prompt_kb, session_kb;
  std::string failure;  // why the sessions stopped, if they did
};

SessionFigures run_sessions(const Program& login, int sessions, const char* what) {
  SessionFigures f;
  for (int n = 0; n < sessions; n++) {
    long at_prompt = -1, in_session = -1;
    if (!session_once(login, &at_prompt, &in_session, &f.failure)) break;
    f.prompt_kb.push_back(static_cast<double>(at_prompt));
    f.session_kb.push_back(static_cast<double>(in_session));
  }
  printf("sessions (%s, a shell that waits): %zu of %d%s%s\n", what, f.session_kb.size(), sessions,
         f.failure.empty() ? "" : ": ", f.failure.c_str());
  if (!f.session_kb.empty()) {
    printf("  %s VmHWM at the prompt %s, during the session %s\n", login.label.c_str(),
           format_kb(median(f.prompt_kb)).c_str(), format_kb(median(f.session_kb)).c_str());
  }
  return f;
}

/// Prints the row of a session's peak RSS beside the prompt's.
void print_session_row(const std::string& what, const SessionFigures& sessions, int wanted) {
  if (!sessions.session_kb.empty()) {
    double at_prompt = median(sessions.prompt_kb), in_session = median(sessions.session_kb);
    print_row(what,
              format_kb(in_session) + " (" + (in_session >= at_prompt ? "+" : "") +
                  format_kb(in_session - at_prompt) + ")",
              format_kb(at_prompt) + " at the prompt", in_session / at_prompt);
  } else if (wanted > 0) {
    print_row(what, "n/a: " + sessions.failure, "", 0);
  }
}

}  // namespace

namespace {

// The clients of the penalty figures: one without a penalty, one refused.
const char kClient[] = "192.0.2.1";
const char kRefused[] = "192.0.2.66";

/// `env` with the client's address as the units pass it.
std::vector<std::string> client_env(std::vector<std::string> env, const char* address) {
  env.push_back(std::string("REMOTE_ADDR=") + address);
  return env;
}

/// Fills the table with 1000 sources that have a penalty, and makes
/// kRefused one that is refused.
bool seed_table() {
  PenaltySettings s;
  PenaltyTable table(kPenaltyDir);
  struct Add : PenaltyChange {
    const PenaltySettings& s;
    int64_t add;
    explicit Add(const PenaltySettings& settings, int64_t ms) : s(settings), add(ms) {}
    int64_t worth(const PenaltyRecord& r) const override {
      return penalty_left_ms(s, r, penalty_clock_ms());
    }
    void apply(PenaltyRecord& r) const override {
      add_penalty(s, r, penalty_clock_ms(), add, true);
    }
  };
  for (int i = 0; i < 1000; i++) {
    PenaltySource src;
    std::string address = "198.51." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256);
    if (!source_of(address, s, &src) || table.update(src, Add(s, s.failure_ms)) != 0) return false;
  }
  PenaltySource refused;
  return source_of(kRefused, s, &refused) && table.update(refused, Add(s, s.maximum_ms)) == 0;
}

/// The check of each start, in this process: microseconds per check.
double check_in_process(const std::string& etc, int rounds, const char* client = kClient) {
  setenv("ETC", etc.c_str(), 1);
  setenv("REMOTE_ADDR", client, 1);
  double t0 = now_us();
  for (int i = 0; i < rounds; i++) {
    remote_client_start(nullptr);  // each round a run of its own
    if (refuse_penalised_source()) return -1;
  }
  return (now_us() - t0) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // As root: login records of our own, so that the machine's utmp (and how
  // many sessions it holds) plays no part, and runs leave nothing in it.
  ScratchDir records;
  for (const char* name : {"utmp", "wtmp", "btmp", "lastlog", "log"}) records.write(name, "");
  if (geteuid() == 0 && isolate_records(records.path()) == 0) g_records = records.path();
  const bool penalties = !g_records.empty() && seed_table();
  ScratchDir etc;
  // As root the login switches to the account's ids, so the account is an
  // unprivileged one, as in real use; otherwise it is our own. (No ';' in
  // the shell field: the account file stores ':' as ';'.)
  bool root = geteuid() == 0;
  std::string uid = root ? "65534" : std::to_string(getuid());
  std::string gid = root ? "65534" : std::to_string(getgid());
  etc.write("passwd", "bench:" + des_hash("bench") + ":" + uid + ":" + gid + ":Bench:" +
                          etc.path() + ":/bin/sh -c \"echo session-ready && read x\"\r\n");

  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  std::vector<std::string> login_env = {"PATH=/usr/bin:/bin", "TELNET_COMSPEC=/bin/sh",
                                        "ETC=" + etc.path()};
  std::vector<std::string> pam_env = login_env;
  pam_env.push_back("LOGIN_AUTH=pam");
  std::vector<Program> programs = {{"telnet-login", {o.login}, login_env, ""},
                                   {"trivial C program", {TRIVIAL_PROMPT}, env, ""},
                                   {"trivial C program, static", {TRIVIAL_PROMPT_STATIC}, env, ""}};
  int busy = -1;  // telnet-login with 500 sessions in utmp
  if (!g_records.empty()) {
    busy = static_cast<int>(programs.size());
    programs.push_back({"telnet-login, busy utmp", {o.login}, login_env, "", 500});
  }
  ScratchDir etc_off;
  etc_off.write("passwd", "");
  etc_off.write("penalties", "enabled no\n");
  int checked = -1, unchecked = -1, refused = -1;
  if (penalties) {
    checked = static_cast<int>(programs.size());
    programs.push_back({"telnet-login, checked", {o.login}, client_env(login_env, kClient), ""});
    unchecked = checked + 1;
    programs.push_back(
        {"telnet-login, no check",
         {o.login},
         client_env({"PATH=/usr/bin:/bin", "TELNET_COMSPEC=/bin/sh", "ETC=" + etc_off.path()},
                    kClient),
         ""});
    refused = checked + 2;
    programs.push_back({"telnet-login, refused",
                        {o.login},
                        client_env(login_env, kRefused),
                        "",
                        0,
                        "try again in"});
  } else {
    printf(
        "penalty figures left out: they need root (records and a /run of the benchmark's own)\n");
  }
  int busybox = -1;
  if (const char* bb = busybox_path()) {
    busybox = static_cast<int>(programs.size());
    programs.push_back({"busybox login", {bb, "login"}, env, ""});
  }
  int pam = -1;
#ifdef TELNET_LOGIN_HANDOVER
  pam = static_cast<int>(programs.size());
  programs.push_back({"telnet-login, LOGIN_AUTH=pam", {TELNET_LOGIN_HANDOVER}, pam_env, ""});
  programs.push_back({"telnet-login-pam directly", {TELNET_LOGIN_PAM}, pam_env, ""});
#endif
  for (const std::string& path : o.also) programs.push_back({path, {path}, login_env, ""});

  std::vector<Figures> figures = run_rounds(programs, o);
  print_details(programs, figures, busybox, o);
  std::vector<double> pss(programs.size(), -1);
  for (size_t i = 0; i < programs.size(); i++) pss[i] = pss_per_copy(programs[i], o.copies);
  printf("Pss per copy, %d copies waiting at \"login: \":", o.copies);
  for (size_t i = 0; i < programs.size(); i++) {
    printf("%s %s %s", i ? "," : "", programs[i].label.c_str(),
           pss[i] > 0 ? format_kb(pss[i]).c_str() : "n/a");
  }
  printf("\n");
  SessionFigures sessions = run_sessions(programs[0], o.sessions, "DES account");
  SessionFigures pam_sessions;
#if defined(TELNET_LOGIN_HANDOVER) && defined(PAM_WRAPPER_LIBRARY) && defined(PAM_MATRIX_MODULE)
  if (root) {
    // bench, a user of the system (in the session's own /etc/passwd), with
    // the password "bench" in pam_matrix's file and a shell that waits.
    chmod(etc.path().c_str(), 0755);
    etc.write("shell", "#!/bin/sh\necho session-ready && read x\n");
    chmod((etc.path() + "/shell").c_str(), 0755);
    etc.write("etc-passwd", "root:x:0:0:root:/root:/bin/sh\nbench:x:65534:65534:Bench:" +
                                etc.path() + ":" + etc.path() + "/shell\n");
    etc.write("passdb", "bench:bench:telnet-login\n");
    mkdir((etc.path() + "/pam.d").c_str(), 0755);
    std::string matrix = std::string(PAM_MATRIX_MODULE) + " passdb=" + etc.path() + "/passdb\n";
    etc.write("pam.d/telnet-login", "auth required " + matrix + "account required " + matrix +
                                        "session required " + matrix);
    etc.write("pam.d/other", "auth required pam_deny.so\n");
    std::vector<std::string> wrapped = pam_env;
    wrapped.insert(wrapped.end(), {"LD_PRELOAD=" PAM_WRAPPER_LIBRARY, "PAM_WRAPPER=1",
                                   "PAM_WRAPPER_SERVICE_DIR=" + etc.path() + "/pam.d"});
    Program pam_login = {"telnet-login, LOGIN_AUTH=pam",
                         {TELNET_LOGIN_HANDOVER},
                         wrapped,
                         etc.path() + "/etc-passwd"};
    pam_sessions =
        run_sessions(pam_login, o.sessions, "LOGIN_AUTH=pam, pam_wrapper and pam_matrix");
  } else {
    printf("sessions through PAM: left out (they need root)\n");
  }
#endif
  printf("\n");

  const Figures& ours = figures[0];
  const Figures& trivial = figures[1];
  const Figures& trivial_static = figures[2];
  if (busybox >= 0) {
    const Figures& bb = figures[static_cast<size_t>(busybox)];
    print_row("exec to \"login: \" (goal 3)", format_us(median(ours.us)),
              format_us(median(bb.us)) + " busybox login", round_ratio(ours, bb));
  }
  if (busybox >= 0) {
    const Figures& bb = figures[static_cast<size_t>(busybox)];
    print_row("time on a processor to \"login: \"", format_us(median(ours.cpu_us)),
              format_us(median(bb.cpu_us)) + " busybox login",
              median(ours.cpu_us) / median(bb.cpu_us));
  }
  print_row("exec to \"login: \", beside a trivial C program", format_us(median(ours.us)),
            format_us(median(trivial.us)) + " trivial", round_ratio(ours, trivial));
  print_row("exec to \"login: \", beside the trivial program linked static",
            format_us(median(ours.us)), format_us(median(trivial_static.us)) + " static trivial",
            round_ratio(ours, trivial_static));
  if (busy >= 0) {
    const Figures& b = figures[static_cast<size_t>(busy)];
    print_row("exec to \"login: \" with 500 sessions in utmp", format_us(median(b.us)),
              format_us(median(ours.us)) + " empty utmp", round_ratio(b, ours));
    if (busybox >= 0) {
      const Figures& bb = figures[static_cast<size_t>(busybox)];
      print_row("the same, beside busybox login", format_us(median(b.us)),
                format_us(median(bb.us)) + " busybox login", round_ratio(b, bb));
    }
  } else {
    printf("(not root: no records of our own, so no start-up with 500 sessions in utmp)\n");
  }
  if (penalties) {
    const Figures& with = figures[static_cast<size_t>(checked)];
    const Figures& without = figures[static_cast<size_t>(unchecked)];
    const Figures& no = figures[static_cast<size_t>(refused)];
    double per_check = check_in_process(etc.path(), quick_run() ? 2000 : 20000);
    print_row("penalty check, in process (goal: at most 100 us)", format_us(per_check),
              "100 us goal", per_check / 100);
    // An IPv6 client counts for its address, its /64 and its /48.
    double per_check6 = check_in_process(etc.path(), quick_run() ? 2000 : 20000, "2001:db8:1:2::7");
    print_row("penalty check of an IPv6 client, in process (goal: at most 100 us)",
              format_us(per_check6), "100 us goal", per_check6 / 100);
    print_row("exec to \"login: \" -h ADDRESS, penalty check", format_us(median(with.us)),
              format_us(median(without.us)) + " no check", round_ratio(with, without));
    print_row("time on a processor to \"login: \", penalty check", format_us(median(with.cpu_us)),
              format_us(median(without.cpu_us)) + " no check",
              median(with.cpu_us) / median(without.cpu_us));
    print_row("refused source: exec to the refusal", format_us(median(no.us)),
              format_us(median(without.us)) + " a start to \"login: \"", round_ratio(no, without));
    print_row("refused source: time on a processor", format_us(median(no.cpu_us)),
              format_us(median(without.cpu_us)) + " a start to \"login: \"",
              median(no.cpu_us) / median(without.cpu_us));
  }
  if (busybox >= 0) {
    const Figures& bb = figures[static_cast<size_t>(busybox)];
    print_row("peak RSS at \"login: \" (goal 3)", format_kb(median(ours.hwm)),
              format_kb(median(bb.hwm)) + " busybox login", median(ours.hwm) / median(bb.hwm));
    if (pss[0] > 0 && pss[static_cast<size_t>(busybox)] > 0) {
      print_row("Pss per copy, " + std::to_string(o.copies) + " waiting at \"login: \"",
                format_kb(pss[0]), format_kb(pss[static_cast<size_t>(busybox)]) + " busybox login",
                pss[0] / pss[static_cast<size_t>(busybox)]);
    }
  }
  if (pss[0] > 0 && pss[2] > 0) {
    print_row("the same, beside the trivial program linked static", format_kb(pss[0]),
              format_kb(pss[2]) + " static trivial", pss[0] / pss[2]);
  }
  print_session_row("peak RSS during a session (goal 3)", sessions, o.sessions);
  if (pam >= 0) {
    // The PAM path beside the account file's.
    const Figures& p = figures[static_cast<size_t>(pam)];
    const Figures& direct = figures[static_cast<size_t>(pam) + 1];
    print_row("LOGIN_AUTH=pam: exec to \"login: \", through the hand-over", format_us(median(p.us)),
              format_us(median(ours.us)) + " account file", round_ratio(p, ours));
    print_row("LOGIN_AUTH=pam: the hand-over's own part", format_us(median(p.us)),
              format_us(median(direct.us)) + " telnet-login-pam directly", round_ratio(p, direct));
    print_row("LOGIN_AUTH=pam: time on a processor to \"login: \"", format_us(median(p.cpu_us)),
              format_us(median(ours.cpu_us)) + " account file",
              median(p.cpu_us) / median(ours.cpu_us));
    print_row("LOGIN_AUTH=pam: peak RSS at \"login: \"", format_kb(median(p.hwm)),
              format_kb(median(ours.hwm)) + " account file", median(p.hwm) / median(ours.hwm));
    if (pss[static_cast<size_t>(pam)] > 0 && pss[0] > 0) {
      print_row("LOGIN_AUTH=pam: Pss per copy at \"login: \"",
                format_kb(pss[static_cast<size_t>(pam)]), format_kb(pss[0]) + " account file",
                pss[static_cast<size_t>(pam)] / pss[0]);
    }
    print_session_row("LOGIN_AUTH=pam: peak RSS during a session", pam_sessions,
                      root ? o.sessions : 0);
  }
  return 0;
}
