// The lookup's block reader against a plain reader that takes the file one
// byte at a time, as the text reader does, in pieces: the same whole lines,
// the same failures and the same accounts found, over many generated files.
//
// PW_DIFFERENTIAL_FILES sets how many files (default 1000), and
// PW_DIFFERENTIAL_SEED the first seed; a failure names the seed of its file.
#include "pwd/pieces.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pwd/hash_cost.h"
#include "pwd/passwd.h"
#include "pwd/sysio.h"
#include "tests/support/harness.h"

namespace {

// ---- the reference: the file read byte by byte under the text rules ----

/// A file's bytes read one at a time; reading the byte at `fail_at` (the
/// size of the file: the read that would find the end) fails.
class ReferenceReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kFailed = -2;

  ReferenceReader(const std::string& raw, size_t fail_at) : raw_(raw), fail_at_(fail_at) {}

  /// The next character under the text rules, kEnd or kFailed. A CR is
  /// looked past for a line feed, a Ctrl-Z for the end of the file.
  int get_text() {
    int c = byte_at(pos_);
    if (c < 0) return c;
    pos_++;
    if (c == '\r') {
      int next = byte_at(pos_);
      if (next == kFailed) return kFailed;
      if (next == '\n') {
        pos_++;
        return '\n';
      }
    } else if (c == 26) {
      int next = byte_at(pos_);
      if (next == kFailed || next == kEnd) return next;
    }
    return c;
  }

  /// The next piece: at most 255 characters, ending after a line feed.
  /// Its length (0 at the end), or -1 when a read failed.
  int read_piece(std::string* out) {
    out->clear();
    while (out->size() < 255) {
      int c = get_text();
      if (c == kFailed) return -1;
      if (c == kEnd) break;
      out->push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return static_cast<int>(out->size());
  }

 private:
  int byte_at(size_t i) const {
    if (i == fail_at_) return kFailed;
    if (i >= raw_.size()) return kEnd;
    return static_cast<unsigned char>(raw_[i]);
  }

  const std::string& raw_;
  size_t fail_at_;
  size_t pos_ = 0;
};

constexpr size_t kNoFailure = SIZE_MAX;

/// Lines as a reader gives them, without their line ends, and whether a
/// read failed after them.
struct Lines {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const Lines&) const = default;
};

/// The lines that may hold an account, as the byte reader gives them: each
/// piece that starts its line and is the whole of it, without its line
/// feed (shorter than 255 characters, or of 255 with nothing but its line
/// end after it); and whether a read failed after them. A line is counted
/// only once every byte that decides it has been read.
Lines reference_lines(const std::string& raw, size_t fail_at = kNoFailure) {
  Lines out;
  ReferenceReader r(raw, fail_at);
  std::string piece, next;
  bool line_start = true;
  int n;
  while ((n = r.read_piece(&piece)) > 0) {
    bool starts = line_start;
    // A piece short of 255 characters without a line feed ends the text.
    bool ended = piece.back() == '\n' || piece.size() < 255;
    line_start = ended;
    if (!ended) {
      // 255 characters without their line feed: whole only if it comes
      // next (or nothing does).
      int k = r.read_piece(&next);
      out.failed = k < 0;
      if (k < 0) break;
      if (k > 0) line_start = next.back() == '\n' || next.size() < 255;
      if (k > 0 && next != "\n") continue;
    }
    if (!starts) continue;
    if (piece.back() == '\n') piece.pop_back();
    out.lines.push_back(piece);
  }
  out.failed = out.failed || n < 0;
  return out;
}

/// The text as the byte reader gives it: all pieces joined.
std::string reference_text(const std::string& raw) {
  ReferenceReader r(raw, kNoFailure);
  std::string text, piece;
  while (r.read_piece(&piece) > 0) text += piece;
  return text;
}

bool same_name(const char* a, const char* b) {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  while (*a != '\0' && upper(*a) == upper(*b)) a++, b++;
  return upper(*a) == upper(*b);
}

