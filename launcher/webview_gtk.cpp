// The desktop window on Linux: GTK 3 with a WebKitGTK 4.1 view.
#include "launcher/webview.h"
#include "launcher/window_pages.h"
#include "launcher/window_zoom.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <iostream>
#include <memory>
#include <webkit2/webkit2.h>

namespace varnik::launcher {
namespace fs = std::filesystem;
namespace {

// ---- GLib owners ----
struct GFree {
  void operator()(void *p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;
struct GObjectUnref {
  void operator()(void *p) const { g_object_unref(p); }
};

struct Window {
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  std::string origin; // "http://127.0.0.1:5063"
  fs::path settings_file;
  fs::path download_dir; // private, made on the first file opened, removed when the window closes
  int downloads = 0;
  bool trace = false;
  bool close_confirmed = false;
  bool closing = false; // a close asked the page, which may answer with its unsaved-changes check
  bool asking = false;  // the unsaved-changes question is on screen
  // The focused element of the page takes Alt+Left/Right for itself (a board card moves with
  // them); the page says so as the focus moves, and every new page starts without it.
  bool page_claims_alt_arrows = false;
  gint64 close_asked_at = 0;
};

// With VARNIK_CRM_TRACE_LOAD set, each finished page load, each change of the window's address and
// each address handed to another program are written to stderr (with the wall clock in
// milliseconds), so a script can time the window and see what it shows.
void trace(const Window &w, const char *what, const char *uri) {
  if (!w.trace) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::fprintf(stderr, "varnik-crm: %s %s at %lld\n", what, uri ? uri : "",
               static_cast<long long>(ms));
}

void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, Window *w) {
  if (event == WEBKIT_LOAD_COMMITTED) w->page_claims_alt_arrows = false;
  if (event == WEBKIT_LOAD_FINISHED) trace(*w, "loaded", webkit_web_view_get_uri(view));
}

void on_uri_changed(WebKitWebView *view, GParamSpec *, Window *w) {
  trace(*w, "address", webkit_web_view_get_uri(view));
}

bool is_own(const Window &w, const std::string &uri) {
  return uri == w.origin || uri.rfind(w.origin + "/", 0) == 0;
}

// ---- Handing addresses and files to the system ----

void open_outside(const Window &w, const std::string &uri) {
  trace(w, "opened outside", uri.c_str());
  GError *error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::cerr << "varnik-crm: cannot open " << uri << ": " << (error ? error->message : "")
              << std::endl;
    g_clear_error(&error);
  }
}

bool scheme_for_the_system(const std::string &uri) {
  for (const char *scheme : {"http:", "https:", "mailto:", "tel:"})
    if (uri.rfind(scheme, 0) == 0) return true;
  return false;
}

// A page of the application shows in the window. Anything else goes to the system when the user
// asked for it (a click), and nowhere when a page tried it by itself.
gboolean decide_navigation(Window *w, WebKitPolicyDecision *decision, bool new_window) {
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (is_own(*w, uri) || uri == "about:blank") {
    if (!new_window) return FALSE; // WebKit's default: use
    // A link meant for a new window opens here: the program has one window.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_request(w->view, request);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (scheme_for_the_system(uri) && webkit_navigation_action_is_user_gesture(action))
    open_outside(*w, uri);
  return TRUE;
}

// An answer the window shows in place: a page, or an error answer of any kind. A file (any other
// type, or anything sent with Content-Disposition) is taken as a download instead.
bool shows_in_place(WebKitURIResponse *response) {
  if (webkit_uri_response_get_status_code(response) >= 300) return true;
  SoupMessageHeaders *headers = webkit_uri_response_get_http_headers(response);
  if (headers && soup_message_headers_get_one(headers, "Content-Disposition")) return false;
  const char *type = webkit_uri_response_get_mime_type(response);
  return type && (g_str_equal(type, "text/html") || g_str_equal(type, "application/xhtml+xml"));
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, Window *w) {
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: return decide_navigation(w, decision, false);
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: return decide_navigation(w, decision, true);
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
    auto *response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
      return FALSE;
    if (shows_in_place(webkit_response_policy_decision_get_response(response_decision)))
      return FALSE;
    webkit_policy_decision_download(decision); // the page in the window stays
    return TRUE;
  }
  default: return FALSE;
  }
}

Unreachable why_unreachable(const GError *error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    return Unreachable::refused;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND) ||
      g_error_matches(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND))
    return Unreachable::not_found;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Unreachable::timed_out;
  return Unreachable::other;
}

// A file turned into a download ends the window's load with a "policy change" error: the page
// shown before stays, so there is nothing to report. A load the user stopped or replaced is no
// failure either. Any other failure (the team server stopped or out of reach) gets the window's
// own page in place of WebKit's English one.
gboolean on_load_failed(WebKitWebView *view, WebKitLoadEvent, gchar *uri, GError *error,
                        Window *w) {
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  trace(*w, "unreachable", uri);
  std::string page = unreachable_server_page(uri, why_unreachable(error));
  webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
  return TRUE;
}

