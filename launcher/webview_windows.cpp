// The desktop window on Windows: a Win32 window holding a WebView2 view, which draws with the
// Microsoft Edge WebView2 Runtime installed on the system. The loader (WebView2Loader.dll, beside
// the program) is opened at run time, so a machine without it still gets a message that says so.
#include "common/platform.h"
#include "launcher/webview.h"
#include "launcher/window_pages.h"
#include "launcher/window_zoom.h"

// The Windows headers in the order they need: windows.h before the rest.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <WebView2.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <utility>

namespace varnik::launcher {
namespace fs = std::filesystem;
namespace {

// ---- Text: UTF-8 inside the program, UTF-16 only at the system's calls ----

std::wstring wide(const std::string &utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t *utf16) {
  if (!utf16 || !*utf16) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, out.data(), n, nullptr, nullptr);
  out.pop_back(); // the terminating zero
  return out;
}

// A string the view hands over, freed with CoTaskMemFree.
struct ViewString {
  wchar_t *text = nullptr;
  ViewString() = default;
  ViewString(const ViewString &) = delete;
  ViewString &operator=(const ViewString &) = delete;
  ~ViewString() { CoTaskMemFree(text); }
  std::string utf8() const { return narrow(text); }
};

// ---- COM owners ----

// Com<T>: owns one reference to a COM object.
template <typename T> class Com {
public:
  Com() = default;
  explicit Com(T *adopted) : p_(adopted) {}
  Com(const Com &) = delete;
  Com &operator=(const Com &) = delete;
  Com(Com &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com &operator=(Com &&other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~Com() { reset(); }
  // A new reference to an object someone else owns.
  static Com share(T *p) {
    if (p) p->AddRef();
    return Com(p);
  }
  void reset(T *adopted = nullptr) {
    if (p_) p_->Release();
    p_ = adopted;
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T **put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  // The same object through another of its interfaces; empty when it has not that one.
  template <typename U> Com<U> as(const IID &iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void **>(out.put()));
    return out;
  }

private:
  T *p_ = nullptr;
};

// Handler<I>: a function object as one of WebView2's handler interfaces, each of which has one
// Invoke method. mingw-w64 has no WRL, whose Callback does this for Microsoft's compiler.
template <typename I, typename Invoke = decltype(&I::Invoke)> class Handler;
template <typename I, typename... Args> class Handler<I, HRESULT (I::*)(Args...)> final : public I {
public:
  Handler(const IID &iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override {
    if (!out) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, iid_)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<I *>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
  std::atomic<ULONG> refs_{1};
  IID iid_;
  std::function<HRESULT(Args...)> fn_;
};

template <typename I, typename F> Com<I> handler(const IID &iid, F &&fn) {
  return Com<I>(new Handler<I>(iid, std::forward<F>(fn)));
}

// ---- The loader, opened at run time ----

// A function of a library opened at run time, as the type it has.
template <typename F> F function_in(HMODULE module, const char *name) {
  return module ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)))
                : nullptr;
}

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE *)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions *,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *);
using RuntimeVersion = HRESULT(STDAPICALLTYPE *)(PCWSTR, LPWSTR *);

const std::string kCannotStart = "Varnik CRM kan ikke starte";

const std::string kNoRuntime =
    "Microsoft Edge WebView2 Runtime er ikke installert på denne maskinen. Varnik CRM viser "
    "sidene sine med den og kan ikke åpne vinduet uten.\n\n"
    "Slik får du den:\n"
    "1. Gå til https://developer.microsoft.com/microsoft-edge/webview2/\n"
    "2. Last ned «Evergreen Bootstrapper» og kjør filen.\n"
    "3. Start Varnik CRM igjen.\n\n"
    "Windows 11 og oppdaterte Windows 10-maskiner har den fra før. Får du den ikke installert, "
    "kan den som drifter maskinene hjelpe deg.";

std::string no_loader_message(const fs::path &dll) {
  return "Filen " + platform::path_to_utf8(dll) +
         " mangler eller kan ikke åpnes. Den hører til Varnik CRM; installer programmet på nytt "
         "for å få den tilbake.";
}

// The loader lies beside the program; it is opened from there by its full path, never from the
// system's search path.
struct Loader {
  HMODULE module = nullptr;
  CreateEnvironment create = nullptr;
  RuntimeVersion runtime_version = nullptr;
};

