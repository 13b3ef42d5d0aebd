#include "desktop/framework/menu.hpp"

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "desktop/framework/app_impl.hpp"

namespace kestrove::desktop::framework {

namespace {

// What the items of one menu bar act on; freed with the menu bar.
struct MenuContext {
  App* app = nullptr;
  std::string label;
  MenuHandler handler;
  AboutMetadata about;
};

struct ItemData {
  MenuContext* menu = nullptr;
  MenuItem item;
};

Window::Impl* window_of(const MenuContext& m) {
  auto w = m.app->window(m.label);
  return w ? w->impl_for_bridge() : nullptr;
}

void edit(const MenuContext& m, const char* command) {
  if (auto* w = window_of(m); w && w->view) webkit_web_view_execute_editing_command(w->view, command);
}

void show_about(const MenuContext& m) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, m.about.name.c_str());
  gtk_about_dialog_set_version(about, m.about.version.c_str());
  gtk_about_dialog_set_copyright(about, m.about.copyright.c_str());
  gtk_about_dialog_set_website(about, m.about.website.c_str());
  gtk_about_dialog_set_website_label(about, m.about.website_label.c_str());
  // The program's own icon, not the toolkit's stand-in for a missing one.
  const Icon& icon = m.app->context().default_window_icon;
  if (icon.rgba && icon.width && icon.height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                                 nullptr, nullptr);
    gtk_about_dialog_set_logo(about, pixbuf);
    g_object_unref(pixbuf);
  }
  if (auto* w = window_of(m); w && w->window) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_standard(const MenuContext& m, StandardItem item) {
  Window::Impl* w = window_of(m);
  GtkWindow* win = w && w->window ? GTK_WINDOW(w->window) : nullptr;
  switch (item) {
    case StandardItem::about: show_about(m); break;
    case StandardItem::hide:
      for (const auto& label : m.app->window_labels())
        if (auto other = m.app->window(label); other && other->impl_for_bridge()->window)
          gtk_window_iconify(GTK_WINDOW(other->impl_for_bridge()->window));
      break;
    case StandardItem::quit: m.app->exit(0); break;
    case StandardItem::close_window:
      if (win) gtk_window_close(win);  // as the user's close: the close request is heard
      break;
    case StandardItem::undo: edit(m, WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::redo: edit(m, WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::cut: edit(m, WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::copy: edit(m, WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::paste: edit(m, WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::select_all: edit(m, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::fullscreen:
      if (win) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(win);
        else
          gtk_window_fullscreen(win);
      }
      break;
    case StandardItem::minimize:
      if (win) gtk_window_iconify(win);
      break;
    case StandardItem::zoom:
      if (win) {
        if (gtk_window_is_maximized(win))
          gtk_window_unmaximize(win);
        else
          gtk_window_maximize(win);
      }
      break;
    case StandardItem::services:
    case StandardItem::hide_others:
    case StandardItem::show_all: break;
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* d = static_cast<ItemData*>(data);
  if (d->item.kind == MenuItem::Kind::plain) {
    if (d->menu->handler) d->menu->handler(*d->menu->app, d->item.id);
  } else {
    run_standard(*d->menu, d->item.standard);
  }
}

struct Standard {
  std::string title;
  std::string accelerator;
};

// Titles and keys of the standard items on Linux; nullptr: left out.
std::optional<Standard> standard_of(StandardItem item, const std::string& product) {
  switch (item) {
    case StandardItem::about: return Standard{"About", ""};
    case StandardItem::hide: return Standard{"Hide " + product, ""};
    case StandardItem::quit: return Standard{"Quit " + product, "<Control>q"};
    case StandardItem::close_window: return Standard{"Close Window", "<Control>w"};
    case StandardItem::undo: return Standard{"Undo", "<Control>z"};
    case StandardItem::redo: return Standard{"Redo", "<Control><Shift>z"};
    case StandardItem::cut: return Standard{"Cut", "<Control>x"};
    case StandardItem::copy: return Standard{"Copy", "<Control>c"};
    case StandardItem::paste: return Standard{"Paste", "<Control>v"};
    case StandardItem::select_all: return Standard{"Select All", "<Control>a"};
    case StandardItem::fullscreen: return Standard{"Toggle Full Screen", "F11"};
    case StandardItem::minimize: return Standard{"Minimize", "<Control>m"};
    case StandardItem::zoom: return Standard{"Zoom", ""};
    case StandardItem::services:
    case StandardItem::hide_others:
    case StandardItem::show_all: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> toolkit_accelerator(const std::string& accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    // A "+" right after a separator is the key itself ("CmdOrCtrl++").
    std::size_t plus = accelerator.find('+', start + (start < accelerator.size() && accelerator[start] == '+' ? 1 : 0));
    parts.push_back(accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = common::to_lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      out += "<Control>";
    else if (m == "shift")
      out += "<Shift>";
    else if (m == "alt" || m == "option")
      out += "<Alt>";
    else if (m == "super" || m == "meta")
      out += "<Super>";
    else
      return std::nullopt;
  }
  const std::string& key = parts.back();
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    const guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(common::lower_ascii(key[0])));
    const gchar* name = gdk_keyval_name(keyval);
    if (!name) return std::nullopt;
    out += name;
  } else {
    const guint keyval = gdk_keyval_from_name(key.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return std::nullopt;
    out += key;
  }
  guint parsed = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &parsed, &mods);
  if (parsed == 0) return std::nullopt;
  return out;
}

std::optional<std::string> install_menu_bar(App& app, const std::string& label, const MenuBar& bar,
                                            MenuHandler handler) {
  auto window = app.window(label);
  if (!window) return "no window \"" + label + "\" to hold the menu bar";
  Window::Impl* w = window->impl_for_bridge();
  if (!w->window || !w->view) return "the window \"" + label + "\" is closed";
  if (g_object_get_data(G_OBJECT(w->window), "kestrove-menu")) return "the window \"" + label + "\" has a menu bar";

  auto* menu = new MenuContext{&app, label, std::move(handler), bar.about};
  GtkWidget* menubar = gtk_menu_bar_new();
  // Freed with the menu bar, and the items' data with their items.
  g_object_set_data_full(G_OBJECT(menubar), "kestrove-menu", menu, [](gpointer p) { delete static_cast<MenuContext*>(p); });
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
  std::vector<StandardItem> keyed;  // a standard item listed twice gets its key once

  for (const Submenu& sub : bar.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel);
    bool last_separator = true;  // no separator at the top, none twice
    for (const MenuItem& item : sub.items) {
      std::string title = item.text;
      std::string key;
      if (item.kind == MenuItem::Kind::separator) {
        if (last_separator) continue;
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        last_separator = true;
        continue;
      }
      if (item.kind == MenuItem::Kind::standard) {
        const auto standard = standard_of(item.standard, bar.about.name);
        if (!standard) continue;
        if (title.empty()) title = standard->title;
        if (std::find(keyed.begin(), keyed.end(), item.standard) == keyed.end()) {
          key = standard->accelerator;
          keyed.push_back(item.standard);
        }
      } else if (const auto parsed = toolkit_accelerator(item.accelerator)) {
        key = *parsed;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
      auto* data = new ItemData{menu, item};
      g_object_set_data_full(G_OBJECT(entry), "kestrove-item", data, [](gpointer p) { delete static_cast<ItemData*>(p); });
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), data);
      if (!key.empty()) {
        guint keyval = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(key.c_str(), &keyval, &mods);
        if (keyval) gtk_widget_add_accelerator(entry, "activate", accel, keyval, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
      last_separator = false;
    }
    // A trailing separator is dropped too.
    GList* children = gtk_container_get_children(GTK_CONTAINER(items));
    if (GList* last = g_list_last(children); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
      gtk_widget_destroy(GTK_WIDGET(last->data));
    g_list_free(children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
  }
  g_object_unref(accel);

  // The web view moves below the menu bar.
  GtkWidget* view = GTK_WIDGET(w->view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w->window), view);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  g_object_unref(view);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  g_object_set_data(G_OBJECT(w->window), "kestrove-menu", menubar);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(view);
  // The window's sizes are the page's: the window grows by the bar.
  gint bar_min = 0, bar_natural = 0;
  gtk_widget_get_preferred_height(menubar, &bar_min, &bar_natural);
  grow_window_by(*w, bar_natural);
  return std::nullopt;
}

}  // namespace kestrove::desktop::framework
