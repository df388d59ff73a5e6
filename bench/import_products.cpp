// Times the product CSV import of a generated file: once straight through the service (planning
// and applying), and once as an administrator's upload, preview and confirmation through the
// running web module. Run by hand:
//   ninja -C build bench_import_products && build/bench/bench_import_products [rows] [n] [;]
// With n, every n-th row has a price that does not read and fails (n = 1: every row fails).
// With ";" the file is written as spreadsheets in Norwegian settings save it.
// Each run uses fresh data folders under the system's temporary folder and removes them.
#include "common/platform.h"
#include "services/products.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <httplib.h>
#include <iostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

// A catalogue-like file: three groups, a few dozen models, sizes, two delivery forms, prices
// with and without decimals, some shingle prices, some quoted fields.
// Every row is a product of its own (the size carries the row's number), so none is refused as
// the same product as an earlier row.
std::string generate_csv(int rows, int failing_every, char sep) {
  const char *groups[] = {"Hus", "Hytte", "Byggesett-Hus"};
  const char *forms[] = {"Nøkkelferdig", "Byggesett"};
  std::string s(1, sep);
  std::string csv = "gruppe" + s + "modell" + s + "storrelse" + s + "leveranseform" + s + "pris" +
                    s + "valuta" + s + "shingel\r\n";
  for (int i = 0; i < rows; ++i) {
    std::string model = "Modell " + std::to_string(i % 40);
    if (i % 7 == 0) model = "\"" + model + s + " utgave " + std::to_string(i % 3) + "\"";
    bool failing = failing_every > 0 && i % failing_every == 0;
    std::string price = std::to_string(900000 + i * 13);
    if (sep == ';') // blanks between the thousands, as a spreadsheet in Norwegian settings writes
      for (auto pos = static_cast<int>(price.size()) - 3; pos > 0; pos -= 3) price.insert(pos, " ");
    if (i % 2) price += sep == ';' ? ",50" : ".50";
    if (failing) price = "\"1,5,0\"";
    csv += std::string(groups[i % 3]) + s + model + s + std::to_string(60 + i) + s + forms[i % 2] +
           s + price + s + "NOK" + s + (i % 5 == 0 ? "25000" : "") + "\r\n";
  }
  return csv;
}

fs::path fresh_data_dir() {
  fs::path dir = platform::new_unique_folder(fs::temp_directory_path() / "varnik-bench-");
  db::use_data_dir(dir);
  setup::init_data();
  return dir;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of the whole process (the server's threads included) since start: on a
// busy machine it says more than the wall clock does.
double cpu_seconds_since(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

void bench_service(const std::string &csv) {
  fs::path dir = fresh_data_dir();
  {
    auto conn = db::open_connection();
    auto start = Clock::now();
    auto cpu = std::clock();
    auto plan = products::plan_import(*conn, csv);
    double planned = seconds_since(start), planned_cpu = cpu_seconds_since(cpu);
    start = Clock::now();
    cpu = std::clock();
    auto result = products::apply_import(*conn, plan);
    double applied = seconds_since(start), applied_cpu = cpu_seconds_since(cpu);
    std::cout << "service: plan " << planned << " s (cpu " << planned_cpu << " s), apply "
              << applied << " s (cpu " << applied_cpu << " s): " << result.imported << " products, "
              << result.errors.size() << " errors\n";
    if (!result.errors.empty()) std::cout << "  first error: " << result.errors.front() << "\n";
    // The same file again: every good row now matches a stored product.
    start = Clock::now();
    auto again = products::plan_import(*conn, csv);
    std::cout << "service: plan again " << seconds_since(start) << " s: " << again.unchanged
              << " unchanged\n";
  }
  fs::remove_all(dir);
}

void bench_http(const std::string &csv, const fs::path &source_dir) {
  fs::path dir = fresh_data_dir();
  {
    auto conn = db::open_connection();
    user_auth::create_user(*conn, "bench", "Bench", std::string("benchpassord"), "Administrator");
  }
  auto server = web::make_server({source_dir});
  int port = server->bind("127.0.0.1", 0);
  std::thread thread([&] { server->listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=bench&password=benchpassord",
                           "application/x-www-form-urlencoded");
  std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
  cookie = cookie.substr(0, cookie.find(';'));
  httplib::MultipartFormDataItems items{{"csv_file", csv, "bench.csv", "text/csv"}};
  client.set_read_timeout(600, 0);
  httplib::Headers headers{{"Cookie", cookie}};
  auto timed = [&](const char *what, auto request) {
    auto start = Clock::now();
    auto cpu = std::clock();
    auto answer = request();
    double took = seconds_since(start), took_cpu = cpu_seconds_since(cpu);
    if (answer)
      std::cout << "http " << what << ": status " << answer->status << ", " << took << " s (cpu "
                << took_cpu << " s), " << answer->body.size() << " bytes\n";
    else
      std::cout << "http " << what << ": no answer (" << httplib::to_string(answer.error())
                << ")\n";
    return answer ? answer->get_header_value("Location") : std::string();
  };
  std::string preview =
      timed("upload", [&] { return client.Post("/products/import", headers, items); });
  timed("preview", [&] { return client.Get(preview, headers); });
  // The same page without compression: how much of the time is gzip.
  httplib::Client plain("127.0.0.1", port);
  plain.set_decompress(false);
  auto no_gzip = headers;
  no_gzip.emplace("Accept-Encoding", "identity");
  timed("preview, not compressed", [&] { return plain.Get(preview, no_gzip); });
  timed("confirm", [&] {
    return client.Post(preview + "/confirm", headers, "", "application/x-www-form-urlencoded");
  });

  server->stop();
  thread.join();
  db::close_db();
  auto count = db::query_one(*db::open_connection(), "SELECT COUNT(*) AS n FROM products");
  std::cout << "http upload stored " << count->integer("n") << " products\n";
  fs::remove_all(dir);
}

} // namespace

int main(int argc, char **argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  int failing_every = argc > 2 ? std::atoi(argv[2]) : 0;
  char sep = argc > 3 && argv[3][0] == ';' ? ';' : ',';
  std::string csv = generate_csv(rows, failing_every, sep);
  std::cout << rows << " rows, " << csv.size() << " bytes\n";
  bench_service(csv);
  bench_http(csv, VARNIK_SOURCE_DIR);
  return 0;
}
