// The account file's lookup: by name, by uid, and the dearest real hash.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "etcfiles/etc_path.h"
#include "pwd/hash_cost.h"
#include "pwd/passwd.h"
#include "pwd/pieces.h"
#include "pwd/sysio.h"

namespace {

// The lookup's record and line buffer: the record's texts point into the
// buffer, so both are overwritten by the next lookup.
passwd_entry g_entry;
char g_line[PW_LINE_SIZE];

constexpr char kEmpty[] = "";

/// Equal but for the case of the letters A-Z; bytes above 127 must be equal.
bool same_name(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

void semicolons_to_colons(char* s) {
  for (; *s != '\0'; s++) {
    if (*s == ';') *s = ':';
  }
}

/// Finds the next ':' from `p`, cuts the text there and returns what
/// follows, or nullptr when there is none.
char* cut_field(char* p) {
  char* colon = strchr(p, ':');
  if (colon == nullptr) return nullptr;
  *colon = '\0';
  return colon + 1;
}

}  // namespace

bool pw_parse_line(char* line, passwd_entry* e) {
  e->ids_valid = false;
  if (line[0] == '#') return false;
  e->home = kEmpty;
  e->shell = kEmpty;
  e->name = line;
  char* p = cut_field(line);
  if (p == nullptr) return false;
  e->password = p;
  if ((p = cut_field(p)) == nullptr) return false;
  const char* uid = p;
  e->uid = pw_decimal(uid);
  if ((p = cut_field(p)) == nullptr) return false;
  const char* gid = p;
  e->gid = pw_decimal(gid);
  if ((p = cut_field(p)) == nullptr) return false;
  e->ids_valid = pw_plain_id(uid) && pw_plain_id(gid);
  e->fullname = p;
  char* home = cut_field(p);
  if (home == nullptr) return true;
  e->home = home;
  char* shell = cut_field(home);
  if (shell == nullptr) return true;  // the home keeps its ';' here
  e->shell = shell;
  semicolons_to_colons(home);
  semicolons_to_colons(shell);
  return true;
}

int32_t pw_decimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') p++;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

bool pw_plain_id(std::string_view text) {
  // Ten digits at most: 2147483647 has ten. A leading zero only in "0"
  // itself, so that every reader of the file, one that takes "010" for
  // octal included, sees the same number.
  if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1)) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= 2147483647;
}

int PwPieces::fill() {
  size_t keep = static_cast<size_t>(end_ - p_);
  memmove(buf_, p_, keep);
  ssize_t n = read_(source_, buf_ + keep, size_ - keep);
  if (n < 0) return -1;
  p_ = buf_;
  end_ = buf_ + keep + n;
  at_end_ = n == 0;
  return 0;
}

