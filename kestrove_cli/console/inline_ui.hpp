#pragma once
// The agent UI of the inline front end: the console's lines, except that a
// streamed answer is held back and printed once, rendered as Markdown, when
// the model's turn ends; plus the echo of the user's entry and the working
// line of a turn.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "kestrove_cli/console/turn_input.hpp"
#include "kestrove_cli/console/ui.hpp"

namespace kestrove::console {

/// The terminal's width in cells for rendering (standard output's window,
/// else COLUMNS, else 80). Thread-safe.
int output_width(std::FILE* out = stdout);

/// Thread-safety as ConsoleUI; the answer buffer is guarded, so an answer's
/// chunks and its end may come from different threads.
class InlineUI : public ConsoleUI {
 public:
  /// The program's version text, shown at start.
  explicit InlineUI(std::string version);
  /// Injected streams (tests); width gives the rendering width.
  InlineUI(std::string version, std::FILE* out, std::FILE* in, bool out_is_tty, bool in_is_tty,
           std::function<int()> width = {});

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override;
  void agent_text(const std::string& text) override;
  void agent_text_end() override;

  /// "› " (bold) and the user's text, so the entry stays in the scroll-back.
  void user_echo(const std::string& text);
  /// "· <text> (Ctrl+C to interrupt)", dim.
  void working(const std::string& text = "working…");
  /// One styled line (the front end's own messages).
  void line(const std::vector<common::Span>& spans) { writer().line(spans); }
  /// The Markdown of text rendered at the output's width, as terminal
  /// lines (styled when the output is a terminal).
  std::string render_markdown_text(const std::string& text) const;
  /// Prints text rendered as Markdown (plain when rendering fails); blank
  /// text prints nothing.
  void print_markdown(const std::string& text);

  /// The keys of the turn under way (null: none); its questions take the
  /// terminal from it. Set by the turn's thread around the turn.
  void set_turn_input(TurnInput* input) { turn_input_.store(input); }
  /// How long a question ignores keys after it appears (each key typed
  /// meanwhile starts it again).
  void set_question_grace(std::chrono::milliseconds grace) { grace_ = grace; }

 protected:
  /// Never takes keys typed before the question: what waits goes to the
  /// turn's entry (or is dropped outside a turn), and keys within the
  /// grace of the question being shown join it too; then one line.
  std::optional<std::string> read_answer(const std::string& prompt) override;

 private:
  std::string version_;
  std::function<int()> width_;
  std::mutex buffer_mu_;
  std::string buffer_;
  std::atomic<TurnInput*> turn_input_{nullptr};
  std::chrono::milliseconds grace_{300};
};

}  // namespace kestrove::console
