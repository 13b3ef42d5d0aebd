#pragma once
// What Enter makes of the composer's text: a slash command, a shell
// command, the shell hint, or a prompt; and the clean-up of a prompt's
// images (their "[Image #n]" placeholders and the image files it names).
#include <functional>
#include <string>
#include <string_view>

namespace kestrove::tui {

enum class SubmitKind { empty, slash, shell, shell_hint, prompt };

struct Submission {
  SubmitKind kind = SubmitKind::empty;
  /// The trimmed text (slash, prompt) or the command (shell).
  std::string text;
  bool operator==(const Submission&) const = default;
};

/// Classifies the composer's text. A text of several lines is always a
/// prompt, whatever it starts with. Pure.
Submission classify_submission(const std::string& text);

/// text without its "[Image #<digits>]" placeholders (each with the white
/// space after it), trimmed. Pure.
std::string strip_image_placeholders(const std::string& text);

/// Attaches the image files that text names (a token, after one leading
/// "@" is dropped, that stage accepts) and removes each attached token with
/// the blanks after it, leaving the rest as typed: line breaks and
/// indentation survive, and a line that held only the token goes. A text
/// naming no image comes back unchanged. stage answers whether the path
/// was attached.
std::string take_image_mentions(const std::string& text,
                                const std::function<bool(const std::string&)>& stage);

/// Whether path (with "~" expanded) has an image suffix and names an
/// existing file. Never throws.
bool is_image_file(const std::string& path);

}  // namespace kestrove::tui
