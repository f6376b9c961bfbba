// The text reader over a read function that the input drives: it decides
// how many bytes each read gives and which reads fail. Checked against a
// model of the text rules: CR LF reads as LF, a lone CR stays, a file's
// final Ctrl-Z is not read, and a failed read is reported as a failure by
// the call that met it, never taken for data or for the end.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/text_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// What the read function serves: the file's bytes, in the chunks and with
// the failures the script says.
struct Source {
  std::string data;
  size_t at = 0;
  std::vector<uint8_t> script;  // per read: 0 fails (EIO), 1 fails (EINTR), n > 1 gives n - 1
  size_t step = 0;
  bool failed = false;  // a read failed since the last reset
} g_src;

ssize_t scripted_read(int, void* buf, size_t n) {
  uint8_t op = g_src.step < g_src.script.size() ? g_src.script[g_src.step++] : 255;
  if (op <= 1) {
    g_src.failed = true;
    errno = op == 0 ? EIO : EINTR;
    return -1;
  }
  size_t give = std::min({n, static_cast<size_t>(op - 1), g_src.data.size() - g_src.at});
  memcpy(buf, g_src.data.data() + g_src.at, give);
  g_src.at += give;
  return static_cast<ssize_t>(give);
}

enum Op { kGetByte, kUnget, kGetText, kReadPiece, kGetByteWithin, kOps };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool is_file = in.ConsumeBool();
  g_src = Source();
  g_src.script = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
  std::vector<uint8_t> ops = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
  g_src.data = in.ConsumeRemainingBytesAsString();

  // The model: the bytes not yet taken, ungot ones in front. A file's bytes
  // are all there is; the reader's end comes when they are used up.
  std::deque<unsigned char> rest(g_src.data.begin(), g_src.data.end());
  auto model_text = [&]() -> int {
    if (rest.empty()) return TextReader::kEnd;
    int c = rest.front();
    rest.pop_front();
    if (c == '\r' && !rest.empty() && rest.front() == '\n') {
      rest.pop_front();
      return '\n';
    }
    if (c == 26 && is_file && rest.empty()) return TextReader::kEnd;
    return c;
  };

  char reader_buffer[4096];

  TextReader reader(ready_fd(), is_file, reader_buffer, scripted_read);
  int last_byte = -1;   // the byte the last get_byte took, for unget
  bool in_step = true;  // the model still knows which bytes are left
  // Ops from the input, then pieces until the input ends.
  for (size_t i = 0; i < ops.size() + g_src.data.size() + 4; i++) {
    Op op = i < ops.size() ? static_cast<Op>(ops[i] % kOps) : kReadPiece;
    g_src.failed = false;
    if (op == kGetByte || op == kGetByteWithin) {
      int c = op == kGetByte ? reader.get_byte() : reader.get_byte_within(0);
      if (g_src.failed) {
        // A terminal's dead line (EIO) is its end; anything else fails.
        bool end = !is_file && errno == EIO;
        FUZZ_CHECK(c == (end ? TextReader::kEnd : TextReader::kFailed), "get_byte gave %d", c);
        return 0;
      }
      int want = rest.empty() ? TextReader::kEnd : rest.front();
      if (in_step) FUZZ_CHECK(c == want, "get_byte gave %d, expected %d", c, want);
      if (!rest.empty()) rest.pop_front();
      last_byte = c >= 0 ? c : -1;
      continue;
    }
    if (op == kUnget) {
      if (last_byte >= 0) {
        reader.unget_byte(last_byte);
        rest.push_front(static_cast<unsigned char>(last_byte));
      }
      last_byte = -1;
      continue;
    }
    last_byte = -1;
    if (!is_file) {
      // A terminal's reading of line ends is its key reader's business;
      // here only: no crash, pieces well formed, failures not taken as data.
      char piece[300];
      piece[sizeof piece - 1] = '\x55';
      int n = op == kGetText ? reader.get_text() : reader.read_piece(piece, sizeof piece - 1);
      in_step = false;  // the model does not follow a terminal's line ends
      if (op != kGetText && n >= 0) {
        FUZZ_CHECK(n < static_cast<int>(sizeof piece) - 1 && piece[n] == '\0' &&
                       piece[sizeof piece - 1] == '\x55',
                   "read_piece gave %d", n);
        const void* lf = memchr(piece, '\n', static_cast<size_t>(n));
        FUZZ_CHECK(lf == nullptr || lf == piece + n - 1, "a piece goes on after its LF");
      }
      if (g_src.failed) {
        // Interrupted: a failure; a dead line (EIO): the end, after what
        // the piece had.
        if (errno == EINTR) FUZZ_CHECK(n < 0, "an interrupted read gave %d", n);
        return 0;
      }
      if (n == 0 || n == TextReader::kEnd) return 0;
      continue;
    }
    if (op == kGetText) {
      int c = reader.get_text();
      if (g_src.failed) {
        FUZZ_CHECK(c == TextReader::kFailed, "a failed read gave %d from get_text", c);
        return 0;
      }
      int want = model_text();
      FUZZ_CHECK(c == want, "get_text gave %d, expected %d", c, want);
      continue;
    }
    // read_piece with a size from the input (2 or more: one character and
    // the terminator).
    int piece_size = 2 + (i < ops.size() ? ops[i] / kOps : 253);
    std::vector<char> buf(static_cast<size_t>(piece_size) + 1, '\x55');
    int n = reader.read_piece(buf.data(), piece_size);
    FUZZ_CHECK(buf[static_cast<size_t>(piece_size)] == '\x55', "read_piece wrote past its size");
    if (g_src.failed) {
      FUZZ_CHECK(n == -1, "a failed read gave %d from read_piece", n);
      return 0;
    }
    std::string want;
    while (want.size() < static_cast<size_t>(piece_size - 1)) {
      int c = model_text();
      if (c == TextReader::kEnd) break;
      want += static_cast<char>(c);
      if (c == '\n') break;
    }
    FUZZ_CHECK(n >= 0 && buf[static_cast<size_t>(n)] == '\0', "read_piece gave %d", n);
    std::string got(buf.data(), static_cast<size_t>(n));
    FUZZ_CHECK(got == want, "read_piece gave %s, expected %s", shown(got).c_str(),
               shown(want).c_str());
    if (n == 0) return 0;
  }
  return 0;
}
