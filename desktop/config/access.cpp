#include "desktop/config/access.hpp"

#include "common/desktop_origin.hpp"
#include "common/url.hpp"

namespace kestrove::desktop::config {

namespace {

// Keys of the framework's command groups and the plugins, by plugin.
struct Group {
  const char* plugin;
  bool core;  // core groups are open to the update window's local page too
  std::vector<const char*> commands;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"app", true, {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "version"}},
      {"event", true, {"emit", "emit_to", "listen", "unlisten"}},
      {"image", true, {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", true, {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path", true, {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                      "resolve_directory"}},
      {"resources", true, {"close"}},
      {"tray", true, {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", true, {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", true, {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"deep-link", false, {"get_current"}},
      {"dialog", false, {"message", "open", "save"}},
      {"fs", false, {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                     "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                     "read_text_file_lines_next", "remove", "rename", "seek", "stat", "truncate", "unwatch",
                     "watch", "write", "write_file", "write_text_file"}},
      {"notification", false, {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                               "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                               "permission_state", "register_action_types", "register_listener",
                               "remove_active", "remove_listener", "request_permission", "show"}},
      {"opener", false, {"open_path", "open_url", "reveal_item_in_dir"}},
      {"os", false, {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"process", false, {"exit", "restart"}},
      {"shell", false, {"open"}},
      {"updater", false, {"check", "download", "download_and_install", "install"}},
  };
  return g;
}

bool is_local_page(std::string_view url) {
  const auto u = common::Url::parse(url);
  return u && u->scheme == common::DESKTOP_PAGE_SCHEME && u->host == common::DESKTOP_PAGE_HOST &&
         u->port == 0 && u->user.empty() && u->password.empty();
}

// The page's origin as "scheme://host[:port]", "" when it has none.
std::string origin_of(std::string_view url) {
  const auto u = common::Url::parse(url);
  if (!u || u->host.empty() || !u->user.empty() || !u->password.empty()) return "";
  return u->origin();
}

}  // namespace

bool star_match(std::string_view p, std::string_view t) {
  // Iterative glob with backtracking to the last star.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

const std::vector<std::string>& app_command_names() {
  static const std::vector<std::string> names = {
      "cmd_local_relay",   "cmd_open_oauth_window", "cmd_read_dropped_file", "cmd_start_folder_host",
      "cmd_target_url",    "local_agent_status",    "login_local_agent",     "open_oauth_url",
      "runner_approve",    "runner_connect",        "runner_disconnect",     "runner_get_mode",
      "runner_get_root",   "runner_kill_task",      "runner_set_mode",       "runner_set_root",
      "runner_status",     "start_local_agent",     "stop_local_agent",      "updater_begin",
      "updater_dismiss",   "updater_relaunch"};
  return names;
}

std::string app_permission_id(std::string_view command) {
  std::string id = "allow-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

AccessTable build_access_table(const std::vector<std::string>& product_origins) {
  AccessTable t;
  auto main_entries = [&] {
    std::vector<AccessEntry> e{{"", {"main"}, {}}};
    for (const auto& o : product_origins) e.push_back({o, {"main"}, {}});
    return e;
  };
  for (const auto& name : app_command_names()) {
    if (name.starts_with("updater_"))
      t.allowed[name] = {{"", {"updater"}, {}}};
    else
      t.allowed[name] = main_entries();
  }
  for (const auto& g : groups()) {
    for (const char* c : g.commands) {
      auto entries = main_entries();
      if (g.core) entries.push_back({"", {"updater"}, {}});
      t.allowed[std::string("plugin:") + g.plugin + "|" + c] = std::move(entries);
    }
  }
  t.global_scopes["fs"] = {{"$DOWNLOAD", "$DOWNLOAD/**"}, {}};
  t.global_scopes["opener"] = {{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return t;
}

std::vector<const AccessEntry*> AccessTable::admit(std::string_view key, std::string_view window,
                                                   std::string_view webview, std::string_view url) const {
  std::vector<const AccessEntry*> kept;
  const auto it = allowed.find(key);
  if (it == allowed.end()) return kept;
  const bool local = is_local_page(url);
  const std::string origin = local ? "" : origin_of(url);
  for (const AccessEntry& e : it->second) {
    const bool context = e.local() ? local : (!local && !origin.empty() && origin == e.remote_origin);
    if (!context) continue;
    bool who = false;
    for (const auto& w : e.windows) who = who || w == window;
    for (const auto& v : e.webviews) who = who || v == webview;
    if (who) kept.push_back(&e);
  }
  return kept;
}

}  // namespace kestrove::desktop::config