bool open_loader(Loader &loader) {
  fs::path dir = platform::own_program_path().value_or(fs::path()).parent_path();
  fs::path dll = dir / L"WebView2Loader.dll";
  loader.module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader.module) {
    loader.create =
        function_in<CreateEnvironment>(loader.module, "CreateCoreWebView2EnvironmentWithOptions");
    loader.runtime_version =
        function_in<RuntimeVersion>(loader.module, "GetAvailableCoreWebView2BrowserVersionString");
  }
  if (loader.create && loader.runtime_version) return true;
  show_error_dialog(kCannotStart, no_loader_message(dll));
  return false;
}

bool runtime_installed(const Loader &loader) {
  ViewString version;
  return SUCCEEDED(loader.runtime_version(nullptr, &version.text)) && version.text && *version.text;
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

// ---- The window's state ----

struct Window {
  HWND hwnd = nullptr;
  std::string origin; // "http://127.0.0.1:5063"
  fs::path settings_file;
  fs::path download_dir; // private, made on the first file opened, removed when the window closes
  int downloads = 0;
  int min_width = 0, min_height = 0; // at 96 dpi
  bool trace = false;
  bool failed = false; // the view could not be made: the user has been told
  bool close_confirmed = false;
  bool closing = false; // a close asked the page whether it holds unsaved changes
  bool asking = false;  // the unsaved-changes question is on screen
  ULONGLONG close_asked_at = 0;
  // The focused element of the page takes Alt+Left/Right for itself (a board card moves with
  // them); the page says so as the focus moves, and every new page starts without it.
  bool page_claims_alt_arrows = false;
  bool notice_pending = false; // the window's own page (NavigateToString) is on its way
  void (*on_session_end)() = nullptr;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
};

// With VARNIK_CRM_TRACE_LOAD set, each finished page load, each change of the window's address and
// each address handed to another program are written to stderr (with the wall clock in
// milliseconds), so a script can time the window and see what it shows.
void trace(const Window &w, const char *what, const std::string &uri) {
  if (!w.trace) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::fprintf(stderr, "varnik-crm: %s %s at %lld\n", what, uri.c_str(),
               static_cast<long long>(ms));
}

// The scheme, host and port of an address: "https://crm.firma.no" of "https://crm.firma.no/x".
std::string origin_of(const std::string &url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme_end + 3));
}

bool is_own(const Window &w, const std::string &uri) {
  return uri == w.origin || uri.rfind(w.origin + "/", 0) == 0;
}

// A customer's stored file: answered "inline" so a browser shows it, but the window hands it to
// the system's viewer as every other file.
bool is_stored_file(const Window &w, const std::string &uri) {
  static const std::regex kFile(R"(/customers/\d+/files/\d+([?#].*)?)");
  return std::regex_match(uri.substr(w.origin.size()), kFile);
}

// ---- Handing addresses and files to the system ----

void open_outside(const Window &w, const std::string &target) {
  trace(w, "opened outside", target);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(w.hwnd, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) std::cerr << "varnik-crm: cannot open " << target << std::endl;
}

bool scheme_for_the_system(const std::string &uri) {
  for (const char *scheme : {"http:", "https:", "mailto:", "tel:"})
    if (uri.rfind(scheme, 0) == 0) return true;
  return false;
}

// The page fetches the file itself as a download (an anchor with the download attribute), which
// the view reports to on_download_starting.
void fetch_as_download(Window &w, const std::string &uri) {
  std::string script =
      "(function(){var a=document.createElement('a');a.href=" + nlohmann::json(uri).dump() +
      ";a.download='';document.body.appendChild(a);a.click();a.remove();})()";
  w.view->ExecuteScript(wide(script).c_str(), nullptr);
}

// A page of the application shows in the window. Anything else goes to the system when the user
// asked for it (a click), and nowhere when a page tried it by itself.
HRESULT on_navigation_starting(Window &w, ICoreWebView2NavigationStartingEventArgs *args) {
  ViewString uri_text;
  args->get_Uri(&uri_text.text);
  std::string uri = uri_text.utf8();
  if (uri == "about:blank") return S_OK;
  if (std::exchange(w.notice_pending, false) && uri.rfind("data:text/html", 0) == 0) return S_OK;
  if (is_own(w, uri) && !is_stored_file(w, uri)) return S_OK;
  args->put_Cancel(TRUE);
  if (is_own(w, uri)) return fetch_as_download(w, uri), S_OK;
  BOOL by_user = FALSE;
  args->get_IsUserInitiated(&by_user);
  if (by_user && scheme_for_the_system(uri)) open_outside(w, uri);
  return S_OK;
}

