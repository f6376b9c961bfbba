/*
 * Joins the ETC directory and a file name, and fails rather than hand back a cut path.
 */
#include "etcfiles/etc_path.h"

#include <stdio.h>
#include <stdlib.h>

int etc_path(char* buf, size_t size, const char* file) {
  const char* etc = getenv("ETC");
  if (etc == nullptr || size == 0) return -1;
  int n = snprintf(buf, size, "%s/%s", etc, file);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}
