// Network addresses as text: the peer of a connection, and the forms in
// which daemons hand a client's address on.
//
// Every address these functions give is numeric and in one form: IPv4 as
// "203.0.113.9", IPv6 as inet_ntop writes it ("2001:db8::1"), and an IPv4
// address mapped into IPv6 ("::ffff:203.0.113.9") as the IPv4 address, so
// that one client is always written the same way.
#pragma once

#include <string>

/// The numeric address of the peer of `fd` when it is a TCP/IP (IPv4 or
/// IPv6) connection; empty for any other descriptor (a pipe, a terminal, a
/// local socket) or a connection already gone.
std::string peer_address(int fd);

/// `text` when it is exactly a numeric IPv4 or IPv6 address, written in the
/// one form above; empty for anything else (a host name, an address with a
/// port, brackets, blanks). An IPv6 address with a zone, as systemd and
/// getnameinfo write a link-local client ("fe80::1%eth0"), is that
/// address: the zone names this host's interface, not the client.
std::string numeric_address(const std::string& text);

/// The address of an endpoint written with its port, as busybox telnetd
/// names a client ("127.0.0.1:51796", "[2001:db8::1]:2323",
/// "[fe80::1%eth0]:40000", the zone dropped as above): the numeric
/// address, in the one form above. Empty for any other text, a bare
/// address ("203.0.113.9") or a name with a port ("host:23") among them,
/// and for a port that is not a number from 1 to 65535.
std::string address_of_endpoint(const std::string& text);

/// The 16 bytes of a numeric address as the login records keep it
/// (ut_addr_v6: an IPv4 address in the first four); false when `address`
/// is no numeric address.
bool address_bytes(const std::string& address, unsigned char (&bytes)[16]);