// A link meant for a new window opens here: the program has one window.
HRESULT on_new_window(Window &w, ICoreWebView2NewWindowRequestedEventArgs *args) {
  ViewString uri_text;
  args->get_Uri(&uri_text.text);
  std::string uri = uri_text.utf8();
  args->put_Handled(TRUE);
  if (is_own(w, uri)) {
    w.view->Navigate(wide(uri).c_str()); // on_navigation_starting decides as for any link
    return S_OK;
  }
  BOOL by_user = FALSE;
  args->get_IsUserInitiated(&by_user);
  if (by_user && scheme_for_the_system(uri)) open_outside(w, uri);
  return S_OK;
}

// A server whose certificate this machine does not trust (a team server reached over https) is
// not shown: the window says why instead, and what to do about it.
HRESULT on_certificate_error(Window &w,
                             ICoreWebView2ServerCertificateErrorDetectedEventArgs *args) {
  ViewString uri;
  args->get_RequestUri(&uri.text);
  trace(w, "certificate refused", uri.utf8());
  args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
  w.notice_pending = true;
  w.view->NavigateToString(wide(untrusted_certificate_page(uri.utf8())).c_str());
  return S_OK;
}

// Why a navigation failed, for the network failures the window explains itself; no value for
// the others (a cancelled load, a refused certificate, which on_certificate_error handles).
std::optional<Unreachable> why_unreachable(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
  case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
  case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
  case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
  case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
  case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE: return Unreachable::refused;
  case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED: return Unreachable::not_found;
  case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT: return Unreachable::timed_out;
  default: return std::nullopt;
  }
}

// A server that cannot be reached (the team server stopped or out of reach) gets the window's
// own page in place of the view's error page.
HRESULT on_navigation_completed(Window &w, const std::string &uri,
                                ICoreWebView2NavigationCompletedEventArgs *args) {
  BOOL success = TRUE;
  args->get_IsSuccess(&success);
  if (success) return S_OK;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_WebErrorStatus(&status);
  auto why = why_unreachable(status);
  if (!why) return S_OK;
  trace(w, "unreachable", uri);
  w.notice_pending = true;
  w.view->NavigateToString(wide(unreachable_server_page(uri, *why)).c_str());
  return S_OK;
}

// ---- Files: saved to a private folder and opened in the system's viewer ----

// The file's own name reduced to one safe file-name component.
std::wstring safe_file_name(const std::wstring &suggested) {
  std::wstring name = fs::path(suggested).filename().wstring();
  for (auto &c : name)
    if (c == L'/' || c == L'\\' || c == L':') c = L'_';
  if (name.empty() || name == L"." || name == L"..") name = L"fil";
  return name;
}

// Each file goes to a folder of its own inside a folder only this user can reach (the files are
// customers' documents, decrypted), under its own name so the viewer shows that name.
std::optional<fs::path> download_path(Window &w, const std::wstring &suggested) {
  try {
    if (w.download_dir.empty())
      w.download_dir = platform::new_unique_folder(fs::temp_directory_path() / L"varnik-crm-");
    fs::path folder = w.download_dir / std::to_wstring(++w.downloads);
    fs::create_directories(folder);
    return folder / safe_file_name(suggested);
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm: no temporary folder: " << e.what() << std::endl;
    return std::nullopt;
  }
}

HRESULT on_download_state(Window &w, ICoreWebView2DownloadOperation *download) {
  COREWEBVIEW2_DOWNLOAD_STATE state{};
  download->get_State(&state);
  if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    ViewString path;
    download->get_ResultFilePath(&path.text);
    open_outside(w, path.utf8());
  } else if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
    download->get_InterruptReason(&reason);
    if (reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED)
      show_error_dialog("Filen kunne ikke åpnes",
                        "Filen kunne ikke hentes fra Varnik CRM (feilkode " +
                            std::to_string(static_cast<int>(reason)) + ").");
  }
  return S_OK;
}

