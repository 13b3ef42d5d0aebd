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
  About,
  Services,    // no Linux counterpart: left out
  Hide,        // iconifies the application's windows
  HideOthers,  // no Linux counterpart: left out
  ShowAll,     // no Linux counterpart: left out
  Quit,        // asks the application to exit
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,  // toggles
  Minimize,
  Zoom,        // toggles maximised
};

struct MenuItem {
  enum class Kind { Plain, Standard, Separator };
  Kind kind = Kind::Plain;
  /// Plain items: the id handed to the menu handler.
  std::string id;
  /// Plain items: the title; standard items: a title of their own ("" for the standard one).
  std::string text;
  /// "CmdOrCtrl+Shift+N" style; "" for none (standard items: "" for the standard one).
  std::string accelerator;
  StandardItem standard = StandardItem::About;

  static MenuItem plain(std::string id, std::string text, std::string accelerator = "") {
    return {Kind::Plain, std::move(id), std::move(text), std::move(accelerator), StandardItem::About};
  }
  static MenuItem of(StandardItem item, std::string text = "") {
    return {Kind::Standard, "", std::move(text), "", item};
  }
  static MenuItem separator() { return {Kind::Separator, "", "", "", StandardItem::About}; }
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
