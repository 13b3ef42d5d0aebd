// A window that files or addresses can be dragged from, for the drop tests:
//   drag_source <path>...        a 300 x 300 window titled "drag source" whose
//                                whole area drags the paths as a list of files
//   drag_source --uri <address>  the same, dragging the address as a web
//                                browser does (text/uri-list and _NETSCAPE_URL),
//                                exactly as given
// Each request for the data prints "data-get <target>", and the end of a
// drag "drag-end", on standard output.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
bool raw = false;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  const std::string name = target ? target : "";
  g_free(target);
  std::printf("data-get %s\n", name.c_str());
  std::fflush(stdout);
  if (raw && name == "_NETSCAPE_URL") {
    const std::string text = uris.front() + "\ndropped link";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
    return;
  }
  if (raw) {
    const std::string text = uris.front() + "\r\n";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
    return;
  }
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("drag-end\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--uri") {
    raw = true;
    uris.emplace_back(argv[2]);
    first = argc;
  }
  for (int i = first; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  if (raw) {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("_NETSCAPE_URL"), 0, 1);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
  } else {
    gtk_drag_source_add_uri_targets(box);
  }
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
