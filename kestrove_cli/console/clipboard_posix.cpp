#include "kestrove_cli/console/clipboard.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace kestrove::console {

namespace {

namespace fs = std::filesystem;

// A clipboard larger than this is refused rather than cut: a cut image is
// a broken file and a cut text silently loses the rest.
constexpr std::size_t MAX_CLIPBOARD_BYTES = 64u << 20;

bool wayland_session() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

// The reading program for the session: wl-paste under Wayland when it is
// installed, else xclip. Empty when neither applies.
std::vector<std::string> reader_argv(bool image) {
  if (wayland_session()) {
    const std::string wl = common::which("wl-paste");
    if (!wl.empty()) {
      if (image) return {wl, "--type", "image/png"};
      return {wl, "--no-newline"};
    }
  }
  const std::string xclip = common::which("xclip");
  if (xclip.empty()) return {};
  if (image) return {xclip, "-selection", "clipboard", "-t", "image/png", "-o"};
  return {xclip, "-selection", "clipboard", "-o"};
}

// The program's standard output when it ended well with something to say.
std::optional<std::string> read_with(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  common::ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CLIPBOARD_READ_LIMIT);
  o.max_output = MAX_CLIPBOARD_BYTES;
  const common::ProcessResult r = common::run_process(o);
  if (r.spawn_failed || r.timed_out || r.exit_code != 0 || r.out_truncated || r.out.empty())
    return std::nullopt;
  return r.out;
}

// The private folder of pasted images. Screenshots may show anything, so
// they are kept from other users of the machine (0700) and removed once a
// prompt has taken them in or the program ends.
class PastedFolder {
 public:
  static PastedFolder& get() {
    static PastedFolder folder;
    return folder;
  }
  ~PastedFolder() { remove(); }

  // The folder, made when there is none; empty when it cannot be made.
  fs::path path() {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (!dir_.empty() && fs::is_directory(dir_, ec)) return dir_;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
    std::string templ = (base / "kestrove-pasted-XXXXXX").string();
    // mkdtemp makes the folder 0700 and never reuses an existing one.
    if (!::mkdtemp(templ.data())) return {};
    dir_ = templ;
    return dir_;
  }

  bool holds(const fs::path& file) {
    std::lock_guard lock(mu_);
    return !dir_.empty() && file.parent_path() == dir_;
  }

  void remove() {
    std::lock_guard lock(mu_);
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  PastedFolder() = default;
  std::mutex mu_;
  fs::path dir_;
};

}  // namespace

std::optional<std::string> read_clipboard_image(const std::string& folder) {
  try {
    const std::optional<std::string> png = read_with(reader_argv(true));
    if (!png) return std::nullopt;
    const fs::path dir = folder.empty() ? PastedFolder::get().path() : fs::path(folder);
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Two pastes within one millisecond get names of their own.
    fs::path file = dir / ("kestrove-clip-" + std::to_string(ms) + ".png");
    for (int n = 2; fs::exists(file, ec); ++n)
      file = dir / ("kestrove-clip-" + std::to_string(ms) + "-" + std::to_string(n) + ".png");
    if (!common::atomic_write(file, *png, 0600)) return std::nullopt;
    if (fs::file_size(file, ec) == 0 || ec) return std::nullopt;
    return file.string();
  } catch (...) {
    return std::nullopt;
  }
}

void release_pasted_images(const std::vector<std::string>& paths) {
  try {
    PastedFolder& folder = PastedFolder::get();
    for (const std::string& p : paths) {
      std::error_code ec;
      if (folder.holds(fs::path(p))) fs::remove(p, ec);
    }
  } catch (...) {
  }
}

void remove_pasted_images() {
  try {
    PastedFolder::get().remove();
  } catch (...) {
  }
}

std::optional<std::string> read_clipboard_text() {
  try {
    const std::optional<std::string> text = read_with(reader_argv(false));
    if (!text) return std::nullopt;
    return common::lossy_utf8(*text);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<ClipboardTool> clipboard_copy_tools() {
  std::vector<ClipboardTool> tools;
  const std::vector<std::vector<std::string>> candidates = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  for (const auto& argv : candidates) {
    const std::string path = common::which(argv.front());
    if (path.empty()) continue;
    ClipboardTool t;
    t.argv = argv;
    t.argv.front() = path;
    tools.push_back(std::move(t));
  }
  return tools;
}

CopyOutcome copy_with_tools(const std::string& text, const std::vector<ClipboardTool>& tools,
                            std::chrono::milliseconds limit) {
  CopyOutcome out;
  try {
    const std::string data = common::lossy_utf8(text);
    for (const auto& tool : tools) {
      if (tool.argv.empty()) continue;
      common::ProcessOptions o;
      o.argv = tool.argv;
      o.stdin_data = data;
      o.timeout = limit;
      o.max_output = 4096;
      // The selection lives only as long as the program that serves it.
      o.outlive_program = true;
      const common::ProcessResult r = common::run_process(o);
      if (!r.spawn_failed && !r.timed_out && r.exit_code == 0) {
        out.ok = true;
        out.tool = tool.argv.front();
        return out;
      }
    }
  } catch (...) {
  }
  return out;
}

bool inside_tmux() {
  const char* t = std::getenv("TMUX");
  return t && *t;
}

}  // namespace kestrove::console