// A server whose certificate this machine does not trust (a team server reached over https) is
// not shown: the window says why instead, and what to do about it.
gboolean on_tls_error(WebKitWebView *view, gchar *uri, GTlsCertificate *, GTlsCertificateFlags,
                      Window *w) {
  trace(*w, "certificate refused", uri);
  std::string page = untrusted_certificate_page(uri);
  webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
  return TRUE;
}

// The file's own name reduced to one safe file-name component.
std::string safe_file_name(const char *suggested) {
  GString_ base(g_path_get_basename(suggested && *suggested ? suggested : "fil"));
  std::string name = base.get();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  if (name.empty() || name == "." || name == ".." || name == "/") name = "fil";
  return name;
}

// Each file goes to a folder of its own inside a folder only this user can read (the files are
// customers' documents, decrypted), under its own name so the viewer shows that name.
gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, Window *w) {
  if (w->download_dir.empty()) {
    GError *error = nullptr;
    GString_ dir(g_dir_make_tmp("varnik-crm-XXXXXX", &error));
    if (!dir) {
      std::cerr << "varnik-crm: no temporary folder: " << (error ? error->message : "")
                << std::endl;
      g_clear_error(&error);
      webkit_download_cancel(download);
      return TRUE;
    }
    w->download_dir = dir.get();
  }
  fs::path folder = w->download_dir / std::to_string(++w->downloads);
  g_mkdir_with_parents(folder.c_str(), 0700);
  fs::path file = folder / safe_file_name(suggested);
  GString_ uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_finished(WebKitDownload *download, Window *w) {
  const char *destination = webkit_download_get_destination(download);
  if (destination) open_outside(*w, destination);
}

void on_download_failed(WebKitDownload *, GError *error, Window *w) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  show_error_dialog("Filen kunne ikke åpnes",
                    std::string("Filen kunne ikke hentes fra Varnik CRM: ") + error->message);
  (void)w;
}

void on_download_started(WebKitWebContext *, WebKitDownload *download, Window *w) {
  // Only the window's own downloads: the finished handler opens the file for the user.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), w);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), w);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), w);
}

// ---- Zoom, kept between runs ----

// step: +1 one step larger, -1 one step smaller, 0 back to 100 %.
void zoom(Window *w, int step) {
  double next = next_zoom(webkit_web_view_get_zoom_level(w->view), step);
  webkit_web_view_set_zoom_level(w->view, next);
  write_zoom(w->settings_file, next);
}

// ---- Keys and mouse buttons ----

void print_page(Window *w) {
  std::unique_ptr<WebKitPrintOperation, GObjectUnref> print(webkit_print_operation_new(w->view));
  webkit_print_operation_run_dialog(print.get(), GTK_WINDOW(w->window));
}

void go_back(Window *w) {
  if (webkit_web_view_can_go_back(w->view)) webkit_web_view_go_back(w->view);
}
void go_forward(Window *w) {
  if (webkit_web_view_can_go_forward(w->view)) webkit_web_view_go_forward(w->view);
}

// The view's own reload skips the page's unsaved-changes check (its beforeunload handler); a
// reload the page starts itself runs it, and on_script_dialog asks as when leaving. A page that
// does not answer is reloaded by the view.
void reload(Window *w) {
  if (!webkit_web_view_get_is_web_process_responsive(w->view)) {
    webkit_web_view_reload(w->view);
    return;
  }
  static constexpr char kScript[] = "location.reload()";
  webkit_web_view_evaluate_javascript(w->view, kScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// app.js posts "alt-arrows:1" when the focus moves to an element that takes Alt+Left/Right
// itself, and "alt-arrows:0" when it moves elsewhere.
void on_page_message(WebKitUserContentManager *, WebKitJavascriptResult *result, Window *w) {
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GString_ text(jsc_value_to_string(value));
  std::string message = text.get();
  if (message == "alt-arrows:1") w->page_claims_alt_arrows = true;
  if (message == "alt-arrows:0") w->page_claims_alt_arrows = false;
}

// Runs before the web view sees the key, so the page cannot take these keys away; only
// Alt+Left/Right go to the page, while its focused element claims them.
gboolean on_key_press(GtkWidget *, GdkEventKey *event, Window *w) {
  GdkModifierType mods =
      static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_Back) return go_back(w), TRUE;
  if (key == GDK_KEY_Forward) return go_forward(w), TRUE;
  if (key == GDK_KEY_Reload || (key == GDK_KEY_F5 && mods == 0)) return reload(w), TRUE;
  if (mods == GDK_MOD1_MASK) {
    if (w->page_claims_alt_arrows) return FALSE;
    if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) return go_back(w), TRUE;
    if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) return go_forward(w), TRUE;
    return FALSE;
  }
  // Ctrl with or without Shift: Ctrl++ is Ctrl+Shift+= on many keyboards.
  if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  switch (key) {
  case GDK_KEY_p: print_page(w); return TRUE;
  case GDK_KEY_r: reload(w); return TRUE;
  case GDK_KEY_plus:
  case GDK_KEY_equal:
  case GDK_KEY_KP_Add: zoom(w, +1); return TRUE;
  case GDK_KEY_minus:
  case GDK_KEY_KP_Subtract: zoom(w, -1); return TRUE;
  case GDK_KEY_0:
  case GDK_KEY_KP_0: zoom(w, 0); return TRUE;
  default: return FALSE;
  }
}