HRESULT on_download_starting(Window &w, ICoreWebView2DownloadStartingEventArgs *args) {
  Com<ICoreWebView2DownloadOperation> download;
  args->get_DownloadOperation(download.put());
  ViewString suggested;
  args->get_ResultFilePath(&suggested.text);
  auto path = download_path(w, suggested.text ? suggested.text : L"fil");
  if (!path) return args->put_Cancel(TRUE), S_OK;
  args->put_ResultFilePath(path->c_str());
  args->put_Handled(TRUE); // no download bubble: the file opens by itself
  EventRegistrationToken token;
  auto changed = handler<ICoreWebView2StateChangedEventHandler>(
      IID_ICoreWebView2StateChangedEventHandler,
      [&w](ICoreWebView2DownloadOperation *sender, IUnknown *) {
        return on_download_state(w, sender);
      });
  download->add_StateChanged(changed.get(), &token);
  return S_OK;
}

// ---- Zoom, print, history and the page's say over Alt+Left/Right ----

void zoom(Window &w, int step) {
  double now = 1.0;
  w.controller->get_ZoomFactor(&now);
  w.controller->put_ZoomFactor(next_zoom(now, step)); // on_zoom_changed keeps it
}

HRESULT on_zoom_changed(Window &w) {
  double now = 1.0;
  w.controller->get_ZoomFactor(&now);
  write_zoom(w.settings_file, now);
  return S_OK;
}

void print_page(Window &w) {
  if (auto printable = w.view.as<ICoreWebView2_16>(IID_ICoreWebView2_16)) {
    printable->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
    return;
  }
  w.view->ExecuteScript(L"window.print()", nullptr);
}

void go_back(Window &w) {
  BOOL can = FALSE;
  if (SUCCEEDED(w.view->get_CanGoBack(&can)) && can) w.view->GoBack();
}
void go_forward(Window &w) {
  BOOL can = FALSE;
  if (SUCCEEDED(w.view->get_CanGoForward(&can)) && can) w.view->GoForward();
}

// A reload the page starts itself runs its unsaved-changes check (its beforeunload handler),
// which the view then puts to the user.
void reload(Window &w) { w.view->ExecuteScript(L"location.reload()", nullptr); }

bool key_down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

// The browser's own shortcuts are off (settings in make_view), so these keys mean the same in
// every page and the page cannot take them away; only Alt+Left/Right go to the page, while its
// focused element claims them.
bool handle_key(Window &w, UINT key) {
  bool ctrl = key_down(VK_CONTROL), alt = key_down(VK_MENU);
  if (key == VK_BROWSER_BACK) return go_back(w), true;
  if (key == VK_BROWSER_FORWARD) return go_forward(w), true;
  if (key == VK_BROWSER_REFRESH || (key == VK_F5 && !ctrl && !alt)) return reload(w), true;
  if (alt && !ctrl) {
    if (w.page_claims_alt_arrows) return false;
    if (key == VK_LEFT) return go_back(w), true;
    if (key == VK_RIGHT) return go_forward(w), true;
    return false;
  }
  // Ctrl with or without Shift: on some keyboards plus is a shifted key.
  if (!ctrl || alt) return false;
  switch (key) {
  case 'P': print_page(w); return true;
  case 'R': reload(w); return true;
  case VK_OEM_PLUS:
  case VK_ADD: zoom(w, +1); return true;
  case VK_OEM_MINUS:
  case VK_SUBTRACT: zoom(w, -1); return true;
  case '0':
  case VK_NUMPAD0: zoom(w, 0); return true;
  default: return false;
  }
}

HRESULT on_accelerator_key(Window &w, ICoreWebView2AcceleratorKeyPressedEventArgs *args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  args->get_KeyEventKind(&kind);
  if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
      kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
    return S_OK;
  UINT key = 0;
  args->get_VirtualKey(&key);
  if (handle_key(w, key)) args->put_Handled(TRUE);
  return S_OK;
}

// app.js posts "alt-arrows:1" when the focus moves to an element that takes Alt+Left/Right
// itself, and "alt-arrows:0" when it moves elsewhere.
HRESULT on_page_message(Window &w, ICoreWebView2WebMessageReceivedEventArgs *args) {
  ViewString text;
  if (FAILED(args->TryGetWebMessageAsString(&text.text))) return S_OK;
  std::string message = text.utf8();
  if (message == "alt-arrows:1") w.page_claims_alt_arrows = true;
  if (message == "alt-arrows:0") w.page_claims_alt_arrows = false;
  return S_OK;
}

// ---- Closing ----

using TaskDialogFn = HRESULT(WINAPI *)(const TASKDIALOGCONFIG *, int *, int *, BOOL *);

