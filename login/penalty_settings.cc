/*
 * Turns the text of the settings file into a PenaltySettings and maps numeric addresses to the
 * sources that penalties are counted for. read_penalty_settings loads the file into memory and
 * hands it to parse_penalty_settings, which splits it into lines and lets apply_setting check each
 * value before storing it, so a refused value leaves the earlier one standing. parse_network is
 * the single reader of addresses, used for exempt entries and by source_of and sources_of. It
 * clears the bits past the prefix, and in_network relies on that when it compares whole addresses
 * byte by byte.
 */
#include "login/penalty_settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "etcfiles/etc_path.h"
#include "platform/fd.h"

namespace {

constexpr char kFileName[] = "penalties";
constexpr int64_t kMostDurationS = 24 * 3600;  // a day: longer is a typo
constexpr int kMostDecay = 3600;               // a minute's penalty per second

// Counting '\r' as a blank lets a file with CR LF line ends read the same as one with LF.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

/// The next blank-separated word of `s`, taken off its front.
std::string_view next_word(std::string_view* s) {
  *s = trimmed(*s);
  size_t end = 0;
  while (end < s->size() && !is_blank((*s)[end])) end++;
  // Text that is empty or all blanks gives an empty word, which callers take as the end of the
  // value.
  std::string_view word = s->substr(0, end);
  s->remove_prefix(end);
  return word;
}

/// Plain decimal digits, at most nine of them. False for anything else.
bool parse_count(std::string_view text, int64_t* out) {
  // Nine digits make at most 999,999,999, so neither the sum below nor a later cast to int can
  // overflow. On failure `*out` is left untouched.
  if (text.empty() || text.size() > 9) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

/// "90" (seconds), or numbers each with its unit s, m or h ("90s", "10m",
/// "1h30m"), as milliseconds, from a second to a day.
bool parse_duration(std::string_view text, int64_t* ms) {
  int64_t seconds = 0;
  // A bare number is taken as seconds. If this fails, `seconds` is still 0 and the loop adds up
  // the parts: "1h30m" gives 3600 + 30 * 60 = 5400 seconds, stored as 5,400,000 ms.
  if (!parse_count(text, &seconds)) {
    if (text.empty()) return false;
    while (!text.empty()) {
      size_t digits = 0;
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
      int64_t n;
      // Refuses a last number without a unit ("1h30") and, because parse_count takes no empty
      // text, a unit without a number ("h").
      if (digits == text.size() || !parse_count(text.substr(0, digits), &n)) return false;
      char unit = text[digits];
      if (unit != 's' && unit != 'm' && unit != 'h') return false;
      seconds += n * (unit == 's' ? 1 : unit == 'm' ? 60 : 3600);
      // Checked after every part, so a long run of parts stops here before the sum can grow out of
      // range.
      if (seconds > kMostDurationS) return false;
      text.remove_prefix(digits + 1);
    }
  }
  if (seconds < 1 || seconds > kMostDurationS) return false;
  *ms = seconds * 1000;
  return true;
}

/// Clears the bits of `address` past `prefix`.
void mask(uint8_t* address, int prefix) {
  for (int i = 0; i < 16; i++) {
    // How many leading bits of byte i survive. With prefix 20, bytes 0 and 1 stay whole, byte 2
    // has keep 4 and is ANDed down to its upper four bits, and from byte 3 on keep is negative and
    // the byte becomes 0.
    int keep = prefix - 8 * i;
    if (keep >= 8) continue;
    address[i] = keep <= 0 ? 0 : static_cast<uint8_t>(address[i] & (0xff << (8 - keep)));
  }
}

/// One setting's value from `value` into `settings`; "" when it was taken,
/// otherwise what is wrong with it.
std::string apply_setting(std::string_view name, std::string_view value,
                          PenaltySettings* settings) {
  std::string_view rest = value;
  std::string_view word = next_word(&rest);
  // Settings with a single value demand exactly one word, so "90 s" is refused instead of being
  // read as 90.
  bool one_word = !word.empty() && trimmed(rest).empty();
  int64_t n = 0;
  if (name == "enabled") {
    if (one_word && (word == "yes" || word == "no")) {
      settings->enabled = word == "yes";
      return "";
    }
    return "needs yes or no";
  }
  // Pairs a name with the member it sets, so the three durations share one check and one message.
  struct Duration {
    const char* name;
    int64_t PenaltySettings::*field;
  };
  static const Duration kDurations[] = {{"threshold", &PenaltySettings::threshold_ms},
                                        {"failure", &PenaltySettings::failure_ms},
                                        {"maximum", &PenaltySettings::maximum_ms}};
  for (const Duration& d : kDurations) {
    if (name != d.name) continue;
    if (one_word && parse_duration(word, &n)) {
      settings->*d.field = n;
      return "";
    }
    return "needs a duration from 1s to 24h, such as 90s, 15m or 1h30m";
  }
  if (name == "decay") {
    // The unit may be written here, "60s" as well as "60". A lone "s" becomes empty and
    // parse_count refuses it.
    if (one_word && !word.empty() && word.back() == 's') word.remove_suffix(1);
    if (one_word && parse_count(word, &n) && n >= 1 && n <= kMostDecay) {
      settings->decay = static_cast<int>(n);
      return "";
    }
    return "needs the seconds of penalty that run out per minute, 1 to 3600";
  }
  struct Block {
    const char* name;
    int PenaltySettings::*field;
    int least, most;
  };
  // The bounds stay within the address length of each family, 32 and 128 bits, as mask and the
  // uint8_t prefix expect.
  static const Block kBlocks[] = {{"ipv4_block", &PenaltySettings::ipv4_block, 8, 32},
                                  {"ipv6_block", &PenaltySettings::ipv6_block, 32, 128},
                                  {"ipv6_site_block", &PenaltySettings::ipv6_site_block, 16, 128}};
  for (const Block& b : kBlocks) {
    if (name != b.name) continue;
    if (one_word && parse_count(word, &n) && n >= b.least && n <= b.most) {
      settings->*b.field = static_cast<int>(n);
      return "";
    }
    return "needs a prefix length from " + std::to_string(b.least) + " to " +
           std::to_string(b.most);
  }
  if (name == "connections") {
    if (one_word && parse_count(word, &n) && n <= kMostConnections) {
      settings->connections = static_cast<int>(n);
      return "";
    }
    return "needs the connections one source may have at once, 0 (no limit) to " +
           std::to_string(kMostConnections);
  }
  if (name == "exempt") {
    std::string wrong;
    // Starts again from the whole value, since this setting takes a list. Good entries are kept
    // even when others on the line are wrong, and several exempt lines add up, with the limit
    // counted over all of them.
    for (rest = value; !(word = next_word(&rest)).empty();) {
      PenaltySource net;
      if (!parse_network(word, &net)) {
        wrong += (wrong.empty() ? "'" : ", '") + std::string(word) + "'";
      } else if (settings->exempt.size() >= kMostExempt) {
        return "lists more than " + std::to_string(kMostExempt) +
               " networks in all; the rest are left out";
      } else {
        settings->exempt.push_back(net);
      }
    }
    if (!wrong.empty()) return "takes addresses and networks; " + wrong + " left out";
    return "";
  }
  return "is no setting";
}

}  // namespace

PenaltySettings parse_penalty_settings(std::string_view text, std::vector<std::string>* problems) {
  PenaltySettings settings;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    number++;
    // A '#' cuts the line wherever it stands, even inside a word.
    line = line.substr(0, line.find('#'));
    std::string_view value = trimmed(line);
    std::string_view name = next_word(&value);
    if (name.empty()) continue;
    std::string wrong = apply_setting(name, trimmed(value), &settings);
    if (!wrong.empty()) {
      // Names and values are the administrator's, but the log shows them:
      // only printable ASCII is quoted as it is.
      std::string shown;
      for (char c : name) shown += c > 32 && c < 127 ? c : '?';
      problems->push_back("line " + std::to_string(number) + ": '" + shown + "' " + wrong);
    }
  }
  // A maximum below the threshold would refuse nobody: a lowered maximum
  // must not switch the penalties off unawares.
  if (settings.threshold_ms > settings.maximum_ms) {
    problems->push_back("threshold " + duration_text(settings.threshold_ms) + " is above maximum " +
                        duration_text(settings.maximum_ms) + "; the maximum is the threshold");
    // Done after the last line, so the order of the two settings does not matter. A file with only
    // "maximum 1m" meets the default threshold of 90s and brings it down to 60,000 ms.
    settings.threshold_ms = settings.maximum_ms;
  }
  return settings;
}

