// Times the upload and the opening of a customer file of the largest accepted size, and
// measures the server's peak memory for each as a multiple of the file's size. The server runs
// in a process of its own so that the client's copies of the file are not counted. Run by hand:
//   ninja -C build bench_customer_files && build/bench/bench_customer_files [rounds] [huge_mb]
// With huge_mb, a streamed upload of that many MiB (refused for its size) is measured as well.
// The download is measured right after the upload, in the same server.
// Each run uses a fresh data folder under the system's temporary folder and removes it.
#include "common/platform.h"
#include "services/attachments.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBoundary = "bench-grense-5c1e";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status in kB.
long status_kb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Restarts the child's peak (VmHWM) from its present size; returns that size in kB.
long reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kb(pid, "VmRSS");
}

// The server process: serves the data folder on an ephemeral port and writes the port to fd.
int serve(const fs::path &dir, int fd) {
  db::use_data_dir(dir);
  auto server = web::make_server({VARNIK_SOURCE_DIR});
  int port = server->bind("127.0.0.1", 0);
  if (::write(fd, &port, sizeof port) != sizeof port) return 1;
  ::close(fd);
  server->listen_after_bind();
  return 0;
}

// Starts this program again as a fresh server process (a fork alone would share the client's
// pages and blur the server's memory figures); the port comes back through a pipe.
pid_t start_server(const fs::path &dir, int &port) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execl("/proc/self/exe", "bench_customer_files", "--serve", dir.c_str(), fd.c_str(),
            static_cast<char *>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
  ::close(fds[0]);
  return pid;
}

std::string session_cookie(httplib::Client &client) {
  auto login = client.Post("/login", "username=bench&password=benchpassord",
                           "application/x-www-form-urlencoded");
  std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
  return cookie.substr(0, cookie.find(';'));
}

std::string random_content(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void report(const char *what, double seconds, long before_kb, long peak_kb, std::size_t size) {
  double growth = static_cast<double>(peak_kb - before_kb) * 1024;
  std::cout << what << ": " << seconds << " s, server peak +" << (peak_kb - before_kb) / 1024
            << " MiB (" << growth / static_cast<double>(size) << "x the file), VmHWM "
            << peak_kb / 1024 << " MiB\n";
}

// Streams a file of `total` bytes in chunked encoding, never holding it.
void huge_upload(httplib::Client &client, const std::string &cookie, const std::string &path,
                 std::uint64_t total, pid_t server) {
  const std::string head = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"stor.pdf\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + kBoundary + "--\r\n";
  const std::string chunk(256 * 1024, 'z');
  std::uint64_t sent = 0;
  bool started = false;
  auto provider = [&](std::size_t, httplib::DataSink &sink) {
    if (!started) {
      started = true;
      return sink.write(head.data(), head.size());
    }
    if (sent < total) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      sent += n;
      return sink.write(chunk.data(), n);
    }
    sink.write(tail.data(), tail.size());
    sink.done();
    return true;
  };
  long before = reset_peak(server);
  auto start = Clock::now();
  auto answer = client.Post(path.c_str(), {{"Cookie", cookie}}, provider,
                            "multipart/form-data; boundary=" + kBoundary);
  double took = seconds_since(start);
  long peak = status_kb(server, "VmHWM");
  std::cout << "streamed upload of " << total / (1024 * 1024) << " MiB: status "
            << (answer ? answer->status : 0) << ", " << took << " s, server peak +"
            << (peak - before) / 1024 << " MiB, VmRSS after " << status_kb(server, "VmRSS") / 1024
            << " MiB\n";
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::atoi(argv[3]));
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::uint64_t huge_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;

  fs::path dir = platform::new_unique_folder(fs::temp_directory_path() / "varnik-bench-");
  db::use_data_dir(dir);
  setup::init_data();
  std::int64_t customer = 0;
  {
    auto conn = db::open_connection();
    user_auth::create_user(*conn, "bench", "Bench", std::string("benchpassord"), "Bruker");
    db::execute(*conn, "INSERT INTO customers (name) VALUES ('Bench Kunde')");
    customer = db::last_insert_id(*conn);
  }
  db::close_db();

  const std::size_t size = attachments::MAX_SIZE;
  std::string content = random_content(size);
  std::string files = "/customers/" + std::to_string(customer) + "/files";
  std::cout << "file: " << size << " bytes\n";
  // A fresh server for each round, so memory that an earlier round left with the allocator does
  // not hide this round's peak.
  for (int round = 1; round <= rounds + (huge_mb ? 1 : 0); ++round) {
    int port = 0;
    pid_t server = start_server(dir, port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    std::string cookie = session_cookie(client);
    std::cout << "round " << round << " (server VmRSS " << status_kb(server, "VmRSS") / 1024
              << " MiB)\n";
    if (round > rounds) {
      huge_upload(client, cookie, files, huge_mb * 1024 * 1024, server);
    } else {
      long before = reset_peak(server);
      auto start = Clock::now();
      auto uploaded = client.Post(files.c_str(), {{"Cookie", cookie}},
                                  {{"file", content, "tegning.pdf", "application/pdf"}});
      double took = seconds_since(start);
      report("  upload", took, before, status_kb(server, "VmHWM"), size);
      if (!uploaded || uploaded->status != 302) std::cout << "  upload failed\n";

      auto conn = db::open_connection();
      auto row = db::query_one(*conn, "SELECT id FROM attachments ORDER BY id DESC LIMIT 1");
      std::string open = files + "/" + row->text("id");
      before = reset_peak(server);
      start = Clock::now();
      auto opened = client.Get(open.c_str(), {{"Cookie", cookie}});
      took = seconds_since(start);
      report("  download", took, before, status_kb(server, "VmHWM"), size);
      if (!opened || opened->body != content) std::cout << "  download differs\n";
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
