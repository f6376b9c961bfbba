#include "tests/support/telnet.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/harness.h"
#include "tests/support/records.h"

namespace {

// Telnet commands: IAC, then a verb with one option byte, or SB ... IAC SE.
constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                        kSe = 240;
constexpr unsigned char kEcho = 1, kSuppressGoAhead = 3;

// The pointers borrow from `v`, which must outlive the result and stay unchanged while it is in
// use. The closing nullptr is what execve needs to find the end.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

/// The NUL-separated strings of a /proc file such as cmdline or environ.
std::vector<std::string> proc_strings(const std::string& path) {
  // A file that cannot be opened, as when its process has just ended, gives an empty list.
  std::ifstream f(path, std::ios::binary);
  std::vector<std::string> out;
  std::string s;
  while (std::getline(f, s, '\0')) out.push_back(s);
  return out;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& log_path) {
  // As root, the daemon and the logins it starts run away from the
  // machine's login records (records.h).
  std::vector<std::string> command = args;
  if (geteuid() == 0) {
    const std::string& records = PrivateRecords::current();
    // Each insertion goes in front of the last, so as root the command becomes the keeper,
    // PRIVATE_RECORDS, the records directory or "-", then `args`.
    command.insert(command.begin(), {PRIVATE_RECORDS, records.empty() ? "-" : records});
  }
  command.insert(command.begin(), DAEMON_KEEPER);
  // Built before the fork, and after the last change to `command`, so that the child need not
  // allocate and the pointers stay valid.
  std::vector<char*> argv = c_strings(command);
  std::vector<char*> envp = c_strings(env);
  int report[2];  // the keeper writes the daemon's process id here
  if (pipe2(report, O_CLOEXEC) != 0) abort();
  pid_t parent = getpid();
  keeper_ = fork();
  if (keeper_ < 0) abort();
  if (keeper_ == 0) {
    // Should the test go without stopping it, the keeper stops the daemon.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    dup2(report[1], 3);
    // When report[1] is already 3, dup2 does nothing and close-on-exec stays set; clearing it
    // keeps the pipe open across execve.
    fcntl(3, F_SETFD, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Without this the parent would hold a write end itself and the loop below would never see end
  // of file. Nothing read, as when execve fails, leaves pid_ at -1.
  close(report[1]);
  std::string text;
  char buf[32];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(report[0]);
  if (!text.empty()) pid_ = static_cast<pid_t>(atoi(text.c_str()));
}

Daemon::~Daemon() {
  kill(keeper_, SIGTERM);
  int status;
  while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

/// `address` and `port` as a socket address; false when it is no address.
bool socket_address(const std::string& address, int port, sockaddr_storage* out, socklen_t* len) {
  *out = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in4;
    return true;
  }
  // A link-local address names its link: "fe80::1%eth0".
  size_t percent = address.find('%');
  if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &in6->sin6_addr) == 1) {
    if (percent != std::string::npos &&
        (in6->sin6_scope_id = if_nametoindex(address.c_str() + percent + 1)) == 0) {
      return false;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in6;
    return true;
  }
  return false;
}

}  // namespace

TelnetClient::TelnetClient(int port, const std::string& from, const std::string& to) {
  sockaddr_storage local, remote;
  socklen_t local_len = 0, remote_len = 0;
  // Returning early leaves fd_ at -1, which connected() reports as false.
  if (!socket_address(to, port, &remote, &remote_len)) return;
  if (!from.empty() && !socket_address(from, 0, &local, &local_len)) return;
  long long deadline = now_ms() + 10000;
  do {  // the daemon may still be starting
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
    // Tries are 20 ms apart, for about 10 seconds.
    fd_ = socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if ((from.empty() || bind(fd_, reinterpret_cast<sockaddr*>(&local), local_len) == 0) &&
        connect(fd_, reinterpret_cast<sockaddr*>(&remote), remote_len) == 0) {
      return;
    }
    close(fd_);
    fd_ = -1;
    usleep(20 * 1000);
  } while (now_ms() < deadline);
}

TelnetClient::~TelnetClient() {
  if (fd_ >= 0) close(fd_);
}

bool TelnetClient::send(const std::string& s) {
  // Writing to a connection the daemon has closed then fails with an error instead of killing the
  // test process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  while (sent < s.size()) {
    ssize_t n = write(fd_, s.data() + sent, s.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TelnetClient::take(const std::string& text) {
  // With "login: login: " received, taking "login:" twice finds it at 0 and then at 7, moving the
  // mark to 6 and then to 13. A failed search leaves the mark alone.
  size_t at = data_.find(text, mark_);
  if (at == std::string::npos) return false;
  mark_ = at + text.size();
  return true;
}

bool TelnetClient::expect(const std::string& text, int timeout_ms) {
  // The deadline covers the whole wait, so a daemon that trickles output cannot extend it. Text
  // split over several reads is still found, because the search runs over the collected data.
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (take(text)) return true;
    long long left = deadline - now_ms();
    if (left <= 0 || !pump(static_cast<int>(left))) return take(text);
  }
}

// pump(0) is false both when nothing is waiting and at the end of the connection; closed_ tells
// the two apart.
bool TelnetClient::read_available() { return pump(0) || !closed_; }

bool TelnetClient::wait_closed(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  while (!closed_) {
    long long left = deadline - now_ms();
    if (left <= 0) return false;
    // The result is ignored because false may only mean a timeout; the loop conditions decide.
    pump(static_cast<int>(left));
  }
  return true;
}

bool TelnetClient::pump(int timeout_ms) {
  if (closed_ || fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  // An interrupted call counts as progress, so that callers check their deadline and try again.
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  unsigned char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  // A read error, such as a reset, ends the connection just as end of file does.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  heard_from_ = true;
  for (ssize_t i = 0; i < n; i++) take_byte(buf[i]);
  return true;
}

void TelnetClient::take_byte(unsigned char c) {
  // The state outlives a read, so a command may be split between two. For example 255 251 1 passes
  // through kCommand and kOption and ends in negotiate(251, 1), adding nothing to the data.
  switch (state_) {
    case kData:
      if (c == kIac) {
        state_ = kCommand;
      } else if (!(c == '\0' && after_cr_)) {  // CR NUL is a bare CR
        data_ += static_cast<char>(c);
      }
      after_cr_ = c == '\r';
      break;
    case kCommand:
      // A doubled 255 stands for one data byte of that value.
      if (c == kIac) {
        data_ += static_cast<char>(c);
        state_ = kData;
      } else if (c >= kWill && c <= kDont) {
        verb_ = c;
        state_ = kOption;
      } else {
        // Other commands are complete in two bytes and are dropped.
        state_ = c == kSb ? kBlock : kData;
      }
      break;
    case kOption:
      negotiate(verb_, c);
      state_ = kData;
      break;
    case kBlock:
      if (c == kIac) state_ = kBlockIac;
      break;
    case kBlockIac:
      // Only 255 240 ends the block; 255 followed by anything else is still part of it, and the
      // contents are discarded.
      state_ = c == kSe ? kData : kBlock;
      break;
  }
}

// Answers only what changes an option's state, so that no two sides can
// keep answering each other.
void TelnetClient::negotiate(unsigned char verb, unsigned char option) {
  // Zero means no answer. A first WILL for echo is answered 255 253 1 and a repeat gets nothing,
  // while DONT is never answered because this client has no option on.
  unsigned char reply = 0;
  if (verb == kWill) {
    bool wanted = option == kEcho || option == kSuppressGoAhead;
    if (!wanted) {
      reply = kDont;
    } else if (!daemon_does_[option]) {
      daemon_does_[option] = true;
      reply = kDo;
    }
  } else if (verb == kWont) {
    if (daemon_does_[option]) {
      daemon_does_[option] = false;
      reply = kDont;
    }
  } else if (verb == kDo) {
    reply = kWont;  // this client offers nothing
  }
  if (reply != 0)
    send(std::string{static_cast<char>(kIac), static_cast<char>(reply), static_cast<char>(option)});
}

std::string loopback_host_name() {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the lookup fail when there is no name, which leads to the literal address
  // below.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) == 0) {
    return host;
  }
  return "127.0.0.1";
}

std::vector<std::vector<std::string>> command_lines_of(
    const std::string& path, const std::vector<std::string>& env_entries) {
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so `path` must be resolved too before they can
  // compare equal.
  std::filesystem::path program = std::filesystem::canonical(path, ec);
  std::vector<std::vector<std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    // A process that has ended or whose link may not be read sets `ec` and is passed over.
    if (ec || exe != program) continue;
    std::vector<std::string> env = proc_strings(entry.path() / "environ");
    bool match = true;
    // Entries must match whole, name and value; an empty list accepts every process of the
    // program.
    for (const std::string& wanted : env_entries) {
      match = match && std::find(env.begin(), env.end(), wanted) != env.end();
    }
    if (match) found.push_back(proc_strings(entry.path() / "cmdline"));
  }
  return found;
}

std::vector<IdleEnd> idle_until_closed(const std::vector<int>& fds, long long start_ms,
                                       int timeout_ms, int nop_every_ms) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<IdleEnd> ends(fds.size());
  const long long deadline = now_ms() + timeout_ms;
  long long next_nop = now_ms() + nop_every_ms;
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++) {
      if (ends[i].closed_after_ms >= 0) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    long long now = now_ms();
    if (polled.empty() || now >= deadline) break;
    if (nop_every_ms > 0 && now >= next_nop) {
      static const unsigned char kNop[] = {255, 241};  // IAC NOP
      for (size_t i : which) {
        ssize_t ignored = write(fds[i], kNop, sizeof kNop);
        (void)ignored;
      }
      next_nop = now + nop_every_ms;
    }
    long long wait = deadline - now;
    if (nop_every_ms > 0) wait = std::min(wait, std::max(0LL, next_nop - now));
    poll(polled.data(), polled.size(), static_cast<int>(std::min(wait, 200LL)));
    for (size_t k = 0; k < polled.size(); k++) {
      if (polled[k].revents == 0) continue;
      IdleEnd& e = ends[which[k]];
      char buf[4096];
      ssize_t n = read(polled[k].fd, buf, sizeof buf);
      if (n > 0) {
        e.data.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        e.closed_after_ms = now_ms() - start_ms;
      }
    }
  }
  return ends;
}

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

