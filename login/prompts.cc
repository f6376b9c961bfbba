#include "login/prompts.h"

#include <string.h>

#include "login/timeout.h"
#include "platform/waits.h"

namespace {

constexpr int kEnter = 13;
constexpr int kLineFeed = 10;
constexpr int kBackspace = 8;
constexpr int kDelete = 127;
constexpr int kCtrlD = 4;
constexpr int kCtrlU = 21;
constexpr int kEscape = 27;
constexpr int kBroken = -1;  // a key read that a keyboard interrupt broke off

char g_line[256];
char g_password[PASSWORD_MAX + 1];
bool g_cut_off = false;  // the last prompt got no answer (prompt_cut_off)

class KeyboardSource : public KeySource {
 public:
  KeyboardSource() : reader_(std_in()) {}
  int next_key() override {
    int code = reader_.read_key();
    if (code == kEnter && reader_.ended()) return kEnded;
    if (code == KeyReader::kExtended && reader_.scan_code_next()) return kExtendedKey;
    return code;
  }
  bool key_waiting() const override { return reader_.key_waiting(); }
  bool on_terminal() const { return reader_.on_terminal(); }

 private:
  KeyReader reader_;
};

/// Takes back the last character of buf[0, count), all bytes of a UTF-8
/// one, and shows it (a control byte, shown as ^X, takes two columns). The
/// new count.
int erase_last(OutStream& echo, const char* buf, int count) {
  if (count == 0) return 0;
  do {
    count--;
  } while (count > 0 && (static_cast<unsigned char>(buf[count]) & 0xc0) == 0x80);
  echo.puts(static_cast<unsigned char>(buf[count]) < 32 ? "\b\b  \b\b" : "\b \b");
  return count;
}

/// Shows the name's character `c` as typed: a control byte (Tab, Ctrl-A)
/// as ^I, ^A, which moves the cursor as the user expects and sends the
/// terminal no command.
void echo_name_byte(OutStream& echo, char c) {
  if (static_cast<unsigned char>(c) < 32) {
    char shown[2] = {'^', static_cast<char>(c + '@')};
    echo.write(shown, 2);
  } else {
    echo.write(&c, 1);
  }
}

/// The name line from the keys of a terminal, echoed, asked again after a
/// Ctrl-D on an empty line.
NameEnd read_name_keys(KeyboardSource& keys, const char* prompt, char* line, int size) {
  for (;;) {
    NameEnd end = edit_name(keys, std_out(), line, size);
    if (end != NameEnd::kAskAgain) return end;
    std_out().puts("\n");
    std_out().puts(prompt);
    std_out().flush();
  }
}

/// The name line under the text rules, from a pipe or a file.
NameEnd read_name_text(char* line, int size) {
  int n = std_in().read_piece(line, size);
  if (n == TextReader::kTimeout) return NameEnd::kTimedOut;
  if (n < 0) return NameEnd::kFailed;
  if (n == 0) return NameEnd::kEnded;
  if (line[n - 1] == '\n') line[n - 1] = '\0';
  return NameEnd::kEnter;
}

/// A keyboard interrupt broke off a prompt: what was typed before it goes
/// (the terminal has dropped what it had not passed on yet), and the
/// dialogue pauses; the prompt then starts over.
void after_interrupt() {
  std_in().discard_buffered();
  pause_for_interrupt();
}

/// The time ran out at a prompt: the run ends there, unless an attempt's
/// endings are held or the caller ends it itself (`timed_out`, then set);
/// the prompt is then cut off.
void time_up_at_prompt(bool* timed_out) {
  if (timed_out != nullptr) {
    *timed_out = true;
  } else {
    login_time_up();
  }
  g_cut_off = true;
}

}  // namespace

