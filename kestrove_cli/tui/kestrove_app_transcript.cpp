// KestroveApp's transcript operations: they wire the widgets of
// transcript.hpp and transcript_items.hpp to the application's state and
// threads; the widgets draw themselves.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/console/clipboard.hpp"
#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"

namespace kestrove::tui {

using termkit::ATTR_BOLD;
using termkit::StyledText;

namespace {

constexpr std::size_t MAX_LAST_RESULTS = 50;
constexpr std::size_t REPLAY_USER_CHARS = 4000;
// The records each scroll near the top of a replayed conversation adds.
constexpr std::size_t REPLAY_CHUNK = 400;
// The most records of a replayed conversation's older part that have their
// lines at once: those far from the view are let go, a chunk at a time.
constexpr std::size_t REPLAY_WINDOW = 4 * REPLAY_CHUNK;
constexpr std::size_t MAX_LISTED_ARTIFACTS = 30;
const termkit::Color ARTIFACT_MARK = termkit::Color::hex("#ffa62b");

}  // namespace

void KestroveApp::scroll_log() {
  if (!widgets_.log) return;
  try {
    log().scroll_log();
  } catch (...) {
  }
}

void KestroveApp::_mount_copy(const std::string& text, const std::string& label) {
  if (!widgets_.log || common::is_blank(text)) return;
  try {
    log().add_copy_button(text, label);
  } catch (...) {
  }
}

void KestroveApp::_mount_copy_of(termkit::LogView::ItemId source, const std::string& text,
                                 const std::string& label) {
  if (!widgets_.log || common::is_blank(text) || !log().contains(source)) return;
  try {
    log().add_copy_button(source, label);
  } catch (...) {
  }
}

void KestroveApp::_add_tool_result(const std::string& summary, const std::string& full, bool is_error,
                                   int further_lines) {
  if (!widgets_.log) return;
  auto& item = log().emplace<ToolResult>(summary, full, fg(is_error ? colors::RED : colors::DIM), further_lines);
  if (item.expandable()) {
    last_results_.push_back(item.id());
    while (last_results_.size() > MAX_LAST_RESULTS) last_results_.pop_front();
  }
}

void KestroveApp::_add_file_diff(const std::string& path, const std::string& diff) {
  if (!widgets_.log) return;
  auto& item = log().emplace<FileDiff>(path, diff);
  if (item.expandable()) {
    last_results_.push_back(item.id());
    while (last_results_.size() > MAX_LAST_RESULTS) last_results_.pop_front();
  }
}

void KestroveApp::_append_thinking(const std::string& text) {
  if (!widgets_.log) return;
  ConversationLog& l = log();
  if (!think_cur_ || !l.contains(*think_cur_)) think_cur_ = l.add_line(thinking_head(), LineClass::thinking);
  // Appending grows the block in place; the head stays, the text follows it.
  l.append_text(*think_cur_, text, thinking_style());
  l.scroll_log();
}

void KestroveApp::_close_thinking() { think_cur_.reset(); }

void KestroveApp::_add_todos_inline(const std::vector<PlanItem>& items) {
  if (items.empty() || !widgets_.log) return;
  add_line(inline_plan(items), LineClass::result);
}

void KestroveApp::set_todos(const std::vector<PlanItem>& items) {
  if (widgets_.plan) widgets_.plan->set_items(items);
}

void KestroveApp::finalize_todos() {
  if (widgets_.plan) widgets_.plan->finalize();
}

void KestroveApp::action_toggle_plan() {
  if (widgets_.plan) widgets_.plan->toggle();
}

void KestroveApp::action_toggle_last_output() {
  if (!widgets_.log) return;
  for (auto it = last_results_.rbegin(); it != last_results_.rend(); ++it) {
    if (auto* item = log().item_as<Expandable>(*it)) {
      item->toggle();
      return;
    }
  }
}

void KestroveApp::action_scroll_transcript(const std::string& how) {
  if (widgets_.log) log().scroll_transcript(how);
}

void KestroveApp::action_jump_bottom() {
  if (!widgets_.log) return;
  log().jump_to_latest();
  prompt().focus();
}

bool KestroveApp::on_mouse(const termkit::MouseEvent& e) {
  // The wheel anywhere outside the transcript (header, plan panel, status
  // lines, empty space) scrolls the transcript as over it.
  if (widgets_.log &&
      (e.button == termkit::MouseButton::wheel_up || e.button == termkit::MouseButton::wheel_down)) {
    log().wheel_step(e.button == termkit::MouseButton::wheel_down);
    return true;
  }
  return App::on_mouse(e);
}

void KestroveApp::_clear_log() {
  if (!widgets_.log) return;
  // The ids kept for the older lines are of the transcript cleared here.
  backlog_.reset();
  log().clear_lines();
  last_results_.clear();
  think_cur_.reset();
  queue_line_.reset();
  _render_queue();
  // Images staged for the next prompt still go with it: say so again.
  composer_.attach_line.reset();
  _render_attachments();
}

void KestroveApp::_replay_record(const ReplayRecords& records, std::size_t i, const termkit::MarkdownPalette& palette,
                                 const termkit::TextLook& answer_look) {
  const std::string_view text = records.text(i);
  switch (records.kind(i)) {
    case ReplayRecords::Kind::user: {
      const std::string t(text);
      const std::string shown = common::cp_prefix(t, REPLAY_USER_CHARS);
      const auto id = add_line(StyledText(shown), LineClass::user);
      // A cut line keeps the whole text on its button.
      if (shown.size() == t.size()) _mount_copy_of(id, t);
      else _mount_copy(t);
      break;
    }
    case ReplayRecords::Kind::answer: {
      const std::string t(text);
      auto& md = log().emplace<termkit::MarkdownItem>(t, palette, answer_look);
      _mount_copy_of(md.id(), t, "⧉ copy response");
      break;
    }
    case ReplayRecords::Kind::call:
      add_line(tool_line(text, records.detail(i)), LineClass::tool);
      break;
    case ReplayRecords::Kind::result:
      add_line(replayed_result(text), LineClass::result);
      break;
  }
}

void KestroveApp::_replay(const std::vector<engine::Json>& messages) {
  if (!widgets_.log) return;
  _drop_backlog();
  ++replay_generation_;
  resume_read_pending_ = false;
  // The newest messages' lines fill many screens and are made now; the
  // older ones wait, compact, and take the ids reserved here (two a record:
  // a line and its button) when the view is scrolled up to them.
  const std::size_t split = messages.size() > REPLAY_SHOWN ? messages.size() - REPLAY_SHOWN : 0;
  // Their text goes to a file without a name in the state folder as it is
  // read (the same conversation the session file there holds): a long
  // session is not held twice in memory.
  ReplayRecords older = ReplayRecords::of(messages, 0, split, split > 0 ? common::state_dir() : std::filesystem::path());
  termkit::LogView::ItemId first_id = 0;
  if (older.size() > 0) {
    try {
      first_id = log().reserve_ids(static_cast<std::uint32_t>(std::min<std::size_t>(2 * older.size(), 0xFFFFFFF0u)));
    } catch (...) {
      first_id = 0;
    }
  }
  const ReplayRecords newer = ReplayRecords::of(messages, first_id ? split : 0);
  // The same for every answer: built once, not once per message of a long
  // session.
  const auto palette = markdown_palette();
  const auto answer_look = line_look(LineClass::assistant);
  for (std::size_t i = 0; i < newer.size(); ++i) {
    try {
      _replay_record(newer, i, palette, answer_look);
    } catch (...) {
      // One line that cannot be made does not stop the rest.
    }
  }
  if (!messages.empty()) add_line(StyledText("─── resumed; continue below ───", fg(colors::DIM)), LineClass::status);
  if (first_id) {
    const std::size_t count = older.size();
    backlog_ = std::make_unique<ReplayBacklog>();
    backlog_->records = std::move(older);
    backlog_->lo = backlog_->hi = count;
    backlog_->first_id = first_id;
    _install_want_older();
  }
  scroll_log();
}

void KestroveApp::_install_want_older() {
  log().want_older = [this](bool all) {
    if (!backlog_) return;
    if (backlog_->waiting) {
      // Served when the older part arrives: the top, or the lines above
      // once the view is within two pages of them.
      if (all || log().scroll_y() < 2 * std::max(1, log().content_region().h)) backlog_->wanted = true;
      backlog_->want_all = backlog_->want_all || all;
      return;
    }
    if (all) {
      // The first records go to the top now; the rest are made as the view
      // comes to them.
      if (backlog_->lo > 0 || backlog_->hi == backlog_->lo) _replay_top();
      return;
    }
    if (older_posted_) return;
    // After the scroll that asked: the lines go in between two frames.
    older_posted_ = true;
    post([this] {
      older_posted_ = false;
      _replay_near_view();
    });
  };
  // Lines that do not fill a few screens (messages that draw nothing)
  // leave nothing to scroll up with: more are made after the frame.
  call_after_refresh([this] {
    for (int i = 0; i < 64 && backlog_ && !backlog_->waiting && widgets_.log &&
                    log().total_rows() < 3LL * std::max(1, log().content_region().h);
         ++i)
      _replay_older(REPLAY_CHUNK);
  });
}

void KestroveApp::_replay_newest(const std::vector<engine::Json>& newest, std::size_t older,
                                 std::size_t older_bytes) {
  if (!widgets_.log) return;
  _drop_backlog();
  const std::uint64_t generation = ++replay_generation_;
  resume_read_pending_ = true;
  // Ids for the older lines, reserved before the newest take theirs: two a
  // record, and a message makes one record, plus one per tool call, which
  // takes more than 16 bytes of the stored text.
  const std::uint64_t bound = 2 * (std::uint64_t{older} + older_bytes / 16 + 1);
  termkit::LogView::ItemId first_id = 0;
  if (older > 0 && bound <= 0xFFFFFFF0u) {
    try {
      first_id = log().reserve_ids(static_cast<std::uint32_t>(bound));
    } catch (...) {
      first_id = 0;
    }
  }
  const ReplayRecords shown = ReplayRecords::of(newest);
  const auto palette = markdown_palette();
  const auto answer_look = line_look(LineClass::assistant);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    try {
      _replay_record(shown, i, palette, answer_look);
    } catch (...) {
      // One line that cannot be made does not stop the rest.
    }
  }
  if (!newest.empty() || older > 0)
    add_line(StyledText("─── resumed; continue below ───", fg(colors::DIM)), LineClass::status);
  if (first_id) {
    backlog_ = std::make_unique<ReplayBacklog>();
    backlog_->first_id = first_id;
    backlog_->waiting = true;
    backlog_->reserved = static_cast<std::uint32_t>(bound);
    _install_want_older();
  }
  scroll_log();
  // After the first frame, on a worker: the agent's older messages, read
  // meanwhile, are restored, and what the transcript and the prompt
  // history show of them comes back here.
  const bool want_records = first_id != 0;
  call_after_refresh([this, generation, older, want_records] {
    if (generation != replay_generation_ || !slot_) return;
    auto slot = slot_;
    const std::filesystem::path spill = common::state_dir();
    start_worker("resume-read", [this, slot, generation, older, want_records, spill](termkit::Worker&) {
      std::optional<ReplayRecords> records;
      std::optional<std::vector<std::string>> prompts;
      auto gather = [&](const std::vector<engine::Json>& all) {
        if (want_records) records = ReplayRecords::of(all, 0, std::min(older, all.size()), spill);
      };
      bool restored = slot->agent().settle_conversation(gather);
      if (!restored && !slot->agent().conversation_lost() && want_records && !records) {
        // A task took the conversation first: read it once that ends.
        slot->exclusive([&] {
          slot->agent().adapter().lend_messages(gather);
        });
      }
      if (!slot->agent().conversation_lost()) {
        try {
          prompts = slot->agent().user_texts();
        } catch (...) {
        }
      }
      const bool lost = slot->agent().conversation_lost();
      post([this, generation, records = std::move(records), prompts = std::move(prompts), lost]() mutable {
        _replay_older_arrived(generation, std::move(records), std::move(prompts), lost);
      });
      return std::any();
    });
  });
}

