// Notice files of the configuration directory (`issue`, `motd`).
#pragma once

/// Copies the notice file `name` of the configuration directory to standard
/// output, with CR LF line ends and without a final Ctrl-Z. Returns 0 when
/// it was shown (an empty file included), -1 when there is no such file.
int show_file(const char* name);

/// The same for the file at `path` (a system file such as /etc/nologin).
int show_path(const char* path);