NameEnd edit_name(KeySource& keys, OutStream& echo, char* buf, int size) {
  int count = 0;
  for (;;) {
    int code = keys.next_key();
    switch (code) {
      case kEnter:
      case kLineFeed:
      case kBroken:
        buf[count] = '\0';
        echo.puts("\n");
        return code == kBroken ? NameEnd::kFailed : NameEnd::kEnter;
      case KeySource::kEnded:
        return NameEnd::kEnded;
      case KeyReader::kTimedOut:
        return NameEnd::kTimedOut;
      case kCtrlD:
        if (count == 0) return NameEnd::kAskAgain;
        break;
      case kBackspace:
      case kDelete:
        count = erase_last(echo, buf, count);
        break;
      case kCtrlU:
      case kEscape:
        while (count > 0) count = erase_last(echo, buf, count);
        break;
      case KeySource::kExtendedKey:
        keys.next_key();  // its scan code: a cursor or function key is no text
        break;
      default:
        // Every other byte is part of the name, control bytes (Tab, Ctrl-A)
        // included, as a line through a pipe keeps them: the same keys give
        // the same name on either input. A NUL cannot be part of one.
        if (code <= 0 || code > 255 || count >= size - 1) break;
        buf[count++] = static_cast<char>(code);
        echo_name_byte(echo, buf[count - 1]);
        break;
    }
    if (!keys.key_waiting()) echo.flush();
  }
}

const char* read_line(const char* prompt, bool* timed_out) {
  g_cut_off = false;
  // On a terminal, key mode comes before the prompt: keys sent as soon as
  // it shows are read by the program, not echoed by the terminal.
  KeyboardSource keys;
  for (;;) {
    std_out().puts(prompt);
    std_out().flush();
    char line[sizeof g_line];
    NameEnd end = keys.on_terminal() ? read_name_keys(keys, prompt, line, sizeof line)
                                     : read_name_text(line, sizeof line);
    if (end == NameEnd::kEnter) memcpy(g_line, line, strlen(line) + 1);
    explicit_bzero(line, sizeof line);
    if (end == NameEnd::kFailed) {
      after_interrupt();
      continue;
    }
    if (end == NameEnd::kTimedOut) {
      explicit_bzero(g_line, sizeof g_line);
      time_up_at_prompt(timed_out);
    }
    // Input that ended for an end signal, while the endings are held, is
    // no answer either.
    if (end == NameEnd::kEnded && ending_noted()) g_cut_off = true;
    return g_line;
  }
}

PasswordEnd edit_password(KeySource& keys, char* buf) {
  int count = 0;
  for (;;) {
    int code = keys.next_key();
    switch (code) {
      case kEnter:
      case kLineFeed:
      case KeySource::kEnded:
        buf[count] = '\0';
        return PasswordEnd::kEnter;
      case kBroken:
        explicit_bzero(buf, static_cast<size_t>(count) + 1);
        return PasswordEnd::kInterrupted;
      case KeyReader::kTimedOut:
        explicit_bzero(buf, static_cast<size_t>(count) + 1);
        return PasswordEnd::kTimedOut;
      case kBackspace:
      case kDelete:
        if (count > 0) count--;
        break;
      case kCtrlU:
      case kEscape:
        count = 0;
        break;
      default:
        // The first code of an extended key is kept as 224, like any other
        // code.
        if (count < PASSWORD_MAX) buf[count++] = static_cast<char>(code & 0xff);
        break;
    }
  }
}

const char* read_password(const char* prompt, bool* timed_out) {
  g_cut_off = false;
  {
    // The terminal stops echoing before the prompt shows: keys sent as
    // soon as the prompt arrives must not be echoed or taken as a line.
    KeyboardSource keys;
    for (;;) {
      std_err().puts(prompt);
      std_err().flush();
      PasswordEnd end = edit_password(keys, g_password);
      if (end == PasswordEnd::kInterrupted) {
        std_err().puts("\r\n");
        after_interrupt();
        continue;
      }
      if (end == PasswordEnd::kTimedOut) {
        forget_password();
        time_up_at_prompt(timed_out);
      }
      if (end == PasswordEnd::kEnter && ending_noted()) g_cut_off = true;
      break;
    }
  }
  // Not flushed here: the line end leaves with the answer to the password
  // (line buffering flushes it where output is not held).
  std_err().puts("\r\n");
  return g_password;
}

void forget_password() { explicit_bzero(g_password, sizeof g_password); }

bool prompt_cut_off() { return g_cut_off; }

PromptTerminal::PromptTerminal() : mode_(std_in().fd(), true) {}

void PromptTerminal::end() {
  if (!held_) return;
  held_ = false;
  drop_typed_ahead(std_in());
  mode_.end();
}
