// The customer export through the real server: a data folder of 100 customers and one of
// 100 000 (names, phones, addresses and notes with æ, ø, å, most of them given to sellers), each
// exported a few times through HTTP, with the time, the bytes and the server's peak memory
// (VmHWM restarted before each download). The server runs in a process of its own so that the
// client's copy of the file is not counted. Run by hand:
//   ninja -C build bench_export && build/bench/bench_export [rounds] [customers ...]
// Each folder is made fresh under the system's temporary folder and removed afterwards.
#include "common/platform.h"
#include "services/customers.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/<pid>/status in kB.
long status_kb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Restarts the process's peak (VmHWM) from its present size; returns that size in kB.
long reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kb(pid, "VmRSS");
}

int serve(const fs::path &dir, int fd) {
  db::use_data_dir(dir);
  auto server = web::make_server({VARNIK_SOURCE_DIR});
  int port = server->bind("127.0.0.1", 0);
  if (::write(fd, &port, sizeof port) != sizeof port) return 1;
  ::close(fd);
  server->listen_after_bind();
  return 0;
}

// This program again as a fresh server process; the port comes back through a pipe.
pid_t start_server(const fs::path &dir, int &port) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execl("/proc/self/exe", "bench_export", "--serve", dir.c_str(), fd.c_str(),
            static_cast<char *>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
  ::close(fds[0]);
  return pid;
}

fs::path seeded_folder(int customers) {
  fs::path dir = platform::new_unique_folder(fs::temp_directory_path() / "varnik-bench-");
  db::use_data_dir(dir);
  setup::init_data();
  auto conn = db::open_connection();
  user_auth::create_user(*conn, "admin", "Åse Admin", std::string("benchpassord"), "Administrator");
  std::vector<std::int64_t> sellers;
  for (int i = 0; i < 9; ++i) {
    user_auth::create_user(*conn, "selger" + std::to_string(i),
                           "Selger Sæther " + std::to_string(i), std::string("benchpassord"));
    sellers.push_back(db::last_insert_id(*conn));
  }
  conn->exec("BEGIN");
  for (int i = 0; i < customers; ++i) {
    std::string n = std::to_string(i);
    auto id = customers::create_customer(
        *conn, "Kåre Ødegård " + n, "+47 9" + std::to_string(1000000 + i),
        "kare" + n + "@eksempel.no", "Bjørkelia " + std::to_string(i % 200), "2609", "Lillehammer",
        i % 3 ? "" : "Vil ha tilbud på hytte; ringes etter kl. 16.\nSnakket med «Åse».");
    if (i % 5)
      db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?",
                  {sellers[i % sellers.size()], id});
  }
  conn->exec("COMMIT");
  return dir;
}

void measure(int customers, int rounds) {
  auto t0 = Clock::now();
  fs::path dir = seeded_folder(customers);
  std::cout << customers << " customers (seeded in "
            << std::chrono::duration<double>(Clock::now() - t0).count() << " s)\n";
  int port = 0;
  pid_t server = start_server(dir, port);
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=admin&password=benchpassord",
                           "application/x-www-form-urlencoded");
  std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
  cookie = cookie.substr(0, cookie.find(';'));
  client.Get("/", {{"Cookie", cookie}}); // the first page warms the templates and the pool
  for (int round = 1; round <= rounds; ++round) {
    long before = reset_peak(server);
    std::size_t bytes = 0;
    auto start = Clock::now();
    // The body is counted as it arrives, not kept.
    auto answer =
        client.Get("/customers/export", {{"Cookie", cookie}}, [&](const char *, std::size_t n) {
          bytes += n;
          return true;
        });
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = status_kb(server, "VmHWM");
    std::cout << "  round " << round << ": status " << (answer ? answer->status : 0) << ", "
              << bytes / 1024 << " KiB in " << took * 1000 << " ms; server VmRSS before "
              << before / 1024 << " MiB, peak " << peak / 1024 << " MiB (+" << (peak - before)
              << " kB)\n";
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::atoi(argv[3]));
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 100000};
  for (int customers : sizes) measure(customers, rounds);
  return 0;
}
