#include "kestrove_cli/tui/composer_vim.hpp"

#include "common/utf8.hpp"

#include <functional>
#include <type_traits>
#include <vector>

namespace kestrove::tui {

namespace {

using termkit::EditorModel;
using termkit::TextPos;

// The start of the next word: past the rest of this word and the blanks
// after it, or the next line's start from a line's end.
TextPos next_word_start(const EditorModel& m) {
  const TextPos c = m.cursor();
  const std::string& line = m.line(c.row);
  std::size_t i = common::cp_offset(line, static_cast<std::size_t>(c.col));
  if (i >= line.size()) return c.row + 1 < m.line_count() ? TextPos{c.row + 1, 0} : c;
  auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < line.size() && !blank(i)) ++i;
  while (i < line.size() && blank(i)) ++i;
  return {c.row, static_cast<int>(common::cp_count(std::string_view(line).substr(0, i)))};
}

void move_next_word(EditorModel& m, bool select) { m.set_cursor(next_word_start(m), select); }

// After a motion in visual mode the selection runs from the anchor to the
// cursor.
void extend(VimState& vim, EditorModel& m) {
  if (vim.mode != VimMode::visual || !vim.visual_anchor) return;
  m.select(m.clamp(*vim.visual_anchor), m.cursor());
}

template <class Move>
void motion(VimState& vim, EditorModel& m, Move move) {
  m.clear_selection();
  if constexpr (std::is_member_function_pointer_v<Move>) (m.*move)(false);
  else move(m, false);
  extend(vim, m);
}

void delete_selection(VimState& vim, EditorModel& m, VimMode then) {
  if (vim.visual_anchor) {
    const TextPos a = m.clamp(*vim.visual_anchor), c = m.cursor();
    m.delete_range(a, c);
  }
  vim_set_mode(vim, m, then);
}

// The operator's motion: the same letter acts on the whole line; w, b and $
// delete up to the next word, the previous word or the line's end.
void vim_operator(VimState& vim, EditorModel& m, char op, std::string_view key) {
  m.clear_selection();
  const TextPos c = m.cursor();
  if (key.size() == 1 && key[0] == op) {
    if (op == 'c') {
      m.delete_range({c.row, 0}, {c.row, m.line_length(c.row)});
    } else if (m.line_count() == 1) {
      m.set_text("");
    } else if (c.row + 1 < m.line_count()) {
      m.delete_range({c.row, 0}, {c.row + 1, 0});
    } else {
      // The last line goes with the break before it.
      m.delete_range({c.row - 1, m.line_length(c.row - 1)}, {c.row, m.line_length(c.row)});
      m.set_cursor({c.row - 1, 0});
    }
  } else if (key == "w" || key == "b" || key == "$") {
    if (key == "w") move_next_word(m, true);
    else if (key == "b") m.move_word_left(true);
    else m.move_line_end(true);
    if (m.has_selection()) m.delete_backward();
  }
  if (op == 'c') vim_set_mode(vim, m, VimMode::insert);
}

struct Row {
  char key;
  std::function<void(VimState&, EditorModel&)> act;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {'i', [](VimState& v, EditorModel& m) { vim_set_mode(v, m, VimMode::insert); }},
      {'a', [](VimState& v, EditorModel& m) {
         m.clear_selection();
         m.move_right();
         vim_set_mode(v, m, VimMode::insert);
       }},
      {'A', [](VimState& v, EditorModel& m) {
         m.clear_selection();
         m.move_line_end();
         vim_set_mode(v, m, VimMode::insert);
       }},
      {'I', [](VimState& v, EditorModel& m) {
         m.clear_selection();
         m.move_line_start();
         vim_set_mode(v, m, VimMode::insert);
       }},
      {'o', [](VimState& v, EditorModel& m) {
         m.clear_selection();
         m.move_line_end();
         m.insert("\n");
         vim_set_mode(v, m, VimMode::insert);
       }},
      {'O', [](VimState& v, EditorModel& m) {
         m.clear_selection();
         m.move_line_start();
         m.insert("\n");
         m.set_cursor({m.cursor().row - 1, 0});
         vim_set_mode(v, m, VimMode::insert);
       }},
      {'h', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_left); }},
      {'l', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_right); }},
      {'j', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_down); }},
      {'k', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_up); }},
      {'w', [](VimState& v, EditorModel& m) { motion(v, m, move_next_word); }},
      {'b', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_word_left); }},
      {'0', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_line_start); }},
      {'$', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_line_end); }},
      {'G', [](VimState& v, EditorModel& m) { motion(v, m, &EditorModel::move_text_end); }},
      {'g', [](VimState& v, EditorModel&) { v.pending = 'g'; }},
      {'x', [](VimState&, EditorModel& m) {
         m.clear_selection();
         if (m.cursor().col < m.line_length(m.cursor().row)) m.delete_forward();
       }},
      {'D', [](VimState&, EditorModel& m) {
         m.clear_selection();
         m.delete_to_line_end();
       }},
      {'d', [](VimState& v, EditorModel& m) {
         if (v.mode == VimMode::visual) delete_selection(v, m, VimMode::normal);
         else v.pending = 'd';
       }},
      {'c', [](VimState& v, EditorModel& m) {
         if (v.mode == VimMode::visual) delete_selection(v, m, VimMode::insert);
         else v.pending = 'c';
       }},
      {'v', [](VimState& v, EditorModel& m) {
         if (v.mode == VimMode::visual) {
           vim_set_mode(v, m, VimMode::normal);
         } else {
           vim_set_mode(v, m, VimMode::visual);
           v.visual_anchor = m.cursor();
         }
       }},
      {'y', [](VimState& v, EditorModel& m) {
         if (v.mode != VimMode::visual) return;
         if (v.visual_anchor) v.register_text = m.text_range(m.clamp(*v.visual_anchor), m.cursor());
         vim_set_mode(v, m, VimMode::normal);
       }},
      {'p', [](VimState& v, EditorModel& m) {
         if (v.register_text.empty()) return;
         m.clear_selection();
         m.insert(v.register_text);
         extend(v, m);
       }},
  };
  return rows;
}

}  // namespace

std::string_view vim_mode_name(VimMode mode) {
  switch (mode) {
    case VimMode::insert: return "insert";
    case VimMode::visual: return "visual";
    default: return "normal";
  }
}

void vim_set_mode(VimState& vim, EditorModel& text, VimMode mode) {
  vim.mode = mode;
  vim.pending = 0;
  if (mode != VimMode::visual) {
    vim.visual_anchor.reset();
    text.clear_selection();
  }
}

void vim_key(VimState& vim, EditorModel& text, std::string_view key) {
  if (vim.pending) {
    const char p = vim.pending;
    vim.pending = 0;
    if (p == 'g') {
      if (key == "g") motion(vim, text, &EditorModel::move_text_start);
    } else {
      vim_operator(vim, text, p, key);
    }
    return;
  }
  if (key.size() != 1) return;
  for (const Row& row : table())
    if (row.key == key[0]) {
      row.act(vim, text);
      return;
    }
}

}  // namespace kestrove::tui
