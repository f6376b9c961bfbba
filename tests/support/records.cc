#include "tests/support/records.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <fstream>
#include <future>

namespace {

std::string g_current;

/// A message as the C library's syslog sends it: "<PRI>Mmm dd hh:mm:ss
/// tag: text".
SyslogMessage parse(const std::string& datagram) {
  SyslogMessage m;
  size_t close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
    m.text = datagram;
    return m;
  }
  int pri = std::stoi(datagram.substr(1, close - 1));
  m.facility = pri & ~7;
  m.severity = pri & 7;
  std::string rest = datagram.substr(close + 1);
  std::string stamp = rest.substr(0, 15);
  size_t colon = rest.find(": ", 16);
  if (rest.size() < 16 || colon == std::string::npos) {
    m.text = rest;
    return m;
  }
  m.tag = rest.substr(16, colon - 16);
  m.text = rest.substr(colon + 2);
  m.file_line = stamp + " testhost " + m.tag + ": " + m.text;
  return m;
}

}  // namespace

PrivateRecords::PrivateRecords() {
  chmod(dir_.path().c_str(), 0755);
  for (const char* name : {"utmp", "wtmp", "btmp", "lastlog"}) {
    dir_.write(name, "");
    chmod(dir_.file(name).c_str(), 0664);
  }
  for (const char* name : {"wtmpdb", "lastlog2"}) mkdir(dir_.file(name).c_str(), 0755);
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string path = dir_.file("log");
  if (path.size() >= sizeof a.sun_path) abort();
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  if (pipe2(wake_, O_CLOEXEC) != 0) abort();
  // Drained all the time: a sender blocks once a few messages wait.
  // The new thread sets itself up (and allocates) before it runs listen():
  // no child may be forked meanwhile (see fork_guard), so the object is
  // ready once the thread is.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  listener_ = std::thread([this, &started] {
    started.set_value();
    listen();
  });
  ready.wait();
  g_current = dir_.path();
}

PrivateRecords::~PrivateRecords() {
  g_current.clear();
  stalled_ = false;
  char stop = 1;
  ssize_t ignored = write(wake_[1], &stop, 1);
  (void)ignored;
  listener_.join();
  close(socket_);
  close(wake_[0]);
  close(wake_[1]);
  for (int fd : fillers_) close(fd);
}

size_t PrivateRecords::records_in(const std::string& name) const {
  struct stat st;
  return stat(file(name).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / sizeof(utmpx) : 0;
}

void PrivateRecords::stall_log() {
  stalled_ = true;
  char wake = 0;
  ssize_t ignored = write(wake_[1], &wake, 1);  // the listener looks at stalled_ again
  (void)ignored;
  usleep(20 * 1000);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string path = dir_.file("log");
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A sender's own buffer may be what fills first: senders are added until
  // a fresh one cannot send a single message either.
  for (int senders = 0; senders < 100; senders++) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) abort();
    fillers_.push_back(fd);
    int sent = 0;
    while (sendto(fd, "<13>filler", 10, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 10) sent++;
    if (sent == 0) return;
  }
  abort();
}

void PrivateRecords::etc_file(const std::string& name, const std::string& text) {
  mkdir(dir_.file("etc-upper").c_str(), 0755);
  mkdir(dir_.file("etc-work").c_str(), 0700);
  // The directories on the way, as the programs' /etc has them.
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    mkdir(dir_.file("etc-upper/" + name.substr(0, slash)).c_str(), 0755);
  }
  dir_.write("etc-upper/" + name, text);
  chmod(dir_.file("etc-upper/" + name).c_str(), 0644);
}

void PrivateRecords::listen() {
  for (;;) {
    // A stalled log is not read: only the wake pipe is looked at.
    pollfd p[2] = {{stalled_ ? -1 : socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      // Many tests' threads fork at once may keep the guard long: once it
      // is taken, everything queued is read, or senders would wait (and a
      // program ends a run whose log stalls).
      std::lock_guard<std::mutex> no_fork(fork_guard());
      char buf[8192];
      ssize_t n;
      while ((n = recv(socket_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(parse(std::string(buf, static_cast<size_t>(n))));
      }
      continue;  // everything sent before the stop is taken
    }
    if (p[1].revents & POLLIN) {
      char c = 1;
      ssize_t n = read(wake_[0], &c, 1);
      if (n == 1 && c == 0) continue;  // stall_log's wake: look again
      return;
    }
  }
}

std::vector<SyslogMessage> PrivateRecords::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool PrivateRecords::wait_for_message(const std::string& text, size_t from, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    std::vector<SyslogMessage> all = messages();
    for (size_t i = from; i < all.size(); i++) {
      if (all[i].text.find(text) != std::string::npos) return true;
    }
    if (now_ms() > deadline) return false;
    usleep(5000);
  }
}

const std::string& PrivateRecords::current() { return g_current; }

namespace {

std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string address_text(const int32_t (&a)[4]) {
  bool v4 = a[1] == 0 && a[2] == 0 && a[3] == 0;
  if (v4 && a[0] == 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, a, text, sizeof text);
  return text;
}

}  // namespace

std::vector<RecordEntry> login_records(const std::string& path) {
  std::vector<RecordEntry> records;
  std::ifstream f(path, std::ios::binary);
  utmpx ut = {};
  while (f.read(reinterpret_cast<char*>(&ut), sizeof ut)) {
    records.push_back({ut.ut_type, field(ut.ut_user, sizeof ut.ut_user),
                       field(ut.ut_line, sizeof ut.ut_line), field(ut.ut_host, sizeof ut.ut_host),
                       address_text(ut.ut_addr_v6)});
  }
  return records;
}

std::pair<std::string, std::string> last_record_client(const std::string& path) {
  std::vector<RecordEntry> records = login_records(path);
  if (records.empty()) return {"", ""};
  return {records.back().host, records.back().address};
}

std::mutex& fork_guard() {
  static std::mutex guard;
  return guard;
}
