// The system's login records and log, kept away from the programs that
// tests start as root.
//
// Run as root, telnet-login writes utmp, wtmp, btmp and lastlog records
// and system log messages. The harness therefore starts every program (and
// every run_in_child body) as root in a mount namespace of its own, where those
// files and the log's socket are either stand-ins that keep nothing, or,
// while a PrivateRecords object lives, that object's files and listener,
// for the test to read.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/isolate_records.h"

/// Whether this machine keeps past sessions in wtmpdb (Debian 13 with
/// wtmpdb installed), where its `last` reads them instead of wtmp.
inline bool machine_keeps_wtmpdb() { return access("/var/lib/wtmpdb", F_OK) == 0; }
/// Whether this machine keeps each user's last login in lastlog2 (Debian
/// 13 with lastlog2 installed), where `lastlog2` reads it.
inline bool machine_keeps_lastlog2() { return access("/var/lib/lastlog", F_OK) == 0; }

/// A message the system log received.
struct SyslogMessage {
  int facility = -1;  // as syslog.h numbers them (LOG_AUTHPRIV is 10 << 3)
  int severity = -1;  // LOG_INFO, LOG_NOTICE, ...
  std::string tag;    // "telnet-login[1234]"
  std::string text;   // the message
  /// The message as a syslog file shows it ("Dec 16 18:08:23 testhost
  /// telnet-login[1234]: text"), for fail2ban-regex.
  std::string file_line;
};

/// A record of a file of login records (utmp, wtmp, btmp), as last and
/// lastb would show it, read with the C library's own layout (struct
/// utmpx) rather than through a tool that a release may not ship.
struct RecordEntry {
  short type = 0;       // ut_type: USER_PROCESS, DEAD_PROCESS, LOGIN_PROCESS...
  std::string user;     // ut_user as written
  std::string line;     // ut_line ("pts/3")
  std::string host;     // ut_host as written
  std::string address;  // ut_addr_v6 as text ("" when it is all zeros)
};

/// Every record of the file, in order (none when it cannot be read).
std::vector<RecordEntry> login_records(const std::string& path);

/// The remote host and the client's address of the last record in a file
/// of login records (utmp, wtmp, btmp): ut_host as written, and ut_addr_v6
/// as text ("" when it is all zeros).
std::pair<std::string, std::string> last_record_client(const std::string& path);

/// Held by the system log's listener (below) while it allocates, and by the
/// harness around fork(): a child forked while another thread is inside
/// the allocator finds the allocator's lock taken for ever (the
/// sanitizers' allocator has no fork handler), and run_in_child's child
/// allocates.
std::mutex& fork_guard();

/// Login records and a system log of the test's own, for the programs the
/// harness starts while the object lives (as root only).
class PrivateRecords {
 public:
  PrivateRecords();
  ~PrivateRecords();
  PrivateRecords(const PrivateRecords&) = delete;
  PrivateRecords& operator=(const PrivateRecords&) = delete;

  /// The record files: "utmp", "wtmp", "btmp", "lastlog" (empty at first),
  /// and the release's databases, where it has them: "wtmpdb/wtmp.db" and
  /// "lastlog2/lastlog2.db" (made by their first writer).
  std::string file(const std::string& name) const { return dir_.file(name); }
  /// The system's users and groups as the programs see them: `passwd` and
  /// `group` take the place of /etc/passwd and /etc/group, and a `shadow`
  /// that is given that of /etc/shadow.
  void system_users(const std::string& passwd, const std::string& group,
                    const std::string& shadow = "") {
    dir_.write("etc-passwd", passwd);
    dir_.write("etc-group", group);
    if (!shadow.empty()) {
      dir_.write("etc-shadow", shadow);
      chmod(dir_.file("etc-shadow").c_str(), 0600);
    }
  }
  /// Nologin files as the programs see them: `etc` (when not nullptr) as
  /// /etc/nologin, through an overlay of /etc, and `run` as /run/nologin.
  void nologin(const char* etc, const char* run) {
    if (etc != nullptr) {
      mkdir(dir_.file("etc-upper").c_str(), 0755);
      mkdir(dir_.file("etc-work").c_str(), 0700);
      dir_.write("etc-upper/nologin", etc);
    }
    if (run != nullptr) dir_.write("run-nologin", run);
  }
  /// A file of /etc as the programs see it: `text` as /etc/`name` (which
  /// may name a file in a directory of /etc, "security/group.conf"),
  /// through the same overlay of /etc as nologin's.
  void etc_file(const std::string& name, const std::string& text);
  /// The programs' /run, from now on kept from one program to the next (in
  /// this directory, which is returned) instead of fresh for each; with
  /// `read_only`, the programs cannot write it.
  std::string shared_run(bool read_only = false) {
    mkdir(dir_.file("run").c_str(), 0755);
    if (read_only) dir_.write("run-ro", "");
    return dir_.file("run");
  }
  /// The file of /etc that etc_file wrote, as the programs left it.
  std::string etc_file(const std::string& name) const { return dir_.read("etc-upper/" + name); }
  /// The programs see no utmp at all, as on a release that keeps none
  /// (systemd built without it, Debian 13).
  void without_utmp() { dir_.write("no-utmp", ""); }
  /// The programs see the directories of the release's databases
  /// (wtmpdb's, lastlog2's: this object's "wtmpdb" and "lastlog2") also
  /// where the machine has none (Debian 12), as on a release that keeps
  /// them.
  void with_databases() { dir_.write("databases", ""); }
  /// The records in the record file `name` ("utmp", "wtmp", "btmp").
  size_t records_in(const std::string& name) const;
  /// From now on the system log takes no message: its listener stops
  /// reading, and the test fills its queue until one more would wait, as
  /// with a logger that is paused, for the life of the object.
  void stall_log();
  /// Full disks for the programs: the record files on file systems of
  /// their own with no room left, and the directory `etc` (its files, as
  /// they are now, copied) one too. Nothing of it reaches the test's files.
  void full_disks(const std::string& etc) {
    dir_.write("full-etc", etc);
    dir_.write("full-databases", "");
  }
  /// The messages received so far.
  std::vector<SyslogMessage> messages();
  /// Waits until a message whose text contains `text` has come, counting
  /// only the messages from the `from`th on; false on timeout.
  bool wait_for_message(const std::string& text, size_t from = 0, int timeout_ms = 10000);

  /// The directory of the records that the harness now uses; empty when
  /// no PrivateRecords object lives.
  static const std::string& current();

 private:
  void listen();

  TempDir dir_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stalled_ = false;
  std::vector<int> fillers_;  // the sockets that filled the stalled log's queue
  std::thread listener_;
  std::mutex mutex_;
  std::vector<SyslogMessage> received_;
};