/// A record as text, for comparing; "none" for no record.
std::string describe(const passwd_entry* e) {
  if (e == nullptr) return "none";
  return std::string(e->name) + "|" + e->password + "|" + std::to_string(e->uid) + "|" +
         std::to_string(e->gid) + "|" + e->fullname + "|" + e->home + "|" + e->shell + "|" +
         (e->ids_valid ? "plain" : "not plain");
}

/// What the byte reader's lookup finds: each piece parsed on its own, the
/// first account for which `wanted` holds wins; nothing when a read fails
/// first. Only a whole line is an account: a piece that does not start a
/// line never is, and a piece of 255 characters only when its line ends
/// right after it (the next piece is a line feed alone, or there is none).
/// The record as `describe` gives it, or with `password_only` its password
/// field.
template <typename Wanted>
std::string reference_first(const std::string& raw, size_t fail_at, Wanted wanted,
                            bool password_only = false) {
  ReferenceReader r(raw, fail_at);
  std::string piece;
  bool line_start = true;
  int n;
  while ((n = r.read_piece(&piece)) > 0) {
    bool starts = line_start;
    // A piece short of 255 characters without a line feed ends the text.
    bool ended = piece.back() == '\n' || piece.size() < 255;
    line_start = ended;
    if (!starts) continue;
    char line[PW_LINE_SIZE];
    memcpy(line, piece.data(), piece.size());
    line[piece.size()] = '\0';
    if (piece.back() == '\n') line[piece.size() - 1] = '\0';
    passwd_entry e;
    if (!pw_parse_line(line, &e)) continue;
    if (!ended) {
      // 255 characters without their line feed: whole only if it comes
      // next (or nothing does); `wanted` sees whole lines only.
      std::string next;
      int k = r.read_piece(&next);
      if (k < 0) return "none";
      if (k > 0) line_start = next.back() == '\n' || next.size() < 255;
      if (k > 0 && next != "\n") continue;
    }
    if (wanted(e)) return password_only ? e.password : describe(&e);
  }
  return "none";
}

std::string reference_lookup(const std::string& raw, const char* name, int32_t uid,
                             size_t fail_at = kNoFailure) {
  return reference_first(raw, fail_at, [&](const passwd_entry& e) {
    // An empty name is never an account's.
    return (name != nullptr && *name != '\0' && same_name(name, e.name)) ||
           (uid != -1 && e.uid == uid);
  });
}

/// The first of the dearest password fields that hold a hash (by
/// pw_hash_cost), or "none".
std::string reference_sample(const std::string& raw) {
  std::string best = "none";
  uint64_t best_cost = 0;
  reference_first(raw, kNoFailure, [&](const passwd_entry& e) {
    if (pw_hash_cost(e.password) > best_cost) {
      best_cost = pw_hash_cost(e.password);
      best = e.password;
    }
    return false;
  });
  return best;
}

// ---- the block reader, fed in chunks of random sizes ----

/// A file's bytes handed out in reads of random sizes; the read that
/// reaches `fail_at` fails.
struct ChunkedSource {
  const std::string* raw;
  size_t fail_at;
  size_t most;  // the largest chunk one read hands out
  std::mt19937* rng;
  size_t pos = 0;
};

ssize_t chunked_read(void* source, char* buf, size_t n) {
  ChunkedSource& s = *static_cast<ChunkedSource*>(source);
  if (s.pos == s.fail_at) return -1;
  size_t left = std::min(s.raw->size(), s.fail_at) - s.pos;
  size_t k = std::min({n, left, 1 + (*s.rng)() % s.most});
  memcpy(buf, s.raw->data() + s.pos, k);
  s.pos += k;
  return static_cast<ssize_t>(k);
}

Lines lines_of(PwPieces& reader) {
  Lines out;
  int r = reader.each_line([&](const char* p, size_t n) {
    out.lines.emplace_back(p, n);
    return false;
  });
  out.failed = r < 0;
  return out;
}

/// A block reader over `raw` with a buffer of random size and reads of
/// random sizes.
class ChunkedPieces {
 public:
  ChunkedPieces(const std::string& raw, size_t fail_at, std::mt19937& rng)
      : buf_(PwPieces::kSlack + 1 + rng() % 700),
        source_{&raw, fail_at, 1 + rng() % 600, &rng},
        reader_(chunked_read, &source_, buf_.data(), buf_.size()) {}
  PwPieces& reader() { return reader_; }

