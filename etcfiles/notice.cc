#include "etcfiles/notice.h"

#include "etcfiles/etc_path.h"
#include "platform/streams.h"

int show_file(const char* name) {
  char buf[ETC_PATH_SIZE];
  if (etc_path(buf, sizeof buf, name) != 0) return -1;
  return show_path(buf);
}

int show_path(const char* path) {
  char buf[ETC_PATH_SIZE];
  TextFile file(path);
  if (!file.is_open()) return -1;
  // Each piece goes out as a terminated text: a NUL byte hides the rest of
  // its piece.
  while (file.read_piece(buf, sizeof buf) > 0) std_out().puts(buf);
  return 0;
}
