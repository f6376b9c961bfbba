// Floods, through the shipped inetd line (inetutils-inetd started with
// -R 1000000 as README says, telnet-login-peer, inetutils telnetd,
// telnet-login) and through busybox telnetd as README shows it (starting
// telnet-login itself), each in turn, on loopback in a mount namespace of
// its own (a private /run, so the penalty table is the run's):
//
// - an honest client from 127.0.0.3 connects once a second and times
//   connect() to "login: " while one source (127.0.0.2) holds idle
//   connections that never answer telnetd (1000; 100 with BENCH_QUICK);
// - the same while one source, then twenty (127.0.0.10-29), reconnect as
//   fast as they can (each connection closed at once, as a refused client
//   comes back);
// - the CPU the set-up spends per such connection (inetd and everything it
//   started, as inetd's children's times show them), and the connections a
//   second the flooding sources make.
//
// sshd's figures stand beside them where sshd is installed (not measured
// here otherwise: "-").
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/bench_support.h"
#include "tests/support/free_port.h"
#include "tests/support/isolate_records.h"

namespace {

long long now_ms() { return static_cast<long long>(now_us() / 1000); }

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

/// A connection from `from` to 127.0.0.1:port, non-blocking when asked; -1.
int connect_from(const char* from, int port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in local = loopback(from, 0), remote = loopback("127.0.0.1", port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

/// Milliseconds from connect() to "login: " for a client that answers
/// telnetd's option requests by refusing all but echo and go-ahead, as a
/// plain client does; -1 when it did not come within 10 s.
double time_to_prompt(int port) {
  long long start = now_ms();
  int fd = connect_from("127.0.0.3", port, false);
  if (fd < 0) return -1;
  std::string data;
  double result = -1;
  while (now_ms() - start < 10000) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    unsigned char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string answer;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == 255 && i + 2 < n && buf[i + 1] >= 251 && buf[i + 1] <= 254) {
        unsigned char verb = buf[i + 1], option = buf[i + 2];
        bool ok = option == 1 || option == 3;
        unsigned char reply = verb == 251 ? (ok ? 253 : 254) : verb == 253 ? (ok ? 251 : 252) : 0;
        if (reply != 0)
          answer += std::string{static_cast<char>(255), static_cast<char>(reply),
                                static_cast<char>(option)};
        i += 2;
      } else {
        data += static_cast<char>(buf[i]);
      }
    }
    if (!answer.empty() && write(fd, answer.data(), answer.size()) < 0) break;
    if (data.find("login: ") != std::string::npos) {
      result = static_cast<double>(now_ms() - start);
      break;
    }
  }
  close(fd);
  return result;
}

/// The honest client, once a second for `seconds`: its times to the prompt
/// (-1 for a miss).
std::vector<double> honest_client(int port, int seconds) {
  std::vector<double> times;
  long long start = now_ms();
  for (int i = 0; i < seconds; i++) {
    times.push_back(time_to_prompt(port));
    long long next = start + (i + 1) * 1000LL;
    if (now_ms() < next) usleep(static_cast<useconds_t>(next - now_ms()) * 1000);
  }
  return times;
}

/// Connects from `from` and closes at once, again and again, up to 32 under
/// way at once, until `stop`; the connections made.
int reconnect_until(const char* from, int port, const std::atomic<bool>& stop) {
  std::vector<pollfd> pending;
  int made = 0;
  while (!stop) {
    while (pending.size() < 32) {
      int fd = connect_from(from, port, true);
      if (fd < 0) break;
      pending.push_back({fd, POLLOUT, 0});
    }
    poll(pending.data(), pending.size(), 50);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        i++;
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) made++;
      close(pending[i].fd);
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  for (pollfd& p : pending) close(p.fd);
  return made;
}

/// inetd's own and its reaped children's processor time, in milliseconds.
double tree_cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && in >> field; i++) {
    if (i >= 14) ticks += atof(field.c_str());  // utime, stime, cutime, cstime
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Honest {
  int served = 0, asked = 0;
  double median_ms = -1, worst_ms = -1;
};

Honest summary(const std::vector<double>& times) {
  Honest h;
  std::vector<double> ok;
  for (double t : times) {
    h.asked++;
    if (t >= 0) ok.push_back(t);
  }
  h.served = static_cast<int>(ok.size());
  if (!ok.empty()) {
    h.median_ms = median(ok);
    h.worst_ms = *std::max_element(ok.begin(), ok.end());
  }
  return h;
}

std::string honest_text(const Honest& h) {
  char buf[96];
  snprintf(buf, sizeof buf, "%d/%d, %.0f ms median, %.0f ms worst", h.served, h.asked, h.median_ms,
           h.worst_ms);
  return buf;
}

/// The shipped inetd line, run from the build tree on `port`.
std::string inetd_line(int port, const std::string& etc) {
  std::ifstream f(INETD_CONF);
  std::string line;
  while (std::getline(f, line) && (line.empty() || line[0] == '#')) {
  }
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = line.find(from);
    if (at != std::string::npos) line.replace(at, from.size(), to);
  };
  replace("telnet\t", "127.0.0.1:" + std::to_string(port) + "\t");
  replace(INSTALLED_TELNET_LOGIN_PEER "\t", TELNET_LOGIN_PEER "\t");
  replace(INSTALLED_TELNET_LOGIN " ", TELNET_LOGIN " ");
  replace("ETC=/etc/telnet-login ", "ETC=" + etc + " ");
  return line + "\n";
}

