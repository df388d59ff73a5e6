// varnik-crm: the desktop program. Starts the web module on a background thread, waits until it
// answers and shows it in a window; closing the window ends the program.
#include "common/platform.h"
#include "launcher/display_scaling.h"
#include "launcher/webview.h"
#include "services/start_check.h"
#include "storage/db.h"
#include "web/server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace varnik::launcher {
namespace {

const std::string URL = std::string("http://") + web::LOCAL_HOST + ":" + std::to_string(web::PORT);
constexpr int kWaitTries = 80;
constexpr auto kWaitStep = std::chrono::milliseconds(250);

// One connection attempt with a 0.25 s time-out.
bool try_connect() {
  return platform::accepts_connection(web::LOCAL_HOST, web::PORT,
                                      static_cast<int>(kWaitStep.count()));
}

} // namespace

// _wait_for_server(): true once the server accepts a connection; false after 80 failed tries.
bool _wait_for_server() {
  for (int i = 0; i < kWaitTries; ++i) {
    if (try_connect()) return true;
    std::this_thread::sleep_for(kWaitStep);
  }
  return false;
}

std::filesystem::path profile_dir() {
  auto local = platform::environment("LOCALAPPDATA");
  auto home = platform::environment("HOME");
  std::string base = local && !local->empty() ? *local : home.value_or("");
  return platform::path_from_utf8(base) / "VarnikCRM" / "webview_profile";
}

// The window's remembered settings lie beside the web view's profile folder.
std::filesystem::path window_settings_file() { return profile_dir().parent_path() / "window.ini"; }

// ---- Starts that cannot work ----

const std::string kCannotStart = "Varnik CRM kan ikke starte";

// The data folder exists (it is made when missing) and takes a new file.
bool data_dir_writable(const std::filesystem::path &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  auto probe = dir / ".varnik-crm-write-test";
  bool written = static_cast<bool>(std::ofstream(probe) << "ok\n");
  std::filesystem::remove(probe, ec);
  return written;
}

std::string data_dir_message(const std::filesystem::path &dir) {
  return "Datamappen kan ikke opprettes eller skrives til:\n" + platform::path_to_utf8(dir) +
         "\n\nSjekk at mappen finnes, at du har skrivetilgang til den og at disken ikke er full. "
         "Start så Varnik CRM igjen.";
}

// What answers on the port is this program's server (this copy's or an earlier copy's, which the
// window then shares): every answer of ours carries the identifying header. Another program's
// pages are never shown as if they were this program's.
bool answers_as_this_program() {
  httplib::Client client(web::LOCAL_HOST, web::PORT);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto res = client.Get("/static/favicon.svg");
  return res && res->has_header(web::IDENTITY_HEADER);
}

std::string port_message() {
  return "Port " + std::to_string(web::PORT) +
         " på denne maskinen brukes av et annet program enn Varnik CRM. Avslutt det andre "
         "programmet (eller start maskinen på nytt) og start så Varnik CRM igjen.";
}

// VARNIK_CRM_START_PATH: a path of the application to open in place of the start page, for
// development and the desktop tests; anything that is not a path is ignored.
std::string start_url() {
  auto path = platform::environment("VARNIK_CRM_START_PATH");
  return path && path->starts_with('/') ? URL + *path : URL;
}

// ---- A team server instead of the program's own ----

// The https address of the office's server, from VARNIK_CRM_SERVER_URL or the line "url=…" of
// server.ini in the user's VarnikCRM folder; no value when neither names one (the program then
// serves its own data, as ever). An address that is not https:// is refused by the caller.
std::optional<std::string> team_server_url() {
  if (auto env = platform::environment("VARNIK_CRM_SERVER_URL"); env && !env->empty()) return env;
  std::ifstream file(profile_dir().parent_path() / "server.ini");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("url=", 0) != 0) continue;
    std::string url = line.substr(4);
    while (!url.empty() && url.front() == ' ') url.erase(url.begin());
    while (!url.empty() && url.back() == ' ') url.pop_back();
    if (!url.empty()) return url;
  }
  return std::nullopt;
}

// Only https: the team server is reached over the office network, where the sign-in and every
// customer's data must not travel in the clear.
bool usable_team_url(const std::string &url) {
  const std::string https = "https://";
  if (url.rfind(https, 0) != 0 || url.size() == https.size()) return false;
  return url.find_first_of(" \t\"<>") == std::string::npos;
}

std::string team_url_message(const std::string &url) {
  return "Adressen til teamtjeneren kan ikke brukes:\n" + url +
         "\n\nDen må begynne med https://, for eksempel https://crm.firma.no. Rett den i "
         "server.ini i mappen " +
         platform::path_to_utf8(profile_dir().parent_path()) + " (eller i VARNIK_CRM_SERVER_URL).";
}

} // namespace varnik::launcher

int main() {
  using namespace varnik;
  launcher::make_dpi_aware();
  if (auto team = launcher::team_server_url()) {
    // The office's server holds the data: nothing of this machine's own is opened or served.
    if (!launcher::usable_team_url(*team)) {
      launcher::show_error_dialog(launcher::kCannotStart, launcher::team_url_message(*team));
      return 1;
    }
    bool shown = launcher::run_window({"Varnik CRM", *team, 1400, 900, 1000, 700, true,
                                       launcher::profile_dir(), launcher::window_settings_file()});
    std::_Exit(shown ? 0 : 1);
  }
  if (!launcher::data_dir_writable(db::data_dir())) {
    launcher::show_error_dialog(launcher::kCannotStart, launcher::data_dir_message(db::data_dir()));
    return 1;
  }
  try {
    start_check::start_data();
  } catch (const std::exception &e) {
    // Without this the program would end with no window and no word of why.
    launcher::show_error_dialog(launcher::kCannotStart, e.what());
    return 1;
  }
  web::stop_on_signals(); // before any thread is started

  // The server thread is never joined: closing the window stops it (web::stop_serving).
  std::thread([] {
    try {
      web::serve_forever();
    } catch (const std::exception &e) {
      std::cerr << "varnik-crm: server stopped: " << e.what() << std::endl;
    }
  }).detach();
  // A server that never answered still gets the window (with the web view's connection error).
  if (launcher::_wait_for_server() && !launcher::answers_as_this_program()) {
    launcher::show_error_dialog(launcher::kCannotStart, launcher::port_message());
    std::_Exit(1);
  }
  // A sign-off ends the process as a closed window would: the log goes into the database first.
  bool shown = launcher::run_window({"Varnik CRM", launcher::start_url(), 1400, 900, 1000, 700,
                                     true, launcher::profile_dir(),
                                     launcher::window_settings_file(), web::stop_serving});
  // The requests in flight finish and the database file takes in its log; then the process ends
  // at once, also when a request outlived the grace.
  web::stop_serving();
  std::_Exit(shown ? 0 : 1);
}