void KestroveApp::_replay_older_arrived(std::uint64_t generation, std::optional<ReplayRecords> records,
                                        std::optional<std::vector<std::string>> prompts, bool lost) {
  if (generation != replay_generation_) return;
  resume_read_pending_ = false;
  if (lost)
    add_line(StyledText("The older part of this session could not be read; the conversation continues empty, in a branch.",
                        fg(colors::YELLOW)),
             LineClass::status);
  if (prompts) {
    try {
      composer_.history.seed(std::move(*prompts));
    } catch (...) {
    }
  }
  if (backfill_after_resume_) {
    backfill_after_resume_ = false;
    _code_backfill();
  }
  if (!backlog_ || !backlog_->waiting || !widgets_.log) return;
  if (!records || lost || 2 * static_cast<std::uint64_t>(records->size()) > backlog_->reserved) {
    backlog_.reset();
    return;
  }
  ReplayBacklog& b = *backlog_;
  b.lo = b.hi = records->size();
  b.records = std::move(*records);
  b.waiting = false;
  if (b.lo == 0) {
    backlog_.reset();
    return;
  }
  const bool wanted = b.wanted, all = b.want_all;
  // Ctrl+Home pressed meanwhile goes to the top, now that there is one.
  if (wanted && all) log().scroll_transcript("home");
  else if (wanted) _replay_older(REPLAY_CHUNK);
  // As after a whole replay: a few screens to scroll up into.
  call_after_refresh([this] {
    for (int i = 0; i < 64 && backlog_ && !backlog_->waiting && widgets_.log &&
                    log().total_rows() < 3LL * std::max(1, log().content_region().h);
         ++i)
      _replay_older(REPLAY_CHUNK);
  });
}

