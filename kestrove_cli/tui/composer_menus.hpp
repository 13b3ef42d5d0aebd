#pragma once
// The composer's two menus: the slash-command menu (rows of commands whose
// name starts with what follows a lone "/" word) and the "@" file picker
// (the project's files ranked against what follows an "@" under the
// cursor). The models decide rows and selection; the widgets only show
// them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::tui {

/// The commands that need an argument: completing one from the menu fills
/// the composer instead of running it.
bool slash_needs_argument(const std::string& name);

/// The slash menu's rows and selection. UI thread.
class SlashMenu {
 public:
  using Row = std::pair<std::string, std::string>;  // name, description

  /// Recomputes the rows from the composer's whole text: when it starts
  /// with "/" and holds no blank or line break, the rows whose name starts
  /// with the lower-cased rest (rows() is asked only then). The selection
  /// returns to the first row.
  void update(const std::string& text, const std::function<std::vector<Row>()>& rows);
  bool showing() const { return !rows_.empty(); }
  const std::vector<Row>& rows() const { return rows_; }
  int selected() const { return sel_; }
  /// Moves the selection by step, wrapping.
  void move(int step);
  /// The selected command's name (none without rows).
  std::optional<std::string> selected_name() const;
  /// Hides the menu and forgets its rows.
  void clear();
  /// The panel's text: at most max_rows rows around the selection; the
  /// selected one as " /name " in reverse bold, the others as "/name" in
  /// bold, each followed by two blanks and the dimmed description.
  termkit::StyledText render(std::size_t max_rows) const;
  /// What the last update did, for the diagnostic log.
  const std::string& last_typed() const { return typed_; }

 private:
  std::vector<Row> rows_;
  int sel_ = 0;
  std::string typed_;
};

/// Where the picker's rows go: the "@" and the query on a line.
struct AtSpan {
  int row = 0;
  int at_col = 0;
  int cursor_col = 0;
  bool operator==(const AtSpan&) const = default;
};

/// The "@" picker's rows and span. UI thread.
class AtPicker {
 public:
  /// Recomputes from the cursor's line and column; files() is asked (once
  /// per picker) only when an "@" mention is under the cursor.
  void update(const std::string& line, int row, int col,
              const std::function<std::vector<std::string>()>& files);
  bool showing() const { return !matches_.empty(); }
  const std::vector<std::string>& matches() const { return matches_; }
  const std::optional<AtSpan>& span() const { return span_; }
  void clear();
  /// The text that replaces the span for match index ("@path "), or none
  /// when there is nothing to insert.
  std::optional<std::string> insertion(int index) const;

 private:
  std::optional<std::vector<std::string>> files_;  // listed once, kept
  std::vector<std::string> matches_;
  std::optional<AtSpan> span_;
};

/// Appends "HH:MM:SS <message>" to ~/.kestrove/slash-debug.log, moving a
/// log past 1 MiB aside to slash-debug.log.1 first. Failures are ignored.
void slash_debug(const std::string& message);

}  // namespace kestrove::tui
