#pragma once
// The input decoder: turns the bytes a terminal sends into events. It knows
// the legacy xterm keys (CSI and SS3), the kitty keyboard protocol (CSI ... u
// with modifiers and event types), SGR mouse reports, bracketed paste and
// focus reports. A lone Escape stays pending until the caller reports that
// no more bytes came within the escape time-out (flush).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove_cli/termkit/keys.hpp"

namespace kestrove::termkit {

enum class MouseButton { none, left, middle, right, wheel_up, wheel_down, wheel_left, wheel_right, other };
enum class MouseAction { press, release, motion };

/// A mouse report; x and y are zero-based cell coordinates.
struct MouseEvent {
  MouseButton button = MouseButton::none;
  MouseAction action = MouseAction::press;
  int x = 0;
  int y = 0;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  bool operator==(const MouseEvent&) const = default;
};

/// Text pasted while bracketed paste was on (taken literally, never as keys).
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

/// The terminal window gained or lost the focus.
struct FocusEvent {
  bool gained = true;
  bool operator==(const FocusEvent&) const = default;
};

/// The terminal changed size (reported by the terminal layer, not decoded).
struct ResizeEvent {
  int width = 0;
  int height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent>;

/// A replacement parser for key sequences of the kitty protocol's form: given
/// a whole CSI sequence (starting with ESC "["), it answers the keys, or
/// nullopt when the sequence is not its own. It must not throw.
using KeySequenceParser = std::function<std::optional<std::vector<KeyEvent>>(std::string_view)>;

/// Puts parser in place of the toolkit's own parser of kitty-form key
/// sequences for decoders made from now on (an empty function restores the
/// toolkit's). Thread-safe.
void set_key_sequence_parser(KeySequenceParser parser);

/// The parser installed by set_key_sequence_parser (empty when none).
/// Thread-safe.
KeySequenceParser key_sequence_parser();

/// Decodes terminal input. Not thread-safe: one reader thread owns it.
class InputDecoder {
 public:
  /// Takes the replacement key parser installed at this moment, if any.
  InputDecoder();

  /// Appends bytes and answers the events they complete. An incomplete
  /// sequence at the end stays pending until more bytes or flush().
  std::vector<Event> feed(std::string_view bytes);

  /// Called when no byte came within the escape time-out: a pending lone
  /// Escape becomes the "escape" key, an unfinished sequence is given up
  /// (its bytes become ordinary keys), a cut UTF-8 character becomes U+FFFD.
  /// An unfinished bracketed paste stays pending (pastes may arrive slowly).
  std::vector<Event> flush();

  /// True when bytes wait for more input (flush after the time-out).
  bool has_pending() const;
  /// True while inside a bracketed paste.
  bool in_paste() const { return in_paste_; }

  /// Time to wait for the rest of an escape sequence before flush().
  static constexpr int ESCAPE_TIMEOUT_MS = 50;

 private:
  enum class Step { done, need_more };
  void parse(std::vector<Event>& out, bool final_pass);
  Step parse_escape(std::vector<Event>& out, bool final_pass);
  void decode_csi(std::string_view seq, std::vector<Event>& out);
  void emit_key(std::vector<Event>& out, KeyEvent key);
  Step parse_char(std::vector<Event>& out, bool final_pass, bool alt);

  std::string buf_;
  std::size_t pos_ = 0;
  bool in_paste_ = false;
  std::string paste_;
  KeySequenceParser parser_;
};

}  // namespace kestrove::termkit
