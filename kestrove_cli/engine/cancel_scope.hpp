#pragma once
// The cancel test of the work running on this thread. The agent sets it
// around each tool call, so a tool that runs for long (a shell command) can
// stop as soon as the user interrupts, without every tool handler taking
// the flag as an argument.
#include <functional>

namespace kestrove::engine {

/// While alive, check is this thread's cancel test. Scopes nest (the
/// innermost one counts); create and destroy on the same thread. The scope
/// keeps its own copy of check (a lambda written in place may be passed);
/// check must be safe to call from this thread.
class ThreadCancelScope {
 public:
  explicit ThreadCancelScope(std::function<bool()> check);
  ~ThreadCancelScope();
  ThreadCancelScope(const ThreadCancelScope&) = delete;
  ThreadCancelScope& operator=(const ThreadCancelScope&) = delete;

 private:
  std::function<bool()> check_;
  const std::function<bool()>* previous_;
};

/// Whether the work on this thread was asked to stop: the innermost scope's
/// test, false without a scope (or when the test throws).
bool thread_cancel_requested();

}  // namespace kestrove::engine
