#include "kestrove_cli/tui/transcript_items.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/tui/transcript.hpp"

namespace kestrove::tui {

using termkit::ATTR_BOLD;
using termkit::ATTR_ITALIC;
using termkit::ATTR_STRIKE;
using termkit::Style;
using termkit::StyledText;

namespace {

const Style FAINT = fg(colors::FAINT);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines of text as Python's splitlines gives them for "\n" breaks: a
// final line break does not start another line.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

StyledText result_head() {
  StyledText t("  ");
  t.append("⎿  ", FAINT);
  return t;
}

std::string number6(int n) {
  std::string s = std::to_string(n);
  if (s.size() < 6) s.insert(0, 6 - s.size(), ' ');
  return s + " ";
}

}  // namespace

// ---------------------------------------------------------------- Expandable

bool Expandable::toggle() {
  if (!expandable()) return false;
  expanded_ = !expanded_;
  rebuild();
  if (auto* log = dynamic_cast<ConversationLog*>(view())) {
    try {
      log->scroll_log();
    } catch (...) {
    }
  }
  return true;
}

bool Expandable::on_click(int, int) { return toggle(); }

// ---------------------------------------------------------------- ToolResult

ToolResult::ToolResult(std::string summary, std::string full, Style style, int further_lines)
    : summary_(std::move(summary)), full_(std::move(full)), style_(style), further_(further_lines) {
  // Only the first 200 characters of the summary are ever shown.
  if (summary_.size() > RESULT_CHARS) summary_ = common::cp_prefix(summary_, RESULT_CHARS);
  summary_.shrink_to_fit();
  full_.shrink_to_fit();
}

bool ToolResult::expandable() const {
  return !full_.empty() && (further_ > 0 || common::cp_count(full_) > RESULT_CHARS);
}

StyledText ToolResult::build() const {
  StyledText t = result_head();
  if (expanded_) {
    t.append(full_, style_);
  } else {
    t.append(common::cp_prefix(summary_, RESULT_CHARS), style_);
    if (further_ > 0) t.append(" (+" + std::to_string(further_) + " lines)", FAINT);
    if (expandable()) t.append(" · ctrl+r to expand", FAINT);
  }
  return t;
}

// ---------------------------------------------------------------- diffs

DiffCounts count_diff(std::string_view diff) {
  DiffCounts c;
  for_each_line(diff, [&](std::string_view line) {
    if (starts_with(line, "+") && !starts_with(line, "+++")) ++c.additions;
    else if (starts_with(line, "-") && !starts_with(line, "---")) ++c.removals;
    return true;
  });
  return c;
}

int diff_line_count(std::string_view diff) {
  int n = 0;
  for_each_line(diff, [&](std::string_view line) {
    if (!line.empty() && !starts_with(line, "@@") && !starts_with(line, "diff ") && !starts_with(line, "index ") &&
        !starts_with(line, "\\ No newline"))
      ++n;
    return true;
  });
  return n;
}

StyledText diff_body(std::string_view diff, int limit) {
  StyledText out;
  int number = 0, shown = 0;
  const Style green = fg(colors::GREEN), red = fg(colors::RED), dim = fg(colors::DIM);
  for_each_line(diff, [&](std::string_view line) {
    if (starts_with(line, "+++") || starts_with(line, "---") || starts_with(line, "diff ") ||
        starts_with(line, "index ") || starts_with(line, "\\ No newline"))
      return true;
    if (starts_with(line, "@@")) {
      // The new file's start line: the first "+<digits>" of the header.
      for (std::size_t p = line.find('+'); p != std::string_view::npos; p = line.find('+', p + 1)) {
        std::size_t e = p + 1;
        while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
        if (e > p + 1 && e - p - 1 < 10) {
          number = std::stoi(std::string(line.substr(p + 1, e - p - 1)));
          break;
        }
      }
      return true;
    }
    if (limit >= 0 && shown == limit) {
      out.append("\n");
      out.append("       …", FAINT);
      return false;
    }
    if (shown > 0) out.append("\n");
    ++shown;
    if (starts_with(line, "+")) {
      out.append(number6(number), FAINT);
      out.append("+ ", green);
      out.append(line.substr(1), green);
      ++number;
    } else if (starts_with(line, "-")) {
      out.append("       ", FAINT);
      out.append("- ", red);
      out.append(line.substr(1), red);
    } else {
      out.append(number6(number), FAINT);
      out.append("  ", dim);
      out.append(starts_with(line, " ") ? line.substr(1) : line, dim);
      ++number;
    }
    return true;
  });
  return out;
}

std::string updated_text(const std::string& path, DiffCounts c) {
  std::string t = "Updated " + path;
  std::vector<std::string> parts;
  if (c.additions > 0) parts.push_back(std::to_string(c.additions) + (c.additions == 1 ? " addition" : " additions"));
  if (c.removals > 0) parts.push_back(std::to_string(c.removals) + (c.removals == 1 ? " removal" : " removals"));
  if (!parts.empty()) t += " with " + parts[0] + (parts.size() > 1 ? " and " + parts[1] : "");
  return t;
}

FileDiff::FileDiff(std::string path, std::string diff)
    : path_(std::move(path)), diff_(std::move(diff)), counts_(count_diff(diff_)), lines_(diff_line_count(diff_)) {
  diff_.shrink_to_fit();
}

StyledText FileDiff::build() const {
  StyledText t = result_head();
  t.append(updated_text(path_, counts_), fg(colors::DIM));
  if (expandable() && !expanded_) t.append(" · ctrl+r to expand", FAINT);
  const StyledText body = diff_body(diff_, expanded_ ? -1 : PREVIEW);
  if (!body.empty()) {
    t.append("\n    ");
    body.for_each_piece(0, body.size(), [&](std::string_view piece, const Style& s, std::uint32_t) {
      // Every body line is indented by four spaces.
      std::size_t pos = 0;
      for (;;) {
        const std::size_t nl = piece.find('\n', pos);
        if (nl == std::string_view::npos) {
          t.append(piece.substr(pos), s);
          break;
        }
        t.append(piece.substr(pos, nl - pos), s);
        t.append("\n    ");
        pos = nl + 1;
      }
    });
  }
  return t;
}

// ---------------------------------------------------------------- builders

StyledText tool_line(std::string_view name, std::string_view detail) {
  StyledText t("⏺ ", fg(colors::CLAY));
  t.append(console::tool_display_label(name), fg(colors::FOREGROUND, ATTR_BOLD));
  if (!detail.empty()) {
    t.append("(", fg(colors::DIM));
    t.append(detail, fg(colors::KRAFT));
    t.append(")", fg(colors::DIM));
  }
  return t;
}

StyledText thinking_head() { return StyledText("✶ ", FAINT); }

Style thinking_style() { return fg(colors::DIM, ATTR_ITALIC); }

StyledText replayed_result(std::string_view content) {
  StyledText t = result_head();
  t.append(common::cp_prefix(content, RESULT_CHARS), fg(colors::DIM));
  return t;
}

void ReplayRecords::add(Kind kind, std::string_view text, std::string_view detail) {
  constexpr std::size_t BLOCK = std::size_t{1} << 20;
  // Offsets and lengths are 32 bits: a text of 4 GB or more shows nothing.
  constexpr std::size_t LIMIT = 0xFFFFFFFFu;
  if (text.size() + detail.size() > LIMIT - BLOCK) text = detail = {};
  const std::size_t need = text.size() + detail.size();
  if (blocks_.empty() || blocks_.back().text.capacity() - blocks_.back().text.size() < need) {
    if (!blocks_.empty()) write_out(blocks_.back());
    blocks_.emplace_back();
    blocks_.back().text.reserve(std::max(BLOCK, need));
  }
  std::string& block = blocks_.back().text;
  records_.push_back(Record{kind, static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                            static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(detail.size())});
  block.append(text);
  block.append(detail);
}

void ReplayRecords::write_out(Block& block) {
  if (!file_ || block.written) return;
  std::size_t done = 0;
  while (done < block.text.size()) {
    const ssize_t n = ::pwrite(*file_, block.text.data() + done, block.text.size() - done,
                               static_cast<off_t>(file_end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk or a failing file: this text and the rest stay here.
      file_.reset();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  block.written = true;
  block.at = file_end_;
  block.size = block.text.size();
  file_end_ += block.size;
  std::string().swap(block.text);
}

ReplayRecords ReplayRecords::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, records_.size());
  ReplayRecords out;
  if (begin >= end) return out;
  out.records_.reserve(end - begin);
  std::string loaded;
  std::uint32_t loaded_block = 0xFFFFFFFFu;
  for (std::size_t i = begin; i < end; ++i) {
    const Record& r = records_[i];
    const Block& block = blocks_[r.block];
    std::string_view from = block.text;
    if (block.written) {
      if (loaded_block != r.block) {
        loaded.resize(block.size);
        std::size_t got = 0;
        while (got < block.size) {
          const ssize_t n = ::pread(*file_, loaded.data() + got, block.size - got, static_cast<off_t>(block.at + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) throw std::runtime_error("the transcript's older lines could not be read back");
          got += static_cast<std::size_t>(n);
        }
        loaded_block = r.block;
      }
      from = loaded;
    }
    out.add(r.kind, from.substr(r.off, r.len), from.substr(r.off + r.len, r.len2));
  }
  return out;
}

std::size_t ReplayRecords::text_bytes(std::size_t begin, std::size_t end) const {
  std::size_t n = 0;
  for (std::size_t i = begin; i < std::min(end, records_.size()); ++i) n += records_[i].len + records_[i].len2;
  return n;
}

void ReplayGap::set_span(std::size_t records, std::size_t bytes) {
  records_ = records;
  bytes_ = bytes;
  changed();
}

int ReplayGap::measure(int width) {
  // A record is a line or two (its copy button, a margin) and wraps at
  // about the width; a guess, corrected as the records are made.
  const std::size_t per_row = static_cast<std::size_t>(std::max(20, width - 4));
  const std::size_t rows = std::max<std::size_t>(1, 2 * records_ + bytes_ / per_row);
  return static_cast<int>(std::min<std::size_t>(rows, 1u << 28));
}

void ReplayGap::render(termkit::Canvas&, int, int, int, const termkit::Style&) {}

std::string ReplayGap::row_text(int, int, bool* continues) const {
  if (continues) *continues = false;
  return {};
}

std::size_t ReplayRecords::text_in_memory() const {
  std::size_t n = 0;
  for (const Block& b : blocks_)
    if (!b.written) n += b.text.capacity();
  return n;
}

namespace {

// Calls add(kind, text, detail) for each line of messages [begin, end) as
// the transcript shows it (views that live as long as messages or detail
// holder).
template <class Add>
void each_record(const std::vector<nlohmann::ordered_json>& messages, std::size_t begin, std::size_t end, Add&& add) {
  using Json = nlohmann::ordered_json;
  using Kind = ReplayRecords::Kind;
  auto prefix = [](std::string_view s, std::size_t n) { return s.substr(0, common::cp_offset(s, n)); };
  for (std::size_t k = begin; k < end; ++k) {
    const Json& m = messages[k];
    try {
      if (!m.is_object()) continue;
      const auto content = m.find("content");
      if (content != m.end() && content->is_array()) continue;
      const std::string* text =
          content != m.end() && content->is_string() ? &content->get_ref<const std::string&>() : nullptr;
      const auto role = m.find("role");
      if (role == m.end() || !role->is_string()) continue;
      const std::string& r = role->get_ref<const std::string&>();
      if (r == "user") {
        if (text && !common::is_blank(*text)) add(Kind::user, common::trim_view(*text), std::string_view());
      } else if (r == "assistant") {
        if (text && !common::is_blank(*text)) add(Kind::answer, std::string_view(*text), std::string_view());
        const auto calls = m.find("tool_calls");
        if (calls == m.end() || !calls->is_array()) continue;
        for (const Json& call : *calls) {
          if (!call.is_object()) continue;
          const auto fn = call.find("function");
          if (fn == call.end() || !fn->is_object()) continue;
          const std::string name = fn->value("name", std::string());
          std::string dumped;
          std::string_view args;
          if (const auto a = fn->find("arguments"); a != fn->end()) {
            if (a->is_string()) {
              args = a->get_ref<const std::string&>();
            } else if (!a->is_null()) {
              dumped = a->dump();
              args = dumped;
            }
          }
          add(Kind::call, std::string_view(name), prefix(args, ReplayRecords::DETAIL_CHARS));
        }
      } else if (r == "tool") {
        if (text) add(Kind::result, prefix(*text, RESULT_CHARS), std::string_view());
      }
    } catch (...) {
      // One unreadable message does not stop the rest.
    }
  }
}

}  // namespace

ReplayRecords ReplayRecords::of(const std::vector<nlohmann::ordered_json>& messages, std::size_t begin,
                                std::size_t end, const std::filesystem::path& spill_dir) {
  end = std::min(end, messages.size());
  begin = std::min(begin, end);
  ReplayRecords out;
  if (!spill_dir.empty() && begin < end) {
    // No name, private to this user: it holds conversation text, and it is
    // gone when the last descriptor closes, also after a crash.
    const int fd = ::open(spill_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
      out.file_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
      });
  }
  out.records_.reserve((end - begin) + (end - begin) / 8);
  each_record(messages, begin, end,
              [&](Kind kind, std::string_view text, std::string_view detail) { out.add(kind, text, detail); });
  if (!out.blocks_.empty()) out.write_out(out.blocks_.back());
  if (out.records_.capacity() > out.records_.size() + out.records_.size() / 2) out.records_.shrink_to_fit();
  return out;
}

std::vector<PlanItem> plan_items(const nlohmann::ordered_json& items) {
  std::vector<PlanItem> out;
  if (!items.is_array()) return out;
  for (const auto& it : items) {
    PlanItem p;
    if (it.is_object()) {
      const auto c = it.find("content");
      if (c != it.end()) p.content = c->is_string() ? c->get<std::string>() : c->dump();
      const auto s = it.find("status");
      if (s != it.end() && s->is_string()) p.status = s->get<std::string>();
    } else {
      p.content = it.is_string() ? it.get<std::string>() : it.dump();
    }
    if (p.status.empty()) p.status = "pending";
    out.push_back(std::move(p));
  }
  return out;
}

StyledText inline_plan(const std::vector<PlanItem>& items) {
  StyledText t = result_head();
  bool first = true;
  for (const auto& it : items) {
    if (!first) t.append("\n     ");
    first = false;
    if (it.status == "completed") {
      t.append("☒ ", fg(colors::GREEN));
      t.append(it.content, fg(colors::FAINT, ATTR_STRIKE));
    } else if (it.status == "in_progress") {
      t.append("☐ ", fg(colors::GREEN));
      t.append(it.content, fg(colors::GREEN));
    } else {
      t.append("☐ ", fg(colors::DIM));
      t.append(it.content, fg(colors::DIM));
    }
  }
  return t;
}

StyledText artifact_card(const nlohmann::ordered_json& meta) {
  auto text = [&](const char* key) -> std::string {
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string name = text("filename");
  if (name.empty()) {
    std::string key = text("key"), ext = text("ext");
    name = (key.empty() ? "artifact" : key) + "." + (ext.empty() ? "txt" : ext);
  }
  const std::string url = text("url"), version = text("version"), local = text("local_path");
  StyledText t("●", fg(colors::GREEN));
  t.append(" ");
  t.append("Artifact(", fg({}, ATTR_BOLD));
  t.append("\"" + name + "\"", fg(colors::GREEN, ATTR_BOLD), url);
  t.append(")", fg({}, ATTR_BOLD));
  if (!version.empty()) t.append(" v" + version, fg(colors::DIM));
  if (!url.empty()) t.append("  ↗ click to open", fg(colors::DIM), url);
  if (!url.empty()) t.append("\n  └ synced to your Kestrove library", fg(colors::DIM));
  else if (!local.empty()) t.append("\n  └ saved locally · sign in to get a shareable link", fg(colors::DIM));
  return t;
}

}  // namespace kestrove::tui
