#pragma once
// The one-line run status under the composer: the busy line while a run is
// active (spinner, verb, elapsed time, tokens, what the agent does, how to
// interrupt) and, idle, the mode line and the status bar (vim badge and
// context meter). Pure functions of their inputs, so the tables can be
// tested without a screen.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::tui {

/// The spinner's frames, one per busy tick (0.1 s).
inline constexpr std::array<std::string_view, 10> SPINNER = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                             "⠴", "⠦", "⠧", "⠇", "⠏"};
/// The verbs an agent run rotates through, one every 3 seconds.
inline constexpr std::array<std::string_view, 12> BUSY_VERBS = {
    "Thinking",    "Crunching", "Cooking",   "Baking",     "Simmering", "Percolating",
    "Noodling",    "Conjuring", "Tinkering", "Marinating", "Whirring",  "Computing"};
/// The label of agent runs (the only one that rotates).
inline constexpr std::string_view AGENT_LABEL = "Working";

/// The verb shown after elapsed whole seconds of a run with label.
std::string busy_verb(std::string_view label, long elapsed_seconds);
/// The token item: none for 0 (or less), "<n> tokens" below 1000, "<n.n>k
/// tokens" from 1000 on.
std::optional<std::string> busy_tokens(long tokens);
/// The tail: how to interrupt, or how to drop the queued prompts.
std::string busy_tail(std::size_t queued);

/// The mode's label ("accept edits", "unattended", ...; an unknown mode is
/// its own text) and colour.
std::string mode_label(std::string_view mode);
termkit::Color mode_color(std::string_view mode);

/// What the busy line shows.
struct BusyState {
  std::string_view label = AGENT_LABEL;
  int spin = 0;             // spinner frame index
  long elapsed_seconds = 0;
  long tokens = 0;          // used since the run started
  std::string action;       // "running <tool>" or ""
  std::size_t queued = 0;
  std::string mode = "auto";
};
termkit::StyledText busy_line(const BusyState& s);

/// The idle mode line: "⏵⏵ <label> mode" bold in the mode's colour, then
/// " on · shift+tab to cycle" dim.
termkit::StyledText idle_modeline(std::string_view mode);

/// Context use in percent: used × 100 ÷ max(1, limit), whole part, at most
/// 100 (and at least 0).
int ctx_percent(long used, long limit);
/// "ctx <pct>%": red above 85, yellow from 60, else dim; nothing for 0.
std::optional<termkit::StyledText> ctx_meter(int pct);
/// The vim mode in capitals, bold: NORMAL green, INSERT cyan, VISUAL
/// magenta, anything else dim.
termkit::StyledText vim_badge(std::string_view vim_mode);
/// The idle status bar: vim badge (when vim is on) and context meter, joined
/// by two blanks; empty when neither shows.
termkit::StyledText idle_status(std::optional<std::string_view> vim_mode, int ctx_pct);

/// The notice of a downloaded update waiting for a relaunch.
termkit::StyledText update_notice(std::string_view staged, std::string_view running);

}  // namespace kestrove::tui
