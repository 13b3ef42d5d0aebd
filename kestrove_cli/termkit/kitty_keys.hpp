#pragma once
// Key release for hold-to-talk: on terminals that speak the kitty keyboard
// protocol's event types, the toolkit's parser of key sequences is replaced
// by one that swallows releases and autorepeats, except that letting go of
// a bare SPACE becomes the sentinel key SPACE_UP.
#include <optional>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/keys.hpp"

namespace kestrove::termkit {

/// The sentinel key of a released SPACE.
inline constexpr std::string_view SPACE_UP = "ks_space_up";

/// Whether to try key release on this terminal: KESTROVE_KITTY_HOLD
/// ("0"/"off"/"false"/"no" or "1"/"on"/"true"/"yes", trimmed, any case)
/// decides when set to one of those; otherwise true for terminals known to
/// report event types (iTerm2, kitty, WezTerm, Ghostty). Thread-safe.
bool should_try();

/// Installs the key-release parser and adds the report-event-types flag to
/// the flags pushed when a terminal opens. True when key release is
/// available in this process (installed now or before); false when the
/// kitty protocol is switched off or the self-test fails. Never throws.
/// Thread-safe; call it before the full-screen UI opens its terminal.
bool install();

/// True once install() has succeeded (never cleared). Thread-safe.
bool active();

/// The key-release parser for one whole CSI sequence: nullopt when the
/// sequence is not of the kitty protocol's form; otherwise its keys, where
/// a swallowed release or repeat is one ignored key. Never throws.
/// Thread-safe.
std::optional<std::vector<KeyEvent>> parse_key_sequence(std::string_view seq);

/// Runs the parser on the known sequences and checks the answers.
bool self_test();

}  // namespace kestrove::termkit