PenaltySettings read_penalty_settings(std::vector<std::string>* problems) {
  char path[ETC_PATH_SIZE];
  if (etc_path(path, sizeof path, kFileName) != 0) return PenaltySettings();
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal there from becoming the controlling one.
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT) {
      problems->push_back(std::string(path) + " cannot be read: " + strerror(errno) +
                          "; the defaults are used");
    }
    return PenaltySettings();
  }
  // Read a piece at a time into room for the whole file, made once: every
  // connection reads it before its prompt, where a deep stack, or a string
  // that grows in steps (and leaves the steps behind as holes), would cost
  // each waiting connection a page.
  std::string text;
  struct stat st;
  // The size only serves to reserve memory. The loop below does its own check, as the file may
  // grow after this call.
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) <= kMostSettingsBytes) {
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char piece[512];
  for (;;) {
    ssize_t n = read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problems->push_back(std::string(path) + " cannot be read: " + strerror(errno) +
                          "; the defaults are used");
      // What was read before the error is dropped: half a file could lack the very lines that
      // matter.
      return PenaltySettings();
    }
    if (n == 0) break;
    text.append(piece, static_cast<size_t>(n));
    if (text.size() > kMostSettingsBytes) {
      problems->push_back(std::string(path) + " is larger than " +
                          std::to_string(kMostSettingsBytes / 1024) +
                          " KiB; the defaults are used");
      return PenaltySettings();
    }
  }
  // Collected apart so that each message can be given the path in front.
  std::vector<std::string> found;
  PenaltySettings settings = parse_penalty_settings(text, &found);
  for (const std::string& f : found) problems->push_back(std::string(path) + " " + f);
  return settings;
}

