// A TCP port for a daemon that a test or benchmark starts.
#pragma once

/// A TCP port on 127.0.0.1 that is free when asked, for a daemon to take
/// next. It lies outside the range of the local ports that the kernel
/// gives connections (ip_local_port_range), so that no client of another
/// test, connecting meanwhile, can take it before the daemon does.
int free_port();
