#include "platform/login_databases.h"

#include <stdlib.h>
#include <time.h>
#include <wtmpdb.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <liblastlog2/lastlog2.h>

namespace {

/// The service the records name, as PAM's modules name the system's login.
constexpr char kService[] = "telnet-login";

/// Takes a library's error text (malloc'd, maybe null) into *error.
void take_error(char* text, const char* fallback, std::string* error) {
  *error = text != nullptr ? text : fallback;
  free(text);
}

uint64_t now_usec() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

/// A library's text, or empty for none.
std::string text_of(char* text) {
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

}  // namespace

// The database is named, not left to the library's default: the default may
// go to a daemon over a socket, past the mount namespace a caller runs in.
int64_t wtmpdb_add_login(const char* user, const char* line, const char* host,
                         std::string* error) {
  char* text = nullptr;
  int64_t id = wtmpdb_login(kWtmpdbPath, USER_PROCESS, user, now_usec(), line,
                            host[0] != '\0' ? host : nullptr, kService, &text);
  if (id < 0) {
    take_error(text, "cannot add the login", error);
    return -1;
  }
  free(text);
  return id;
}

int wtmpdb_add_logout(int64_t id, std::string* error) {
  char* text = nullptr;
  if (wtmpdb_logout(kWtmpdbPath, id, now_usec(), &text) != 0) {
    take_error(text, "cannot add the logout", error);
    return -1;
  }
  free(text);
  return 0;
}

int lastlog2_swap(const char* user, const Lastlog2Entry& now, Lastlog2Entry* before,
                  std::string* error) {
  *before = {};
  ll2_context* context = ll2_new_context(kLastlog2Path);
  if (context == nullptr) {
    *error = "cannot open the database";
    return -1;
  }
  int64_t time = 0;
  char* line = nullptr;
  char* host = nullptr;
  char* service = nullptr;
  char* text = nullptr;
  // A user without an entry is no failure: there is no last login to show.
  if (ll2_read_entry(context, user, &time, &line, &host, &service, &text) == 0) {
    before->time = time;
    before->line = text_of(line);
    before->host = text_of(host);
    free(service);
  }
  free(text);
  text = nullptr;
  int r = ll2_write_entry(context, user, now.time, now.line.c_str(),
                          now.host.empty() ? nullptr : now.host.c_str(), kService, &text);
  ll2_unref_context(context);
  if (r != 0) {
    take_error(text, "cannot write the last login", error);
    *before = {};
    return -1;
  }
  free(text);
  return 0;
}

int logind_open_session(const char* user, uint32_t uid, int leader, const char* line,
                        const char* host, int* hold, std::string* error) {
  (void)user;  // logind knows the user by uid
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    sd_bus_unref(bus);
    // No system bus: a system without systemd keeps no sessions to list.
    if (r == -ENOENT || r == -ECONNREFUSED) return 1;
    *error = strerror(-r);
    return -1;
  }
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The arguments pam_systemd gives for a remote login on a terminal.
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "CreateSession", &failure, &reply,
                         "uusssssussbssa(sv)", uid, static_cast<uint32_t>(leader), kService,
                         "tty", "user", "", "", 0u, line, "", 1, "", host, 0);
  int result = 0;
  if (r < 0) {
    *error = failure.message != nullptr ? failure.message : strerror(-r);
    // No logind on the bus (systemd without it) is none to ask either.
    result = sd_bus_error_has_name(&failure, SD_BUS_ERROR_SERVICE_UNKNOWN) ? 1 : -1;
  } else {
    const char* id = nullptr;
    const char* path = nullptr;
    const char* runtime = nullptr;
    int fifo = -1;
    r = sd_bus_message_read(reply, "sosh", &id, &path, &runtime, &fifo);
    *hold = r >= 0 ? fcntl(fifo, F_DUPFD_CLOEXEC, 3) : -1;
    if (*hold < 0) {
      *error = "no session in logind's answer";
      result = -1;
    }
  }
  sd_bus_error_free(&failure);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return result;
}
