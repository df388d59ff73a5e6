// Times the product CSV import of a generated file: once straight through the service, and once
// as an administrator's upload to the running web module. Run by hand:
//   ninja -C build bench_import_products && build/bench/bench_import_products [rows] [n]
// With n, every n-th row has a price with a decimal comma and fails.
// Each run uses fresh data folders under the system's temporary folder and removes them.
#include "services/setup.h"
#include "services/products.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <chrono>
#include <cstdlib>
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
std::string generate_csv(int rows, int failing_every) {
  const char *groups[] = {"Hus", "Hytte", "Byggesett-Hus"};
  const char *forms[] = {"Nøkkelferdig", "Byggesett"};
  std::string csv = "gruppe,modell,storrelse,leveranseform,pris,valuta,shingel\r\n";
  for (int i = 0; i < rows; ++i) {
    std::string model = "Modell " + std::to_string(i % 40);
    if (i % 7 == 0) model = "\"" + model + ", utgave " + std::to_string(i % 3) + "\"";
    bool failing = failing_every > 0 && i % failing_every == 0;
    std::string price = std::to_string(900000 + i * 13) + (i % 2 ? ".50" : "");
    if (failing) price = "\"1,5\"";
    csv += std::string(groups[i % 3]) + "," + model + "," + std::to_string(60 + i % 150) + "," +
           forms[i % 2] + "," + price + ",NOK," + (i % 5 == 0 ? "25000" : "") + "\r\n";
  }
  return csv;
}

fs::path fresh_data_dir() {
  std::string pattern = (fs::temp_directory_path() / "varnik-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  db::use_data_dir(pattern);
  setup::init_data();
  return pattern;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void bench_service(const std::string &csv) {
  fs::path dir = fresh_data_dir();
  {
    auto conn = db::open_connection();
    auto start = Clock::now();
    auto result = products::import_products_csv(*conn, products::ImportFile{"bench.csv", csv});
    double took = seconds_since(start);
    std::cout << "service: " << result.imported << " products, " << result.errors.size()
              << " errors, " << took << " s\n";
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
  auto start = Clock::now();
  auto answer = client.Post("/products/import", {{"Cookie", cookie}}, items);
  double took = seconds_since(start);
  if (answer)
    std::cout << "http upload: status " << answer->status << ", " << took << " s, session cookie "
              << answer->get_header_value("Set-Cookie").size() << " bytes\n";
  else
    std::cout << "http upload: no answer read (" << httplib::to_string(answer.error()) << "), "
              << took << " s\n";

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
  std::string csv = generate_csv(rows, failing_every);
  std::cout << rows << " rows, " << csv.size() << " bytes\n";
  bench_service(csv);
  bench_http(csv, VARNIK_SOURCE_DIR);
  return 0;
}