std::string read_log(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void expect_idle_clients_end(int port, int timeout, const std::string& daemon_log) {
  ASSERT_GE(timeout, 6);  // the late client answers after 5 s
  long long start = now_ms();
  std::vector<std::unique_ptr<TelnetClient>> silent, trickling;
  for (int i = 0; i < 3; i++) {
    silent.push_back(std::make_unique<TelnetClient>(port, "127.0.0.2", "127.0.0.1"));
    trickling.push_back(std::make_unique<TelnetClient>(port, "127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(silent.back()->connected() && trickling.back()->connected())
        << read_log(daemon_log);
  }
  TelnetClient prompt(port, "127.0.0.2", "127.0.0.1"), late(port, "127.0.0.2", "127.0.0.1");
  ASSERT_TRUE(prompt.expect("login: ")) << prompt.data() << read_log(daemon_log);
  std::vector<int> silent_fds, trickling_fds;
  for (auto& c : silent) silent_fds.push_back(c->fd());
  for (auto& c : trickling) trickling_fds.push_back(c->fd());
  // The trickling clients keep sending for 5 s while the others wait.
  std::vector<IdleEnd> early = idle_until_closed(trickling_fds, start, 5000, 1000);
  for (const IdleEnd& e : early) ASSERT_EQ(e.closed_after_ms, -1) << "closed too early";
  ASSERT_TRUE(late.expect("login: ")) << late.data() << read_log(daemon_log);
  const long long bound = (timeout + 3) * 1000LL;
  std::vector<int> rest = silent_fds;
  rest.insert(rest.end(), trickling_fds.begin(), trickling_fds.end());
  rest.push_back(prompt.fd());
  rest.push_back(late.fd());
  std::vector<IdleEnd> ends = idle_until_closed(rest, start, timeout * 1000 + 15000);
  const char* kinds[] = {"silent",    "silent",    "silent",        "trickling",
                         "trickling", "trickling", "at the prompt", "late at the prompt"};
  for (size_t i = 0; i < ends.size(); i++) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_NE(ends[i].closed_after_ms, -1) << "still open after " << timeout + 15 << " s";
    EXPECT_LE(ends[i].closed_after_ms, bound);
    EXPECT_GE(ends[i].closed_after_ms, timeout * 1000LL - 500);
  }
  for (size_t i = 6; i < ends.size(); i++) {
    EXPECT_NE(ends[i].data.find("Login timed out after " + std::to_string(timeout) + " seconds"),
              std::string::npos)
        << kinds[i] << ": " << ends[i].data;
  }
}

FloodResult reconnect_fast(int port, const std::string& from, int count, int timeout_ms) {
  constexpr size_t kInFlight = 32;
  FloodResult result;
  sockaddr_storage local, remote;
  socklen_t local_len = 0, remote_len = 0;
  if (!socket_address("127.0.0.1", port, &remote, &remote_len) ||
      !socket_address(from, 0, &local, &local_len)) {
    return result;
  }
  const long long start = now_ms(), deadline = start + timeout_ms;
  std::vector<pollfd> pending;
  int started = 0;
  while ((started < count || !pending.empty()) && now_ms() < deadline) {
    while (started < count && pending.size() < kInFlight) {
      int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0 &&
           errno != EINPROGRESS)) {
        close(fd);
        usleep(1000);  // out of ports for the moment
        continue;
      }
      started++;
      pending.push_back({fd, POLLOUT, 0});
    }
    poll(pending.data(), pending.size(), 100);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        i++;
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) result.connected++;
      close(pending[i].fd);
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  for (pollfd& p : pending) close(p.fd);
  result.elapsed_ms = now_ms() - start;
  return result;
}