gboolean on_button_press(GtkWidget *, GdkEventButton *event, Window *w) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == 8) return go_back(w), TRUE;
  if (event->button == 9) return go_forward(w), TRUE;
  return FALSE;
}

// ---- Closing ----

// The window's close button asks the page first: its beforeunload handler may hold unsaved
// changes, which WebKit then puts to the user (on_script_dialog). A page that does not answer
// (a hung or crashed page) or a second click after a while closes the window at once, so the
// window never gets stuck.
gboolean on_delete(GtkWidget *, GdkEvent *, Window *w) {
  if (w->asking) return TRUE; // the question on screen answers this close
  if (w->close_confirmed || !webkit_web_view_get_is_web_process_responsive(w->view)) return FALSE;
  gint64 now = g_get_monotonic_time();
  if (w->closing && now - w->close_asked_at > 3 * G_USEC_PER_SEC) return FALSE;
  w->closing = true;
  w->close_asked_at = now;
  webkit_web_view_try_close(w->view);
  return TRUE;
}

void on_view_close(WebKitWebView *, Window *w) {
  w->close_confirmed = true;
  gtk_widget_destroy(w->window);
}

bool ask_to_leave(Window *w) {
  GtkWidget *dialog =
      gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", "Du har endringer som ikke er lagret.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           w->closing
                                               ? "Lukker du vinduet nå, går endringene tapt."
                                               : "Forlater du siden nå, går endringene tapt.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Endringer er ikke lagret");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Bli på siden", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), w->closing ? "_Lukk uten å lagre" : "_Forlat siden",
                        GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  bool leave = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return leave;
}

gboolean on_script_dialog(WebKitWebView *, WebKitScriptDialog *dialog, Window *w) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE; // the page's own alert and confirm texts: WebKit's dialogs
  w->asking = true;
  bool leave = ask_to_leave(w);
  w->asking = false;
  webkit_script_dialog_confirm_set_confirmed(dialog, leave);
  if (!leave) w->closing = false;
  return TRUE;
}

} // namespace

void show_error_dialog(const std::string &title, const std::string &text) {
  std::cerr << "varnik-crm: " << title << ": " << text << std::endl;
  g_set_prgname("varnik-crm");
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Lukk", GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration(); // let the dialog leave the screen
}

bool run_window(const WindowSpec &spec) {
  // The window class matches the menu entry, so a dock groups the window with its launcher.
  g_set_prgname("varnik-crm");
  gtk_init(nullptr, nullptr);

  std::string data_dir = (spec.profile_dir / "data").string();
  std::string cache_dir = (spec.profile_dir / "cache").string();
  std::unique_ptr<WebKitWebsiteDataManager, GObjectUnref> data_manager(
      webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr));
  std::unique_ptr<WebKitWebContext, GObjectUnref> context(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
  std::string cookie_file = (spec.profile_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager.get()), cookie_file.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  Window w;
  GString_ scheme(g_uri_parse_scheme(spec.url.c_str()));
  w.origin = spec.url.substr(0, spec.url.find('/', scheme ? std::strlen(scheme.get()) + 3 : 0));
  w.settings_file = spec.settings_file;
  w.trace = std::getenv("VARNIK_CRM_TRACE_LOAD") != nullptr;

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), &w);

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  webkit_web_view_set_zoom_level(w.view, read_zoom(spec.settings_file));
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "notify::uri", G_CALLBACK(on_uri_changed), &w);
  WebKitUserContentManager *scripts = webkit_web_view_get_user_content_manager(w.view);
  g_signal_connect(scripts, "script-message-received::varnikWindow", G_CALLBACK(on_page_message),
                   &w);
  webkit_user_content_manager_register_script_message_handler(scripts, "varnikWindow");
  webkit_web_view_load_uri(w.view, spec.url.c_str());

  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
  gtk_widget_show_all(w.window);
  gtk_main();
  // The files opened for the user were customers' documents in clear: they go with the window.
  if (!w.download_dir.empty()) {
    std::error_code ec;
    fs::remove_all(w.download_dir, ec);
  }
  return true;
}

} // namespace varnik::launcher
