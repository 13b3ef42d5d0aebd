#include "kestrove_cli/tui/composer_menus.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/console/file_picker.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

namespace {
constexpr std::uintmax_t SLASH_LOG_LIMIT = 1u << 20;
}

bool slash_needs_argument(const std::string& name) { return name == "research" || name == "design"; }

void SlashMenu::update(const std::string& text, const std::function<std::vector<Row>()>& rows) {
  rows_.clear();
  sel_ = 0;
  typed_.clear();
  if (text.empty() || text[0] != '/' || text.find_first_of(" \n") != std::string::npos) return;
  typed_ = text.substr(1);
  std::transform(typed_.begin(), typed_.end(), typed_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& r : rows())
    if (r.first.rfind(typed_, 0) == 0) rows_.push_back(std::move(r));
}

void SlashMenu::move(int step) {
  if (rows_.empty()) return;
  const int n = static_cast<int>(rows_.size());
  sel_ = ((sel_ + step) % n + n) % n;
}

std::optional<std::string> SlashMenu::selected_name() const {
  if (rows_.empty()) return std::nullopt;
  return rows_[static_cast<std::size_t>(std::clamp(sel_, 0, static_cast<int>(rows_.size()) - 1))].first;
}

void SlashMenu::clear() {
  rows_.clear();
  sel_ = 0;
}

termkit::StyledText SlashMenu::render(std::size_t max_rows) const {
  termkit::StyledText out;
  if (rows_.empty() || max_rows == 0) return out;
  const std::size_t n = rows_.size();
  const std::size_t sel = static_cast<std::size_t>(std::clamp(sel_, 0, static_cast<int>(n) - 1));
  // A window that keeps the selection in view.
  std::size_t first = sel + 1 > max_rows ? sel + 1 - max_rows : 0;
  const std::size_t last = std::min(n, first + max_rows);
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out.append("\n");
    const auto& [name, desc] = rows_[i];
    if (i == sel) out.append(" /" + name + " ", fg(colors::FOREGROUND, termkit::ATTR_REVERSE | termkit::ATTR_BOLD));
    else out.append("/" + name, fg(colors::FOREGROUND, termkit::ATTR_BOLD));
    out.append("  " + desc, fg(colors::DIM));
  }
  return out;
}

void AtPicker::update(const std::string& line, int row, int col,
                      const std::function<std::vector<std::string>()>& files) {
  const console::AtQuery q = console::active_at_query(line, col);
  if (q.at < 0) {
    clear();
    return;
  }
  if (!files_) {
    try {
      files_ = files();
    } catch (...) {
      files_ = std::vector<std::string>{};
    }
  }
  matches_ = console::rank_files(q.query, *files_);
  span_ = AtSpan{row, q.at, col};
}

void AtPicker::clear() {
  matches_.clear();
  span_.reset();
}

std::optional<std::string> AtPicker::insertion(int index) const {
  if (matches_.empty() || !span_ || index < 0 || index >= static_cast<int>(matches_.size()))
    return std::nullopt;
  return "@" + matches_[static_cast<std::size_t>(index)] + " ";
}

void slash_debug(const std::string& message) {
  try {
    const std::filesystem::path file = common::state_dir() / "slash-debug.log";
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) >= SLASH_LOG_LIMIT && !ec)
      std::filesystem::rename(file, file.string() + ".1", ec);
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    common::append_line(file, std::string(stamp) + " " + message + "\n");
  } catch (...) {
  }
}

}  // namespace kestrove::tui
