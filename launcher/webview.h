#pragma once
// The seam between the launcher and the platform's embedded web view. Linux builds the GTK +
// WebKitGTK window (webview_gtk.cpp); Windows builds the WebView2 window behind the same call.

#include <filesystem>
#include <string>

namespace varnik::launcher {

struct WindowSpec {
  std::string title;
  std::string url;
  int width = 0, height = 0;         // size when restored from maximised
  int min_width = 0, min_height = 0;
  bool maximized = false;
  std::filesystem::path profile_dir; // persistent cookies, cache and site data
};

// run_window(spec): opens the window and runs its event loop until the user closes it.
void run_window(const WindowSpec &spec);

// show_error_dialog(title, message): a modal message box, shown until the user closes it.
// Shows nothing where there is no display.
void show_error_dialog(const std::string &title, const std::string &message);

} // namespace varnik::launcher
