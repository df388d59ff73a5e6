// The desktop window on Linux: GTK 3 with a WebKitGTK 4.1 view.
#include "launcher/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace varnik::launcher {
namespace {

// With VARNIK_CRM_TRACE_LOAD set, each finished page load is written to stderr with the wall
// clock in milliseconds, so a script can time how soon the window shows a page.
void trace_load(WebKitWebView *view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::fprintf(stderr, "varnik-crm: loaded %s at %lld\n", webkit_web_view_get_uri(view),
               static_cast<long long>(ms));
}

} // namespace

void run_window(const WindowSpec &spec) {
  // The window class matches the menu entry, so a dock groups the window with its launcher.
  g_set_prgname("varnik-crm");
  gtk_init(nullptr, nullptr);

  std::string data_dir = (spec.profile_dir / "data").string();
  std::string cache_dir = (spec.profile_dir / "cache").string();
  WebKitWebsiteDataManager *data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data_manager);
  std::string cookie_file = (spec.profile_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(
                                                   data_manager),
                                               cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget *view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (std::getenv("VARNIK_CRM_TRACE_LOAD"))
    g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());

  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  g_object_unref(data_manager);
}

void show_error_dialog(const std::string &title, const std::string &message) {
  g_set_prgname("varnik-crm");
  if (!gtk_init_check(nullptr, nullptr))
    return;
  GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Varnik CRM");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

} // namespace varnik::launcher
