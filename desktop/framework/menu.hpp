#pragma once
// A menu bar inside one window (Linux has no global menu bar): plain items
// whose choices reach a handler by id, and the toolkit's standard items,
// which act by themselves.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::desktop::framework {

class App;

enum class StandardItem {
  about,
  services,    // no Linux counterpart: left out
  hide,        // iconifies the application's windows
  hide_others,  // no Linux counterpart: left out
  show_all,     // no Linux counterpart: left out
  quit,        // asks the application to exit
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,  // toggles
  minimize,
  zoom,        // toggles maximised
};

struct MenuItem {
  enum class Kind { plain, standard, separator };
  Kind kind = Kind::plain;
  /// plain items: the id handed to the menu handler.
  std::string id;
  /// plain items: the title; standard items: a title of their own ("" for the standard one).
  std::string text;
  /// "CmdOrCtrl+Shift+N" style; "" for none (standard items: "" for the standard one).
  std::string accelerator;
  StandardItem standard = StandardItem::about;

  static MenuItem plain(std::string id, std::string text, std::string accelerator = "") {
    return {Kind::plain, std::move(id), std::move(text), std::move(accelerator), StandardItem::about};
  }
  static MenuItem of(StandardItem item, std::string text = "") {
    return {Kind::standard, "", std::move(text), "", item};
  }
  static MenuItem separator() { return {Kind::separator, "", "", "", StandardItem::about}; }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

/// What the About item shows.
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::string website_label;
};

struct MenuBar {
  AboutMetadata about;
  std::vector<Submenu> menus;
};

/// Called on the main thread with the id of the plain item chosen.
using MenuHandler = std::function<void(App& app, const std::string& id)>;

/// The toolkit's form of an accelerator ("CmdOrCtrl+Shift+N" ->
/// "<Control><Shift>n", "CmdOrCtrl+," -> "<Control>comma"); nullopt when a
/// part is not understood.
std::optional<std::string> toolkit_accelerator(const std::string& accelerator);

/// Shows bar at the top of window `label` and sends choices of its plain
/// items to handler. An accelerator that does not parse leaves its item
/// without one. Returns an error text when the window does not exist or
/// already has a menu bar. Main thread.
std::optional<std::string> install_menu_bar(App& app, const std::string& label, const MenuBar& bar,
                                            MenuHandler handler);

}  // namespace kestrove::desktop::framework
