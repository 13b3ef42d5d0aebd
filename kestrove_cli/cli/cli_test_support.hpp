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

namespace kestrove::cli::testing {

/// Sets (value) or unsets (nullptr) environment variables until the end of
/// the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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
