#pragma once
// The signals that stop the program: the user's interrupt (SIGINT, Ctrl-C),
// a termination request (SIGTERM: a cancelled CI job, a service manager) and
// a closed terminal (SIGHUP). One process-wide handler serves all three.
//
// Outside any StopScope a signal ends the child process groups the program
// started and then the program itself, by the signal's default action. Inside
// a StopScope (a run that can stop cleanly) the signal is counted, the stop
// callback asks the running work to cancel, and the blocking reads of the
// scope's thread fail with EINTR; the run ends by itself and its caller
// decides the exit status. While a PromptScope is alive, SIGINT only breaks
// that prompt's read: the prompt counts it as a refusal, not as a stop.
#include <pthread.h>

namespace kestrove::common {

/// Installs the handler of SIGINT, SIGTERM and SIGHUP for good (later calls
/// do nothing). Without it, the scopes below install it for their own life
/// and put the previous handling back afterwards. A signal the program
/// inherited as ignored (nohup, a background job) stays ignored. Any thread;
/// call early on the main thread.
void install_stop_handlers();

/// Called from the signal handler when a stop is counted: it must be
/// async-signal-safe (store to lock-free atomics, nothing more).
using StopCallback = void (*)();

/// The callback a counted stop calls (nullptr: none). Any thread.
void set_stop_callback(StopCallback callback);

/// While alive, SIGINT, SIGTERM and SIGHUP do not end the process (see the
/// header comment). With force_exit, a second signal ends the child groups
/// and the process at once, with status 128 + that signal (a run that does
/// not stop). Scopes nest; the innermost scope's thread is woken. Create on
/// the thread whose reads a signal must break (normally the main thread).
class StopScope {
 public:
  explicit StopScope(bool force_exit = false);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  bool previous_force_;
  pthread_t previous_thread_{};
  bool had_thread_ = false;
};

/// Number of stops counted since the last clear_stop(). Any thread.
int stop_count();
/// The first signal counted since the last clear_stop() (SIGINT, SIGTERM or
/// SIGHUP), 0 when none. Any thread.
int stop_signal();
/// Forgets earlier stops. Any thread.
void clear_stop();
/// The exit status of a run ended by signal sig: 128 + sig (130 for SIGINT).
int stop_exit_status(int sig);

/// Marks the calling thread as waiting for the user's answer at a prompt.
/// While alive, SIGINT breaks this thread's blocking read (EINTR) and sets
/// interrupted(), and is neither counted as a stop nor passed to the stop
/// callback; SIGTERM and SIGHUP are handled as usual and break the read too.
/// One prompt at a time; create and destroy on the reading thread.
class PromptScope {
 public:
  PromptScope();
  ~PromptScope();
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;

  /// Whether a signal broke this prompt.
  bool interrupted() const;
  /// A descriptor that becomes readable when a signal breaks this prompt.
  /// Waiting on it with the input (poll) closes the gap a check of
  /// interrupted() before a blocking read leaves: a signal that lands just
  /// after the check would otherwise leave the read waiting for ever. -1
  /// when no descriptor could be made.
  int wake_fd() const;
};

}  // namespace kestrove::common
