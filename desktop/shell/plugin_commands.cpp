#include "desktop/shell/plugin_commands.hpp"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/paths.hpp"
#include "desktop/config/access.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/deep_link.hpp"

namespace kestrove::desktop {

namespace fs = std::filesystem;
using framework::Invocation;
using nlohmann::json;

namespace {

std::optional<std::string> text(Invocation& call, const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: missing or not text");
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The path of an fs call: relative paths are taken against the download
// folder when the call names it as its base ("baseDir": "download").
std::optional<fs::path> fs_path(Invocation& call, const json& args, const PluginEnv& env) {
  const auto p = text(call, args, "path");
  if (!p) return std::nullopt;
  fs::path path(*p);
  const auto base = args.find("baseDir");
  if (path.is_relative()) {
    if (base == args.end() || *base != "download") {
      call.responder->reject("path " + *p + " is relative and names no base folder");
      return std::nullopt;
    }
    path = env.download_dir / path;
  }
  if (!in_download_scope(path, env.download_dir)) {
    call.responder->reject("forbidden path: " + *p);
    return std::nullopt;
  }
  return path;
}

void fs_command(const std::string& cmd, Invocation& call, const json& args, const PluginEnv& env) {
  if (cmd != "exists" && cmd != "write_file" && cmd != "read_file" && cmd != "read_dir") {
    call.responder->reject(call.command + " is not supported on this platform");
    return;
  }
  const auto path = fs_path(call, args, env);
  if (!path) return;
  std::error_code ec;
  if (cmd == "exists") {
    call.responder->resolve(fs::exists(*path, ec) ? "true" : "false");
  } else if (cmd == "write_file") {
    const auto data = text(call, args, "data");
    if (!data) return;
    const auto bytes = common::base64_decode(*data);
    if (!bytes) {
      call.responder->reject("invalid args `data` for command `" + call.command + "`: not base64");
      return;
    }
    std::string error;
    if (!common::atomic_write(*path, *bytes, std::nullopt, &error)) {
      call.responder->reject("failed to write " + path->string() + ": " + error);
      return;
    }
    call.responder->resolve("null");
  } else if (cmd == "read_file") {
    std::string bytes;
    if (!common::read_file(*path, bytes)) {
      call.responder->reject("failed to read " + path->string());
      return;
    }
    call.responder->resolve(json(common::base64_encode(bytes)).dump());
  } else {
    json out = json::array();
    for (const auto& e : fs::directory_iterator(*path, ec))
      out.push_back({{"name", e.path().filename().string()},
                     {"isDirectory", e.is_directory(ec)},
                     {"isFile", e.is_regular_file(ec)},
                     {"isSymlink", e.is_symlink(ec)}});
    if (ec) {
      call.responder->reject("failed to read folder " + path->string() + ": " + ec.message());
      return;
    }
    call.responder->resolve(out.dump());
  }
}

std::string os_word(const std::string& cmd) {
  utsname u{};
  ::uname(&u);
  if (cmd == "platform" || cmd == "os_type") return "linux";
  if (cmd == "family") return "unix";
  if (cmd == "arch") return u.machine;
  if (cmd == "version") return u.release;
  if (cmd == "exe_extension") return "";
  const char* lang = std::getenv("LANG");
  std::string locale = lang ? lang : "en-US";
  locale = locale.substr(0, locale.find('.'));
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

// Runs job on the application's runtime, or at once without one.
void off_main(framework::App* app, Invocation& call, std::function<void()> job) {
  if (!app) {
    job();
  } else if (!app->spawn(std::move(job))) {
    call.responder->reject(call.command + ": the application is closing");
  }
}

// A notification is "granted" exactly when a notification service answers:
// nobody else is asked.
void notification_command(framework::App* app, const std::string& cmd, Invocation& call, const json& args,
                          const PluginEnv& env) {
  auto responder = call.responder;
  if (cmd != "notify") {
    off_main(app, call, [responder, cmd, available = env.notifications_available] {
      const bool up = available && available();
      if (cmd == "is_permission_granted")
        responder->resolve(up ? "true" : "false");
      else
        responder->resolve(json(up ? "granted" : "denied").dump());
    });
    return;
  }
  const auto options = args.find("options");
  if (options == args.end() || !options->is_object()) {
    call.responder->reject("invalid args `options` for command `" + call.command + "`: not an object");
    return;
  }
  framework::Notification note;
  for (auto [key, into] : {std::pair{"title", &note.title}, {"body", &note.body}, {"icon", &note.icon}}) {
    const auto it = options->find(key);
    if (it != options->end() && it->is_string()) *into = it->get<std::string>();
  }
  off_main(app, call, [responder, note, notify = env.notify] {
    const auto error = notify ? notify(note) : std::optional<std::string>("no notification service");
    if (error)
      responder->reject("failed to show the notification: " + *error);
    else
      responder->resolve("null");
  });
}

// The chooser answers a path, a list of paths (multiple) or null (cancelled).
void dialog_open(framework::App& app, Invocation& call, const json& args) {
  const auto it = args.find("options");
  const json options = it != args.end() && it->is_object() ? *it : json::object();
  auto text_of = [&](const char* key) {
    const auto v = options.find(key);
    return v != options.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  framework::FileDialogOptions o;
  o.title = text_of("title");
  o.default_path = text_of("defaultPath");
  o.directory = options.value("directory", false) == true;
  o.multiple = options.value("multiple", false) == true;
  o.parent = call.window;
  if (const auto f = options.find("filters"); f != options.end() && f->is_array()) {
    for (const auto& filter : *f) {
      if (!filter.is_object()) continue;
      std::vector<std::string> exts;
      if (const auto e = filter.find("extensions"); e != filter.end() && e->is_array())
        for (const auto& x : *e)
          if (x.is_string()) exts.push_back(x.get<std::string>());
      const auto name = filter.find("name");
      o.filters.emplace_back(name != filter.end() && name->is_string() ? name->get<std::string>() : "", exts);
    }
  }
  auto responder = call.responder;
  const bool multiple = o.multiple;
  app.open_file_dialog(o, [responder, multiple](std::optional<std::vector<std::string>> chosen) {
    if (!chosen || chosen->empty())
      responder->resolve("null");
    else if (multiple)
      responder->resolve(json(*chosen).dump());
    else
      responder->resolve(json(chosen->front()).dump());
  });
}

}  // namespace

PluginEnv default_plugin_env(const framework::App& app) {
  const std::string name = app.context().config.product_name;
  return PluginEnv{framework::open_external, download_dir(),
                   [name] { return framework::notifications_available(name); },
                   [name](const framework::Notification& n) { return framework::show_notification(name, n); }};
}

fs::path download_dir() {
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d && fs::path(d).is_absolute()) return d;
  return common::home_dir() / "Downloads";
}

bool in_download_scope(const fs::path& path, const fs::path& downloads) {
  std::error_code ec;
  // Resolved, so neither ".." nor a symbolic link leads out of the folder.
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(downloads, ec);
  if (ec) return false;
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t)
    if (t == target.end() || *t != *r) return false;
  return true;
}

bool opener_url_allowed(const std::string& url) {
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (config::star_match(p, url)) return true;
  return false;
}

bool shell_open_allowed(const std::string& target) {
  std::size_t i = 0;
  if (target.rfind("mailto:", 0) == 0) {
    i = 7;
  } else if (target.rfind("tel:", 0) == 0) {
    i = 4;
  } else if (target.rfind("https://", 0) == 0) {
    i = 8;
  } else if (target.rfind("http://", 0) == 0) {
    i = 7;
  } else {
    return false;
  }
  // One or more word characters, then at least one more character.
  std::size_t words = 0;
  while (i + words < target.size() && is_word(target[i + words])) ++words;
  return words >= 1 && target.size() >= i + 2;
}

bool plugin_command(framework::App* app, Invocation& call, const PluginEnv& env) {
  const std::string& key = call.command;
  if (key.rfind("plugin:", 0) != 0) return false;
  const auto bar = key.find('|');
  if (bar == std::string::npos) return false;
  const std::string plugin = key.substr(7, bar - 7), cmd = key.substr(bar + 1);
  const json args = json::parse(call.args_json, nullptr, false);
  auto unsupported = [&] { call.responder->reject(key + " is not supported on this platform"); };

  if (plugin == "fs") {
    fs_command(cmd, call, args, env);
  } else if (plugin == "opener" && cmd == "open_url") {
    const auto url = text(call, args, "url");
    if (!url) return true;
    if (!opener_url_allowed(*url)) {
      call.responder->reject("Not allowed to open url " + *url);
    } else if (auto error = env.open(*url)) {
      call.responder->reject("failed to open " + *url + ": " + *error);
    } else {
      call.responder->resolve("null");
    }
  } else if (plugin == "opener" && cmd == "open_path") {
    const auto path = text(call, args, "path");
    if (path) call.responder->reject("Not allowed to open path " + *path);  // the scope holds no path
  } else if (plugin == "opener" && cmd == "reveal_item_in_dir") {
    const auto path = text(call, args, "path");
    if (!path) return true;
    if (!in_download_scope(*path, env.download_dir)) {
      // The pages reveal only what they saved; anything else stays hidden.
      call.responder->reject("Not allowed to reveal " + *path);
    } else if (auto error = env.open("file://" + fs::path(*path).parent_path().string())) {
      call.responder->reject("failed to reveal " + *path + ": " + *error);
    } else {
      call.responder->resolve("null");
    }
  } else if (plugin == "shell" && cmd == "open") {
    const auto target = text(call, args, "path");
    if (!target) return true;
    if (!shell_open_allowed(*target)) {
      call.responder->reject("Scoped command argument at position 0 was found, but failed regex validation "
                             "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
    } else if (auto error = env.open(*target)) {
      call.responder->reject("failed to open " + *target + ": " + *error);
    } else {
      call.responder->resolve("null");
    }
  } else if (plugin == "path" && cmd == "resolve_directory") {
    call.responder->resolve(json(env.download_dir.string()).dump());
  } else if (plugin == "path" && cmd == "join") {
    const auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) {
      call.responder->reject("invalid args `paths` for command `" + key + "`");
      return true;
    }
    fs::path joined;
    for (const auto& p : *it)
      if (p.is_string()) joined /= p.get<std::string>();
    call.responder->resolve(json(joined.lexically_normal().string()).dump());
  } else if (plugin == "os") {
    call.responder->resolve(json(os_word(cmd)).dump());
  } else if (plugin == "deep-link" && cmd == "get_current") {
    const auto current = framework::deep_link_current();
    call.responder->resolve(current ? json(*current).dump() : "null");
  } else if (plugin == "event" && (cmd == "emit" || cmd == "emit_to") && app) {
    const auto event = text(call, args, "event");
    if (!event) return true;
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (cmd == "emit") {
      app->emit(*event, payload);
    } else {
      const auto target = text(call, args, "target");
      if (!target) return true;
      app->emit_to(*target, *event, payload);
    }
    call.responder->resolve("null");
  } else if (plugin == "process" && cmd == "exit" && app) {
    const auto code = args.find("code");
    app->exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
    call.responder->resolve("null");
  } else if (plugin == "process" && cmd == "restart" && app) {
    call.responder->resolve("null");
    app->restart();
  } else if (plugin == "notification" &&
             (cmd == "is_permission_granted" || cmd == "request_permission" || cmd == "notify")) {
    notification_command(app, cmd, call, args, env);
  } else if (plugin == "dialog" && cmd == "open" && app) {
    dialog_open(*app, call, args);
  } else {
    unsupported();
  }
  return true;
}

}  // namespace kestrove::desktop