void KestroveApp::_drop_backlog() {
  // Lines that could not be read back, or would not fit their reserved
  // ids: the older part stays out rather than in the wrong place.
  if (backlog_ && backlog_->gap && widgets_.log) {
    try {
      log().remove(backlog_->gap);
    } catch (...) {
    }
  }
  backlog_.reset();
}

void KestroveApp::_replay_chunk(const ReplayRecords& chunk) {
  const auto palette = markdown_palette();
  const auto answer_look = line_look(LineClass::assistant);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    try {
      _replay_record(chunk, i, palette, answer_look);
    } catch (const std::logic_error&) {
      throw;
    } catch (...) {
      // One line that cannot be made does not stop the rest.
    }
  }
}

namespace {

using Id = termkit::LogView::ItemId;

Id record_id(Id first_id, std::size_t record) { return first_id + static_cast<Id>(2 * record); }

}  // namespace

void KestroveApp::_replay_older(std::size_t count) {
  if (!backlog_ || backlog_->waiting || !widgets_.log || backlog_->lo == 0) return;
  ReplayBacklog& b = *backlog_;
  const std::size_t begin = b.lo - std::min(count, b.lo);
  try {
    const ReplayRecords chunk = b.records.slice(begin, b.lo);
    log().insert_at(record_id(b.first_id, begin), [&] { _replay_chunk(chunk); });
  } catch (...) {
    _drop_backlog();
    return;
  }
  b.lo = begin;
}