 private:
  std::vector<char> buf_;
  ChunkedSource source_;
  PwPieces reader_;
};

// ---- generated files ----

/// Awkward account files: lines around 255 characters long, CR LF and bare
/// line feeds, lone CRs, Ctrl-Z at the end and inside, NUL bytes, names in
/// other cases or that begin other names, ':' anywhere, overlong lines
/// whose later pieces look like accounts, numbers of every kind.
class FileMaker {
 public:
  explicit FileMaker(std::mt19937& rng) : rng_(rng) {}

  std::string file() {
    std::string out;
    int lines = pick(5) == 0 ? 60 + pick(300) : pick(14);
    for (int i = 0; i < lines; i++) out += line();
    if (pick(4) == 0) {
      // A last line of about a piece without a line end, so that a final
      // CR or Ctrl-Z falls where a piece is cut.
      std::string last = name() + fields();
      int to = 252 + pick(6);
      if (static_cast<int>(last.size()) < to) last += text(to - static_cast<int>(last.size()));
      out += last;
    }
    switch (pick(8)) {
      case 0:
        out += "\x1a";
        break;
      case 1:
        out += "\r";
        break;
      case 2:
        out += "\r\x1a";
        break;
      case 3:
        out += "\x1a\x1a";
        break;
      default:
        break;
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string name() {
    static const char* const kNames[] = {"bob",  "BOB",  "Bob", "bo",  "bobby", "",
                                         "#bob", " bob", "eve", "EvE", "b\xc9", "b\xe9",
                                         "root", "x",    "[a]", "{A}", "@",     "`"};
    return kNames[pick(sizeof kNames / sizeof kNames[0])];
  }

  std::string number() {
    static const char* const kNumbers[] = {"0",   "1",  "5",   "7",          "3001",       "",
                                           "-5",  " 7", "+7",  "7 ",         "007",        "0x0BB9",
                                           "abc", "00", "12x", "4294967296", "2147483648", "-1"};
    return kNumbers[pick(sizeof kNumbers / sizeof kNumbers[0])];
  }

  std::string text(int len) {
    static const char kChars[] = "abcXYZ019 ;:;/.#\r\x1a";
    std::string s;
    for (int i = 0; i < len; i++) {
      int r = pick(60);
      if (r == 0) {
        s += '\0';
      } else {
        s += kChars[pick(sizeof kChars - 1)];
      }
    }
    return s;
  }

  std::string ending() {
    switch (pick(20)) {
      case 0:
        return "\r";  // a lone CR: the line goes on
      case 1:
        return "\r\r\n";  // a CR left before the line end
      case 2:
        return "";  // runs into the next line
      case 3:
        return "\x1a\n";  // a Ctrl-Z that is text
      default:
        return pick(2) ? "\n" : "\r\n";
    }
  }

  std::string fields() {
    std::string s = ":" + (pick(3) ? std::string("HASH") : text(pick(3)));
    int more = pick(8);
    for (int i = 0; i < more; i++) s += ":" + (i < 2 ? number() : text(pick(12)));
    return s;
  }

  std::string line() {
    std::string s;
    switch (pick(6)) {
      case 0: {
        // An overlong line whose later piece starts with a name, the
        // boundary near where the pieces are cut.
        s = name() + fields();
        int to = (1 + pick(2)) * 255 + pick(7) - 3;
        if (static_cast<int>(s.size()) < to) s += std::string(to - s.size(), 'f');
        s += name() + fields();
        break;
      }
      case 1:
      case 2: {
        // Ends within a few characters of the length of a piece.
        s = name() + fields();
        int to = 250 + pick(11);
        if (static_cast<int>(s.size()) < to) s += text(to - static_cast<int>(s.size()));
        break;
      }
      default:
        s = name() + fields();
        break;
    }
    return s + ending();
  }

  std::mt19937& rng_;
};

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

const char* const kQueries[] = {"bob",  "BOB", "bOb", "bo",    "bobby", "",        "#bob",
                                " bob", "eve", "EVE", "b\xe9", "b\xc9", "root",    "x",
                                "[a]",  "{a}", "[A]", "@",     "`",     "bob:HASH"};
const int32_t kUids[] = {0, 1, 5, 7, -5, 3001, 12, -1};

}  // namespace

TEST(PiecesTest, TheBlockReaderReadsAsTheByteReaderDoes) {
  const int files = env_int("PW_DIFFERENTIAL_FILES", 1000);
  const unsigned first_seed = static_cast<unsigned>(env_int("PW_DIFFERENTIAL_SEED", 1));
  TempDir dir;
  ScopedEnv etc("ETC", dir.path().c_str());
  passwd_entry e;
  char line[PW_LINE_SIZE];
  for (int f = 0; f < files; f++) {
    const unsigned seed = first_seed + static_cast<unsigned>(f);
    SCOPED_TRACE("PW_DIFFERENTIAL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string raw = FileMaker(rng).file();
    const Lines want = reference_lines(raw);
    ASSERT_FALSE(want.failed);

    // The whole lines: of the bytes in memory, of the bytes read in chunks,
    // and of the text already read under the text rules.
    PwPieces in_memory(raw, true);
    ASSERT_EQ(lines_of(in_memory), want);
    ChunkedPieces chunked(raw, kNoFailure, rng);
    ASSERT_EQ(lines_of(chunked.reader()), want);
    const std::string text = reference_text(raw);
    PwPieces of_text(text, false);
    ASSERT_EQ(lines_of(of_text), want);

    // A read that fails anywhere, at the end included.
    const size_t fail_at = rng() % 4 == 0 ? raw.size() : rng() % (raw.size() + 1);
    ChunkedPieces failing(raw, fail_at, rng);
    ASSERT_EQ(lines_of(failing.reader()), reference_lines(raw, fail_at)) << "fail at " << fail_at;

    // What the lookups find.
    for (const char* name : kQueries) {
      SCOPED_TRACE(std::string("name ") + name);
      const std::string found = reference_lookup(raw, name, -1);
      PwPieces a(raw, true);
      ASSERT_EQ(describe(pw_lookup_pieces(a, name, -1, &e, line)), found);
      ChunkedPieces b(raw, kNoFailure, rng);
      ASSERT_EQ(describe(pw_lookup_pieces(b.reader(), name, -1, &e, line)), found);
      ASSERT_EQ(describe(pw_lookup_text(text, name, -1, &e, line)), found);
      ChunkedPieces c(raw, fail_at, rng);
      ASSERT_EQ(describe(pw_lookup_pieces(c.reader(), name, -1, &e, line)),
                reference_lookup(raw, name, -1, fail_at));
    }
    for (int32_t uid : kUids) {
      SCOPED_TRACE("uid " + std::to_string(uid));
      PwPieces a(raw, true);
      ASSERT_EQ(describe(pw_lookup_pieces(a, nullptr, uid, &e, line)),
                reference_lookup(raw, nullptr, uid));
      ChunkedPieces c(raw, fail_at, rng);
      ASSERT_EQ(describe(pw_lookup_pieces(c.reader(), "eve", uid, &e, line)),
                reference_lookup(raw, "eve", uid, fail_at));
    }

    // Now and then through the file itself, as the login and the tool read it.
    if (f % 10 != 0) continue;
    dir.write("passwd", raw);
    for (const char* name : kQueries) {
      SCOPED_TRACE(std::string("file, name ") + name);
      ASSERT_EQ(describe(pw_find_name(name)), reference_lookup(raw, name, -1));
    }
    for (int32_t uid : kUids) {
      ASSERT_EQ(describe(pw_find_uid(uid)), reference_lookup(raw, nullptr, uid)) << uid;
    }
    char hash[PW_LINE_SIZE];
    std::string sample = pw_sample_hash(hash, sizeof hash) == 0 ? hash : "none";
    ASSERT_EQ(sample, reference_sample(raw));
    PwTransaction t;
    ASSERT_EQ(t.begin(), 0);
    ASSERT_EQ(t.text(), text);
    ASSERT_EQ(describe(t.find_name("bob")), reference_lookup(raw, "bob", -1));
  }
}
