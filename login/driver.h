// The login program's entry procedure.
#pragma once

/// Failed attempts after which the program gives up.
constexpr int MAX_ATTEMPTS = 5;
/// Pause after a failed attempt.
constexpr unsigned RETRY_DELAY_MS = 5000;

using PauseFn = void (*)(unsigned ms);

/// What the daemon's command line asks for. Telnet daemons start a login
/// program as login(1): "-h HOST" names the remote host and "-p" asks to
/// keep the environment (which this program does anyway). Every other
/// argument is ignored.
struct LoginArgs {
  const char* remote_host = nullptr;  // -h HOST; nullptr when not given
  bool version = false;               // --version: print the version, do nothing else
};

LoginArgs parse_login_args(int argc, char** argv);

/// Runs the program: with --version prints its name and version and returns
/// 0; otherwise refuses unless started by the telnet daemon (which sets
/// TELNET_COMSPEC), greets, runs at most MAX_ATTEMPTS login attempts with
/// `pause` between them (and after a keyboard interrupt), and runs the
/// session of the user who passes. Returns the exit status: 0 after a
/// session or --version, 1 when refused or after the last failed attempt.
/// A hangup or termination request during the dialogue ends the run by
/// that signal (once the attempt under way, if any, is recorded).
int login_main(int argc, char** argv, PauseFn pause);
