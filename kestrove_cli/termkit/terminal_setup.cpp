#include "kestrove_cli/termkit/terminal_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/style.hpp"

namespace kestrove::termkit {

namespace fs = std::filesystem;
using common::Span;

namespace {

constexpr std::string_view ENTRY_KEY = "0xd-0x20000-0x24";
constexpr std::string_view SHORT_KEY = "0xd-0x20000";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Shift+Enter sends the two characters backslash and n, which iTerm2's
// "send text" action turns into a line feed.
plist_t make_entry(bool with_key_code) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "Action", plist_new_uint(12));
  plist_dict_set_item(d, "Text", plist_new_string("\\n"));
  if (with_key_code) {
    plist_dict_set_item(d, "Keycode", plist_new_uint(13));
    plist_dict_set_item(d, "Modifiers", plist_new_uint(131072));
  }
  plist_dict_set_item(d, "Version", plist_new_uint(1));
  return d;
}

std::vector<std::pair<std::string, plist_t>> dict_items(plist_t dict) {
  std::vector<std::pair<std::string, plist_t>> items;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  if (!it) return items;
  while (true) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(dict, it, &key, &val);
    if (!key) break;
    items.emplace_back(key, val);
    std::free(key);
  }
  std::free(it);
  return items;
}

bool plist_equal(plist_t a, plist_t b) {
  if (!a || !b) return a == b;
  const plist_type t = plist_get_node_type(a);
  if (t != plist_get_node_type(b)) return false;
  if (t == PLIST_DICT) {
    if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
    for (const auto& [key, val] : dict_items(a))
      if (!plist_equal(val, plist_dict_get_item(b, key.c_str()))) return false;
    return true;
  }
  if (t == PLIST_ARRAY) {
    const uint32_t n = plist_array_get_size(a);
    if (n != plist_array_get_size(b)) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!plist_equal(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
    return true;
  }
  if (t == PLIST_UINT) {
    uint64_t x = 0, y = 0;
    plist_get_uint_val(a, &x);
    plist_get_uint_val(b, &y);
    return x == y;
  }
  return plist_compare_node_value(a, b) != 0;
}

// A deep copy in which every dictionary lists its keys in sorted order.
plist_t sorted_copy(plist_t node) {
  const plist_type t = plist_get_node_type(node);
  if (t == PLIST_DICT) {
    auto items = dict_items(node);
    std::sort(items.begin(), items.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    plist_t d = plist_new_dict();
    for (const auto& [key, val] : items) plist_dict_set_item(d, key.c_str(), sorted_copy(val));
    return d;
  }
  if (t == PLIST_ARRAY) {
    plist_t a = plist_new_array();
    const uint32_t n = plist_array_get_size(node);
    for (uint32_t i = 0; i < n; ++i) plist_array_append_item(a, sorted_copy(plist_array_get_item(node, i)));
    return a;
  }
  return plist_copy(node);
}

bool read_whole(const fs::path& path, std::string& out, std::string& reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Copies data to a new file beside the preferences with their mode and
// times. An existing backup is never overwritten: it may hold the only copy
// of the preferences as they were before the first run.
std::string make_backup(const fs::path& prefs, const std::string& data, const struct stat& st) {
  const std::string stem = std::string(ITERM2_BUNDLE_ID) + ".kestrove-bak-" +
                           std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = prefs.parent_path() /
                      (stem + (attempt ? "-" + std::to_string(attempt) : std::string()) + ".plist");
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    bool ok = true;
    const char* p = data.data();
    std::size_t left = data.size();
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else {
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ok = ok && ::fchmod(fd, st.st_mode & 07777) == 0;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && ::futimens(fd, times) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(target.c_str());
      return {};
    }
    return target.string();
  }
  return {};
}

int iterm2_setup(common::StyledWriter& out) {
  fs::path prefs = common::home_dir() / "Library" / "Preferences" /
                   (std::string(ITERM2_BUNDLE_ID) + ".plist");
  auto read_error = [&](const std::string& reason) {
    out.line({{"Couldn't read iTerm2 preferences:", "red", ""}, {" " + reason, "", ""}});
    return 1;
  };
  std::error_code ec;
  const bool present = fs::exists(prefs, ec);
  if (ec) return read_error(ec.message());  // e.g. a folder on the way that cannot be searched
  if (!present) {
    out.line({{"iTerm2 preferences not found", "yellow", ""},
              {" — open iTerm2 once, then re-run.", "", ""}});
    return 1;
  }
  // Write through a symbolic link to the file it names, not over the link.
  if (fs::is_symlink(fs::symlink_status(prefs, ec))) {
    fs::path real = fs::canonical(prefs, ec);
    if (!ec) prefs = real;
  }
  std::string data, reason;
  struct stat st {};
  if (!read_whole(prefs, data, reason)) return read_error(reason);
  if (::stat(prefs.c_str(), &st) != 0) return read_error(std::strerror(errno));
  if (data.size() > UINT32_MAX) return read_error("file too large");
  plist_t raw_root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw_root);
  PlistPtr root(raw_root);
  if (!root) return read_error("not a property list");
  if (plist_get_node_type(raw_root) != PLIST_DICT) return read_error("not a dictionary");

  const std::string backup = make_backup(prefs, data, st);

  plist_t keymap = plist_dict_get_item(raw_root, "GlobalKeyMap");
  if (!keymap || plist_get_node_type(keymap) != PLIST_DICT) {
    plist_dict_set_item(raw_root, "GlobalKeyMap", plist_new_dict());
    keymap = plist_dict_get_item(raw_root, "GlobalKeyMap");
  }
  PlistPtr entry(make_entry(true));
  const bool already = plist_equal(plist_dict_get_item(keymap, ENTRY_KEY.data()), entry.get());
  plist_dict_set_item(keymap, ENTRY_KEY.data(), plist_copy(entry.get()));
  if (!plist_dict_get_item(keymap, SHORT_KEY.data()))
    plist_dict_set_item(keymap, SHORT_KEY.data(), make_entry(false));

  PlistPtr sorted(sorted_copy(raw_root));
  char* xml = nullptr;
  uint32_t xml_len = 0;
  plist_to_xml(sorted.get(), &xml, &xml_len);
  if (!xml) {
    out.line({{"Couldn't write iTerm2 preferences:", "red", ""}, {" cannot encode the property list", "", ""}});
    return 1;
  }
  std::string text(xml, xml_len);
  plist_to_xml_free(xml);
  std::string write_error;
  if (!common::atomic_write(prefs, text, static_cast<mode_t>(st.st_mode & 07777), &write_error)) {
    out.line({{"Couldn't write iTerm2 preferences:", "red", ""}, {" " + write_error, "", ""}});
    return 1;
  }

  if (already)
    out.line({{"✓ iTerm2 already configured", "green", ""}, {" — Shift+Enter sends a newline.", "", ""}});
  else
    out.line({{"✓ Configured iTerm2:", "green", ""}, {" Shift+Enter → newline.", "", ""}});
  if (!backup.empty()) out.line({{"  Backup: " + backup, "dim", ""}});
  out.line({{"Restart iTerm2 for it to take effect:", "bold", ""}, {" fully quit (⌘Q) and reopen.", "", ""}});
  out.line({{"  If Shift+Enter still submits after restarting, quit iTerm2 first, then run "
             "`kestrove setup-terminal` again (iTerm2 can overwrite prefs on quit).",
             "dim", ""}});
  return 0;
}

int terminal_app_steps(common::StyledWriter& out) {
  out.line({{"macOS Terminal.app", "bold", ""}, {" — one-time setup (30s):", "", ""}});
  out.line({{"  1. Terminal → Settings → Profiles → ", "", ""}, {"Keyboard", "bold", ""}});
  out.line({{"  2. Click ", "", ""},
            {"+", "bold", ""},
            {", set Key: ", "", ""},
            {"Return", "bold", ""},
            {", Modifier: ", "", ""},
            {"Shift", "bold", ""}});
  out.line({{"  3. Action: ", "", ""},
            {"Send Text", "bold", ""},
            {", and type ", "", ""},
            {"\\012", "bold", ""},
            {" (a line feed)", "", ""}});
  out.line({{"  4. Close Settings. Shift+Enter now inserts a newline.", "", ""}});
  out.line({{"  (Tip: iTerm2/Ghostty/Kitty handle Shift+Enter automatically — no setup needed.)", "dim", ""}});
  return 0;
}

int generic_text(common::StyledWriter& out, const std::string& term_program) {
  const std::string label = term_program.empty() ? "your terminal" : term_program;
  out.line({{label, "bold", ""}, {" — no automatic setup needed / available.", "", ""}});
  out.line({{"Modern terminals (iTerm2 3.5+, Ghostty, Kitty, WezTerm) report Shift+Enter automatically "
             "and it already works. If yours doesn't, map Shift+Enter to send a line feed (LF / \\n) "
             "in its key settings.",
             "dim", ""}});
  return 0;
}

}  // namespace

int setup_terminal(common::StyledWriter& out) {
  out.line({{"Kestrove — terminal setup for Shift+Enter", "bold green", ""}});
  out.line({});
  const std::string term_program = env("TERM_PROGRAM");
  int status;
  if (term_program == "iTerm.app") status = iterm2_setup(out);
  else if (term_program == "Apple_Terminal") status = terminal_app_steps(out);
  else status = generic_text(out, term_program);
  out.line({});
  out.line({{"In the CLI: Enter sends · Shift+Enter (or Ctrl+J, or \\+Enter) inserts a newline.", "dim", ""}});
  return status;
}

int run_setup_terminal() {
  common::StyledWriter out(stdout);
  return setup_terminal(out);
}

}  // namespace kestrove::termkit