/// The flood figures of one set-up listening on 127.0.0.1:port, whose
/// processes are `root` and what it started.
void measure(const std::string& setup, pid_t root, int port, int idle, int seconds, bool quick) {
  const std::string no_sshd = access("/usr/sbin/sshd", X_OK) == 0 ? "sshd not measured here" : "-";
  printf("\nfloods through %s on loopback: honest client 127.0.0.3 once a second for %d s\n\n",
         setup.c_str(), seconds);
  const std::string tag = "floods (" + setup + "): ";

  Honest quiet = summary(honest_client(port, quick ? 3 : 10));
  print_row(tag + "honest client, no flood", honest_text(quiet), no_sshd, -1);

  // One source holding idle connections that never answer telnetd.
  std::vector<int> held;
  for (int i = 0; i < idle; i++) {
    int fd = connect_from("127.0.0.2", port, false);
    if (fd >= 0) held.push_back(fd);
  }
  // Those still open a second later: the rest were turned away.
  sleep(1);
  int open_now = 0;
  for (int fd : held) {
    // What came (telnetd's requests, or the refusal) is read; a connection
    // the other side has closed then reads as ended.
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n < 0 && errno == EAGAIN) open_now++;
  }
  Honest beside_idle = summary(honest_client(port, seconds));
  for (int fd : held) close(fd);
  print_row(tag + "honest client while one source opens " + std::to_string(idle) +
                " idle connections (" + std::to_string(open_now) + " kept open)",
            honest_text(beside_idle), no_sshd, -1);
  sleep(2);  // the held connections' daemons go

  for (int sources : {1, 20}) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> flooders;
    std::vector<int> made(static_cast<size_t>(sources));
    std::vector<std::string> from;
    for (int s = 0; s < sources; s++) {
      from.push_back(sources == 1 ? "127.0.0.2" : "127.0.0." + std::to_string(10 + s));
    }
    double cpu_before = tree_cpu_ms(root);
    long long start = now_ms();
    for (int s = 0; s < sources; s++) {
      flooders.emplace_back([&, s] {
        made[static_cast<size_t>(s)] =
            reconnect_until(from[static_cast<size_t>(s)].c_str(), port, stop);
      });
    }
    Honest during = summary(honest_client(port, seconds));
    stop = true;
    for (std::thread& t : flooders) t.join();
    double elapsed_s = static_cast<double>(now_ms() - start) / 1000;
    sleep(2);  // the last connections' daemons end and are reaped
    double cpu = tree_cpu_ms(root) - cpu_before;
    int total = 0;
    for (int m : made) total += m;
    Honest after = summary(honest_client(port, 3));
    std::string who = sources == 1 ? "one source" : "20 sources";
    print_row(tag + "honest client while " + who + " reconnect as fast as they can",
              honest_text(during), no_sshd, -1);
    print_row(tag + "honest client after " + who + " reconnected", honest_text(after), no_sshd,
              -1);
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f a second", total / elapsed_s);
    print_row(tag + "connections " + who + " made", buf, no_sshd, -1);
    snprintf(buf, sizeof buf, "%.2f ms", total > 0 ? cpu / total : -1.0);
    print_row(tag + "CPU per connection of " + who + " (the daemon and all it started)", buf,
              no_sshd, -1);
  }
}

/// Starts `argv` with `env` in a process group of its own, its output to
/// /dev/null.
pid_t start_daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  usleep(300 * 1000);
  return pid;
}

void stop_daemon(pid_t pid) {
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  sleep(1);  // what it started ends
}

const char* busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

int main() {
  const bool quick = quick_run();
  const int idle = quick ? 100 : 1000, seconds = quick ? 10 : 60;
  signal(SIGPIPE, SIG_IGN);
  if (geteuid() != 0 || isolate_records("") != 0) {
    printf("floods: needs root (a mount namespace with a /run of its own)\n");
    return 0;
  }
  // busybox telnetd names the client only in its utmp record: a utmp of
  // this namespace's own /run (the records' /dev/null taken off it).
  umount2("/run/utmp", MNT_DETACH);
  rlimit files = {static_cast<rlim_t>(idle + 256), static_cast<rlim_t>(idle + 256)};
  setrlimit(RLIMIT_NOFILE, &files);
  ScratchDir etc;
  etc.write("passwd", "bench:" + des_hash("bench") + ":65534:65534:Bench:/:/bin/true\r\n");
  if (access("/usr/sbin/inetutils-inetd", X_OK) != 0 || access("/usr/sbin/telnetd", X_OK) != 0) {
    printf("inetutils-inetd or inetutils-telnetd is not installed: no figures of the inetd line\n");
  } else {
    int port = free_port();
    etc.write("inetd.conf", inetd_line(port, etc.path()));
    // With the rate README asks for: by default inetutils-inetd switches
    // the service off after 1000 starts in a minute.
    pid_t inetd = start_daemon({"/usr/sbin/inetutils-inetd", "--debug", "-R", "1000000",
                                "--pidfile", etc.path() + "/inetd.conf"},
                               {"PATH=/usr/bin:/bin"});
    measure("the inetd line", inetd, port, idle, seconds, quick);
    stop_daemon(inetd);
  }
  if (busybox() == nullptr) {
    printf("busybox is not installed: no figures of busybox telnetd\n");
  } else {
    // As README shows it, on a port of the benchmark's own.
    int port = free_port();
    pid_t telnetd = start_daemon(
        {busybox(), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(port), "-f", "/dev/null",
         "-l", TELNET_LOGIN},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TELNET_COMSPEC=/bin/sh", "ETC=" + etc.path(),
         "LOGIN_TIMEOUT=60"});
    measure("busybox telnetd", telnetd, port, idle, seconds, quick);
    stop_daemon(telnetd);
  }
  return 0;
}