// Asks whether to close although the page holds unsaved changes; the safe answer is the default.
// The task dialog (common controls 6, named in the program's manifest) names its buttons; where
// it is missing a yes/no box asks the same.
bool ask_to_close(const Window &w) {
  std::wstring title = L"Endringer er ikke lagret";
  std::wstring heading = L"Du har endringer som ikke er lagret.";
  std::wstring text = L"Lukker du vinduet nå, går endringene tapt.";
  enum { kStay = 100, kClose = 101 };
  TASKDIALOG_BUTTON buttons[] = {{kStay, L"Bli på siden"}, {kClose, L"Lukk uten å lagre"}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = w.hwnd;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_WARNING_ICON;
  config.pszMainInstruction = heading.c_str();
  config.pszContent = text.c_str();
  config.cButtons = 2;
  config.pButtons = buttons;
  config.nDefaultButton = kStay;
  auto task_dialog = function_in<TaskDialogFn>(LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect");
  int chosen = 0;
  if (task_dialog && SUCCEEDED(task_dialog(&config, &chosen, nullptr, nullptr)))
    return chosen == kClose;
  std::wstring question = heading + L"\n\n" + text + L"\n\nVil du lukke uten å lagre?";
  return MessageBoxW(w.hwnd, question.c_str(), title.c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

void close_now(Window &w) {
  w.close_confirmed = true;
  DestroyWindow(w.hwnd);
}

// The close button asks the page first (app.js's varnikHasUnsavedChanges, which its
// beforeunload handler uses too). A page that does not answer (hung, or still starting) or a
// second click after a while closes the window at once, so the window never gets stuck.
void on_close(Window &w) {
  if (w.asking) return; // the question on screen answers this close
  if (w.close_confirmed || !w.view) return close_now(w);
  ULONGLONG now = GetTickCount64();
  if (w.closing && now - w.close_asked_at > 3000) return close_now(w);
  w.closing = true;
  w.close_asked_at = now;
  auto answered = handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [&w](HRESULT hr, LPCWSTR result) {
        if (w.close_confirmed || !w.closing) return S_OK;
        bool unsaved = SUCCEEDED(hr) && result && std::wstring(result) == L"true";
        if (!unsaved) return close_now(w), S_OK;
        w.asking = true;
        bool close = ask_to_close(w);
        w.asking = false;
        w.closing = false;
        if (close) close_now(w);
        return S_OK;
      });
  HRESULT hr = w.view->ExecuteScript(L"typeof window.varnikHasUnsavedChanges === 'function' && "
                                     L"window.varnikHasUnsavedChanges() === true",
                                     answered.get());
  if (FAILED(hr)) close_now(w);
}

// ---- The view ----

void fit_view(Window &w) {
  if (!w.controller) return;
  RECT bounds;
  GetClientRect(w.hwnd, &bounds);
  w.controller->put_Bounds(bounds);
}

void fail_view(Window &w, const std::string &what, HRESULT hr) {
  w.failed = true;
  show_error_dialog(kCannotStart, what + " (feilkode " + hresult_text(hr) + ").");
  DestroyWindow(w.hwnd);
}

template <typename I, typename F> void listen(const IID &iid, F &&fn, auto add) {
  EventRegistrationToken token;
  auto h = handler<I>(iid, std::forward<F>(fn));
  add(h.get(), &token);
}

void turn_off_browser_features(ICoreWebView2 *view) {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put()))) return;
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  if (auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto autofill = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
    autofill->put_IsPasswordAutosaveEnabled(FALSE);
}

// The view's address, traced with what just happened to it.
HRESULT trace_address(const Window &w, ICoreWebView2 *view, const char *what) {
  ViewString uri;
  view->get_Source(&uri.text);
  trace(w, what, uri.utf8());
  return S_OK;
}

void watch_view(Window &w, const fs::path &settings_file) {
  ICoreWebView2 *view = w.view.get();
  listen<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [&w](ICoreWebView2 *, ICoreWebView2NavigationStartingEventArgs *args) {
        return on_navigation_starting(w, args);
      },
      [view](auto *h, auto *t) { return view->add_NavigationStarting(h, t); });
  listen<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [&w](ICoreWebView2 *, ICoreWebView2NewWindowRequestedEventArgs *args) {
        return on_new_window(w, args);
      },
      [view](auto *h, auto *t) { return view->add_NewWindowRequested(h, t); });
  listen<ICoreWebView2ContentLoadingEventHandler>(
      IID_ICoreWebView2ContentLoadingEventHandler,
      [&w](ICoreWebView2 *, ICoreWebView2ContentLoadingEventArgs *) {
        w.page_claims_alt_arrows = false;
        return S_OK;
      },
      [view](auto *h, auto *t) { return view->add_ContentLoading(h, t); });
  listen<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [&w](ICoreWebView2 *sender, ICoreWebView2NavigationCompletedEventArgs *args) {
        ViewString uri;
        sender->get_Source(&uri.text);
        trace(w, "loaded", uri.utf8());
        return on_navigation_completed(w, uri.utf8(), args);
      },
      [view](auto *h, auto *t) { return view->add_NavigationCompleted(h, t); });
  listen<ICoreWebView2SourceChangedEventHandler>(
      IID_ICoreWebView2SourceChangedEventHandler,
      [&w](ICoreWebView2 *sender, ICoreWebView2SourceChangedEventArgs *) {
        return trace_address(w, sender, "address");
      },
      [view](auto *h, auto *t) { return view->add_SourceChanged(h, t); });
  listen<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [&w](ICoreWebView2 *, ICoreWebView2WebMessageReceivedEventArgs *args) {
        return on_page_message(w, args);
      },
      [view](auto *h, auto *t) { return view->add_WebMessageReceived(h, t); });
  // The page's window.close() (the view's only other way to end): the window closes with it.
  listen<ICoreWebView2WindowCloseRequestedEventHandler>(
      IID_ICoreWebView2WindowCloseRequestedEventHandler,
      [&w](ICoreWebView2 *, IUnknown *) { return close_now(w), S_OK; },
      [view](auto *h, auto *t) { return view->add_WindowCloseRequested(h, t); });
  if (auto view4 = w.view.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    listen<ICoreWebView2DownloadStartingEventHandler>(
        IID_ICoreWebView2DownloadStartingEventHandler,
        [&w](ICoreWebView2 *, ICoreWebView2DownloadStartingEventArgs *args) {
          return on_download_starting(w, args);
        },
        [&view4](auto *h, auto *t) { return view4->add_DownloadStarting(h, t); });
  }
  if (auto view14 = w.view.as<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
    listen<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
        IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
        [&w](ICoreWebView2 *, ICoreWebView2ServerCertificateErrorDetectedEventArgs *args) {
          return on_certificate_error(w, args);
        },
        [&view14](auto *h, auto *t) { return view14->add_ServerCertificateErrorDetected(h, t); });
  }
  ICoreWebView2Controller *controller = w.controller.get();
  listen<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [&w](ICoreWebView2Controller *, ICoreWebView2AcceleratorKeyPressedEventArgs *args) {
        return on_accelerator_key(w, args);
      },
      [controller](auto *h, auto *t) { return controller->add_AcceleratorKeyPressed(h, t); });
  controller->put_ZoomFactor(read_zoom(settings_file));
  listen<ICoreWebView2ZoomFactorChangedEventHandler>(
      IID_ICoreWebView2ZoomFactorChangedEventHandler,
      [&w](ICoreWebView2Controller *, IUnknown *) { return on_zoom_changed(w); },
      [controller](auto *h, auto *t) { return controller->add_ZoomFactorChanged(h, t); });
}

