#pragma once
// The exec guard: while a deny or ask rule on shell commands exists, each
// program a command starts, at any depth, is judged against those rules by
// its exact argument vector as the kernel starts it (common/exec_trace),
// instead of by reading the command's text. The text reader stays the first
// look: what it proves is refused or asked before anything starts; what it
// cannot prove runs under the guard.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exec_trace.hpp"

namespace kestrove::engine {

/// What a guarded run_command call carries to the shell tool.
struct ExecGuardPolicy {
  std::vector<std::string> deny;
  /// Ask rules (none in "bypassPermissions", where nobody is asked).
  std::vector<std::string> ask;
  /// Asks the user whether one program may start (detail names it, its
  /// arguments and the command it came from); called on the thread that
  /// runs the call. Unset where nobody can answer (a sub-agent).
  std::function<bool(const std::string& detail)> ask_user;
  /// Whether ask_user reaches someone (false: the refusal is not a
  /// person's answer).
  bool can_answer = true;
  /// One line of progress for the user ("blocked: ..."); any thread.
  std::function<void(const std::string&)> notice;
};

/// For the run_command call on the calling thread: the policy it runs
/// under (nullptr: no guard). Set for the scope of one call.
class ExecGuardScope {
 public:
  explicit ExecGuardScope(std::shared_ptr<const ExecGuardPolicy> policy);
  ~ExecGuardScope();
  ExecGuardScope(const ExecGuardScope&) = delete;
  ExecGuardScope& operator=(const ExecGuardScope&) = delete;
  static const std::shared_ptr<const ExecGuardPolicy>& current();

 private:
  std::shared_ptr<const ExecGuardPolicy> previous_;
};

/// Whether shell commands run under the guard with these lists: some deny
/// or ask rule is about shell commands. Pure.
bool exec_guard_wanted(const std::vector<std::string>& deny, const std::vector<std::string>& ask);

/// Why the guard cannot watch this command, "" when it can: the machine
/// does not allow it (common::exec_tracing_unavailable), or a program the
/// command starts first must trace (strace, gdb, ltrace) or gain
/// privileges through a set-user-id file (sudo, su, doas), which tracing
/// prevents. Thread-safe.
std::string exec_guard_unavailable(std::string_view command);

/// One guarded command's judge: called by the tracer's thread for each
/// program start. Thread-safe.
class ExecGuard {
 public:
  ExecGuard(std::shared_ptr<const ExecGuardPolicy> policy, std::string command);

  enum class Verdict { allow, deny, ask };
  struct Judgement {
    Verdict verdict = Verdict::allow;
    /// The rule that decided, as written.
    std::string rule;
    /// The program start as the user reads it: its arguments, quoted.
    std::string program;
    /// What the rule matched (a simple command's text), the key of an
    /// approval: the same text is not asked about twice in one command.
    std::string matched;
    /// An ask the user already declined in this command: refused again
    /// without a question.
    bool declined = false;
  };

  /// Judges one start by every name its program has: the executed file's
  /// name, argv[0]'s, and a rule's program when the file is that program
  /// (the same file, or one with the same contents). A script is also read
  /// as its interpreter running it; the dynamic loader as the program it
  /// loads. The most restrictive reading wins; an ask already approved in
  /// this command is an allow.
  Judgement judge(const common::ExecStart& start);

  /// The user allowed it: the same match is not asked about again.
  void approve(const Judgement& judgement);
  /// The user refused it: the same match is refused again unasked.
  void decline(const Judgement& judgement);

  /// The refusals so far, one line each, for the call's result.
  std::vector<std::string> refusals() const;
  /// Records one refusal's line.
  void refused(const std::string& line);

  const ExecGuardPolicy& policy() const { return *policy_; }
  const std::string& command() const { return command_; }

 private:
  struct FileId {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1;
    std::string path;
    std::string digest;  // of the contents, made when first needed
  };
  std::vector<std::string> names_of(const common::ExecStart& start, const std::string& path,
                                    const std::string& open_path);
  Judgement judge_argv(const std::vector<std::string>& argv, const std::vector<std::string>& names);
  bool same_contents(FileId& rule_file, const std::string& open_path, std::int64_t size);

  std::shared_ptr<const ExecGuardPolicy> policy_;
  std::string command_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, FileId>> rule_files_;  // program name, its file
  std::map<std::string, std::string> digests_;               // of started files, by dev:ino:size:mtime
  std::set<std::pair<std::string, std::string>> approved_;   // rule, matched text
  std::set<std::pair<std::string, std::string>> declined_;   // rule, matched text
  std::vector<std::string> refusals_;
};

/// The words of an argument vector as one shell line (each quoted where
/// needed), the form rules read. Pure.
std::string quoted_line(const std::vector<std::string>& argv);

}  // namespace kestrove::engine
