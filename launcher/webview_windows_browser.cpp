// Until the program has a window of its own on Windows, the pages open in the user's default
// browser, and a small dialog keeps the program (and its server) running until the user ends it.
#include "launcher/webview.h"

// The Windows headers in the order they need: winsock2.h before windows.h (which would
// otherwise bring the old winsock.h), windows.h before the rest.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <iostream>

namespace varnik::launcher {
namespace {

std::wstring wide(const std::string &utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

} // namespace

void run_window(const WindowSpec &spec) {
  ShellExecuteW(nullptr, L"open", wide(spec.url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  std::string text = "Varnik CRM er åpnet i nettleseren din på " + spec.url +
                     ".\n\nProgrammet kjører så lenge denne meldingen står åpen. Trykk OK for å "
                     "avslutte Varnik CRM.";
  MessageBoxW(nullptr, wide(text).c_str(), wide(spec.title).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

void show_error_dialog(const std::string &title, const std::string &text) {
  std::cerr << title << ": " << text << std::endl;
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR);
}

} // namespace varnik::launcher
