#pragma once
// Helpers shared by the command line's tests: environment changes undone at
// the end of a scope, and a Console over in-memory streams with scripted
// answers.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/style.hpp"
#include "kestrove_cli/cli/console_io.hpp"
#include "tests/support/scoped_env.hpp"

namespace kestrove::cli::testing {

using kestrove::testing::ScopedEnv;

/// A Console whose messages land in memory (plain text) and whose prompts
/// are answered from a script; prompts asked are recorded.
class FakeConsole {
 public:
  explicit FakeConsole(bool tty = false) {
    stream_ = open_memstream(&buf_, &len_);
    writer_ = std::make_unique<common::StyledWriter>(stream_, 0);
    console.err = writer_.get();
    console.stdin_tty = tty;
    console.stdout_tty = tty;
    console.ask = [this](const std::string& prompt) { return next(prompt, false); };
    console.ask_secret = [this](const std::string& prompt) { return next(prompt, true); };
  }
  ~FakeConsole() {
    std::fclose(stream_);
    std::free(buf_);
  }
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  /// Queues an answer; an empty queue answers end of input.
  void answer(const std::string& text) { answers_.push_back({PromptEnd::line, text}); }
  void answer_eof() { answers_.push_back({PromptEnd::eof, ""}); }
  void answer_interrupt() { answers_.push_back({PromptEnd::interrupted, ""}); }

  /// Everything written to the message stream so far.
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }
  /// The prompts asked, in order ("(secret) " before a prompt without echo).
  const std::vector<std::string>& prompts() const { return prompts_; }

  Console console;

 private:
  PromptAnswer next(const std::string& prompt, bool secret) {
    prompts_.push_back((secret ? "(secret) " : "") + prompt);
    if (answers_.empty()) return {PromptEnd::eof, ""};
    PromptAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  }

  std::FILE* stream_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::unique_ptr<common::StyledWriter> writer_;
  std::deque<PromptAnswer> answers_;
  std::vector<std::string> prompts_;
};

}  // namespace kestrove::cli::testing
