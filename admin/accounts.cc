#include "admin/accounts.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/home_dir.h"
#include "platform/streams.h"
#include "platform/userdb.h"
#include "pwd/hash_cost.h"
#include "pwd/lines.h"
#include "pwd/passwd.h"

namespace {

/// The name as the login compares it: the letters a-z as A-Z.
std::string folded(std::string_view name) {
  std::string f(name);
  for (char& c : f) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return f;
}

/// Parses one piece of a line, as the login reads it, into `out`'s
/// accounts. Returns whether it held an account.
bool take_piece(std::string_view piece, int line, AccountFile* out) {
  // The login's buffer ends the piece at its first NUL byte, if any.
  char buf[PW_LINE_SIZE];
  memcpy(buf, piece.data(), piece.size());  // at most 255 characters
  buf[piece.size()] = '\0';
  passwd_entry e;
  bool taken = pw_parse_line(buf, &e);
  if (taken) out->accounts.push_back(account_of(e, line));
  explicit_bzero(buf, sizeof buf);
  return taken;
}

struct Method {
  const char* prefix;
  const char* name;
};

// Prefixes of the hash methods, longest first where one begins another.
constexpr Method kMethods[] = {
    {"$y$", "yescrypt"},    {"$gy$", "gost-yescrypt"}, {"$7$", "scrypt"},  {"$2b$", "bcrypt"},
    {"$2a$", "bcrypt"},     {"$2y$", "bcrypt"},        {"$2x$", "bcrypt"}, {"$6$", "sha512crypt"},
    {"$5$", "sha256crypt"}, {"$sha1$", "sha1crypt"},   {"$md5", "sunmd5"}, {"$1$", "md5crypt"},
    {"$3$", "nt"},          {"_", "bsdicrypt"},
};

// The characters of the traditional DES form.
constexpr char kDesAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/// The method of a password field without its lock: a second '!' is no
/// lock but a marker.
std::string unlocked_method(const char* field) {
  if (field[0] == '\0') return "none";
  if (field[1] == '\0') return "disabled";
  for (const Method& m : kMethods) {
    if (strncmp(field, m.prefix, strlen(m.prefix)) == 0) return m.name;
  }
  if (strlen(field) == 13 && strspn(field, kDesAlphabet) == 13) return "descrypt";
  // "*", "*LK*", "x", "!!" after its lock: markers that no password matches.
  return "disabled";
}

bool is_control(unsigned char c) { return c < 32 || c == 127; }

/// Whether `c` may stand in a name by the default rules of the system's
/// useradd: letters, digits, '_', '.' and '-'.
bool portable_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

/// The program path of a shell field: the text up to the first blank,
/// taken relative to the home field's text when it is not absolute, as the
/// session starts it.
std::string shell_program(const Account& a) {
  std::string program = a.shell.substr(0, a.shell.find(' '));
  if (!program.empty() && program[0] != '/') program = a.home + "/" + program;
  return program;
}

/// What this system lacks of one account's home and shell: warnings, since
/// the file may be made for another system.
void check_paths(const Account& a, const std::string& who, std::vector<Problem>* found) {
  for (const std::string& text : missing_paths(a, true, true)) {
    found->push_back({a.line, who + ": " + text, true});
  }
}

/// The system's users and groups, read once for a check of many accounts.
struct SystemIds {
  std::map<std::string, const SystemUser*> user_of_name;    // the first of each name
  std::map<std::string, const SystemUser*> user_of_folded;  // ... of each name the login takes
  std::map<uid_t, const SystemUser*> user_of_uid;           // the first with each uid
  std::map<gid_t, std::string> group_of_gid;                // the first with each gid
  std::vector<SystemUser> users;
  std::vector<SystemGroup> groups;

