// The file and folder chooser of the dialog commands.
#include "desktop/framework/app_impl.hpp"

namespace kestrove::desktop::framework {

namespace {

struct Pending {
  FileDialogDone done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  FileDialogDone done = std::move(static_cast<Pending*>(data)->done);
  // One answer: the handler (and with it the pending record) goes first.
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_response), data);
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      chosen->emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(chosen));
}

}  // namespace

void App::open_file_dialog(const FileDialogOptions& o, FileDialogDone done) {
  GtkWindow* parent = nullptr;
  if (auto w = window(o.parent); w && w->impl_for_bridge()->window)
    parent = GTK_WINDOW(w->impl_for_bridge()->window);
  const std::string title = !o.title.empty() ? o.title : o.directory ? "Select Folder" : "Open File";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, o.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  if (!o.default_path.empty() && !g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
  } else {
    // Without a start, the home folder rather than the recent files, in
    // which no folder can be chosen.
    gtk_file_chooser_set_current_folder(chooser, o.default_path.empty() ? g_get_home_dir() : o.default_path.c_str());
  }
  if (!o.directory) {
    for (const auto& [name, extensions] : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  // A chooser that goes with its window never answers; its record is freed then.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)},
                        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kestrove::desktop::framework
