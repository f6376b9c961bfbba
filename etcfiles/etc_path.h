// Paths of the files in the configuration directory named by ETC.
#pragma once

#include <stddef.h>

/// Size of a configuration-directory path buffer (255 characters and the
/// terminator).
constexpr size_t ETC_PATH_SIZE = 256;

/// Builds "$ETC/file" into `buf` (`size` bytes, normally ETC_PATH_SIZE).
/// An ETC set to the empty text names the root directory. Returns 0, or -1
/// when ETC is not set or the path does not fit: a cut path could name
/// another file, so there is then no path at all.
int etc_path(char* buf, size_t size, const char* file);
