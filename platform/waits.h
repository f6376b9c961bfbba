// The login dialogue's signals, and the waits that alone let them in.
//
// While the dialogue runs (a DialogueSignals object lives), the signals that
// end the run from outside (SIGHUP, as a dropped connection sends it, and
// SIGTERM) and the keyboard interrupts (SIGINT and SIGQUIT, Ctrl-C and
// Ctrl-\) are blocked everywhere but inside the waits below, which let them
// in atomically (ppoll with a signal mask); their handlers only note them.
// So no signal is lost, whenever it comes (one that comes between two waits
// is taken by the next), and none cuts off what the program does between
// two waits: a record, a hash, the answer to an attempt.
//
// A wait that notices an end signal ends the run there (DialogueSignals'
// end action) unless the endings are held (hold_endings): then it returns at
// once, and the run ends when the last hold goes. A keyboard interrupt
// breaks off a wait for input (Wake::kInterrupted), and is dropped by a
// pause.
//
// Without a DialogueSignals object the waits are plain waits that any
// signal whose handler runs breaks off.
#pragma once

#include <signal.h>

/// How a wait ended.
enum class Wake {
  kReady,        ///< the descriptor is ready (or hung up: the next read or write tells)
  kTimedOut,     ///< the time given has passed
  kInterrupted,  ///< a keyboard interrupt (outside the dialogue: any signal) broke it off
  kEnded,        ///< an end signal came while the endings are held
};

/// The dialogue's signals taken as notes, for the life of the object (see
/// above). A signal that the program inherited as ignored stays ignored
/// (a daemon that ignores hangups keeps its choice). One object at a time.
class DialogueSignals {
 public:
  /// `end` ends the run for an end signal (it gets the signal's number);
  /// it must not return.
  explicit DialogueSignals(void (*end)(int signal));
  /// As hand_over(): a signal that is still to come is not acted on here.
  ~DialogueSignals() { hand_over(); }
  DialogueSignals(const DialogueSignals&) = delete;
  DialogueSignals& operator=(const DialogueSignals&) = delete;

  /// Before the session: ends the run (the end action) when an end signal
  /// has come, noted or still pending; otherwise hands over.
  void end();

  /// The dialogue is over: SIGHUP and SIGTERM get their former actions
  /// back but stay blocked, so that one that comes now waits for whoever
  /// takes them next (the session passes it on to the shell) or goes with
  /// the run; the keyboard interrupts are only noted from now on, no
  /// longer blocked (a program started later gets them at their default).
  void hand_over();

  /// Before a session that a right password opened: hands over, and an end
  /// signal that came while the endings were held (noted) is raised again,
  /// to wait, blocked, for the session, which passes it on to the shell.
  /// So a client that hangs up right after its right password still gets
  /// its login and logout recorded.
  void pass_on();

 private:
  bool active_ = true;
  struct sigaction saved_[4] = {};  // the former actions of SIGHUP, SIGTERM, SIGINT, SIGQUIT
  bool installed_[4] = {};
};

/// The run is over and the process goes (called right before it exits):
/// ends the dialogue if one lives (as hand_over), drops an end signal that
/// waits, blocked (the run ended as it chose, and its exit status says
/// so), and from here on lets SIGHUP and SIGTERM act at once, as their
/// former actions say. A hangup that comes while the process goes then
/// ends it where it stands: nothing of the run is left to protect, and a
/// process stopped at its exit (a leak checker stops it by ptrace) would
/// otherwise never end when the hangup's SIGCONT cancels that stop.
void let_end_signals_in();

/// Waits until `fd` is ready for `events` (POLLIN, POLLOUT; 0 waits only
/// for a hangup) or until the monotonic clock (monotonic_ms) reaches
/// `deadline_ms` (0: no deadline; one that has passed leaves one look at
/// the descriptor, without waiting). With `interruptible`, a keyboard
/// interrupt breaks it off; otherwise one is left noted for the next wait
/// for input. An error of the wait itself is reported as kReady, for the
/// read or write that follows to tell.
Wake wait_for(int fd, short events, long long deadline_ms, bool interruptible);

/// Pauses until the monotonic clock reaches `end_ms`. An end signal ends
/// the run (the pause, while the endings are held: kEnded); keyboard
/// interrupts that come meanwhile, or were noted before and not yet taken,
/// are dropped. kTimedOut when the whole pause has passed.
Wake pause_until(long long end_ms);

/// A pause of `ms` from now, as pause_until.
void pause_ms(unsigned ms);

/// Holds the endings: until the matching release_endings(), a wait that
/// notices an end signal returns (kEnded) instead of ending the run, and
/// input counts as ended. Holds nest.
void hold_endings();

/// Lets go of one hold. When the last goes and an end signal has come
/// meanwhile, the run ends here.
void release_endings();

/// True while a hold lives.
bool endings_held();

/// True once an end signal has come during the dialogue (the run ends when
/// the endings are released).
bool ending_noted();

/// Holds back the signals that end the run from outside (SIGHUP and SIGTERM)
/// and holds the endings, for the life of the object: for records that
/// must be written whole once begun. One that comes meanwhile ends the run
/// when the object goes.
class EndSignalsHeld {
 public:
  EndSignalsHeld();
  ~EndSignalsHeld();
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

/// The end signal that has come during the dialogue (noted, or waiting
/// while blocked), or 0. Safe in a signal handler.
int end_signal_received();

/// Ends the run by `signal` as its default action would (the caller has
/// put back whatever must be put back first). Safe in a signal handler.
[[noreturn]] void die_by_signal(int signal);