void KestroveApp::_replay_below(std::size_t count) {
  if (!backlog_ || backlog_->waiting || !widgets_.log) return;
  ReplayBacklog& b = *backlog_;
  const std::size_t all = b.records.size();
  if (b.hi >= all) return;
  const std::size_t end = b.hi + std::min(count, all - b.hi);
  try {
    const ReplayRecords chunk = b.records.slice(b.hi, end);
    // The gap goes first when these are the last records: it holds the
    // last id.
    if (end == all) _replay_gap(end);
    // Under what is read: the rows above stay where they are.
    log().insert_at(record_id(b.first_id, b.hi), [&] { _replay_chunk(chunk); }, false);
    _replay_gap(end);
  } catch (...) {
    _drop_backlog();
    return;
  }
  b.hi = end;
}

void KestroveApp::_replay_gap(std::size_t from) {
  ReplayBacklog& b = *backlog_;
  const std::size_t all = b.records.size();
  if (from >= all) {
    if (b.gap) log().remove(b.gap);
    b.gap = 0;
  } else if (auto* g = log().item_as<ReplayGap>(b.gap)) {
    g->set_span(all - from, b.records.text_bytes(from, all));
  } else {
    // The last id reserved for the records: free while the last of them
    // has no lines.
    log().insert_at(record_id(b.first_id, all) - 1, [&] {
      b.gap = log().emplace<ReplayGap>(all - from, b.records.text_bytes(from, all)).id();
    }, false);
  }
}

