// Shared by the fuzz targets: simple models of the text rules, checks that
// stop the run with a message, and a private configuration directory.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

/// Stops the run (libFuzzer saves the input) when `ok` is false.
#define FUZZ_CHECK(ok, ...)                                                    \
  do {                                                                         \
    if (!(ok)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #ok); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fprintf(stderr, "\n");                                                   \
      abort();                                                                 \
    }                                                                          \
  } while (0)

/// A file's bytes as the text rules read them: a Ctrl-Z that is the last
/// byte is not read, each CR LF pair reads as one LF, a lone CR stays.
std::string text_of_file(const std::string& bytes);

/// `text` cut as read_piece cuts it: pieces of at most size - 1 characters,
/// each ending after the first line feed.
std::vector<std::string> pieces_of(const std::string& text, size_t size);

/// `text` as a text stream writes it: every LF as CR LF.
std::string with_crlf(const std::string& text);

/// A fresh directory for the run (on a memory file system when there is
/// one), set as ETC; made once per process.
const std::string& fuzz_etc();

/// Writes `bytes` as the file `name` of fuzz_etc(), or removes it when
/// `exists` is false.
void put_etc_file(const std::string& name, const std::string& bytes, bool exists = true);

/// The file's bytes, or "<missing>".
std::string read_etc_file(const std::string& name);

/// A printable form of `s` for messages.
std::string shown(const std::string& s);
