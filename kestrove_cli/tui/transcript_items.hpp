#pragma once
// The transcript's richer lines: tool results that expand to their whole
// output, applied file edits with a numbered diff, copy buttons, and the
// builders of the plain lines (tool calls, reasoning, the inline plan, the
// artifact card). Outside text is always literal: it is appended as text
// runs, never read as markup.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

/// Characters of a summary (and of an output before it counts as long).
inline constexpr std::size_t RESULT_CHARS = 200;
/// Diff lines a collapsed file edit shows.
inline constexpr int PREVIEW = 14;

/// A line that Ctrl+R (or a click) expands and collapses. UI thread.
class Expandable : public termkit::LazyTextItem {
 public:
  Expandable() : LazyTextItem(line_look(LineClass::result)) {}
  virtual bool expandable() const = 0;
  bool expanded() const { return expanded_; }
  /// Flips the view when expandable; answers whether it did. The
  /// transcript is told (it follows or counts the update).
  bool toggle();
  bool on_click(int row, int col) override;

 protected:
  bool expanded_ = false;
};

/// A tool's result ("result" class): the summary, and the whole output
/// behind Ctrl+R.
class ToolResult : public Expandable {
 public:
  ToolResult(std::string summary, std::string full, termkit::Style style, int further_lines);
  /// The output is not empty and has further lines or more than 200
  /// characters.
  bool expandable() const override;
  const std::string& full() const { return full_; }

 private:
  termkit::StyledText build() const override;
  std::string summary_, full_;
  termkit::Style style_;
  int further_ = 0;
};

/// Additions and removals of a unified diff ("+" lines but "+++", "-"
/// lines but "---"). Pure.
struct DiffCounts {
  int additions = 0;
  int removals = 0;
  bool operator==(const DiffCounts&) const = default;
};
DiffCounts count_diff(std::string_view diff);

/// The lines of a diff that count for its size: every line that is not
/// empty and is not a hunk header, "diff ", "index " or "\ No newline"
/// line (the "---" and "+++" headers count). Pure.
int diff_line_count(std::string_view diff);

/// The body of a file edit: added lines numbered in the new file, removed
/// lines unnumbered, context numbered; hunk headers set the number and are
/// not shown. With a limit, stops after that many lines with "…". Pure.
termkit::StyledText diff_body(std::string_view diff, int limit = -1);

/// "Updated <path>[ with <n> addition(s)[ and <n> removal(s)]]". Pure.
std::string updated_text(const std::string& path, DiffCounts counts);

/// An applied file edit ("result" class): its header and numbered diff,
/// the first 14 lines of it while collapsed.
class FileDiff : public Expandable {
 public:
  FileDiff(std::string path, std::string diff);
  bool expandable() const override { return lines_ > PREVIEW; }
  DiffCounts counts() const { return counts_; }

 private:
  termkit::StyledText build() const override;
  std::string path_, diff_;
  DiffCounts counts_;
  int lines_ = 0;
};

/// The tool line: "⏺ <label>(<detail>)". Pure.
termkit::StyledText tool_line(std::string_view name, std::string_view detail);
/// The start of a reasoning block: "✶ " faint. Pure.
termkit::StyledText thinking_head();
/// The style of reasoning text (italic dim). Pure.
termkit::Style thinking_style();
/// A replayed tool result: "  ⎿  " and the first 200 characters, dim. Pure.
termkit::StyledText replayed_result(std::string_view content);

/// A resumed conversation as the transcript shows it, one record a line
/// with a copy button at most: a user's prompt, an answer, a tool call, a
/// tool's result. Only what is shown is kept, in one buffer, so the older
/// part of a long session waits here, compact, until it is scrolled to.
class ReplayRecords {
 public:
  enum class Kind : std::uint8_t { user, answer, call, result };
  /// Characters of a call's arguments shown on its line.
  static constexpr std::size_t DETAIL_CHARS = 80;