void KestroveApp::_replay_unmake() {
  ReplayBacklog& b = *backlog_;
  _replay_gap(b.records.size());
  log().remove_range(record_id(b.first_id, b.lo), record_id(b.first_id, b.hi));
  b.lo = b.hi = b.records.size();
}

void KestroveApp::_replay_top() {
  if (!backlog_ || backlog_->waiting || !widgets_.log) return;
  ReplayBacklog& b = *backlog_;
  const std::size_t all = b.records.size();
  const std::size_t end = std::min(REPLAY_CHUNK, all);
  try {
    const ReplayRecords chunk = b.records.slice(0, end);
    _replay_unmake();
    _replay_gap(end);
    log().insert_at(b.first_id, [&] { _replay_chunk(chunk); });
  } catch (...) {
    _drop_backlog();
    return;
  }
  b.lo = 0;
  b.hi = end;
}

bool KestroveApp::_replay_trim() {
  ReplayBacklog& b = *backlog_;
  const long long h = std::max(1, log().content_region().h);
  const long long y = log().scroll_y();
  // Where a record's lines begin (the gap's or the newest lines' top for
  // the end of the window), and whether they are known.
  auto row_of = [&](std::size_t record, long long& row) {
    const Id id = log().first_from(record_id(b.first_id, record));
    int rows = 0;
    return id != 0 && log().entry_span(id, row, rows);
  };
  // One chunk a call: the rows are known again once laid out.
  if (b.hi - b.lo > REPLAY_WINDOW) {
    long long top = 0, top_cut = 0, bottom = 0, bottom_cut = 0;
    if (!row_of(b.lo, top) || !row_of(b.lo + REPLAY_CHUNK, top_cut) || !row_of(b.hi, bottom) ||
        !row_of(b.hi - REPLAY_CHUNK, bottom_cut))
      return false;
    // The end farther from the view goes, once its lines are off the
    // screen.
    if (y - top > bottom - (y + h) && top_cut <= y) {
      log().remove_range(record_id(b.first_id, b.lo), record_id(b.first_id, b.lo + REPLAY_CHUNK));
      b.lo += REPLAY_CHUNK;
    } else if (bottom_cut >= y + h) {
      const std::size_t cut = b.hi - REPLAY_CHUNK;
      log().remove_range(record_id(b.first_id, cut), record_id(b.first_id, b.hi));
      b.hi = cut;
      _replay_gap(cut);
    } else {
      return false;
    }
    return true;
  }
  return false;
}

void KestroveApp::_replay_near_view() {
  if (!backlog_ || backlog_->waiting || !widgets_.log) return;
  ReplayBacklog& b = *backlog_;
  const long long h = std::max(1, log().content_region().h);
  const long long y = log().scroll_y();
  long long top = 0;
  int rows = 0;
  bool acted = true;
  try {
    if (b.lo > 0 && y < 2 * h) {
      // The top of the transcript: the records above the window.
      _replay_older(REPLAY_CHUNK);
    } else if (b.gap && log().entry_span(b.gap, top, rows) && top <= y + 3 * h && top + rows >= y - 2 * h) {
      if (top >= y - 2 * h || top + rows > y + h) {
        // Its top near the view, or the view inside it (a jump of the
        // scroll bar): the records under the window.
        _replay_below(REPLAY_CHUNK);
      } else {
        // Its end near the view, from below, the window far above: the
        // window goes, and the records just above the newest lines are
        // made, as after a resume.
        _replay_unmake();
        _replay_older(REPLAY_CHUNK);
      }
    } else {
      acted = false;
    }
    if (backlog_ && _replay_trim()) acted = true;
  } catch (...) {
    _drop_backlog();
    return;
  }
  // What is left may still be near, or the window still too long (once
  // laid out again).
  if (acted) call_after_refresh([this] { _replay_near_view(); });
}

// ---------------------------------------------------------------- artifacts

