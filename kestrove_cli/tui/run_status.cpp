#include "kestrove_cli/tui/run_status.hpp"

#include <algorithm>
#include <cstdio>

#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::ATTR_BOLD;
using termkit::Style;
using termkit::StyledText;

std::string busy_verb(std::string_view label, long elapsed_seconds) {
  if (label != AGENT_LABEL) return std::string(label);
  const long i = (std::max(0L, elapsed_seconds) / 3) % static_cast<long>(BUSY_VERBS.size());
  return std::string(BUSY_VERBS[static_cast<std::size_t>(i)]);
}

std::optional<std::string> busy_tokens(long tokens) {
  if (tokens <= 0) return std::nullopt;
  if (tokens < 1000) return std::to_string(tokens) + " tokens";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fk tokens", static_cast<double>(tokens) / 1000.0);
  return std::string(buf);
}

std::string busy_tail(std::size_t queued) {
  if (queued > 0) return "esc cancels " + std::to_string(queued) + " queued · ctrl+c interrupts";
  return "esc to interrupt";
}

std::string mode_label(std::string_view mode) {
  if (mode == "default") return "default";
  if (mode == "acceptEdits") return "accept edits";
  if (mode == "plan") return "plan";
  if (mode == "auto") return "auto";
  if (mode == "bypassPermissions") return "unattended";
  return std::string(mode);
}

termkit::Color mode_color(std::string_view mode) {
  if (mode == "default") return colors::GREY70;
  if (mode == "acceptEdits") return colors::GREEN_ANSI;
  if (mode == "plan") return colors::CYAN;
  if (mode == "bypassPermissions") return colors::RED_ANSI;
  return colors::YELLOW;  // "auto" and any mode of its own
}

namespace {
Style dim() {
  Style s;
  s.attrs = termkit::ATTR_DIM;
  return s;
}
}  // namespace

StyledText busy_line(const BusyState& s) {
  const std::size_t frame = static_cast<std::size_t>(std::max(0, s.spin)) % SPINNER.size();
  std::string details = std::to_string(std::max(0L, s.elapsed_seconds)) + "s";
  if (auto t = busy_tokens(s.tokens)) details += " · " + *t;
  if (!s.action.empty()) details += " · " + s.action;
  StyledText line;
  line.append(SPINNER[frame], fg(colors::CYAN));
  line.append(" ");
  line.append(busy_verb(s.label, s.elapsed_seconds) + "…", fg({}, ATTR_BOLD));
  line.append(" ");
  line.append("(" + details + ") · " + busy_tail(s.queued), dim());
  line.append("  ");
  line.append("⏵⏵ " + mode_label(s.mode) + " mode", fg(mode_color(s.mode)));
  line.append(" ");
  line.append("shift+tab", dim());
  return line;
}

StyledText idle_modeline(std::string_view mode) {
  StyledText line;
  line.append("⏵⏵ " + mode_label(mode) + " mode", fg(mode_color(mode), ATTR_BOLD));
  line.append(" on · shift+tab to cycle", dim());
  return line;
}

int ctx_percent(long used, long limit) {
  const long l = std::max(1L, limit);
  const long long pct = static_cast<long long>(std::max(0L, used)) * 100 / l;
  return static_cast<int>(std::min<long long>(100, pct));
}

std::optional<StyledText> ctx_meter(int pct) {
  if (pct <= 0) return std::nullopt;
  const std::string text = "ctx " + std::to_string(pct) + "%";
  if (pct > 85) return StyledText(text, fg(colors::RED_ANSI));
  if (pct >= 60) return StyledText(text, fg(colors::YELLOW));
  return StyledText(text, dim());
}

StyledText vim_badge(std::string_view vim_mode) {
  std::string upper(vim_mode);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "NORMAL") return StyledText(upper, fg(colors::GREEN_ANSI, ATTR_BOLD));
  if (upper == "INSERT") return StyledText(upper, fg(colors::CYAN, ATTR_BOLD));
  if (upper == "VISUAL") return StyledText(upper, fg(colors::MAGENTA, ATTR_BOLD));
  Style s = dim();
  s.attrs |= ATTR_BOLD;
  return StyledText(upper, s);
}

StyledText idle_status(std::optional<std::string_view> vim_mode, int ctx_pct) {
  StyledText out;
  if (vim_mode) out.append(vim_badge(*vim_mode));
  if (auto meter = ctx_meter(ctx_pct)) {
    if (!out.empty()) out.append("  ");
    out.append(*meter);
  }
  return out;
}

StyledText update_notice(std::string_view staged, std::string_view running) {
  StyledText line;
  line.append("⬆ Kestrove v" + std::string(staged) + " downloaded", fg(colors::YELLOW, ATTR_BOLD));
  line.append(" — quit (Ctrl+Q) and relaunch to use it. You're on v" + std::string(running) + ".", dim());
  return line;
}

}  // namespace kestrove::tui
