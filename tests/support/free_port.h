// A TCP port for a daemon that a test or benchmark starts.
#pragma once

/// A free TCP port on 127.0.0.1 (free when asked; the daemon takes it next).
int free_port();