void expect_ten_at_once_per_source(int port, const std::string& etc,
                                   const std::string& daemon_log) {
  std::vector<std::unique_ptr<TelnetClient>> held;
  for (int i = 0; i < 10; i++) {
    // Silent and at the prompt alike.
    held.push_back(std::make_unique<TelnetClient>(port, "127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(held.back()->connected()) << read_log(daemon_log);
    if (i % 2 == 0) {
      ASSERT_TRUE(held.back()->expect("login: ")) << held.back()->data();
    }
  }
  // The silent ones' telnet-login-peer has taken its slot by now.
  ASSERT_TRUE(poll_until([&] {
    return command_lines_of("/usr/sbin/telnetd", "REMOTE_ADDR=127.0.0.2").size() >= 10;
  })) << read_log(daemon_log);
  TelnetClient eleventh(port, "127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(eleventh.wait_closed()) << eleventh.data();
  EXPECT_NE(eleventh.data().find("Too many connections from your address; try again later."),
            std::string::npos)
      << eleventh.data();
  EXPECT_EQ(eleventh.data().find("login: "), std::string::npos) << eleventh.data();
  TelnetClient other(port, "127.0.0.3", "127.0.0.1");
  EXPECT_TRUE(other.expect("login: ")) << other.data();
  held[0].reset();
  held[1].reset();
  bool again = poll_until(
      [&] {
        TelnetClient c(port, "127.0.0.2", "127.0.0.1");
        return c.expect("login: ", 3000);
      },
      20000);
  EXPECT_TRUE(again) << "the source could not connect again after two of its ten had gone";

  write_file(etc + "/penalties", "exempt 127.0.0.0/29\n");
  TelnetClient exempt(port, "127.0.0.2", "127.0.0.1"), more(port, "127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(exempt.expect("login: ")) << exempt.data();
  EXPECT_TRUE(more.expect("login: ")) << more.data();
}
