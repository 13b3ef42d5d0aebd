#include "kestrove_cli/engine/cancel_scope.hpp"

#include <utility>

namespace kestrove::engine {

namespace {
// The innermost live scope's own test: scopes live on their thread's stack
// in nesting order, so the pointer never outlives what it points at.
thread_local const std::function<bool()>* t_check = nullptr;
}  // namespace

ThreadCancelScope::ThreadCancelScope(std::function<bool()> check) : check_(std::move(check)), previous_(t_check) {
  t_check = &check_;
}

ThreadCancelScope::~ThreadCancelScope() { t_check = previous_; }

bool thread_cancel_requested() {
  if (t_check == nullptr || !*t_check) return false;
  try {
    return (*t_check)();
  } catch (...) {
    return false;
  }
}

}  // namespace kestrove::engine