  /// The records of messages [begin, end) in the chat shape (role,
  /// content, tool_calls). A message whose content is made of parts or
  /// blocks shows nothing, nor does a blank prompt; a message that cannot
  /// be read shows what was read of it before. With spill_dir, the text is
  /// written as it is read to a file there that has no name (it goes with
  /// the records, or with the process) and is read back by slice(); where
  /// that file cannot be made or written, the text stays in memory.
  static ReplayRecords of(const std::vector<nlohmann::ordered_json>& messages, std::size_t begin = 0,
                          std::size_t end = static_cast<std::size_t>(-1),
                          const std::filesystem::path& spill_dir = {});

  std::size_t size() const { return records_.size(); }
  Kind kind(std::size_t i) const { return records_[i].kind; }
  /// A prompt (trimmed), an answer's Markdown, a call's tool name, a
  /// result's first RESULT_CHARS characters. Records whose text is in
  /// memory only (not written out): take slice() of the others.
  std::string_view text(std::size_t i) const {
    const Record& r = records_[i];
    return std::string_view(blocks_[r.block].text).substr(r.off, r.len);
  }
  /// A call's arguments (their first DETAIL_CHARS characters); else empty.
  std::string_view detail(std::size_t i) const {
    const Record& r = records_[i];
    return std::string_view(blocks_[r.block].text).substr(r.off + r.len, r.len2);
  }
  /// Records [begin, end) (numbered from 0) with their text in memory.
  /// Throws std::runtime_error when written-out text cannot be read back.
  ReplayRecords slice(std::size_t begin, std::size_t end) const;
  /// Bytes of text and detail of records [begin, end).
  std::size_t text_bytes(std::size_t begin, std::size_t end) const;
  /// Bytes of text held in memory.
  std::size_t text_in_memory() const;

 private:
  // A record's text and detail lie back to back in one block.
  struct Record {
    Kind kind;
    std::uint32_t block, off, len, len2;
  };
  // Text in blocks of a fixed size (larger for a longer text), filled in
  // turn: read in one pass, and never copied to grow. A full block may be
  // written out: its text is then at `at` in the file, `size` bytes.
  struct Block {
    std::string text;
    bool written = false;
    std::uint64_t at = 0;
    std::size_t size = 0;
  };
  void add(Kind kind, std::string_view text, std::string_view detail = {});
  void write_out(Block& block);
  std::vector<Block> blocks_;
  std::vector<Record> records_;
  std::shared_ptr<const int> file_;  // the unnamed file, closed with the last copy
  std::uint64_t file_end_ = 0;
};

/// Stands in the transcript for replayed records not made yet, between
/// those made at its top and those made above the newest lines: blank
/// rows, about as many as the records would take, so that the scroll bar
/// and a page's step stay near the truth until they are made.
class ReplayGap : public termkit::LogItem {
 public:
  ReplayGap(std::size_t records, std::size_t bytes) { set_span(records, bytes); }
  /// The records it stands for now: how many, and their bytes of text.
  void set_span(std::size_t records, std::size_t bytes);
  int measure(int width) override;
  void render(termkit::Canvas& canvas, int width, int first, int count, const termkit::Style& base) override;
  std::string row_text(int width, int row, bool* continues) const override;

 private:
  std::size_t records_ = 0, bytes_ = 0;
};

/// One plan item.
struct PlanItem {
  std::string content;
  std::string status;  // "pending", "in_progress", "completed" (or another)
  bool operator==(const PlanItem&) const = default;
};
/// Plan items from the `todos` value: a record's `content` and `status`
/// ("pending" when missing or empty); anything else is a pending item
/// whose content is its text. Not a list: none. Pure.
std::vector<PlanItem> plan_items(const nlohmann::ordered_json& items);

/// The plan as a list under the tool line (a "result" line). Pure.
termkit::StyledText inline_plan(const std::vector<PlanItem>& items);

/// The artifact card of a meta record (one or two rows). Pure.
termkit::StyledText artifact_card(const nlohmann::ordered_json& meta);

}  // namespace kestrove::tui