  SystemIds() : users(all_system_users()), groups(all_system_groups()) {
    for (const SystemUser& u : users) {
      user_of_name.emplace(u.name, &u);
      user_of_folded.emplace(folded(u.name), &u);
      user_of_uid.emplace(u.uid, &u);
    }
    for (const SystemGroup& g : groups) group_of_gid.emplace(g.gid, g.name);
  }
  SystemIds(const SystemIds&) = delete;  // the maps point into users
  SystemIds& operator=(const SystemIds&) = delete;
};

/// Ids that this system gives another name: the account's sessions run
/// with that user's or that group's rights, although nothing in either file
/// says so (a user made later with useradd may take a uid a telnet account
/// has). An account that is the system user of its name, with that user's
/// uid, has that user's ids by right.
void check_system_ids(const Account& a, const std::string& who, const SystemIds& system,
                      std::vector<Problem>* found) {
  auto self = system.user_of_name.find(a.name);
  bool is_system_user =
      self != system.user_of_name.end() && static_cast<int64_t>(self->second->uid) == a.uid;
  if (plain_id_field(a.uid_text) && !is_system_user) {
    if (auto other = system.user_of_uid.find(static_cast<uid_t>(a.uid));
        other != system.user_of_uid.end()) {
      found->push_back({a.line, who + " has uid " + a.uid_text +
                                    ", which this system gives the user '" + other->second->name +
                                    "': its sessions run as that user"});
    }
  }
  if (plain_id_field(a.gid_text) &&
      !(is_system_user && static_cast<int64_t>(self->second->gid) == a.gid)) {
    if (auto group = system.group_of_gid.find(static_cast<gid_t>(a.gid));
        group != system.group_of_gid.end() && group->second != a.name) {
      found->push_back({a.line, who + " has gid " + a.gid_text +
                                    ", which this system gives the group '" + group->second +
                                    "': its sessions run with that group's rights"});
    }
  }
}

/// The problems of one account's uid and gid fields. `first_of_uid` maps
/// each plain uid to the first account that has it.
void check_ids(const Account& a, const std::string& who, const SystemIds& system,
               std::map<int32_t, const Account*>* first_of_uid, std::vector<Problem>* found) {
  bool plain_uid = plain_id_field(a.uid_text);
  for (auto [text, value, is_uid] :
       {std::tuple{&a.uid_text, a.uid, true}, {&a.gid_text, a.gid, false}}) {
    if (plain_id_field(*text)) continue;
    found->push_back({a.line, who + " has the " + (is_uid ? "uid" : "gid") + " field '" + *text +
                                  "', not a plain decimal number from 0 to 2147483647 (read as " +
                                  std::to_string(value) + "): the login refuses the account"});
  }
  check_system_ids(a, who, system, found);
  if (!plain_uid) return;
  if (a.uid == 0) found->push_back({a.line, who + " has uid 0: its shell runs as root", true});
  auto [it, is_new] = first_of_uid->emplace(a.uid, &a);
  const Account& earlier = *it->second;
  if (!is_new && folded(earlier.name) != folded(a.name)) {
    found->push_back({a.line,
                      who + " has uid " + a.uid_text + " as '" + earlier.name + "' on line " +
                          std::to_string(earlier.line) + " does: both log in as the same user",
                      true});
  }
}

}  // namespace

Account account_of(const passwd_entry& e, int line) {
  // The parser cuts the fields where their separators were: the uid
  // field's text follows the password's end, the gid field's the uid's.
  const char* uid_text = e.password + strlen(e.password) + 1;
  const char* gid_text = uid_text + strlen(uid_text) + 1;
  return {line, e.name, e.password, uid_text, gid_text, e.uid, e.gid, e.fullname, e.home, e.shell};
}

std::vector<std::string> missing_paths(const Account& a, bool home, bool shell) {
  std::vector<std::string> found;
  if (home && !a.home.empty()) {
    switch (path_kind(a.home.c_str())) {
      case PathKind::kDirectory:
        break;
      case PathKind::kMissing:
        found.push_back("the home directory " + a.home + " does not exist");
        break;
      case PathKind::kUnreachable:
        found.push_back("the home directory " + a.home + " cannot be reached");
        break;
      default:
        found.push_back("the home " + a.home + " is not a directory");
        break;
    }
  }
  if (shell && !a.shell.empty()) {
    const std::string program = shell_program(a);
    switch (path_kind(program.c_str())) {
      case PathKind::kExecutable:
        break;
      case PathKind::kMissing:
        found.push_back("the shell " + program + " does not exist");
        break;
      case PathKind::kUnreachable:
        found.push_back("the shell " + program + " cannot be reached");
        break;
      default:
        found.push_back("the shell " + program + " is not an executable file");
        break;
    }
  }
  return found;
}