namespace {

/// Whether a line may hold the account of `name` (`len` bytes): its name
/// field must be the name, by the login's rule, and end in ':'. Most
/// lines fail at the first compares, and the line is parsed only when
/// this holds. The compare runs from the end: the names of a long file
/// tend to share their beginnings (user0001, user0002, ...).
bool name_may_match(const char* p, size_t n, const char* name, size_t len) {
  if (n <= len || p[len] != ':') return false;
  for (size_t i = len; i-- > 0;) {
    unsigned char a = static_cast<unsigned char>(p[i]), b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    // Otherwise equal only as the two cases of one letter A-Z.
    unsigned char lower = a | 0x20;
    if ((a ^ b) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

/// The starts of a piece's password and uid fields, when it has the
/// separators after them and is no comment: the two fields then read in
/// place as in the parsed copy (a number stops at the ':'). A NUL ends the
/// parsed copy's text early: such a piece may pass here, and the parse
/// then refuses it.
bool password_and_uid(const char* p, size_t n, const char** password, const char** uid) {
  if (n == 0 || p[0] == '#') return false;
  const char* end = p + n;
  const char* c1 = static_cast<const char*>(memchr(p, ':', n));
  if (c1 == nullptr) return false;
  const char* c2 = static_cast<const char*>(memchr(c1 + 1, ':', end - c1 - 1));
  if (c2 == nullptr || memchr(c2 + 1, ':', end - c2 - 1) == nullptr) return false;
  *password = c1 + 1;
  *uid = c2 + 1;
  return true;
}

bool uid_may_match(const char* p, size_t n, int32_t uid) {
  const char *password, *field;
  return password_and_uid(p, n, &password, &field) && pw_decimal(field) == uid;
}

/// Whether the piece's password field looks like a hash: two characters
/// or more.
bool hash_may_be_in(const char* p, size_t n) {
  const char *password, *uid;
  return password_and_uid(p, n, &password, &uid) && uid - password > 2;
}

/// The first line for which `may` holds and which parses as an account
/// for which `wanted` holds (which may note what it sees), parsed into `e`
/// and `line`; nullptr when there is none or a read failed before it.
/// Only a whole line of at most 255 characters is an account (see
/// PwPieces::each_line): never a later piece of a longer line, nor its
/// first, whose last field may be cut short (a shell path into another
/// program's).
template <typename May, typename Wanted>
const passwd_entry* find_line(PwPieces& pieces, passwd_entry* e, char* line, May may, Wanted wanted,
                              int* read_error = nullptr) {
  int r = pieces.each_line([&](const char* p, size_t n) {
    if (!may(p, n)) return false;
    memcpy(line, p, n);
    line[n] = '\0';
    return pw_parse_line(line, e) && wanted(*e);
  });
  if (r < 0 && read_error != nullptr) *read_error = errno != 0 ? errno : EIO;
  return r == 1 ? e : nullptr;
}

/// The lookup's rule: the name when one is given, or else the uid.
struct Query {
  Query(const char* name, int32_t uid)
      : name(name), len(name != nullptr ? strlen(name) : 0), uid(uid) {}

  // An empty name is never an account's, even where a line has one: a
  // session under it would show no user to who, w or last.
  bool may_match(const char* p, size_t n) const {
    return (len > 0 && name_may_match(p, n, name, len)) || (uid != -1 && uid_may_match(p, n, uid));
  }
  bool matches(const passwd_entry& e) const {
    return (len > 0 && same_name(name, e.name)) || (uid != -1 && uid == e.uid);
  }

  const char* name;
  size_t len;
  int32_t uid;
};

ssize_t read_fd(void* fd, char* buf, size_t n) { return sys_read(*static_cast<int*>(fd), buf, n); }

/// The account file open for reading, and a buffer to read it with: a
/// small one on the stack for a small file, 64 KiB of memory of its own
/// for a large one, given back afterwards. Either is wiped at the end: it
/// held password hashes.
class AccountFile {
 public:
  explicit AccountFile(char* path_buf) {
    if (etc_path(path_buf, PW_LINE_SIZE, "passwd") != 0) {
      error_ = EINVAL;
      return;
    }
    fd_ = sys_open(path_buf, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (fd_ < 0) error_ = errno;
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size < kLargeFile) return;
    void* big = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big == MAP_FAILED) return;  // the small buffer still reads it
    buf_ = static_cast<char*>(big);
    size_ = kBlock;
  }
  ~AccountFile() {
    if (fd_ >= 0) close(fd_);
    explicit_bzero(buf_, used_ ? size_ : 0);
    if (buf_ != small_) munmap(buf_, size_);
  }
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;

  /// The lookup `find` over the file; nullptr when it is not open.
  template <typename May, typename Wanted>
  const passwd_entry* find(passwd_entry* e, char* line, May may, Wanted wanted) {
    if (fd_ < 0) return nullptr;
    used_ = true;
    PwPieces pieces(read_fd, &fd_, buf_, size_);
    const passwd_entry* found = find_line(pieces, e, line, may, wanted, &error_);
    return found;
  }

  /// 0 when the file was read (as far as the lookup needed), else the
  /// errno of what failed: EINVAL for ETC unset or too long, or that of the
  /// open or the read.
  int error() const { return error_; }

 private:
  static constexpr off_t kLargeFile = 16384;
  static constexpr size_t kBlock = 65536 + PwPieces::kSlack;

  int fd_ = -1;
  int error_ = 0;
  bool used_ = false;
  char small_[4096 + PwPieces::kSlack];
  char* buf_ = small_;
  size_t size_ = sizeof small_;
};

}  // namespace

const passwd_entry* pw_lookup_pieces(PwPieces& pieces, const char* name, int32_t uid,
                                     passwd_entry* e, char* line) {
  Query q(name, uid);
  return find_line(
      pieces, e, line, [&](const char* p, size_t n) { return q.may_match(p, n); },
      [&](const passwd_entry& a) { return q.matches(a); });
}

const passwd_entry* pw_lookup(const char* name, int32_t uid, int* error) {
  Query q(name, uid);
  AccountFile file(g_line);
  auto matches = [&](const passwd_entry& a) { return q.matches(a); };
  const passwd_entry* found;
  if (uid == -1) {
    // The login's lookup, by name alone: no uid to compare on every line.
    // An empty name may pass name_may_match; `matches` refuses it.
    auto may = [&](const char* p, size_t n) { return name_may_match(p, n, q.name, q.len); };
    found = file.find(&g_entry, g_line, may, matches);
  } else {
    auto may = [&](const char* p, size_t n) { return q.may_match(p, n); };
    found = file.find(&g_entry, g_line, may, matches);
  }
  if (error != nullptr) *error = file.error();
  return found;
}

const passwd_entry* pw_lookup_text(std::string_view text, const char* name, int32_t uid,
                                   passwd_entry* e, char* line) {
  PwPieces pieces(text, false);
  return pw_lookup_pieces(pieces, name, uid, e, line);
}

const passwd_entry* pw_find_name(const char* name, int* error) {
  return pw_lookup(name, -1, error);
}

const passwd_entry* pw_find_uid(int32_t uid) { return pw_lookup(nullptr, uid); }

int pw_sample_hash(char* out, size_t size, PwHashRank* rank) {
  char line[PW_LINE_SIZE];
  passwd_entry e;
  // The dearest hash of the file: an unknown name must cost what its most
  // expensive account costs, whatever the order of the lines. The whole
  // file is read, as for a name that is not in it; no hash is computed.
  const PwHashRank after = rank != nullptr ? *rank : PwHashRank{};
  PwHashRank best{0, 0};
  size_t place = 0;
  int r = -1;
  auto note_dearest = [&](const passwd_entry& a) {
    uint64_t cost = pw_hash_cost(a.password);
    place++;
    bool comes_after = cost < after.cost || (cost == after.cost && place > after.line);
    if (comes_after && cost > best.cost && strlen(a.password) < size) {
      best = {cost, place};
      strcpy(out, a.password);
      r = 0;
    }
    return false;  // read on to the end
  };
  AccountFile file(line);
  file.find(&e, line, hash_may_be_in, note_dearest);
  explicit_bzero(line, sizeof line);
  if (r == 0 && rank != nullptr) *rank = best;
  return r;
}
