// The waits a user feels through a real telnet daemon: busybox telnetd on
// the loopback interface serving telnet-login.
//
//   bench_telnetd [--samples N] [--login PATH]
//
// connect: from connect() until "login: " has arrived, busybox's own login
// behind the same daemon beside it. password Enter: with a DES account,
// from sending the password and Enter until "login successful." has
// arrived. The client sends each line in one write with TCP_NODELAY.
//
// Two clients: one that answers the daemon's option requests as telnet(1)
// does, and one that stays silent. The difference matters: busybox telnetd
// itself writes an empty line before it starts the login program, and once
// the client has answered (so its TCP acknowledgements are delayed), the
// daemon's Nagle holds the program's first output back until that line's
// acknowledgement comes, about 40 ms later, whatever the program does. The
// silent client shows the daemon's and the program's own part.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/support/free_port.h"

namespace {

constexpr double kGoalUs = 5000;  // 5 ms

/// A TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// busybox telnetd serving `login`, stopped when the object goes.
class TelnetDaemon {
 public:
  TelnetDaemon(const std::string& login, const std::string& etc) {
    // A port found free may be taken before the daemon binds it: try again.
    for (int tries = 0; tries < 5 && port_ < 0; tries++) start(login, etc);
  }
  ~TelnetDaemon() { stop(); }
  TelnetDaemon(const TelnetDaemon&) = delete;
  TelnetDaemon& operator=(const TelnetDaemon&) = delete;

  /// The port it listens on, or -1 when it did not start.
  int port() const { return port_; }

 private:
  void start(const std::string& login, const std::string& etc) {
    int port = free_port();
    std::string bind = "127.0.0.1:" + std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      std::string etc_var = "ETC=" + etc;
      const char* argv[] = {busybox_path(), "telnetd",   "-F", "-b",          bind.c_str(),
                            "-f",           "/dev/null", "-l", login.c_str(), nullptr};
      const char* envp[] = {"TELNET_COMSPEC=/bin/sh", etc_var.c_str(), "PATH=/usr/bin:/bin",
                            nullptr};
      execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      _exit(127);
    }
    for (int waited = 0; waited < 2000; waited++) {  // up to 2 s for it to listen
      int fd = connect_to(port);
      if (fd >= 0) {
        close(fd);
        port_ = port;
        return;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // it could not bind
      usleep(1000);
    }
    stop();
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = -1;
};

/// From connect() until "login: " has arrived; -1 on failure.
double connect_to_prompt(int port, Conversation::Peer peer) {
  double t0 = now_us();
  int fd = connect_to(port);
  if (fd < 0) return -1;
  Conversation c(fd, peer);
  bool ok = c.expect("login: ");
  double us = now_us() - t0;
  close(fd);
  return ok ? us : -1;
}

/// From sending the password and Enter until "login successful." has
/// arrived; -1 on failure.
double password_to_greeting(int port, Conversation::Peer peer) {
  int fd = connect_to(port);
  if (fd < 0) return -1;
  Conversation c(fd, peer);
  double us = -1;
  if (c.expect("login: ") && c.send("bench\r\n") && c.expect("password: ")) {
    double t0 = now_us();
    // Enter as a telnet client sends it in binary-less mode: CR NUL.
    if (c.send(std::string("bench\r\0", 7)) && c.expect("login successful.")) us = now_us() - t0;
  }
  c.drain(5000);  // the shell ends at once, and the daemon closes
  close(fd);
  return us;
}

/// Runs `sample` n times (after two unmeasured warm-ups).
std::vector<double> sample_n(int n, double (*sample)(int, Conversation::Peer), int port,
                             Conversation::Peer peer, int* failed) {
  std::vector<double> us;
  for (int i = 0; i < n + 2; i++) {
    double t = sample(port, peer);
    if (t < 0) {
      (*failed)++;
    } else if (i >= 2) {
      us.push_back(t);
    }
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = quick_run() ? 5 : 50;
  std::string login = TELNET_LOGIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--samples") == 0) samples = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--login") == 0) login = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  if (busybox_path() == nullptr) {
    printf("busybox (busybox-static) is not installed: no telnet daemon figures\n");
    return 0;
  }
  ScratchDir etc;
  bool root = geteuid() == 0;
  std::string uid = root ? "65534" : std::to_string(getuid());
  std::string gid = root ? "65534" : std::to_string(getgid());
  etc.write("passwd", "bench:" + des_hash("bench") + ":" + uid + ":" + gid +
                          ":Bench:" + etc.path() + ":/bin/true\r\n");
  // busybox runs as login when called by that name.
  std::string bb_login = etc.path() + "/login";
  if (symlink(busybox_path(), bb_login.c_str()) != 0) bb_login.clear();

  using Peer = Conversation::Peer;
  int failed = 0;
  std::vector<double> connect_us, silent_connect_us, enter_us, silent_enter_us, bb_connect_us;
  {
    TelnetDaemon daemon(login, etc.path());
    if (daemon.port() < 0) {
      printf("busybox telnetd did not start\n");
      return 0;
    }
    int port = daemon.port();
    connect_us = sample_n(samples, connect_to_prompt, port, Peer::kTelnet, &failed);
    silent_connect_us = sample_n(samples, connect_to_prompt, port, Peer::kSilentTelnet, &failed);
    enter_us = sample_n(samples, password_to_greeting, port, Peer::kTelnet, &failed);
    silent_enter_us = sample_n(samples, password_to_greeting, port, Peer::kSilentTelnet, &failed);
  }
  if (!bb_login.empty()) {
    TelnetDaemon daemon(bb_login, etc.path());
    if (daemon.port() >= 0) {
      bb_connect_us = sample_n(samples, connect_to_prompt, daemon.port(), Peer::kTelnet, &failed);
    }
  }

  printf("through busybox telnetd on 127.0.0.1: medians of %d samples each", samples);
  if (failed > 0) printf(" (%d samples failed)", failed);
  printf("\n\n");
  auto goal_row = [](const std::string& what, const std::vector<double>& us) {
    double m = median(us);
    print_row(what, us.empty() ? "n/a" : format_us(m), "5 ms goal", m / kGoalUs);
  };
  goal_row("telnetd: connect to \"login: \", client as telnet(1) (goal 4)", connect_us);
  if (!bb_connect_us.empty()) {
    double ours = median(connect_us), bb = median(bb_connect_us);
    print_row("telnetd: connect to \"login: \", client as telnet(1), beside busybox login",
              format_us(ours), format_us(bb) + " busybox login", ours / bb);
  }
  goal_row("telnetd: connect to \"login: \", silent client (goal 4)", silent_connect_us);
  goal_row("telnetd: password Enter to \"login successful.\", client as telnet(1) (goal 4)",
           enter_us);
  goal_row("telnetd: password Enter to \"login successful.\", silent client (goal 4)",
           silent_enter_us);
  return 0;
}
