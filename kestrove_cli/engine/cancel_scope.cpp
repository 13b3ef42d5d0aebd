#include "kestrove_cli/engine/cancel_scope.hpp"

namespace kestrove::engine {

namespace {
thread_local const std::function<bool()>* t_check = nullptr;
}  // namespace

ThreadCancelScope::ThreadCancelScope(const std::function<bool()>& check) : previous_(t_check) {
  t_check = &check;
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