bool same_login_name(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return fold(x) == fold(y); });
}

const Account* AccountFile::find(const char* name) const {
  for (const Account& a : accounts) {
    if (same_login_name(a.name, name)) return &a;
  }
  return nullptr;
}

const OverlongLine* AccountFile::overlong_named(const char* name) const {
  for (const OverlongLine& o : overlong) {
    if (same_login_name(o.name, name)) return &o;
  }
  return nullptr;
}

const OverlongLine* AccountFile::overlong_holding(const char* name) const {
  for (const OverlongLine& o : overlong) {
    for (const std::string& inside : o.inside) {
      if (same_login_name(inside, name)) return &o;
    }
  }
  return nullptr;
}

namespace {

/// Whether the login takes the name field of `line` (its text before the
/// first ':', or the whole line when it has none) for `name`, which holds
/// no ':': same_login_name over that field, without looking for the ':'
/// first. Most lines of a large file fail at the first compares, which run
/// from the end: the names of a long file tend to share their beginnings
/// (user0001, user0002, ...).
bool name_field_is(std::string_view line, std::string_view name) {
  size_t len = name.size();
  if (line.size() < len || (line.size() > len && line[len] != ':')) return false;
  for (size_t i = len; i-- > 0;) {
    unsigned char a = static_cast<unsigned char>(line[i]), b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    // Otherwise equal only as the two cases of one letter A-Z (so never a
    // ':' in the line where the name has none).
    unsigned char lower = a | 0x20;
    if ((a ^ b) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

/// parse_accounts over `data`: the file's bytes when `file_rules`, else
/// their text.
void parse_lines(std::string_view data, bool file_rules, AccountFile* out, const char* only_name) {
  // A byte-order mark is read as the start of the first name, which nobody
  // types.
  if (data.starts_with("\xEF\xBB\xBF")) {
    out->unusable.push_back({1,
                             "the file starts with a UTF-8 byte-order mark: the login reads it as "
                             "part of the first name, which nobody can type"});
  }
  // The login reads at most 255 characters at a time: a longer line
  // reaches it cut, and its last field may end anywhere. It takes no
  // account from such a line, neither from its start nor from a later
  // piece.
  constexpr size_t kPiece = PW_LINE_SIZE - 1;
  const std::string_view name = only_name != nullptr ? only_name : "";
  // A name field never holds a ':', so such a name is no line's.
  const bool name_possible = name.find(':') == std::string_view::npos;
  PwLines lines(data, file_rules);
  std::string_view whole;  // a line without its line end
  int line = 0;
  while (lines.next(&whole)) {
    line++;
    // Only the name's lines when one is asked for (and every over-long
    // line): the few compares that tell most lines apart come first.
    if (only_name != nullptr && whole.size() <= kPiece &&
        !(name_possible && name_field_is(whole, name))) {
      continue;
    }
    // A CR that ends no line (a file with CR line ends is one long line) is
    // a character of a field for the login, comments included.
    if (whole.find('\r') != std::string_view::npos) {
      out->unusable.push_back(
          {line,
           "holds a CR that is not part of a CR LF line end: the login reads it as a "
           "character of the line, not as a line end"});
    }
    if (whole.size() > kPiece) {
      out->unusable.push_back({line, "over 255 characters: the login takes no account from it"});
      OverlongLine o{line, std::string(whole.substr(0, std::min(whole.find(':'), kPiece))), {}};
      for (size_t pos = kPiece; pos < whole.size(); pos += kPiece) {
        AccountFile piece;
        std::string_view p = whole.substr(pos, kPiece);
        if (p[0] == '#' || !take_piece(p, line, &piece)) continue;
        if (only_name == nullptr || same_login_name(piece.accounts[0].name, only_name)) {
          o.inside.push_back(piece.accounts[0].name);
        }
      }
      out->overlong.push_back(std::move(o));
      continue;
    }
    if (whole.empty() || whole[0] == '#') continue;
    if (!take_piece(whole, line, out)) {
      out->unusable.push_back(
          {line, "too few fields: the login needs at least \"name:password:uid:gid:\""});
    }
  }
}

}  // namespace

void parse_accounts(std::string_view text, AccountFile* out, const char* only_name) {
  parse_lines(text, false, out, only_name);
}

void parse_account_bytes(std::string_view bytes, AccountFile* out, const char* only_name) {
  parse_lines(bytes, true, out, only_name);
}

int read_file_text(const char* path, std::string* text) {
  TextFile file(path);
  if (!file.is_open()) return -1;
  char piece[4096];
  int n;
  while ((n = file.read_piece(piece, sizeof piece)) > 0)
    text->append(piece, static_cast<size_t>(n));
  int e = errno;
  explicit_bzero(piece, sizeof piece);
  errno = e;
  return n < 0 ? -1 : 0;
}

int read_account_file(const char* path, AccountFile* out) {
  std::string text;
  int r = read_file_text(path, &text);
  int e = errno;
  if (r == 0) parse_accounts(text, out);
  explicit_bzero(text.data(), text.size());
  errno = e;
  return r;
}

namespace {

/// Every failed login against a file whose hashes differ in cost (by
/// pw_hash_cost) takes two checks of the dearest, so that the time tells
/// no name apart: each cheaper hash is told of, on its line. Only hashes
/// the library computes count, as for the login (a locked one by what
/// follows its '!').
void check_mixed_costs(const AccountFile& file, std::vector<Problem>* found) {
  std::vector<std::pair<uint64_t, const Account*>> hashed;
  for (const Account& a : file.accounts) {
    uint64_t cost = pw_hash_cost(a.password.c_str());
    if (cost != 0 && hash_verifiable(a.password.c_str() + a.password.find_first_not_of('!'))) {
      hashed.push_back({cost, &a});
    }
  }
  const std::pair<uint64_t, const Account*>* dearest = nullptr;
  for (const auto& h : hashed) {
    if (dearest == nullptr || h.first > dearest->first) dearest = &h;
  }
  for (const auto& [cost, a] : hashed) {
    if (cost == dearest->first) continue;
    found->push_back({a->line,
                      "'" + a->name + "': a cheaper hash than line " +
                          std::to_string(dearest->second->line) +
                          "'s: mixed costs make every failed login take two of the dearest",
                      true});
  }
}

}  // namespace

std::vector<Problem> check_accounts(const AccountFile& file) {
  std::vector<Problem> found = file.unusable;
  std::map<std::string, const Account*> first;  // by folded name
  std::map<int32_t, const Account*> first_of_uid;
  const SystemIds system;
  for (const Account& a : file.accounts) {
    const std::string who = "'" + a.name + "'";
    auto [it, is_new] = first.emplace(folded(a.name), &a);
    if (!is_new) {
      const Account& earlier = *it->second;
      const std::string where = std::to_string(earlier.line);
      if (earlier.name == a.name) {
        found.push_back({a.line, who + " repeats line " + where + ": only that line is used"});
      } else {
        found.push_back({a.line, who + " differs from '" + earlier.name + "' on line " + where +
                                     " only in letter case: only that line can log in"});
      }
    }
    if (a.name.empty()) {
      found.push_back({a.line, "an empty name: the login takes no account from this line"});
    } else if (std::string why = name_problem(a.name, false); !why.empty()) {
      found.push_back({a.line, who + ": a name the tool refuses for new accounts: " + why, true});
    }
    // The login takes the system user's name for this account.
    if (auto u = system.user_of_folded.find(folded(a.name));
        u != system.user_of_folded.end() && system.user_of_name.count(a.name) == 0) {
      found.push_back({a.line,
                       who + " is the system user '" + u->second->name +
                           "' in other letters: typing '" + u->second->name +
                           "' at the login logs in to this account",
                       true});
    }
    check_ids(a, who, system, &first_of_uid, &found);
    if (a.home.empty()) found.push_back({a.line, who + " has no home directory: login refused"});
    if (a.shell.empty()) found.push_back({a.line, who + " has no shell: login refused"});
    check_paths(a, who, &found);
    if (a.password.empty()) {
      found.push_back({a.line, who + " has an empty password field: anyone may log in"});
    } else if (std::string method = hash_method(a.password.c_str());
               a.password[0] != '!' && method != "disabled" &&
               !hash_verifiable(a.password.c_str())) {
      // Every field that is no hash the library can verify never matches,
      // as "*" does; one that looks like a hash may be a mistake.
      found.push_back({a.line,
                       who + ": its password field looks like a " + method +
                           " hash, but the hash library cannot verify it: no password matches",
                       true});
    }
  }
  check_mixed_costs(file, &found);
  std::stable_sort(found.begin(), found.end(),
                   [](const Problem& x, const Problem& y) { return x.line < y.line; });
  return found;
}

std::string name_problem(std::string_view name, bool badname) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "a name cannot be '.' or '..'";
  if (name.size() > MAX_NAME_LENGTH) {
    return "a name of more than " + std::to_string(MAX_NAME_LENGTH) +
           " characters: the login never reads that much";
  }
  if (name.find(':') != std::string_view::npos) return "a name cannot hold ':'";
  if (name.find('/') != std::string_view::npos) return "a name cannot hold '/'";
  if (std::any_of(name.begin(), name.end(), [](char c) { return is_control(c); })) {
    return "a name cannot hold control characters";
  }
  if (name.find(' ') != std::string_view::npos) return "a name cannot hold blanks";
  if (name[0] == '#') return "a name cannot start with '#' (the line would be a comment)";
  if (name[0] == '-' || name[0] == '+') return "a name cannot start with '-' or '+'";
  if (badname) return "";
  if (std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; })) {
    return "a name with bytes that are not ASCII needs --badname";
  }
  // A final '$' is allowed, for the machine accounts of file servers.
  std::string_view body = name.back() == '$' ? name.substr(0, name.size() - 1) : name;
  if (body.empty() || !std::all_of(body.begin(), body.end(), portable_name_char)) {
    return "a name of other characters than letters, digits, '_', '.', '-' (and a final '$') "
           "needs --badname";
  }
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "a name of digits only could be taken for a uid; it needs --badname";
  }
  if (name.size() > 32) return "a name of more than 32 characters needs --badname";
  return "";
}

int64_t parse_id(std::string_view text) {
  if (text.empty()) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return -1;
  }
  return v;
}

bool plain_id_field(std::string_view text) { return pw_plain_id(text); }

std::string hash_method(const char* field) {
  if (field[0] == '!') return "locked " + unlocked_method(field + 1);
  return unlocked_method(field);
}

bool hash_verifiable(const char* field) {
  if (field[0] == '\0' || field[1] == '\0' || field[0] == '!') return false;
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn("", field, &data, sizeof data);
  // A hash of another length than the field's can never be equal to it.
  bool ok = hash != nullptr && hash[0] != '*' && strlen(hash) == strlen(field);
  explicit_bzero(&data, sizeof data);
  return ok;
}

int make_hash(const char* password, bool des, char* out, size_t size) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The empty prefix selects the traditional DES form; none, the library's
  // preferred method.
  if (crypt_gensalt_rn(des ? "" : nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return -1;
  }
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(password, setting, &data, sizeof data);
  int r = -1;
  if (hash != nullptr && hash[0] != '*' && strlen(hash) < size) {
    strcpy(out, hash);
    r = 0;
  }
  explicit_bzero(&data, sizeof data);
  return r;
}
