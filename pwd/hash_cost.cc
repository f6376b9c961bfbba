#include "pwd/hash_cost.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The base-64 alphabet of the hash texts ("./0-9A-Za-z"): the parameters of
// several methods are written in it.
constexpr char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/// The value of one base-64 character, or -1.
int b64(char c) {
  const char* p = c != '\0' ? strchr(kItoa64, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kItoa64) : -1;
}

// Nanoseconds per unit of each method's cost parameter, measured with
// libxcrypt on one core of an x86-64 machine; only their ratios matter. The
// login takes the dearest as the reference that every failed attempt pays
// for, so a ratio that is far off would make a cheaper-ranked hash the
// dearer one in fact.
constexpr uint64_t kDesNs = 5000;              // 25 DES rounds
constexpr uint64_t kBsdiNsPerRound = 105;      // "_": its count of DES rounds
constexpr uint64_t kMd5Ns = 100000;            // "$1$": 1000 fixed rounds
constexpr uint64_t kShaNsPerRound = 180;       // "$5$", "$6$": rounds=N (5000)
constexpr uint64_t kBcryptNsPerRound = 42000;  // "$2b$NN$": 2^NN rounds
constexpr uint64_t kScryptNsPerBlock = 120;    // "$y$", "$gy$", "$7$": N * r blocks
constexpr uint64_t kSha1NsPerRound = 460;      // "$sha1$N$": N rounds
constexpr uint64_t kShaDefaultRounds = 5000;
constexpr uint64_t kMost = UINT64_MAX / 4;  // a cost too large to write

uint64_t times(uint64_t a, uint64_t b) { return b != 0 && a > kMost / b ? kMost : a * b; }

/// "rounds=N$" after the prefix of "$5$" and "$6$"; the default without it.
uint64_t sha_rounds(const char* p) {
  if (strncmp(p, "rounds=", 7) != 0) return kShaDefaultRounds;
  char* end;
  unsigned long long n = strtoull(p + 7, &end, 10);
  if (*end != '$') return kShaDefaultRounds;
  // The methods clamp the count to 1000 .. 999999999.
  if (n < 1000) n = 1000;
  if (n > 999999999) n = 999999999;
  return n;
}

/// yescrypt's parameters after "$y$" or "$gy$": a flags character, then N's
/// log2 less one and r less one, each one character for the usual values.
/// Each character is read only once the one before it was no terminator:
/// a field may end anywhere among them.
uint64_t yescrypt_blocks(const char* p) {
  int flags = b64(p[0]);
  int n_log2 = flags < 0 ? -1 : b64(p[1]);
  int r = n_log2 < 0 ? -1 : b64(p[2]);
  if (r < 0) return 0;  // cut short or not parameters: no hash the methods compute
  n_log2 += 1;
  if (n_log2 > 40) return kMost / kScryptNsPerBlock;
  return times(uint64_t{1} << n_log2, static_cast<uint64_t>(r) + 1);
}

/// scrypt's "$7$": N's log2, then r in five characters (low first).
uint64_t scrypt_blocks(const char* p) {
  int n_log2 = b64(p[0]);
  if (n_log2 < 0) return 0;  // cut short or not parameters: no hash the method computes
  uint64_t r = 0;
  for (int i = 0; i < 5; i++) {
    int v = b64(p[1 + i]);
    if (v < 0) return 0;
    r |= static_cast<uint64_t>(v) << (6 * i);
  }
  if (n_log2 > 40) return kMost / kScryptNsPerBlock;
  return times(uint64_t{1} << n_log2, r);
}

}  // namespace

uint64_t pw_hash_cost(const char* field) {
  const char* h = field + strspn(field, "!");
  size_t len = strlen(h);
  if (len < 2 || h[0] == '*') return 0;
  // The traditional DES form, and its longer "bigcrypt" kin (13 characters,
  // then 11 more per 8 characters of the key).
  if (h[0] != '$' && h[0] != '_') return len >= 13 && (len - 2) % 11 == 0 ? kDesNs : 0;
  if (h[0] == '_') {
    // "_" and the count of rounds in four characters, low first.
    uint64_t count = 0;
    for (int i = 0; i < 4; i++) {
      int v = b64(h[1 + i]);
      if (v < 0) return 0;
      count |= static_cast<uint64_t>(v) << (6 * i);
    }
    return times(count, kBsdiNsPerRound);
  }
  if (strncmp(h, "$1$", 3) == 0) return kMd5Ns;
  if (strncmp(h, "$5$", 3) == 0 || strncmp(h, "$6$", 3) == 0) {
    return times(sha_rounds(h + 3), kShaNsPerRound);
  }
  if (h[1] == '2' && h[2] != '\0' && h[3] == '$') {  // $2a$, $2b$, $2x$, $2y$
    int cost = atoi(h + 4);
    if (cost < 4 || cost > 31) return 0;
    return times(uint64_t{1} << cost, kBcryptNsPerRound);
  }
  if (strncmp(h, "$y$", 3) == 0) return times(yescrypt_blocks(h + 3), kScryptNsPerBlock);
  if (strncmp(h, "$gy$", 4) == 0) return times(yescrypt_blocks(h + 4), kScryptNsPerBlock);
  if (strncmp(h, "$7$", 3) == 0) return times(scrypt_blocks(h + 3), kScryptNsPerBlock);
  if (strncmp(h, "$sha1$", 6) == 0) {
    // "$sha1$N$": N rounds of HMAC-SHA1.
    unsigned long long n = strtoull(h + 6, nullptr, 10);
    return times(n != 0 ? n : 1, kSha1NsPerRound);
  }
  if (strncmp(h, "$md5", 4) == 0) return kMd5Ns;
  if (strncmp(h, "$3$", 3) == 0) return kDesNs;
  return 0;  // a method nobody can check here
}