void KestroveApp::_list_artifacts() {
  const auto list = services_.artifacts.list_local;
  if (!list) {
    add_status("Artifacts aren't available in this build yet.");
    return;
  }
  const std::string dir = folder();
  start_worker("artifacts", [this, list, dir](termkit::Worker&) {
    std::optional<std::vector<ArtifactRef>> found;
    try {
      found = list(dir);
    } catch (...) {
      // A failed listing shows nothing.
    }
    post([this, found = std::move(found)] {
      if (!found) return;
      if (found->empty()) {
        add_status("No artifacts in this project yet — ask me to create one (e.g. \"make an HTML report of …\").");
        return;
      }
      StyledText t;
      t.append("Artifacts", fg({}, ATTR_BOLD));
      t.append(" (this project)", fg(colors::DIM));
      for (std::size_t i = 0; i < found->size() && i < MAX_LISTED_ARTIFACTS; ++i) {
        const ArtifactRef& a = (*found)[i];
        t.append("\n  ");
        t.append("◈", fg(ARTIFACT_MARK));
        t.append(" ");
        t.append(a.key + "." + a.ext, fg({}, ATTR_BOLD));
      }
      t.append("\n/artifact open <name> to open · your full library lives in the Kestrove app", fg(colors::DIM));
      add_line(t, LineClass::status);
    });
    return std::any();
  });
}

void KestroveApp::_open_artifact(const std::string& ref) {
  const auto open = services_.artifacts.open_ref;
  if (!open) {
    add_status("Artifacts aren't available in this build yet.");
    return;
  }
  const std::string dir = folder();
  start_worker("artifacts", [this, open, ref, dir](termkit::Worker&) {
    std::optional<std::string> what;
    try {
      what = open(ref, dir);
    } catch (...) {
    }
    post([this, ref, what] {
      if (what) notify("Opened " + *what);
      else notify("Couldn't find artifact '" + ref + "'.", {}, "warning");
    });
    return std::any();
  });
}

void KestroveApp::_share_artifact(const std::string& ref, bool publish) {
  const auto share = services_.artifacts.share;
  const auto unshare = services_.artifacts.unshare;
  if ((publish && !share) || (!publish && !unshare)) {
    add_status("Artifacts aren't available in this build yet.");
    return;
  }
  const std::string dir = folder();
  start_worker("artifacts", [this, share, unshare, ref, dir, publish](termkit::Worker&) {
    if (publish) {
      std::optional<std::string> link;
      try {
        link = share(ref, dir);
      } catch (...) {
      }
      post([this, ref, link] {
        if (!link || link->empty()) {
          notify("Couldn't share '" + ref + "' (not found or signed out).", {}, "warning");
          return;
        }
        StyledText t("◈", fg(ARTIFACT_MARK));
        t.append(" Public link", fg({}, ATTR_BOLD));
        t.append(" (anyone with it can open)", fg(colors::DIM));
        t.append("\n  ");
        t.append(*link, fg(colors::CYAN, termkit::ATTR_UNDERLINE), *link);
        t.append("\n  ");
        t.append("/unshare " + ref + " to revoke", fg(colors::DIM));
        add_line(t, LineClass::status);
      });
    } else {
      bool ok = false;
      try {
        ok = unshare(ref, dir);
      } catch (...) {
      }
      post([this, ref, ok] {
        if (ok) notify("Public link revoked for '" + ref + "'.");
        else notify("Couldn't unshare '" + ref + "'.", {}, "warning");
      });
    }
    return std::any();
  });
}

// ---------------------------------------------------------------- clipboard

void KestroveApp::_clipboard_copy(const std::string& text, std::function<void(bool)> done) {
  auto finish = [this, text, done = std::move(done)](const console::CopyOutcome& outcome) {
    bool ok = outcome.ok;
    if (!ok) {
      // The terminal's clipboard escape; tmux drops it unless its
      // set-clipboard option lets it through.
      ok = copy_to_clipboard(common::lossy_utf8(text));
      if (ok && console::inside_tmux())
        add_status("copied through the terminal — inside tmux this may not reach the system clipboard "
                   "(tmux set-clipboard on lets it through)",
                   "yellow");
    }
    if (done) done(ok);
  };
  std::vector<console::ClipboardTool> tools;
  try {
    tools = console::clipboard_copy_tools();
  } catch (...) {
  }
  if (tools.empty()) {
    finish({});
    return;
  }
  start_worker("clipboard", [this, text, tools, finish](termkit::Worker&) {
    const console::CopyOutcome outcome = console::copy_with_tools(text, tools);
    post([finish, outcome] { finish(outcome); });
    return std::any();
  });
}

}  // namespace kestrove::tui
