#pragma once
// The state of a line editor, without a terminal: the entry being typed
// (the shared editor model), the entry history, the completion menu with
// descriptions, emacs or vi keys, and the frame to draw (prompt and entry,
// menu, toolbar) at a width. line_editor.hpp puts it on a terminal.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/input.hpp"
#include "kestrove_cli/termkit/text_editor.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

/// One completion: text replaces the entry's line from code point column
/// start up to the cursor.
struct Completion {
  std::string text;
  int start = 0;
  std::string display;      ///< shown in the menu ("" shows text)
  std::string description;  ///< shown dim beside it ("" for none)
};

/// Answers the completions for the text of the cursor's line before the
/// cursor.
using Completer = std::function<std::vector<Completion>(const std::string& before_cursor)>;

/// A drawn frame: rows of at most the width asked for, and the cursor.
struct LineFrame {
  std::vector<StyledText> rows;
  int cursor_row = 0;
  int cursor_col = 0;
};

/// An entry editor. Not thread-safe: the reading thread owns it.
class LineInput {
 public:
  enum class Action { none, submit, eof, interrupt };

  LineInput();

  /// Starts a new entry: empty text, emacs keys or vi insert mode, history
  /// at its end, no menu.
  void reset();

  /// Handles one key; answers what the key asks of the reader. Keys bound
  /// with bind run their handler instead.
  Action handle(const KeyEvent& key);
  /// Inserts pasted text literally (line breaks stay).
  void paste(std::string_view text) { insert(text); }
  /// Inserts text at the cursor and updates the menu.
  void insert(std::string_view text);
  /// Replaces the whole entry (cursor at its end).
  void set_text(std::string_view text);
  /// The entry, lines joined by "\n".
  std::string text() const { return model_.text(); }
  EditorModel& model() { return model_; }

  /// Draws the frame at width: the prompt and the entry (lines wrapped,
  /// continuation rows indented under the prompt), the menu when open, the
  /// toolbar when there is one.
  LineFrame frame(int width);

  // ---- settings ----
  void set_prompt(StyledText prompt) { prompt_ = std::move(prompt); }
  const StyledText& prompt() const { return prompt_; }
  /// The completer; complete_while_typing opens the menu on each change.
  void set_completer(Completer completer, bool complete_while_typing = true);
  /// The toolbar row under everything (none when the function is empty or
  /// answers empty text).
  void set_toolbar(std::function<StyledText()> toolbar) { toolbar_ = std::move(toolbar); }
  /// Binds a key name ("ctrl+v") to a handler that runs instead of the
  /// key's own meaning.
  void bind(const std::string& key, std::function<void()> handler) { bindings_[key] = std::move(handler); }
  /// Switches between vi keys (starting each entry in insert mode) and
  /// emacs keys.
  void set_vi_mode(bool on);
  bool vi_mode() const { return vi_; }
  /// Whether vi's normal (command) mode is on.
  bool vi_normal() const { return vi_ && vi_normal_; }
  /// Most menu rows shown at once.
  void set_menu_rows(int rows) { menu_rows_ = rows < 1 ? 1 : rows; }

  // ---- history (oldest first) ----
  void set_history(std::vector<std::string> entries);
  /// Adds an entry unless it equals the newest.
  void add_history(const std::string& entry);
  const std::vector<std::string>& history() const { return history_; }

  // ---- the menu ----
  bool menu_open() const { return !menu_.empty(); }
  const std::vector<Completion>& menu() const { return menu_; }
  /// The selected menu row (-1: none).
  int menu_selected() const { return selected_; }

 private:
  Action handle_emacs(const KeyEvent& key);
  Action handle_vi_normal(const KeyEvent& key);
  bool handle_menu(const KeyEvent& key);
  void history_step(int delta);
  void changed();
  void refresh_menu();
  void close_menu() { menu_.clear(); selected_ = -1; }
  void select(int index);
  std::string before_cursor() const;

  EditorModel model_;
  StyledText prompt_;
  Completer completer_;
  bool while_typing_ = true;
  std::function<StyledText()> toolbar_;
  std::map<std::string, std::function<void()>> bindings_;

  bool vi_ = false;
  bool vi_normal_ = false;
  std::string vi_pending_;  // an operator waiting for its motion ("d", "c")

  std::vector<std::string> history_;
  std::size_t history_pos_ = 0;  // == history_.size(): the draft
  std::string draft_;

  std::vector<Completion> menu_;
  int selected_ = -1;
  std::string menu_base_;      // the entry before a menu row was applied
  TextPos menu_base_cursor_;
  int menu_rows_ = 8;
};

}  // namespace kestrove::termkit