// The view is made in two steps, each answered later on this thread: the environment (the
// runtime, with the profile folder), then the controller inside the window.
HRESULT on_controller(Window &w, const WindowSpec &spec, HRESULT hr,
                      ICoreWebView2Controller *controller) {
  if (FAILED(hr) || !controller)
    return fail_view(w, "Vinduet til Varnik CRM kunne ikke vise sidene", hr), S_OK;
  w.controller = Com<ICoreWebView2Controller>::share(controller);
  w.controller->get_CoreWebView2(w.view.put());
  turn_off_browser_features(w.view.get());
  watch_view(w, spec.settings_file);
  fit_view(w);
  w.view->Navigate(wide(spec.url).c_str());
  return S_OK;
}

HRESULT on_environment(Window &w, const WindowSpec &spec, HRESULT hr,
                       ICoreWebView2Environment *environment) {
  if (FAILED(hr) || !environment)
    return fail_view(w, "Microsoft Edge WebView2 Runtime kunne ikke startes", hr), S_OK;
  auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [&w, &spec](HRESULT result, ICoreWebView2Controller *controller) {
        return on_controller(w, spec, result, controller);
      });
  hr = environment->CreateCoreWebView2Controller(w.hwnd, made.get());
  if (FAILED(hr)) fail_view(w, "Vinduet til Varnik CRM kunne ikke vise sidene", hr);
  return S_OK;
}

