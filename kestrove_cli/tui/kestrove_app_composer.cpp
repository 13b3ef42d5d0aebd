// The composer's handlers of the application: its key table, the slash
// menu and the "@" picker, submission (prompts, slash and shell commands),
// the queue, images, history and vim. Everything here runs on the UI
// thread; prompts and shell commands run on the "agent" and "bash" workers.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/console/clipboard.hpp"
#include "kestrove_cli/console/file_picker.hpp"
#include "kestrove_cli/console/prompt_history.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/termkit/kitty_keys.hpp"
#include "kestrove_cli/tools/shell.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/code_mirror.hpp"
#include "kestrove_cli/tui/composer_submit.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/run_status.hpp"

namespace kestrove::tui {

using termkit::KeyEvent;
using termkit::StyledText;

namespace {

bool printable(const KeyEvent& key) {
  if (!key.character || key.character->empty()) return false;
  const unsigned char c = static_cast<unsigned char>((*key.character)[0]);
  return c >= 0x20 && c != 0x7f;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// ---------------------------------------------------------------- wiring and text

void KestroveApp::wire_composer() {
  PromptArea& p = prompt();
  p.on_composer_key = [this](const KeyEvent& k) { return _on_prompt_key(k); };
  p.on_change = [this] { _on_prompt_changed(); };
  p.on_cursor_moved = [this] { _update_at_menu(); };
  p.on_paste_text = [this](const std::string& t) { return _paste_text(t); };
  p.on_click = [this] {
    if (composer_.vim.enabled && composer_.vim.mode == VimMode::normal) _vim_set_mode(VimMode::insert);
  };
  if (widgets_.at_menu) widgets_.at_menu->on_selected = [this](int) { _at_insert(); };
}

std::string KestroveApp::_prompt_text() const {
  if (!widgets_.prompt) return {};
  return widgets_.prompt->text();
}

void KestroveApp::_set_prompt(const std::string& text) {
  if (!widgets_.prompt) return;
  try {
    prompt().set_text(text);
  } catch (...) {
  }
}

void KestroveApp::_focus_prompt() {
  if (!widgets_.prompt) return;
  try {
    prompt().focus();
  } catch (...) {
  }
}

void KestroveApp::set_dictation(std::unique_ptr<DictationKeys> keys) { composer_.dictation = std::move(keys); }

// ---------------------------------------------------------------- keys

bool KestroveApp::_on_prompt_key(const KeyEvent& key) {
  const std::string& k = key.key;
  ComposerState& cs = composer_;
  DictationKeys* voice = cs.dictation.get();
  auto voice_on = [&] {
    try {
      return voice && voice->keys_enabled();
    } catch (...) {
      return false;
    }
  };

  // 1-3: the dictation keys. Keys switched off by a failed check (a held
  // Space may have made it silently) still answer Ctrl+T with the reason.
  auto voice_unusable = [&] {
    try {
      return voice && voice->unavailable();
    } catch (...) {
      return false;
    }
  };
  if (k == "ctrl+t" && (voice_on() || voice_unusable())) {
    try {
      voice->toggle();
    } catch (...) {
    }
    return true;
  }
  if (k == termkit::SPACE_UP) {
    try {
      if (voice) voice->space_release();
    } catch (...) {
    }
    return true;
  }
  if (voice && k != "space" && !key.ignored) {
    // The end of a burst of spaces: what it held back is typed first.
    try {
      voice->other_key();
    } catch (...) {
    }
  }
  if (k == "space" && voice_on() && !cs.vim.commands_keys()) {
    bool toggled = false;
    try {
      toggled = voice->toggle_capture();
    } catch (...) {
    }
    if (!toggled) {
      SpaceVerdict verdict = SpaceVerdict::type;
      try {
        verdict = voice->space();
      } catch (...) {
      }
      if (verdict == SpaceVerdict::consume) return true;
      return false;  // an ordinary space
    }
  }

  // 4. The approval mode.
  if (k == "shift+tab") {
    _cycle_mode();
    return true;
  }

  // 5. The menus (the slash menu wins when both show).
  const bool slash = cs.slash.showing();
  const bool at = !slash && cs.at.showing() && widgets_.at_menu;
  if ((slash || at) && (k == "up" || k == "down" || k == "tab" || k == "escape")) {
    if (slash) {
      if (k == "down" || k == "up") {
        cs.slash.move(k == "down" ? 1 : -1);
        _render_slash_menu();
      } else if (k == "tab") {
        _slash_complete(false);
      } else {
        cs.slash.clear();
        _render_slash_menu();
      }
    } else {
      if (k == "down" || k == "up") {
        widgets_.at_menu->move_highlight(k == "down" ? 1 : -1);
      } else if (k == "tab") {
        _at_insert();
      } else {
        cs.at.clear();
        widgets_.at_menu->clear_options();
        widgets_.at_menu->set_visible(false);
      }
    }
    return true;
  }

  // 6-7. Vim.
  if (k == "escape" && cs.vim.enabled) {
    _vim_set_mode(VimMode::normal);
    return true;
  }
  if (cs.vim.commands_keys() && printable(key) && k != "enter" && k != "shift+enter") {
    _vim_key(*key.character);
    return true;
  }

  // 8-9. Line breaks and Enter.
  if (k == "shift+enter" || k == "ctrl+j") {
    prompt().insert("\n");
    return true;
  }
  if (k == "enter") {
    const auto c = prompt().model().cursor();
    const std::string& line = prompt().model().line(c.row);
    if (c.col > 0 && !prompt().model().has_selection() &&
        line[common::cp_offset(line, static_cast<std::size_t>(c.col)) - 1] == '\\') {
      prompt().edit([](termkit::EditorModel& m) {
        m.delete_backward();
        m.insert("\n");
      });
    } else if (slash) {
      _slash_complete(true);
    } else if (at) {
      _at_insert();
    } else {
      _submit_prompt();
    }
    return true;
  }

  // 10-11. History, from the first or the last line.
  if ((k == "up" || k == "down") && !slash && !at &&
      (!cs.history.entries().empty() || cs.history.browsing())) {
    const auto& m = prompt().model();
    if (k == "up" && m.cursor().row == 0) {
      _history_step(-1);
      return true;
    }
    if (k == "down" && m.cursor().row == m.line_count() - 1) {
      _history_step(1);
      return true;
    }
  }
  // 12. The editor's own keys.
  return false;
}

void KestroveApp::_composer_takes(const termkit::Event& event) {
  if (!widgets_.prompt) return;
  if (const auto* key = std::get_if<KeyEvent>(&event)) prompt().on_key(*key);
  else if (const auto* paste = std::get_if<termkit::PasteEvent>(&event)) prompt().on_paste(*paste);
}

bool KestroveApp::on_key(const KeyEvent& key) {
  ComposerState& cs = composer_;
  const std::string& k = key.key;
  if (k == "escape" && cs.dictation) {
    bool capturing = false;
    try {
      capturing = cs.dictation->capturing();
    } catch (...) {
    }
    if (capturing) {
      try {
        cs.dictation->end_capture();
      } catch (...) {
      }
      return true;
    }
  }
  // An offline model's set-up is no run (prompts wait for its agent), but
  // Escape stops its download as it stops a run.
  if (k == "escape" && !busy_ && _setting_up_model()) {
    _interrupt();
    return true;
  }
  if (k == "escape" && busy_) {
    if (!queue_.empty()) {
      const std::size_t n = queue_.size();
      queue_.clear();
      _render_queue();
      _tick_busy();
      // A line in the transcript: the prompts were the user's, and are gone.
      add_status("Cancelled " + std::to_string(n) + " queued message" + (n == 1 ? "" : "s") + ".");
    } else {
      _interrupt();
    }
    return true;
  }
  if (k == "escape" && !cs.vim.enabled) {
    const double t = now();
    if (cs.last_esc > 0 && t - cs.last_esc < 0.4) {
      cs.last_esc = 0;
      if (!common::trim(_prompt_text()).empty()) _set_prompt("");
      else _open_rewind();
      return true;
    }
    cs.last_esc = t;
  }
  if (cs.slash.showing() && (k == "down" || k == "up" || k == "tab" || k == "escape")) {
    if (k == "tab") {
      _slash_complete(false);
    } else if (k == "escape") {
      cs.slash.clear();
      _render_slash_menu();
    } else {
      cs.slash.move(k == "down" ? 1 : -1);
      _render_slash_menu();
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- menus

void KestroveApp::_on_prompt_changed() {
  _update_slash_menu();
  _update_at_menu();
}

void KestroveApp::_update_slash_menu() {
  const std::string text = _prompt_text();
  try {
    composer_.slash.update(text, [this] { return engine::list_slash_commands(folder()); });
    if (!text.empty() && text[0] == '/') {
      std::string names;
      for (const auto& r : composer_.slash.rows()) names += (names.empty() ? "" : ",") + r.first;
      slash_debug("update value=" + text + " typed=" + composer_.slash.last_typed() + " matches=" + names);
    }
  } catch (const std::exception& e) {
    composer_.slash.clear();
    slash_debug(std::string("error ") + e.what());
  }
  _render_slash_menu();
}

void KestroveApp::_render_slash_menu() {
  termkit::Static* panel = widgets_.slash_menu;
  if (!panel) {
    slash_debug("panel not built");
    return;
  }
  try {
    if (!composer_.slash.showing()) {
      panel->update(StyledText());
      panel->set_visible(false);
      return;
    }
    panel->update(composer_.slash.render(SLASH_MENU_ROWS));
    panel->set_visible(true);
    slash_debug("render rows=" + std::to_string(composer_.slash.rows().size()) +
                " sel=" + std::to_string(composer_.slash.selected()));
  } catch (const std::exception& e) {
    slash_debug(std::string("error ") + e.what());
  }
}

void KestroveApp::_slash_complete(bool run) {
  const auto name = composer_.slash.selected_name();
  if (!name) return;
  composer_.slash.clear();
  _render_slash_menu();
  if (run && !slash_needs_argument(*name)) {
    const std::string cmd = "/" + *name;
    _set_prompt("");
    _push_history(cmd);
    composer_.history.leave();
    _handle_slash(cmd);
    return;
  }
  _set_prompt("/" + *name + " ");
}

void KestroveApp::_update_at_menu() {
  termkit::OptionList* list = widgets_.at_menu;
  if (!list || !widgets_.prompt) return;
  auto hide = [&] {
    composer_.at.clear();
    if (list->option_count()) list->clear_options();
    list->set_visible(false);
  };
  if (composer_.slash.showing()) {
    hide();
    return;
  }
  const auto c = prompt().model().cursor();
  composer_.at.update(prompt().model().line(c.row), c.row, c.col, [this] {
    return console::list_project_files(folder());
  });
  if (!composer_.at.span()) {
    hide();
    return;
  }
  std::vector<termkit::Option> rows;
  for (const auto& path : composer_.at.matches())
  {
    termkit::Option o;
    o.prompt = StyledText("@" + path, fg(colors::FOREGROUND, termkit::ATTR_BOLD));
    o.id = path;
    rows.push_back(std::move(o));
  }
  list->set_options(std::move(rows));
  if (list->option_count()) list->set_highlighted(0);
  list->set_visible(composer_.at.showing());
}

void KestroveApp::_at_insert() {
  termkit::OptionList* list = widgets_.at_menu;
  if (!list) return;
  const auto text = composer_.at.insertion(list->highlighted());
  const auto span = composer_.at.span();
  if (!text || !span) return;
  composer_.at.clear();
  prompt().edit([&](termkit::EditorModel& m) {
    m.delete_range({span->row, span->at_col}, {span->row, span->cursor_col});
    m.insert(*text);
  });
  composer_.at.clear();
  list->clear_options();
  list->set_visible(false);
}

// ---------------------------------------------------------------- history and vim

void KestroveApp::_push_history(const std::string& text) {
  if (composer_.history.push(text)) console::append_history(text);
}

void KestroveApp::_reset_history() { composer_.history = ComposerHistory(console::load_history()); }

void KestroveApp::_seed_history_from_session() {
  // A session resumed newest first seeds it when its older part arrives.
  if (!slot_ || resume_read_pending_) return;
  try {
    // Moved, not copied: a long session's prompts are held once.
    composer_.history.seed(slot_->agent().user_texts());
  } catch (...) {
  }
}

void KestroveApp::_history_step(int step) {
  const auto text = composer_.history.recall(step, _prompt_text());
  if (text) _set_prompt(*text);
}

void KestroveApp::_vim_toggle() {
  VimState& vim = composer_.vim;
  vim.enabled = !vim.enabled;
  _vim_set_mode(VimMode::normal);
  notify(vim.enabled ? "Vim mode on — Esc→NORMAL, i→INSERT." : "Vim mode off.");
}

void KestroveApp::_vim_set_mode(VimMode mode) {
  if (widgets_.prompt) prompt().edit([&](termkit::EditorModel& m) { vim_set_mode(composer_.vim, m, mode); });
  _render_idle_status();
}

void KestroveApp::_vim_key(const std::string& key) {
  const VimMode before = composer_.vim.mode;
  prompt().edit([&](termkit::EditorModel& m) { vim_key(composer_.vim, m, key); });
  if (composer_.vim.mode != before) _render_idle_status();
}

// ---------------------------------------------------------------- images

bool KestroveApp::_attach_image(const std::string& path, bool placeholder) {
  std::string p;
  try {
    p = common::expand_user(path);
  } catch (...) {
    return false;
  }
  if (!is_image_file(p)) return false;
  composer_.pending_images.push_back(p);
  if (placeholder && widgets_.prompt)
    prompt().insert("[Image #" + std::to_string(composer_.pending_images.size()) + "] ");
  _render_attachments();
  return true;
}

void KestroveApp::_render_attachments() {
  if (!widgets_.log) return;
  auto& line = composer_.attach_line;
  if (composer_.pending_images.empty()) {
    if (line && log().contains(*line)) log().remove(*line);
    line.reset();
    return;
  }
  std::string text = "📎 attached: ";
  for (std::size_t i = 0; i < composer_.pending_images.size(); ++i) {
    if (i) text += ", ";
    text += "#" + std::to_string(i + 1) + " " +
            std::filesystem::path(composer_.pending_images[i]).filename().string();
  }
  const StyledText styled(text, fg(colors::DIM));
  if (line && log().contains(*line)) log().set_text(*line, styled);
  else line = add_line(styled, LineClass::status);
}

bool KestroveApp::_paste_text(const std::string& text) {
  if (composer_.dictation) {
    // Pasted text ends a burst of spaces as a typed key does.
    try {
      composer_.dictation->other_key();
    } catch (...) {
    }
  }
  const auto path = console::is_image_path(text);
  if (!path || !_attach_image(*path)) return false;
  notify("Attached image #" + std::to_string(composer_.pending_images.size()));
  return true;
}

void KestroveApp::action_paste_image() {
  // The clipboard programs may take seconds: read off the UI thread.
  start_worker("clipboard-read", [this](termkit::Worker&) {
    std::optional<std::string> image = console::read_clipboard_image();
    std::optional<std::string> text;
    if (!image) text = console::read_clipboard_text();
    post([this, image, text] {
      if (image && _attach_image(*image)) {
        notify("Attached image #" + std::to_string(composer_.pending_images.size()));
      } else if (text) {
        prompt().insert(*text);
      } else {
        notify("No image or text on the clipboard.", {}, "warning");
      }
    });
    return std::any();
  });
}

// ---------------------------------------------------------------- submitting and running

void KestroveApp::_submit_prompt() {
  const std::string raw = _prompt_text();
  if (composer_.dictation) {
    try {
      if (composer_.dictation->capturing()) composer_.dictation->end_capture();
      composer_.dictation->submitted();
    } catch (...) {
    }
  }
  const Submission s = classify_submission(raw);
  switch (s.kind) {
    case SubmitKind::empty:
      return;
    case SubmitKind::slash:
      _push_history(s.text);
      _set_prompt("");
      composer_.history.leave();
      _handle_slash(s.text);
      return;
    case SubmitKind::shell_hint:
      _push_history(common::trim(raw));
      _set_prompt("");
      composer_.history.leave();
      notify("Bash mode: type !<command> to run a shell command.");
      return;
    case SubmitKind::shell:
      _push_history(common::trim(raw));
      composer_.history.leave();
      // A refused command stays in the composer to be sent later. It needs
      // no agent, only no other run (an offline model's set-up included).
      if (busy_ || _setting_up_model()) {
        notify("Busy — finish the current task first.", {}, "warning");
        return;
      }
      _set_prompt("");
      _run_bash(s.text);
      return;
    case SubmitKind::prompt:
      break;
  }
  if (!slot_) {
    _notify_no_agent();  // the text stays where it is
    return;
  }
  _push_history(s.text);
  std::string task = take_image_mentions(s.text, [this](const std::string& p) { return _attach_image(p, false); });
  task = strip_image_placeholders(task);
  std::vector<std::string> images = composer_.pending_images;
  _set_prompt("");
  composer_.history.leave();
  composer_.pending_images.clear();
  _render_attachments();
  if (task.empty() && images.empty()) return;
  if (busy_) {
    QueuedPrompt p;
    p.task = task;
    p.images = std::move(images);
    _enqueue(std::move(p));
    return;
  }
  _run_task(task, std::move(images));
}

void KestroveApp::_run_task(const std::string& task, std::vector<std::string> images, bool echo,
                            const std::string& display) {
  QueuedPrompt p;
  p.task = task;
  p.images = std::move(images);
  p.echo = echo;
  if (!display.empty()) p.display = display;
  _run_prompt(std::move(p));
}

void KestroveApp::_run_prompt(QueuedPrompt p) {
  if (!slot_) return;
  busy_ = true;
  _start_busy(std::string(AGENT_LABEL));
  const std::string shown = p.display.value_or(p.task);
  if (p.echo) {
    const bool blank = common::trim(shown).empty();
    StyledText line(blank ? "(attachment)" : shown);
    if (!p.images.empty()) line.append("  📎 " + plural(p.images.size(), "image"), fg(colors::DIM));
    const auto id = add_line(line, LineClass::user);
    if (!blank) {
      if (p.images.empty()) _mount_copy_of(id, shown);
      else _mount_copy(shown);
    }
  }
  // A new prompt brings the view back to the latest line.
  log().jump_to_latest();
  _code_run_started(shown, p.attachments);
  auto slot = slot_;
  const std::optional<long> rewind = p.rewind;
  std::shared_ptr<CodeTarget> target;
  if (rewind) {
    ensure_code_threads();
    target = code_target_;
  }
  start_worker("agent", [target, slot, task = std::move(p.task), images = std::move(p.images),
                         rewind](termkit::Worker& w) {
    // One task per agent: wait here (never on the UI thread) for an
    // interrupted run's thread to return.
    slot->exclusive([&] {
      if (w.is_cancelled()) return;
      // An edited prompt from a Code surface drops the turns from the
      // edited one on, here, where no other thread uses the conversation.
      if (rewind && rewind_user_turn(slot->agent().adapter(), *rewind))
        code_mark_backfill(*target);
      auto* bridge = dynamic_cast<TuiUI*>(&slot->ui());
      if (bridge) bridge->set_run_worker(&w);
      // Pasted images stay in their private folder after the turn: a
      // rewind to this prompt attaches them again. They go at the end.
      try {
        slot->agent().run_task(task, images);
      } catch (...) {
        if (bridge) bridge->set_run_worker(nullptr);
        throw;
      }
      if (bridge) bridge->set_run_worker(nullptr);
    });
    return std::any();
  });
}

void KestroveApp::_run_bash(const std::string& command) {
  if (busy_ || _setting_up_model()) {
    notify("Busy — finish the current task first.", {}, "warning");
    return;
  }
  busy_ = true;
  _start_busy("Running");
  StyledText line;
  line.append("$ ", fg(colors::FOREGROUND, termkit::ATTR_BOLD));
  line.append(command);
  add_line(line, LineClass::user);
  bash_cmd_ = command;
  const std::string cwd = folder();
  start_worker("bash", [this, cwd, command](termkit::Worker& w) {
    std::string out;
    {
      // A stopped worker ends the command's whole process group.
      engine::ThreadCancelScope scope([&w] { return w.is_cancelled(); });
      out = tools::run_command(cwd, common::Json{{"command", command}});
    }
    // A stopped worker's result is dropped (it was reported as ended at
    // the interrupt): what the command printed until then is shown here.
    if (w.is_cancelled()) post([this, out] { add_line(StyledText(out), LineClass::result); });
    return std::any(std::move(out));
  });
}

void KestroveApp::_enqueue(QueuedPrompt p) {
  queue_.push_back(std::move(p));
  _render_queue();
  _tick_busy();
}

void KestroveApp::_render_queue() {
  if (!widgets_.log) return;
  if (queue_.empty()) {
    if (queue_line_ && log().contains(*queue_line_)) log().remove(*queue_line_);
    queue_line_.reset();
    return;
  }
  const QueuedPrompt& first = queue_.front();
  std::string shown = first.display.value_or(first.task);
  if (common::trim(shown).empty()) shown = "(attachment)";
  shown = common::cp_prefix(shown, 60);
  std::string text = "⏳ queued: " + shown;
  if (queue_.size() > 1) text += " (+" + std::to_string(queue_.size() - 1) + " more)";
  text += " · Esc to cancel queued";
  StyledText line(text, fg(colors::DIM));
  if (queue_line_ && log().contains(*queue_line_)) log().set_text(*queue_line_, line);
  else queue_line_ = log().add_line(line, LineClass::status);
}

void KestroveApp::_drain_queue() {
  if (busy_ || queue_.empty()) {
    _render_queue();
    return;
  }
  QueuedPrompt next = std::move(queue_.front());
  queue_.pop_front();
  _render_queue();
  _run_prompt(std::move(next));
}

}  // namespace kestrove::tui
