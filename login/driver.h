// The login program's entry procedure.
#pragma once

/// Failed attempts after which the program gives up.
constexpr int MAX_ATTEMPTS = 5;
/// Pause after a failed attempt, and after a keyboard interrupt.
constexpr unsigned RETRY_DELAY_MS = 5000;

using PauseFn = void (*)(unsigned ms);

/// Runs the program: refuses unless started by the telnet daemon (which
/// sets TELNET_COMSPEC), greets, runs at most MAX_ATTEMPTS login attempts
/// with `pause` between them, and runs the session of the user who passes.
/// Returns the exit status: 0 after a session, 1 when refused or after the
/// last failed attempt.
int login_main(PauseFn pause);

/// Handler of the keyboard-interrupt signals: pauses for RETRY_DELAY_MS,
/// then lets the program go on where it was.
void on_interrupt(int signal);
