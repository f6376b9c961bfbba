#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace {

/// `a` written in the one form: an IPv4 address mapped into IPv6 as IPv4.
std::string text_of(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    // The IPv4 address is the last four of the sixteen bytes, hence byte 12.
    inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

std::string text_of(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

/// A port as a daemon writes it: decimal digits without a leading zero,
/// from 1 to 65535.
bool is_port(const std::string& text) {
  // At most five digits reach std::stoul, so it cannot throw; "65536" gets that far and fails the
  // range check.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  if (text.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(text) <= 65535;
}

/// A zone as a host names one of its own interfaces after an IPv6 address
/// ("fe80::1%eth0", "fe80::1%3"): an interface name (at most 15 bytes of
/// printable ASCII, no '/' or ':') or its index.
bool is_zone(const std::string& zone) {
  if (zone.empty() || zone.size() > 15) return false;
  for (char c : zone) {
    if (c <= ' ' || c > '~' || c == '/' || c == ':' || c == '%') return false;
  }
  return true;
}

/// Reads `text` as an IPv6 address, with or without a zone: the zone names
/// the interface of this host on which the client's link lies, not the
/// client, so the address alone is the client (every interface's
/// neighbours have addresses of the same fe80::/64).
bool parse_ipv6(const std::string& text, in6_addr* a6) {
  size_t percent = text.find('%');
  if (percent == std::string::npos) return inet_pton(AF_INET6, text.c_str(), a6) == 1;
  return is_zone(text.substr(percent + 1)) &&
         inet_pton(AF_INET6, text.substr(0, percent).c_str(), a6) == 1;
}

}  // namespace

std::string peer_address(int fd) {
  sockaddr_storage sa = {};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  if (sa.ss_family == AF_INET) return text_of(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr);
  if (sa.ss_family == AF_INET6) {
    return text_of(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr);
  }
  return "";
}

std::string numeric_address(const std::string& text) {
  in_addr a4;
  in6_addr a6;
  // inet_pton takes the whole text or nothing: no blanks, no port.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return text_of(a4);
  if (parse_ipv6(text, &a6)) return text_of(a6);
  return "";
}

std::string address_of_endpoint(const std::string& text) {
  if (!text.empty() && text[0] == '[') {
    // "[v6]:port"
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return "";
    if (!is_port(text.substr(close + 2))) return "";
    in6_addr a6;
    if (!parse_ipv6(text.substr(1, close - 1), &a6)) return "";
    return text_of(a6);
  }
  // "v4:port"
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || !is_port(text.substr(colon + 1))) return "";
  in_addr a4;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a4) != 1) return "";
  return text_of(a4);
}

bool address_bytes(const std::string& address, unsigned char (&bytes)[16]) {
  // Leaves the twelve bytes after an IPv4 address zero, and all sixteen on failure.
  memset(bytes, 0, sizeof bytes);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    memcpy(bytes, &a4, sizeof a4);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    memcpy(bytes, &a6, sizeof a6);
    return true;
  }
  return false;
}
