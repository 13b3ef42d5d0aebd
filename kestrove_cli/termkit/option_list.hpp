#pragma once
// A list of options with a highlighted row, keyboard and mouse choice,
// scrolling with a scroll bar, and a search filter.
#include <functional>
#include <string>
#include <vector>

#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

/// How well query matches text, case-insensitively: a higher score is a
/// better match; -1 when it does not match. An empty query matches
/// everything with 0. A match at the start beats one inside a word, which
/// beats the query's characters found in order with gaps. Pure.
int match_score(std::string_view query, std::string_view text);

struct Option {
  StyledText prompt;        // what the row shows (may hold line breaks)
  std::string id;           // the caller's key
  bool disabled = false;    // shown dimmed; cannot be highlighted
  std::string search_text;  // what the filter looks at ("" for the prompt's text)
};

/// The list. Every member is for the UI thread.
class OptionList : public Widget {
 public:
  explicit OptionList(std::string id = {});

  void set_options(std::vector<Option> options);
  void add_option(Option option);
  void clear_options();
  std::size_t option_count() const { return options_.size(); }
  const Option& option(std::size_t index) const { return options_[index]; }

  /// Shows only the options matching query (all for ""), best first when
  /// sort_by_score, else in their order. The first shown one is highlighted.
  void set_filter(std::string_view query, bool sort_by_score = false);
  const std::string& filter() const { return filter_; }
  /// Indexes of the options shown, in the order shown.
  const std::vector<int>& shown_options() const { return shown_; }

  /// Index (into the options) of the highlighted one, -1 when none.
  int highlighted() const;
  void set_highlighted(int index);
  /// Moves the highlight by delta shown rows (skipping disabled options,
  /// stopping at the ends).
  void move_highlight(int delta);
  /// Chooses the highlighted option (as Enter does).
  void select_highlighted();

  /// An option was chosen (Enter or a click), with its index.
  std::function<void(int index)> on_selected;
  /// The highlight moved to an option.
  std::function<void(int index)> on_highlighted;

  int content_height(int width) override;
  int content_width() override;
  void render(Canvas& canvas) override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& event) override;

 private:
  int option_rows(int index, int width) const;
  void keep_visible();
  bool overflows() const;

  std::vector<Option> options_;
  std::vector<int> shown_;
  std::string filter_;
  int cursor_ = -1;  // position in shown_
  int scroll_y_ = 0;
  bool reveal_ = true;  // scroll the highlight into view on the next frame
};

}  // namespace kestrove::termkit
