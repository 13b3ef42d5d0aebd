#include "desktop/shell/menus.hpp"

#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/log.hpp"
#include "desktop/shell/lib.hpp"

namespace kestrove::desktop {

namespace {

using framework::MenuItem;
using framework::StandardItem;
using nlohmann::json;

void eval_in_main(framework::App& app, const std::string& script) {
  if (auto main = app.window("main")) main->eval(script);
}

}  // namespace

const MenuSettings& menu_settings() {
  static const MenuSettings settings = [] {
    const std::string origin = config::built_in_constants().web_origin;
    const auto url = common::Url::parse(origin);
    const std::string host = url ? url->host : origin;
    return MenuSettings{origin, host, "Copyright \u00a9 Kestrove", origin + "/help", "support@" + host};
  }();
  return settings;
}

framework::MenuBar build_menu_bar() {
  const MenuSettings& s = menu_settings();
  framework::MenuBar bar;
  bar.about = {"Kestrove", config::built_in_constants().version, s.about_copyright, s.about_website_url,
               s.about_website_label};
  const auto sep = MenuItem::separator();
  bar.menus = {
      {"Kestrove",
       {MenuItem::of(StandardItem::about, "About Kestrove"), sep,
        MenuItem::plain("settings", "Settings\u2026", "CmdOrCtrl+,"), sep, MenuItem::of(StandardItem::services), sep,
        MenuItem::of(StandardItem::hide), MenuItem::of(StandardItem::hide_others), MenuItem::of(StandardItem::show_all),
        sep, MenuItem::of(StandardItem::quit)}},
      {"File",
       {MenuItem::plain("new_chat", "New Chat", "CmdOrCtrl+N"),
        MenuItem::plain("new_document", "New Document\u2026", "CmdOrCtrl+Shift+N"), sep,
        MenuItem::of(StandardItem::close_window)}},
      {"Edit",
       {MenuItem::of(StandardItem::undo), MenuItem::of(StandardItem::redo), sep, MenuItem::of(StandardItem::cut),
        MenuItem::of(StandardItem::copy), MenuItem::of(StandardItem::paste), MenuItem::of(StandardItem::select_all)}},
      {"View",
       {MenuItem::plain("reload", "Reload", "CmdOrCtrl+R"),
        MenuItem::plain("force_reload", "Force Reload", "CmdOrCtrl+Shift+R"), sep,
        MenuItem::of(StandardItem::fullscreen)}},
      {"Window",
       {MenuItem::of(StandardItem::minimize), MenuItem::of(StandardItem::zoom), sep,
        MenuItem::of(StandardItem::close_window)}},
      {"Help",
       {MenuItem::plain("open_docs", "Kestrove Docs"), MenuItem::plain("open_support", "Contact Support")}},
  };
  return bar;
}

std::optional<std::string> install_menus(framework::App& app) {
  return framework::install_menu_bar(app, "main", build_menu_bar(), on_menu_event);
}

void on_menu_event(framework::App& app, const std::string& id) {
  if (id == "reload") {
    eval_in_main(app, "location.reload()");
  } else if (id == "force_reload") {
    eval_in_main(app, "location.replace(location.href.split('#')[0])");
  } else if (id == "new_chat") {
    emit_menu_event(app, MENU_NEW_CHAT_EVENT);
  } else if (id == "new_document") {
    emit_menu_event(app, MENU_NEW_DOCUMENT_EVENT);
  } else if (id == "settings") {
    emit_menu_event(app, MENU_SETTINGS_EVENT);
  } else if (id == "open_docs") {
    open_external(app, menu_settings().help_page_url);
  } else if (id == "open_support") {
    open_external(app, "mailto:" + menu_settings().support_mail_address);
  }
}

void emit_menu_event(framework::App& app, std::string_view event) { app.emit(std::string(event), "null"); }

void open_external(framework::App&, const std::string& url) { framework::open_external(url); }

std::string deep_link_log_list(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (const auto& text : urls) {
    const auto url = common::Url::parse(text);
    const std::string shown = url ? url->scheme + "://" + url->host : "";
    if (out.size() > 1) out += ", ";
    out += json(shown).dump();
  }
  return out + "]";
}

void on_deep_link(framework::App& app, const std::vector<std::string>& urls) {
  std::vector<std::string> texts;
  for (const auto& u : urls) {
    const auto url = common::Url::parse(u);
    if (!url) return;
    texts.push_back(url->str());
  }
  if (!texts.empty())
    framework::log_info(LOG_TARGET, "kestrove-desktop: deep-link received: " + deep_link_log_list(texts));
  if (auto main = app.window("main")) {
    main->show();
    main->unminimize();
    main->set_focus();
  }
  if (!texts.empty()) app.emit(std::string(DEEP_LINK_EVENT), json(texts).dump());
}

}  // namespace kestrove::desktop
