#include "login/prompts.h"

#include <string.h>

#include "platform/keyboard.h"
#include "platform/streams.h"

namespace {

char g_line[256];
char g_password[PASSWORD_MAX + 1];
// Standard input failed once (a signal broke off a line read): like a
// stream's error flag, it stays failed for the rest of the run.
bool g_input_failed = false;

class KeyboardSource : public KeySource {
 public:
  KeyboardSource() : reader_(std_in()) {}
  int next_key() override { return reader_.read_key(); }

 private:
  KeyReader reader_;
};

}  // namespace

const char* read_line(const char* prompt) {
  std_out().puts(prompt);
  std_out().flush();
  if (!g_input_failed) {
    char piece[sizeof g_line];
    int n = std_in().read_piece(piece, sizeof piece);
    if (n > 0) {
      memcpy(g_line, piece, static_cast<size_t>(n) + 1);
      if (g_line[n - 1] == '\n') g_line[n - 1] = '\0';
    } else if (n < 0) {
      g_input_failed = true;
    }
    explicit_bzero(piece, sizeof piece);
  }
  return g_line;
}

const char* edit_password(KeySource& keys, char* buf) {
  int count = 0;
  for (;;) {
    int code = keys.next_key();
    switch (code) {
      case 13:
      case 10:
        buf[count] = '\0';
        return buf;
      case 8:
      case 127:
        if (count > 0) count--;
        break;
      case 21:  // Ctrl-U
      case 27:  // Escape
        count = 0;
        break;
      default:
        // A failed read (-1) is kept as the byte 255, like any other code.
        if (count < PASSWORD_MAX) buf[count++] = static_cast<char>(code & 0xff);
        break;
    }
  }
}

const char* read_password(const char* prompt) {
  {
    // The terminal stops echoing before the prompt shows: keys sent as
    // soon as the prompt arrives must not be echoed or taken as a line.
    KeyboardSource keys;
    std_err().puts(prompt);
    std_err().flush();
    edit_password(keys, g_password);
  }
  std_err().puts("\r\n");
  std_err().flush();
  return g_password;
}

void forget_password() { explicit_bzero(g_password, sizeof g_password); }
