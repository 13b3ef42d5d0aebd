#include "kestrove_cli/tui/composer_submit.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "kestrove_cli/console/clipboard.hpp"

namespace kestrove::tui {

Submission classify_submission(const std::string& raw) {
  const std::string text = common::trim(raw);
  if (text.empty()) return {};
  const bool one_line = text.find('\n') == std::string::npos;
  if (one_line && text[0] == '/') return {SubmitKind::slash, text};
  if (one_line && text[0] == '!') {
    std::string cmd = common::trim(std::string_view(text).substr(1));
    if (cmd.empty()) return {SubmitKind::shell_hint, {}};
    return {SubmitKind::shell, cmd};
  }
  return {SubmitKind::prompt, text};
}

std::string strip_image_placeholders(const std::string& text) {
  static constexpr std::string_view OPEN = "[Image #";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, OPEN.size(), OPEN) == 0) {
      std::size_t j = i + OPEN.size();
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i + OPEN.size() && j < text.size() && text[j] == ']') {
        ++j;
        while (j < text.size() && common::is_space(text[j])) ++j;
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return common::trim(out);
}

bool is_image_file(const std::string& path) {
  try {
    const std::string p = common::expand_user(path);
    std::string ext = std::filesystem::path(p).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(console::IMAGE_EXTS.begin(), console::IMAGE_EXTS.end(), ext) ==
        console::IMAGE_EXTS.end())
      return false;
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
  } catch (...) {
    return false;
  }
}

std::string take_image_mentions(const std::string& text,
                                const std::function<bool(const std::string&)>& stage) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (common::is_space(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !common::is_space(text[end])) ++end;
    std::string token = text.substr(i, end - i);
    const std::string path = token.size() > 1 && token[0] == '@' ? token.substr(1) : token;
    if (!is_image_file(path) || !stage(path)) {
      out += token;
      i = end;
      continue;
    }
    // Drop the blanks after the token on its line; a line left empty by it
    // goes with its line break.
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    std::size_t line_begin = out.size();
    while (line_begin > 0 && (out[line_begin - 1] == ' ' || out[line_begin - 1] == '\t')) --line_begin;
    const bool alone = line_begin == 0 || out[line_begin - 1] == '\n';
    if (alone && end < text.size() && text[end] == '\n') {
      out.resize(line_begin);
      ++end;
    } else if (end == text.size() || text[end] == '\n') {
      // At the end of a line: the blanks before the token go too.
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    }
    i = end;
  }
  return out;
}

}  // namespace kestrove::tui