bool parse_network(std::string_view text, PenaltySource* out) {
  // inet_pton gets a C string and would stop at a NUL, accepting an address with other bytes after
  // it.
  if (text.find('\0') != std::string_view::npos) return false;
  size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  // -1 stands for "no prefix given", which is distinct from a written "/0".
  int64_t prefix = -1;
  if (slash != std::string_view::npos && !parse_count(text.substr(slash + 1), &prefix)) {
    return false;
  }
  PenaltySource s;
  if (inet_pton(AF_INET, address.c_str(), s.address) == 1) {
    s.family = 4;
    s.prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), s.address) == 1) {
    s.family = 6;
    s.prefix = 128;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(s.address, kMapped, sizeof kMapped) == 0) {
      // ::ffff:a.b.c.d is how an IPv6 socket names an IPv4 client.
      memmove(s.address, s.address + 12, 4);
      memset(s.address + 4, 0, 12);
      s.family = 4;
      s.prefix = 32;
      if (prefix >= 0) prefix -= 96;
      if (slash != std::string_view::npos && prefix < 0) return false;
    }
  } else {
    return false;
  }
  if (prefix > s.prefix) return false;
  if (prefix >= 0) s.prefix = static_cast<uint8_t>(prefix);
  // For IPv4 this also zeroes bytes 4 to 15, so equal networks have equal arrays.
  mask(s.address, s.prefix);
  *out = s;
  return true;
}

bool source_of(std::string_view address, const PenaltySettings& settings, PenaltySource* out) {
  if (address.find('/') != std::string_view::npos || !parse_network(address, out)) return false;
  out->prefix = static_cast<uint8_t>(out->family == 4 ? settings.ipv4_block : settings.ipv6_block);
  mask(out->address, out->prefix);
  return true;
}

int sources_of(std::string_view address, const PenaltySettings& settings,
               PenaltySource (&out)[kMostTiers]) {
  PenaltySource host;
  if (address.find('/') != std::string_view::npos || !parse_network(address, &host)) return 0;
  int n = 0;
  out[n++] = host;
  const int block = host.family == 4 ? settings.ipv4_block : settings.ipv6_block;
  for (int prefix : {block, host.family == 6 ? settings.ipv6_site_block : block}) {
    // Adds only a tier wider than the last. With the default settings an IPv6 address gives /128,
    // /64 and /48, and an IPv4 address just its /32. For IPv4 the list holds the block twice, and
    // the second is dropped here.
    if (prefix >= out[n - 1].prefix) continue;
    out[n] = host;
    out[n].prefix = static_cast<uint8_t>(prefix);
    mask(out[n].address, prefix);
    n++;
  }
  return n;
}

PenaltySettings tier_settings(const PenaltySettings& settings, int tier) {
  PenaltySettings s = settings;
  // Doubles once per tier: 90s gives 180s for tier 1 and 360s for tier 2, while 5m with a maximum
  // of 10m stays at 10m for both.
  for (int i = 0; i < tier; i++) s.threshold_ms = std::min(s.threshold_ms * 2, s.maximum_ms);
  return s;
}

bool in_network(const PenaltySource& host, const PenaltySource& network) {
  // A `host` with a shorter prefix than the network covers more than the network does, so it
  // cannot lie in it.
  if (host.family != network.family || host.prefix < network.prefix) return false;
  uint8_t masked[16];
  memcpy(masked, host.address, sizeof masked);
  mask(masked, network.prefix);
  return memcmp(masked, network.address, sizeof masked) == 0;
}

bool exempt(const PenaltySettings& settings, const PenaltySource& host) {
  for (const PenaltySource& net : settings.exempt) {
    if (in_network(host, net)) return true;
  }
  return false;
}

std::string source_text(const PenaltySource& s) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(s.family == 4 ? AF_INET : AF_INET6, s.address, text, sizeof text);
  std::string out = text;
  if (s.prefix != (s.family == 4 ? 32 : 128)) {
    out += '/';
    out += std::to_string(s.prefix);
  }
  return out;
}

std::string duration_text(int64_t ms) {
  // Rounds up, so 1 ms left shows as "1s" and only zero gives "0s".
  int64_t s = (ms + 999) / 1000;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s % 3600 >= 60) out += std::to_string(s % 3600 / 60) + "m";
  if (s % 60 != 0 || out.empty()) out += std::to_string(s % 60) + "s";
  return out;
}
