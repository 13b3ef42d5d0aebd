#pragma once
// The callbacks a Code host calls for the surfaces' requests.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_forms.hpp"

namespace kestrove::link {

/// A prompt from a surface: its text, attachments list and the index of the
/// message it replaces, when it edits one.
using CodePromptHandler = std::function<void(const std::string& text, const common::Json& attachments,
                                             std::optional<std::int64_t> edit_index)>;
/// A configuration change; unset values stay as they are.
using CodeConfigHandler = std::function<void(const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort,
                                             const std::optional<std::string>& mode)>;

/// The host's callbacks, set and read under one lock. Thread-safe.
class CodeHandlers {
 public:
  struct Set {
    CodePromptHandler prompt;
    std::function<void()> stop, create_pr, connected;
    CodeConfigHandler config;
    std::function<void(const common::Json&)> peer_message;
  };
  void on_prompt(CodePromptHandler handler);
  void on_stop(std::function<void()> handler);
  void on_create_pr(std::function<void()> handler);
  void on_config(CodeConfigHandler handler);
  void on_connected(std::function<void()> handler);
  void on_peer_message(std::function<void(const common::Json&)> handler);
  /// A copy, so a callback runs without the lock.
  Set get() const;

 private:
  mutable std::mutex mu_;
  Set set_;
};

}  // namespace kestrove::link
