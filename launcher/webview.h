#pragma once
// The seam between the launcher and the platform's embedded web view. Linux builds the GTK +
// WebKitGTK window (webview_gtk.cpp); a Windows build provides the same calls with a WebView2
// window and a Win32 message box, so the launcher itself makes no platform call.

#include <filesystem>
#include <string>

namespace varnik::launcher {

struct WindowSpec {
  std::string title;
  std::string url;           // the application's address; its origin is what the window may show
  int width = 0, height = 0; // size when restored from maximised
  int min_width = 0, min_height = 0;
  bool maximized = false;
  std::filesystem::path profile_dir;   // persistent cookies, cache and site data
  std::filesystem::path settings_file; // the window's own remembered settings (the zoom level)
  // Called when the user's session ends (signing off, shutting down) while the window is open:
  // the system ends the process soon after, without closing the window first. May be null.
  void (*on_session_end)() = nullptr;
};

// run_window(spec): opens the window and runs its event loop until the user closes it. The window
// behaves as a desktop program's:
// - it shows only the application's own pages: a link to another site opens in the system's
//   browser, mailto: and tel: links go to the system's handlers, and an answer that is not a page
//   (a customer's file) is saved to a private temporary folder and opened in the system's viewer;
// - Alt+Left/Right and the mouse's back/forward buttons move through the history, except that
//   Alt+Left/Right go to the page while its focused element claims them (app.js tells the
//   window as the focus moves: a board card moves with them); F5 and Ctrl+R reload, Ctrl+P
//   prints the page, Ctrl+plus/minus/0 zoom (the level is kept in spec.settings_file);
// - closing asks first when the page says it has unsaved changes (its beforeunload handler).
// Returns false when no window could be opened at all (on Windows: no WebView2 Runtime); the
// user has then been told why in a dialog.
bool run_window(const WindowSpec &spec);

// show_error_dialog(title, text): tells the user why the program cannot go on, in a modal
// message box with one button, and returns when it is dismissed. Works before any window exists;
// without a display the text goes to standard error only.
void show_error_dialog(const std::string &title, const std::string &text);

} // namespace varnik::launcher
