#pragma once
// TuiUI: the application's side of the agent's event contract. The agent
// calls it on its worker thread; every change of a widget runs on the UI
// thread through the application's blocking call, so the transcript shows
// events in the order the agent produced them. Blocking questions become
// modal dialogs raced against the Code surfaces (approval_race.hpp): the
// calling thread waits for the first answer; a dialog closed from outside
// (an interrupt, the application leaving) answers "no".
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/tui/approval_race.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/workers.hpp"

namespace kestrove::engine {
class Agent;
}

namespace kestrove::tui {

class KestroveApp;

class TuiUI : public engine::AgentUI {
 public:
  explicit TuiUI(KestroveApp& app);

  /// The agent this bridge reports for (set once it is built).
  void set_agent(engine::Agent* agent) { agent_ = agent; }
  /// The worker running the agent's task now (null between tasks). A
  /// cancel of that worker that reached the agent before its task began
  /// (which clears the agent's flag) is passed on again at the task's next
  /// event. Any thread.
  void set_run_worker(const termkit::Worker* worker) { run_worker_.store(worker); }

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override;
  void agent_text(const std::string& text) override;
  void agent_text_end() override;
  void tool_call(const std::string& name, const std::string& detail) override;
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override;
  void status(const std::string& msg, const std::string& style = "dim") override;
  bool confirm(const std::string& action, const std::string& detail) override;
  bool confirm_diff(const std::string& title, const std::string& diff) override;
  std::vector<engine::AskAnswer> ask(const engine::Json& questions) override;
  void artifact(const engine::Json& meta) override;
  void todos(const engine::Json& items) override;
  void replay(const std::vector<engine::Json>& messages) override;
  void replay_newest(const std::vector<engine::Json>& newest, std::size_t older, std::size_t older_bytes) override;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;
  bool has_thinking() const override { return true; }
  void thinking(const std::string& text) override;
  bool has_file_diff() const override { return true; }
  void file_diff(const std::string& path, const std::string& diff) override;

 private:
  // Runs fn on the UI thread and waits; nothing when the application has
  // stopped (the agent is being wound down).
  template <class F>
  void ui(F&& fn);
  // One raced question: the request for the surfaces, and open, which
  // pushes the dialog on the UI thread and answers its handle.
  RaceResult race(const engine::Json& request, std::function<termkit::ViewHandle(LocalAnswer)> open);

  void pass_cancel();

  KestroveApp& app_;
  engine::Agent* agent_ = nullptr;
  std::atomic<const termkit::Worker*> run_worker_{nullptr};
  // The answer being streamed (UI thread).
  std::string buf_;
  std::optional<std::uint32_t> cur_;
  long text_seq_ = 0;
};

}  // namespace kestrove::tui
