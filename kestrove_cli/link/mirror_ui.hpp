#pragma once
// The shared shape of the UIs that mirror a run somewhere else (a Code
// session, the remote-control surfaces): every event reaches the wrapped UI
// as usual; a subclass overrides the events it also sends on.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/best_effort.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::link {

/// Hands every AgentUI call to the wrapped UI unchanged.
///
/// Threads: as the wrapped UI.
class MirrorUI : public engine::AgentUI {
 public:
  explicit MirrorUI(engine::AgentUI& base) : base_(base) {}

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override {
    base_.start(model, provider, cwd, mode);
  }
  void agent_text(const std::string& text) override { base_.agent_text(text); }
  void agent_text_end() override { base_.agent_text_end(); }
  void tool_call(const std::string& name, const std::string& detail) override { base_.tool_call(name, detail); }
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override {
    base_.tool_result(summary, extra_lines, is_error, full);
  }
  void status(const std::string& msg, const std::string& style = "dim") override { base_.status(msg, style); }
  bool confirm(const std::string& action, const std::string& detail) override {
    return base_.confirm(action, detail);
  }
  bool confirm_diff(const std::string& title, const std::string& diff) override {
    return base_.confirm_diff(title, diff);
  }
  std::vector<engine::AskAnswer> ask(const engine::Json& questions) override { return base_.ask(questions); }
  void artifact(const engine::Json& meta) override { base_.artifact(meta); }
  void todos(const engine::Json& items) override { base_.todos(items); }
  void replay(const std::vector<engine::Json>& messages) override { base_.replay(messages); }
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override {
    base_.finish(ok, note);
  }
  void warning(const std::string& msg) override { base_.warning(msg); }
  bool has_thinking() const override { return base_.has_thinking(); }
  void thinking(const std::string& text) override { base_.thinking(text); }
  bool has_file_diff() const override { return base_.has_file_diff(); }
  void file_diff(const std::string& path, const std::string& diff) override { base_.file_diff(path, diff); }

 protected:
  /// Runs one step of the mirroring: its failure must never stop the run.
  template <class F>
  static void quietly(F&& f) {
    common::best_effort("mirrored run event", std::forward<F>(f));
  }

  engine::AgentUI& base_;
};

}  // namespace kestrove::link
