#pragma once
// The menu bar and the deep links: the program's two native ways in besides
// the window. Neither works on its own: a menu item reloads the main
// window's page, sends the pages an app event, opens an outside address or
// is a standard item; a deep link brings the main window to the front and
// goes to the pages as an app event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/menu.hpp"

namespace kestrove::desktop::framework {
class App;
}

namespace kestrove::desktop {

inline constexpr std::string_view MENU_NEW_CHAT_EVENT = "kestrove://menu/new_chat";
inline constexpr std::string_view MENU_NEW_DOCUMENT_EVENT = "kestrove://menu/new_document";
inline constexpr std::string_view MENU_SETTINGS_EVENT = "kestrove://menu/settings";
inline constexpr std::string_view DEEP_LINK_EVENT = "kestrove://deep-link";

/// The settings the menus show and open (from the build's web origin).
struct MenuSettings {
  std::string about_website_url;
  std::string about_website_label;
  std::string about_copyright;
  std::string help_page_url;
  std::string support_mail_address;
};
const MenuSettings& menu_settings();

/// The six menus: Kestrove, File, Edit, View, Window, Help.
framework::MenuBar build_menu_bar();

/// Builds the menu bar and installs it in window "main" with on_menu_event
/// as its handler; the error text when that fails. Main thread.
std::optional<std::string> install_menus(framework::App& app);

/// A choice of a plain item, by id; an unknown id does nothing. Main thread.
void on_menu_event(framework::App& app, const std::string& id);

/// Sends event with the payload null to every page. Any thread.
void emit_menu_event(framework::App& app, std::string_view event);

/// Opens url with the system's handler for its scheme; failures are ignored.
void open_external(framework::App& app, const std::string& url);

/// The addresses of one start of the program: logged (scheme and host
/// only), window "main" shown, restored and focused, then sent to the pages
/// as DEEP_LINK_EVENT. A list holding anything but absolute URLs is dropped;
/// an empty list only brings the window forward. Main thread.
void on_deep_link(framework::App& app, const std::vector<std::string>& urls);

/// The log line's list: ["scheme://host", ...]. Queries, paths and user
/// parts stay out of the log: a sign-in callback carries its authorization
/// code in the query.
std::string deep_link_log_list(const std::vector<std::string>& urls);

}  // namespace kestrove::desktop
