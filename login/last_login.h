// The last login: the line that tells users when and from where their
// account was last used (so that they notice a login that was not
// theirs), and the record that keeps this login for the next one. And the
// quiet login a user asks for with ~/.hushlogin.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/login_records.h"
#include "pwd/passwd.h"

/// The highest uid whose logins go to the system's last-login file when
/// /etc/login.defs sets no LASTLOG_UID_MAX: the file is indexed by uid,
/// and this keeps it under 20 MB (sparse or not) while it covers the ids
/// the system's tools hand out (useradd's up to 60000, systemd's dynamic
/// users, nobody).
constexpr uint64_t kLastlogUidMaxDefault = 65535;

/// "Last login: Thu Dec 17 07:49:35 UTC 2026 from 203.0.113.9 on pts/3",
/// as the system's login and pam_lastlog word it: the local time, the host
/// and the terminal when known (each part left out when empty), escaped as
/// every record of the program is. Empty when `before` holds no login.
std::string last_login_line(const LastLogin& before);

/// Shows the last login of `account` (an account of the account file) on
/// standard output, unless `quiet`, and records this login from `host`
/// (nullptr when unknown) in its place; nothing when standard input is no
/// terminal. Where: when this process is root and the account is the
/// system user of its uid, the system's own, so that its tools and the
/// system's other logins share it: lastlog2 where the release keeps it
/// (`lastlog2`; platform/records_helper.h), else the last-login file for a
/// uid of at most LASTLOG_UID_MAX (kLastlogUidMaxDefault when unset;
/// `lastlog`); otherwise the configuration directory's own store
/// (login_store.h).
void show_and_record_last_login(const passwd_entry& account, const char* host, bool quiet);

/// Whether the user asks for a quiet login, as login(1) honours it: a file
/// ".hushlogin" in the account's home directory (an absolute path), looked
/// for with the account's own rights.
bool login_is_hushed(const passwd_entry& account);
