#include "kestrove_cli/tools/shell_guard.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrove::tools::shell_guard {

AskChannel::AskChannel() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

AskChannel::~AskChannel() {
  if (fd_ >= 0) ::close(fd_);
}

bool AskChannel::ask(const std::string& detail) {
  std::unique_lock lock(mu_);
  if (closed_ || fd_ < 0) return false;
  question_ = detail;
  answer_.reset();
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  cv_.wait(lock, [&] { return answer_.has_value() || closed_; });
  const bool yes = answer_.value_or(false);
  question_.reset();
  answer_.reset();
  return yes;
}

void AskChannel::serve(const std::function<bool(const std::string&)>& answer) {
  std::uint64_t count = 0;
  ssize_t ignored = ::read(fd_, &count, sizeof count);
  (void)ignored;
  std::string detail;
  {
    std::lock_guard lock(mu_);
    if (!question_ || answer_) return;
    detail = *question_;
  }
  // Asked without the lock held: the answer may take as long as the user.
  const bool yes = answer ? answer(detail) : false;
  std::lock_guard lock(mu_);
  answer_ = yes;
  cv_.notify_all();
}

void AskChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool AskChannel::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

std::string refusal_line(const engine::ExecGuard::Judgement& j, bool asked, bool answered_by_person) {
  if (j.verdict == engine::ExecGuard::Verdict::deny)
    return "Blocked by permission policy: " + j.program +
           " was refused when this command started it (deny rule " + j.rule + "). Do not retry it.";
  if (asked && answered_by_person)
    return "User declined: " + j.program + ", started by this command, did not run (ask rule " + j.rule + ").";
  return "Not run: " + j.program + ", started by this command, needs an approval that nobody can give here (ask rule " +
         j.rule + ").";
}

}  // namespace

Started start(const common::ProcessOptions& options, common::Child::Pipes pipes, const std::string& command,
              bool foreground, std::function<void(const std::string&)> refused, std::string* error) {
  Started out;
  const std::shared_ptr<const engine::ExecGuardPolicy>& policy = engine::ExecGuardScope::current();
  if (!policy) {
    out.plain = common::Child::spawn(options, pipes, error);
    return out;
  }
  out.guard = std::make_shared<engine::ExecGuard>(policy, command);
  if (foreground && policy->ask_user) out.asks = std::make_shared<AskChannel>();
  auto judge = [guard = out.guard, asks = out.asks, refused = std::move(refused)](const common::ExecStart& start) {
    engine::ExecGuard::Judgement j = guard->judge(start);
    if (j.verdict == engine::ExecGuard::Verdict::allow) return common::ExecVerdict::allow;
    bool asked = j.declined;
    if (j.verdict == engine::ExecGuard::Verdict::ask && asks && !j.declined) {
      asked = true;
      const std::string detail = j.program + "  (started by: " + guard->command() + "; ask rule " + j.rule + ")";
      if (asks->ask(detail)) {
        guard->approve(j);
        return common::ExecVerdict::allow;
      }
      guard->decline(j);
    }
    const std::string line = refusal_line(j, asked, guard->policy().can_answer);
    guard->refused(line);
    // The front end hears of it while the call runs; after that (a process
    // the command left behind, a background command) the refusal is in the
    // call's result or the shell's output alone.
    if (guard->policy().notice && asks && !asks->closed()) guard->policy().notice("blocked: " + j.program);
    if (refused) refused(line);
    return common::ExecVerdict::deny;
  };
  out.traced = common::TracedCommand::spawn(options, pipes, std::move(judge), error);
  return out;
}

std::string refusal_text(const Started& started) {
  if (!started.guard) return {};
  std::string out;
  for (const std::string& line : started.guard->refusals()) out += "\n" + line;
  return out;
}

}  // namespace kestrove::tools::shell_guard
