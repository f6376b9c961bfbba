#include "login/remote_client.h"

#include <stdlib.h>

#include "platform/net_address.h"

namespace {

/// What the run knows of its client so far.
struct RemoteClient {
  const char* host_argument = nullptr;             // -h HOST, or nullptr
  std::string env_address;                         // REMOTE_ADDR when it is a numeric address
  DaemonRecord (*find_record)() = nullptr;         // how the daemon's utmp record is found
  bool record_read = false;                        // find_record has been called
  DaemonRecord record;                             // what it found
  bool address_known = false, host_known = false;  // the answers below are final
  std::string address, host;
};

RemoteClient g_client;

const DaemonRecord& record() {
  if (!g_client.record_read) {
    g_client.record = g_client.find_record != nullptr ? g_client.find_record() : DaemonRecord();
    g_client.record_read = true;
  }
  return g_client.record;
}

}  // namespace

void remote_client_start(const char* host_argument, DaemonRecord (*find_record)()) {
  g_client = RemoteClient();
  g_client.host_argument = host_argument;
  const char* env = getenv("REMOTE_ADDR");
  // A value that is no address (a name, or empty as when the variable it
  // was made from was unset) names no client.
  g_client.env_address = numeric_address(env != nullptr ? env : "");
  g_client.find_record = find_record;
}

const std::string& remote_address() {
  if (!g_client.address_known) {
    g_client.address = g_client.env_address;
    if (g_client.address.empty() && record().this_run) {
      g_client.address = address_of_endpoint(record().host);
    }
    g_client.address_known = true;
  }
  return g_client.address;
}

const std::string& remote_host() {
  if (!g_client.host_known) {
    if (g_client.host_argument != nullptr && g_client.host_argument[0] != '\0') {
      g_client.host = g_client.host_argument;
    } else if (!g_client.env_address.empty()) {
      g_client.host = g_client.env_address;
    } else {
      g_client.host = record().host;
    }
    g_client.host_known = true;
  }
  return g_client.host;
}
