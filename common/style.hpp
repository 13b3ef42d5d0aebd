#pragma once
// A small styled-text writer for console lines. Styles are given as words
// ("bold", "dim", "italic", "underline", colour names such as "green" or
// "yellow", or "#rrggbb"); text is always written literally, never parsed as
// markup. Colours, bold and hyperlinks are emitted only when the stream is a
// terminal (or when forced), otherwise plain text.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::common {

/// One run of text with a style and an optional hyperlink target.
struct Span {
  std::string text;
  std::string style;  // e.g. "bold #e9e4dd", "dim", "" for plain
  std::string link;   // OSC 8 target, "" for none
};

/// The SGR escape that turns the style on ("" for an empty style).
std::string sgr_for(std::string_view style);

/// Renders spans to text; with ansi false the result is the plain text.
std::string render_spans(const std::vector<Span>& spans, bool ansi);

class StyledWriter {
 public:
  /// Writes to stream; styling is on when stream is a terminal, unless
  /// force_ansi says otherwise (tests use it, and NO_COLOR turns it off).
  explicit StyledWriter(std::FILE* stream, int force_ansi = -1);

  /// Writes spans followed by a line break. Thread-safe (one line at a time).
  void line(const std::vector<Span>& spans);
  /// Writes spans without a line break and flushes.
  void write(const std::vector<Span>& spans);
  /// Writes text unstyled without a line break and flushes.
  void raw(std::string_view text);

  bool ansi() const { return ansi_; }
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
  bool ansi_;
  std::mutex mu_;
};

}  // namespace kestrove::common
