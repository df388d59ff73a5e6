// varnik-crm: the desktop program. Starts the web module on a background thread, waits until it
// answers and shows it in a window; closing the window ends the program.
#include "launcher/display_scaling.h"
#include "launcher/webview.h"
#include "services/start_check.h"
#include "storage/db.h"
#include "web/server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnik::launcher {
namespace {

const std::string URL = std::string("http://") + web::LOCAL_HOST + ":" + std::to_string(web::PORT);
constexpr int kWaitTries = 80;
constexpr auto kWaitStep = std::chrono::milliseconds(250);

// One connection attempt with a 0.25 s time-out.
bool try_connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(web::PORT);
  ::inet_pton(AF_INET, web::LOCAL_HOST, &addr.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitStep.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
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
  const char *local = std::getenv("LOCALAPPDATA");
  const char *home = std::getenv("HOME");
  std::filesystem::path base = local && *local ? local : (home ? home : "");
  return base / "VarnikCRM" / "webview_profile";
}

} // namespace varnik::launcher

int main() {
  using namespace varnik;
  launcher::make_dpi_aware();
  try {
    start_check::start_data();
  } catch (const std::exception &e) {
    // Without this the program would end with no window and no word of why.
    std::cerr << "varnik-crm: Programmet kan ikke starte. " << e.what() << std::endl;
    launcher::show_error_dialog("Varnik CRM kan ikke starte", e.what());
    return 1;
  }
  // The server thread is never joined: it ends with the process when the window closes.
  std::thread([] {
    try {
      web::serve_forever();
    } catch (const std::exception &e) {
      std::cerr << "varnik-crm: server stopped: " << e.what() << std::endl;
    }
  }).detach();
  launcher::_wait_for_server();
  launcher::run_window({"Varnik CRM", launcher::URL, 1400, 900, 1000, 700, true,
                        launcher::profile_dir()});
  std::_Exit(0); // end at once, also in the middle of a request
}
