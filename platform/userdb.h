// The system's own user and group database, for the two questions this
// program asks it: is this name a user of the system (and with which ids),
// and which supplementary groups does the system give that user.
//
// Two builds of it exist: one reads /etc/passwd and /etc/group with the C
// library's file readers (safe in a fully static program, which must not
// load the C library's name-service modules), the other asks the name
// service (for sites whose users and groups live in a directory service).
// The build chooses one; callers never see which.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

/// A user of the system's database.
struct SystemUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  std::string gecos;  // the comment field: full name, room, phones
};

/// Looks `name` up among the system's users (the first entry of that exact
/// name). Returns true and fills `out` when found.
bool find_system_user(const char* name, SystemUser* out);

/// Looks `uid` up among the system's users (the first entry with it).
/// Returns true and fills `out` when found.
bool find_system_uid(uid_t uid, SystemUser* out);

/// Looks `gid` up among the system's groups (the first entry with it).
/// Returns true and puts the group's name in `name` when found.
bool find_system_gid(gid_t gid, std::string* name);

/// A group of the system's database.
struct SystemGroup {
  std::string name;
  gid_t gid = 0;
};

/// Every user of the system's database, in its order, for questions about
/// many ids at once (one read instead of one lookup each). Empty when the
/// database cannot be read.
std::vector<SystemUser> all_system_users();

/// Every group of the system's database, in its order.
std::vector<SystemGroup> all_system_groups();

/// The supplementary groups the system's group database gives the user
/// `name`, with `gid` first, each group once. Just {gid} when the database
/// cannot be read.
std::vector<gid_t> system_groups(const char* name, gid_t gid);