// ---- The Win32 window ----

using DpiForWindow = UINT(WINAPI *)(HWND);

// The window's dots per inch: per monitor where Windows can say (Windows 10 1607 and later).
int window_dpi(HWND hwnd) {
  static auto per_window =
      function_in<DpiForWindow>(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (per_window && hwnd) return static_cast<int>(per_window(hwnd));
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi;
}

int scaled(int size, int dpi) { return MulDiv(size, dpi, 96); }

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto *w = reinterpret_cast<Window *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
  case WM_SIZE: fit_view(*w); return 0;
  case WM_GETMINMAXINFO: {
    auto *info = reinterpret_cast<MINMAXINFO *>(lparam);
    int dpi = window_dpi(hwnd);
    info->ptMinTrackSize = {scaled(w->min_width, dpi), scaled(w->min_height, dpi)};
    return 0;
  }
  case WM_DPICHANGED: {
    auto *suggested = reinterpret_cast<RECT *>(lparam);
    SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  case WM_CLOSE: on_close(*w); return 0;
  case WM_ENDSESSION:
    // Windows ends the process soon after this returns, with no WM_CLOSE: the program's own
    // end runs now (a GUI program gets no console event for a sign-off).
    if (wparam && w->on_session_end) w->on_session_end();
    return 0;
  case WM_DESTROY:
    if (w->controller) w->controller->Close();
    PostQuitMessage(0);
    return 0;
  default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

HWND make_window(Window &w, const WindowSpec &spec) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW klass{};
  klass.cbSize = sizeof klass;
  klass.lpfnWndProc = window_proc;
  klass.hInstance = instance;
  klass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1)); // varnik-crm.rc
  klass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  klass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  klass.lpszClassName = L"VarnikCRMWindow";
  RegisterClassExW(&klass);
  int dpi = window_dpi(nullptr);
  return CreateWindowExW(0, klass.lpszClassName, wide(spec.title).c_str(), WS_OVERLAPPEDWINDOW,
                         CW_USEDEFAULT, CW_USEDEFAULT, scaled(spec.width, dpi),
                         scaled(spec.height, dpi), nullptr, nullptr, instance, &w);
}

// COM on this thread for as long as the window lives: the view's calls come back here.
struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ComApartment() = default;
  ComApartment(const ComApartment &) = delete;
  ComApartment &operator=(const ComApartment &) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

} // namespace

void show_error_dialog(const std::string &title, const std::string &text) {
  std::cerr << "varnik-crm: " << title << ": " << text << std::endl;
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool run_window(const WindowSpec &spec) {
  Loader loader;
  if (!open_loader(loader)) return false;
  if (!runtime_installed(loader)) {
    show_error_dialog(kCannotStart, kNoRuntime);
    return false;
  }
  ComApartment com;

  Window w;
  w.origin = origin_of(spec.url);
  w.settings_file = spec.settings_file;
  w.min_width = spec.min_width;
  w.min_height = spec.min_height;
  w.on_session_end = spec.on_session_end;
  w.trace = platform::environment("VARNIK_CRM_TRACE_LOAD").has_value();
  w.hwnd = make_window(w, spec);
  if (!w.hwnd) {
    show_error_dialog(kCannotStart, "Vinduet kunne ikke lages (feilkode " +
                                        std::to_string(GetLastError()) + ").");
    return false;
  }
  ShowWindow(w.hwnd, spec.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(w.hwnd);

  auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&w, &spec](HRESULT hr, ICoreWebView2Environment *environment) {
        return on_environment(w, spec, hr, environment);
      });
  std::error_code ec;
  fs::create_directories(spec.profile_dir, ec);
  HRESULT hr = loader.create(nullptr, spec.profile_dir.c_str(), nullptr, created.get());
  if (FAILED(hr)) fail_view(w, "Microsoft Edge WebView2 Runtime kunne ikke startes", hr);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  w.view.reset();
  w.controller.reset();
  // The files opened for the user were customers' documents in clear: they go with the window.
  if (!w.download_dir.empty()) fs::remove_all(w.download_dir, ec);
  return !w.failed;
}

} // namespace varnik::launcher
