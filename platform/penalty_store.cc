#include "platform/penalty_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/system.h"

namespace {

// The file: a header, then kBuckets buckets of kWays records. The numbers
// are in the machine's own byte order: the file never leaves the machine
// (and is gone at the next boot).
constexpr char kMagic[8] = {'t', 'l', 'p', 'e', 'n', 'a', 'l', 't'};
constexpr uint32_t kVersion = 1;
constexpr int kBucketBits = 10;
constexpr uint32_t kBuckets = 1u << kBucketBits;
constexpr uint32_t kWays = 8;
constexpr size_t kRecordSize = 64;
constexpr size_t kBucketSize = kWays * kRecordSize;
// As large as a bucket, so that no bucket straddles two pages: a change
// touches one page of the file.
constexpr size_t kHeaderSize = kBucketSize;
constexpr off_t kFileSize = static_cast<off_t>(kHeaderSize + kBuckets * kBucketSize);
static_assert(kFileSize == kPenaltyTableSize && kBuckets * kWays == kPenaltyTableCapacity);
constexpr int kKeyWords = 6;
// No penalty is ever longer than a week: a record that says otherwise is
// not one the program wrote.
constexpr int64_t kMostPenaltyMs = 7LL * 24 * 3600 * 1000;
// How long a call waits for another copy of the program that holds the
// table. Every holder keeps it for a few microseconds with its signals
// held, so only a stopped process makes anyone wait this long.
constexpr long long kLockWaitMs = 2000;
constexpr char kNewFile[] = "penalties.new";

/// The header's fields and where they lie.
struct Header {
  uint32_t version = 0, buckets = 0, ways = 0, record_size = 0;
  uint64_t key[kKeyWords] = {};
};
constexpr size_t kMagicAt = 0, kVersionAt = 8, kBucketsAt = 12, kWaysAt = 16, kRecordSizeAt = 20,
                 kKeyAt = 24;

// A record's fields and where they lie; the rest of its 64 bytes is zero.
constexpr size_t kFamilyAt = 0, kPrefixAt = 1, kFlagsAt = 2, kFailuresAt = 4, kAddressAt = 8,
                 kPenaltyAt = 24, kUpdatedAt = 32, kLoggedAt = 40, kRefusalsAt = 48;
constexpr uint8_t kRefusingFlag = 1;

template <typename T>
T load(const unsigned char* p, size_t at) {
  T v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

template <typename T>
void store(unsigned char* p, size_t at, T v) {
  memcpy(p + at, &v, sizeof v);
}

void encode_header(const Header& h, unsigned char* p) {
  memset(p, 0, kHeaderSize);
  memcpy(p + kMagicAt, kMagic, sizeof kMagic);
  store(p, kVersionAt, h.version);
  store(p, kBucketsAt, h.buckets);
  store(p, kWaysAt, h.ways);
  store(p, kRecordSizeAt, h.record_size);
  for (int i = 0; i < kKeyWords; i++) store(p, kKeyAt + 8 * i, h.key[i]);
}

/// False when the bytes are not a header of this program's table.
bool decode_header(const unsigned char* p, Header* h) {
  if (memcmp(p + kMagicAt, kMagic, sizeof kMagic) != 0) return false;
  h->version = load<uint32_t>(p, kVersionAt);
  h->buckets = load<uint32_t>(p, kBucketsAt);
  h->ways = load<uint32_t>(p, kWaysAt);
  h->record_size = load<uint32_t>(p, kRecordSizeAt);
  for (int i = 0; i < kKeyWords; i++) h->key[i] = load<uint64_t>(p, kKeyAt + 8 * i);
  return h->version == kVersion && h->buckets == kBuckets && h->ways == kWays &&
         h->record_size == kRecordSize;
}

/// True when no bit of `address` (`bytes` long) past the first `prefix`
/// is set.
bool only_prefix_bits(const uint8_t* address, int bytes, int prefix) {
  for (int i = 0; i < bytes; i++) {
    int keep = prefix - 8 * i;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    if ((address[i] & ~mask) != 0) return false;
  }
  return true;
}

bool valid_source(const PenaltySource& s) {
  if (s.family == 4) return s.prefix <= 32 && only_prefix_bits(s.address, 16, s.prefix);
  if (s.family == 6) return s.prefix <= 128 && only_prefix_bits(s.address, 16, s.prefix);
  return false;
}

void encode_record(const PenaltyRecord& r, unsigned char* p) {
  memset(p, 0, kRecordSize);
  p[kFamilyAt] = r.source.family;
  p[kPrefixAt] = r.source.prefix;
  p[kFlagsAt] = r.refusing ? kRefusingFlag : 0;
  store(p, kFailuresAt, r.failures);
  memcpy(p + kAddressAt, r.source.address, sizeof r.source.address);
  store(p, kPenaltyAt, r.penalty_ms);
  store(p, kUpdatedAt, r.updated_ms);
  store(p, kLoggedAt, r.logged_ms);
  store(p, kRefusalsAt, r.refusals);
}

enum class Slot { kFree, kUsed, kCorrupt };

/// Reads the record at `p`: kUsed with *r filled, kFree for an empty
/// slot, kCorrupt for bytes this program never writes (taken as free).
Slot decode_record(const unsigned char* p, PenaltyRecord* r) {
  *r = PenaltyRecord();
  if (p[kFamilyAt] == 0) return Slot::kFree;
  r->source.family = p[kFamilyAt];
  r->source.prefix = p[kPrefixAt];
  memcpy(r->source.address, p + kAddressAt, sizeof r->source.address);
  r->refusing = (p[kFlagsAt] & kRefusingFlag) != 0;
  r->failures = load<uint32_t>(p, kFailuresAt);
  r->penalty_ms = load<int64_t>(p, kPenaltyAt);
  r->updated_ms = load<int64_t>(p, kUpdatedAt);
  r->logged_ms = load<int64_t>(p, kLoggedAt);
  r->refusals = load<uint32_t>(p, kRefusalsAt);
  bool ok = valid_source(r->source) && (p[kFlagsAt] & ~kRefusingFlag) == 0 && r->penalty_ms >= 0 &&
            r->penalty_ms <= kMostPenaltyMs && r->updated_ms >= 0 && r->logged_ms >= 0;
  return ok ? Slot::kUsed : Slot::kCorrupt;
}

/// The bucket of `s`: a multiply-add hash of the source's words with the
/// table's secret key (without the key, which sources share a bucket
/// cannot be told), its bits then mixed through: a flood of neighbouring
/// addresses differs in a few bits only, and for some keys the plain sum's
/// top bits left many buckets unused (a table of 8192 held some 4700).
uint32_t bucket_of(const uint64_t key[kKeyWords], const PenaltySource& s) {
  uint64_t h = key[0];
  for (int i = 0; i < 4; i++) {
    uint32_t word;
    memcpy(&word, s.address + 4 * i, sizeof word);
    h += key[1 + i] * word;
  }
  h += key[5] * ((static_cast<uint64_t>(s.family) << 8) | s.prefix);
  h ^= h >> 30;  // a 64-bit finaliser: every bit of h reaches the top ones
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<uint32_t>(h >> (64 - kBucketBits));
}

off_t bucket_offset(uint32_t bucket) {
  return static_cast<off_t>(kHeaderSize + static_cast<size_t>(bucket) * kBucketSize);
}

/// Fills `buf` with random bytes from the kernel. 0, or -1.
int random_bytes(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

bool read_whole(int fd, void* buf, size_t size, off_t at) {
  ssize_t n;
  do {
    n = pread(fd, buf, size, at);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

bool write_whole(int fd, const void* buf, size_t size, off_t at) {
  ssize_t n;
  do {
    n = pwrite(fd, buf, size, at);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && n != static_cast<ssize_t>(size)) errno = ENOSPC;
  return n == static_cast<ssize_t>(size);
}

std::string mode_text(mode_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

/// What makes the table's file untrustworthy, or "" when it is sound.
std::string file_fault(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != geteuid()) return "is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) return "has mode " + mode_text(st.st_mode);
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links";
  if (st.st_size < kFileSize) return "is truncated (" + std::to_string(st.st_size) + " bytes)";
  if (st.st_size > kFileSize) return "is oversized (" + std::to_string(st.st_size) + " bytes)";
  return "";
}

}  // namespace

bool operator==(const PenaltySource& a, const PenaltySource& b) {
  return a.family == b.family && a.prefix == b.prefix &&
         memcmp(a.address, b.address, sizeof a.address) == 0;
}

int64_t penalty_clock_ms() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/// The table as one call holds it: the directory locked, the file open.
struct PenaltyTable::Open {
  // Declared first, so released last: the login's interrupt handler
  // pauses, and must not do so while other copies wait for the lock.
  InterruptsHeld held;
  int dir = -1;
  int file = -1;
  Header header;

  Open() = default;
  ~Open() { close_all(); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  void close_all() {
    if (file >= 0) close(file);
    if (dir >= 0) close(dir);  // drops the lock
    file = dir = -1;
  }
};

// How open_table opens the table.
enum class PenaltyTable::Use {
  kRead,           // shared lock; no table is no record
  kWrite,          // exclusive lock; the directory and the file are made when missing
  kWriteExisting,  // exclusive lock; no table is nothing to change (a damaged one is made anew)
};

namespace {

// What open_table found.
constexpr int kNoTable = 0, kReady = 1, kFailed = -1, kNeedsRepair = 2;

}  // namespace

std::string PenaltyTable::file_path() const { return dir_ + "/" + kPenaltyFile; }

void PenaltyTable::note(const std::string& text) {
  if (!problem_.empty()) problem_ += "; ";
  problem_ += text;
}

int PenaltyTable::open_directory(Open* t, Use use) {
  t->dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (t->dir < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    // A symbolic link or another file where the directory belongs (only
    // root can put one in /run): the link itself goes, never followed,
    // and the directory is made in its place.
    if (use == Use::kRead) return kNeedsRepair;
    if (unlink(dir_.c_str()) != 0 && errno != ENOENT) {
      note("penalty table directory " + dir_ +
           " is no directory and cannot be removed: " + strerror(errno));
      return kFailed;
    }
    note("penalty table directory " + dir_ + " was no directory; " +
         (use == Use::kWrite ? "made anew" : "removed"));
    errno = ENOENT;
  }
  if (t->dir < 0 && errno == ENOENT) {
    if (use != Use::kWrite) return kNoTable;
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      note("penalty table directory " + dir_ + " cannot be made: " + strerror(errno));
      return kFailed;
    }
    t->dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st;
  if (t->dir < 0 || fstat(t->dir, &st) != 0) {
    note("penalty table directory " + dir_ + " cannot be opened: " + strerror(errno));
    return kFailed;
  }
  // Whoever may write the directory may swap the table under us: one that
  // is not ours is not used.
  if (st.st_uid != geteuid()) {
    note("penalty table directory " + dir_ + " is owned by uid " + std::to_string(st.st_uid) +
         "; not used");
    return kFailed;
  }
  // The file holds the key that places sources in buckets: nobody else
  // reads it.
  if ((st.st_mode & 077) != 0) {
    if (fchmod(t->dir, 0700) == 0) {
      note("penalty table directory " + dir_ + " had mode " + mode_text(st.st_mode) +
           "; made 0700");
    } else if (use != Use::kRead) {
      note("penalty table directory " + dir_ + " has mode " + mode_text(st.st_mode) +
           " and cannot be made 0700: " + strerror(errno));
    }
  }
  return kReady;
}

int PenaltyTable::open_table(Open* t, Use use) {
  int r = open_directory(t, use);
  if (r != kReady) return r;
  const bool write = use != Use::kRead;
  if (flock_within(t->dir, write ? LOCK_EX : LOCK_SH, kLockWaitMs) != 0) {
    if (errno == EWOULDBLOCK) errno = ETIMEDOUT;  // other copies held it all the wait
    note("penalty table " + file_path() + " cannot be locked: " + strerror(errno));
    return kFailed;
  }
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  t->file = openat(t->dir, kPenaltyFile, flags);
  std::string fault;
  if (t->file < 0) {
    if (errno == ENOENT) return use == Use::kWrite ? rebuild(t, "") : kNoTable;
    if (errno != ELOOP && errno != EISDIR) {
      note("penalty table " + file_path() + " cannot be opened: " + strerror(errno));
      return kFailed;
    }
    fault = errno == ELOOP ? "is a symbolic link" : "is a directory";
  } else {
    struct stat st;
    unsigned char header[kHeaderSize];
    if (fstat(t->file, &st) != 0) {
      fault = std::string("cannot be examined: ") + strerror(errno);
    } else if ((fault = file_fault(st)).empty() &&
               (!read_whole(t->file, header, sizeof header, 0) ||
                !decode_header(header, &t->header))) {
      fault = "has no valid header";
    }
  }
  if (fault.empty()) return kReady;
  if (!write) return kNeedsRepair;
  return rebuild(t, fault);
}

int PenaltyTable::rebuild(Open* t, const std::string& why) {
  if (t->file >= 0) close(t->file);
  t->file = -1;
  std::string what = "penalty table " + file_path() + (why.empty() ? "" : " " + why + ";");
  Header h;
  h.version = kVersion;
  h.buckets = kBuckets;
  h.ways = kWays;
  h.record_size = kRecordSize;
  unsigned char header[kHeaderSize];
  int fd = -1;
  // Made whole under another name and then renamed over the old one, so
  // that the name never holds half a table, and whatever was there (a
  // link, another's file) is replaced, never written through.
  unlinkat(t->dir, kNewFile, 0);
  bool ok = random_bytes(h.key, sizeof h.key) == 0;
  if (ok) {
    encode_header(h, header);
    fd = openat(t->dir, kNewFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0600);
    ok = fd >= 0 && fchmod(fd, 0600) == 0 && write_whole(fd, header, sizeof header, 0) &&
         ftruncate(fd, kFileSize) == 0 && renameat(t->dir, kNewFile, t->dir, kPenaltyFile) == 0;
  }
  if (!ok) {
    int error = errno;
    if (fd >= 0) close(fd);
    unlinkat(t->dir, kNewFile, 0);
    note(what + (why.empty() ? " cannot be made: " : " cannot be made anew: ") + strerror(error));
    return kFailed;
  }
  if (!why.empty()) note(what + " made anew");
  t->file = fd;
  t->header = h;
  return kReady;
}

int PenaltyTable::open_healthy(Open* t, Use use) {
  int r = open_table(t, use);
  if (r != kNeedsRepair) return r;
  t->close_all();
  return open_table(t, use == Use::kRead ? Use::kWriteExisting : use);
}

/// Looks `source` up in the open table: 1 with *out filled, 0 when it has
/// no record, -1 (noted).
int PenaltyTable::find_in(Open* t, const PenaltySource& source, PenaltyRecord* out) {
  unsigned char bucket[kBucketSize];
  if (!read_whole(t->file, bucket, sizeof bucket, bucket_offset(bucket_of(t->header.key, source)))) {
    note("penalty table " + file_path() + " cannot be read: " + strerror(errno));
    return -1;
  }
  for (uint32_t i = 0; i < kWays; i++) {
    PenaltyRecord rec;
    if (decode_record(bucket + i * kRecordSize, &rec) == Slot::kUsed && rec.source == source) {
      *out = rec;
      return 1;
    }
  }
  return 0;
}

int PenaltyTable::find(const PenaltySource& source, PenaltyRecord* out) {
  bool found = false;
  if (find_each(&source, 1, out, &found) != 0) return -1;
  return found ? 1 : 0;
}

int PenaltyTable::find_each(const PenaltySource* sources, int n, PenaltyRecord* out,
                            bool* found) {
  for (int i = 0; i < n; i++) found[i] = false;
  Open t;
  int r = open_healthy(&t, Use::kRead);
  if (r != kReady) return r == kNoTable ? 0 : -1;
  for (int i = 0; i < n; i++) {
    int f = find_in(&t, sources[i], &out[i]);
    if (f < 0) return -1;
    found[i] = f == 1;
  }
  return 0;
}

/// Changes the record of `source` in the open table. 0, or -1 (noted).
int PenaltyTable::change_in(Open* t, const PenaltySource& source, const PenaltyChange& change,
                            PenaltyRecord* out) {
  const off_t at = bucket_offset(bucket_of(t->header.key, source));
  unsigned char bucket[kBucketSize];
  if (!read_whole(t->file, bucket, sizeof bucket, at)) {
    note("penalty table " + file_path() + " cannot be read: " + strerror(errno));
    return -1;
  }
  int slot = -1, free_slot = -1, cheapest = -1;
  int64_t cheapest_worth = 0, cheapest_seen = 0;
  bool corrupt = false;
  PenaltyRecord chosen;
  for (uint32_t i = 0; i < kWays && slot < 0; i++) {
    PenaltyRecord rec;
    Slot kind = decode_record(bucket + i * kRecordSize, &rec);
    if (kind == Slot::kUsed && rec.source == source) {
      slot = static_cast<int>(i);
      chosen = rec;
    } else if (kind != Slot::kUsed) {
      corrupt = corrupt || kind == Slot::kCorrupt;
      if (free_slot < 0) free_slot = static_cast<int>(i);
    } else if (!change.keeps(rec)) {
      // The record worth least goes first; of equals, the one seen longest ago.
      int64_t worth = change.worth(rec);
      if (cheapest < 0 || worth < cheapest_worth ||
          (worth == cheapest_worth && rec.updated_ms < cheapest_seen)) {
        cheapest = static_cast<int>(i);
        cheapest_worth = worth;
        cheapest_seen = rec.updated_ms;
      }
    }
  }
  if (corrupt) {
    note("penalty table " + file_path() + " held a record this program never writes; dropped");
  }
  if (slot < 0) {
    slot = free_slot >= 0 ? free_slot : cheapest;
    chosen = PenaltyRecord();
    chosen.source = source;
  }
  change.apply(chosen);
  chosen.source = source;
  if (out != nullptr) *out = chosen;
  // A bucket of records to keep only: the new source is not recorded.
  if (slot < 0) return 0;
  unsigned char bytes[kRecordSize];
  encode_record(chosen, bytes);
  if (!write_whole(t->file, bytes, sizeof bytes, at + slot * static_cast<off_t>(kRecordSize))) {
    note("penalty table " + file_path() + " cannot be written: " + strerror(errno));
    return -1;
  }
  return 0;
}

int PenaltyTable::update(const PenaltySource& source, const PenaltyChange& change,
                         PenaltyRecord* out) {
  const PenaltyChange* changes[] = {&change};
  return update_each(&source, changes, 1, out);
}

int PenaltyTable::update_each(const PenaltySource* sources, const PenaltyChange* const* changes,
                              int n, PenaltyRecord* out) {
  Open t;
  if (open_healthy(&t, Use::kWrite) != kReady) return -1;
  for (int i = 0; i < n; i++) {
    if (change_in(&t, sources[i], *changes[i], out != nullptr ? &out[i] : nullptr) != 0) return -1;
  }
  return 0;
}

/// Every bucket of the open table, read into `all`. 0, or -1 (noted).
int PenaltyTable::read_all(Open* t, std::vector<unsigned char>* all) {
  all->resize(kBuckets * kBucketSize);
  if (read_whole(t->file, all->data(), all->size(), kHeaderSize)) return 0;
  note("penalty table " + file_path() + " cannot be read: " + strerror(errno));
  return -1;
}

int PenaltyTable::list(std::vector<PenaltyRecord>* out) {
  out->clear();
  Open t;
  int r = open_healthy(&t, Use::kRead);
  if (r != kReady) return r == kNoTable ? 0 : -1;
  std::vector<unsigned char> all;
  if (read_all(&t, &all) != 0) return -1;
  for (size_t i = 0; i < kBuckets * kWays; i++) {
    PenaltyRecord rec;
    if (decode_record(all.data() + i * kRecordSize, &rec) == Slot::kUsed) out->push_back(rec);
  }
  return 0;
}

int PenaltyTable::remove(bool (*match)(const PenaltyRecord& r, const void* context),
                         const void* context, int* removed) {
  *removed = 0;
  Open t;
  int r = open_healthy(&t, Use::kWriteExisting);
  if (r != kReady) return r == kNoTable ? 0 : -1;
  std::vector<unsigned char> all;
  if (read_all(&t, &all) != 0) return -1;
  const unsigned char empty[kRecordSize] = {};
  for (size_t i = 0; i < kBuckets * kWays; i++) {
    PenaltyRecord rec;
    if (decode_record(all.data() + i * kRecordSize, &rec) != Slot::kUsed || !match(rec, context)) {
      continue;
    }
    off_t at = static_cast<off_t>(kHeaderSize + i * kRecordSize);
    if (!write_whole(t.file, empty, sizeof empty, at)) {
      note("penalty table " + file_path() + " cannot be written: " + strerror(errno));
      return -1;
    }
    ++*removed;
  }
  return 0;
}
