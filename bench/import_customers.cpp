// Times the customer import of a generated file against a register that already holds customers:
// once straight through the service (planning and applying), and once as an administrator's
// upload, preview and confirmation through the running web module, the whole road from the
// uploaded bytes to the stored customers. Run by hand:
//   ninja -C build bench_import_customers && build/bench/bench_import_customers [rows] [registered]
// The file is written both as a semicolon CSV (as spreadsheets in Norwegian settings save it)
// and as an .xlsx workbook; a tenth of its rows are customers already registered, a few repeat
// a row above them, and the sellers are named in a seller column.
// Each run uses fresh data folders under the system's temporary folder and removes them.
#include "common/platform.h"
#include "services/customer_import.h"
#include "services/customers.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "services/xlsx_writer.h"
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

constexpr int kSellers = 8;

// The fields of the i-th customer: registered ones are numbered from 0, the file's new ones
// from `registered` on.
std::vector<std::string> customer_fields(int i) {
  std::string n = std::to_string(i);
  const char *places[][2] = {{"0155", "Oslo"},
                             {"5003", "Bergen"},
                             {"7010", "Trondheim"},
                             {"6002", "Ålesund"},
                             {"9008", "Tromsø"}};
  auto place = places[i % 5];
  return {"Kunde Ærlig " + n,
          "+47 9" + std::to_string(1000000 + i),
          "kunde" + n + "@example.no",
          "Gate " + std::to_string(i % 200) + ", oppgang " + std::to_string(i % 3),
          place[0],
          place[1],
          i % 4 ? "" : "Ønsker hytte; ring etter kl. 16",
          "selger" + std::to_string(i % kSellers)};
}

// The file's rows: every tenth row a registered customer, every 97th a repeat of the row before.
std::vector<std::vector<std::string>> file_rows(int rows, int registered) {
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < rows; ++i) {
    if (i % 10 == 0 && registered > 0)
      out.push_back(customer_fields(i % registered));
    else if (i % 97 == 0 && !out.empty())
      out.push_back(out.back());
    else
      out.push_back(customer_fields(registered + i));
  }
  return out;
}

std::string csv_field(const std::string &s) {
  if (s.find_first_of(";\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string as_csv(const std::vector<std::vector<std::string>> &rows) {
  std::string csv = "\xEF\xBB\xBFNavn;Mobil;E-post;Adresse;Postnr;Poststed;Notater;Selger\r\n";
  for (const auto &row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) csv += (i ? ";" : "") + csv_field(row[i]);
    csv += "\r\n";
  }
  return csv;
}

std::string as_xlsx(const std::vector<std::vector<std::string>> &rows) {
  std::vector<xlsx_writer::Column> columns;
  for (const char *title :
       {"Navn", "Mobil", "E-post", "Adresse", "Postnr", "Poststed", "Notater", "Selger"})
    columns.push_back({title});
  return xlsx_writer::workbook("Kunder", columns, [&](const auto &add) {
    for (const auto &row : rows) add(row);
  });
}

fs::path fresh_data_dir(int registered) {
  fs::path dir = platform::new_unique_folder(fs::temp_directory_path() / "varnik-bench-");
  db::use_data_dir(dir);
  setup::init_data();
  auto conn = db::open_connection();
  user_auth::create_user(*conn, "bench", "Bench", std::string("benchpassord"), "Administrator");
  for (int s = 0; s < kSellers; ++s)
    user_auth::create_user(*conn, "selger" + std::to_string(s), "Selger " + std::to_string(s),
                           std::string("benchpassord"), "Bruker");
  SQLite::Transaction tx(*conn);
  for (int i = 0; i < registered; ++i) {
    auto f = customer_fields(i);
    customers::create_customer(*conn, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
  }
  tx.commit();
  return dir;
}

// Removes a data folder; a server thread that still closes its files can leave one behind.
void remove_folder(const fs::path &dir) {
  std::error_code ec;
  for (int i = 0; i < 50 && fs::exists(dir); ++i) {
    fs::remove_all(dir, ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ec) std::cerr << "could not remove " << dir << ": " << ec.message() << "\n";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of the whole process (the server's threads included) since start.
double cpu_seconds_since(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

std::int64_t customer_count() {
  return db::query_one(*db::open_connection(), "SELECT COUNT(*) AS n FROM customers")->integer("n");
}

void bench_service(const std::string &what, const std::string &file, int registered) {
  fs::path dir = fresh_data_dir(registered);
  {
    auto conn = db::open_connection();
    auto start = Clock::now();
    auto cpu = std::clock();
    auto plan = customer_import::plan_import(*conn, file);
    double planned = seconds_since(start), planned_cpu = cpu_seconds_since(cpu);
    start = Clock::now();
    cpu = std::clock();
    auto result = customer_import::apply_import(*conn, plan, {}, "bench", 1);
    double applied = seconds_since(start), applied_cpu = cpu_seconds_since(cpu);
    std::cout << std::unitbuf << what << " service: plan " << planned << " s (cpu " << planned_cpu
              << " s), apply " << applied << " s (cpu " << applied_cpu << " s): " << result.created
              << " created, " << result.skipped << " skipped, " << result.errors << " errors\n";
  }
  db::close_db();
  remove_folder(dir);
}

void bench_http(const std::string &what, const std::string &file, const std::string &name,
                int registered, const fs::path &source_dir) {
  fs::path dir = fresh_data_dir(registered);
  auto server = web::make_server({source_dir});
  int port = server->bind("127.0.0.1", 0);
  std::thread thread([&] { server->listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=bench&password=benchpassord",
                           "application/x-www-form-urlencoded");
  std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
  cookie = cookie.substr(0, cookie.find(';'));
  httplib::MultipartFormDataItems items{{"import_file", file, name, "application/octet-stream"}};
  client.set_read_timeout(600, 0);
  httplib::Headers headers{{"Cookie", cookie}};
  double total = 0, total_cpu = 0;
  auto timed = [&](const char *step, auto request, bool counts) {
    auto start = Clock::now();
    auto cpu = std::clock();
    auto answer = request();
    double took = seconds_since(start), took_cpu = cpu_seconds_since(cpu);
    if (counts) total += took, total_cpu += took_cpu;
    if (answer)
      std::cout << what << " http " << step << ": status " << answer->status << ", " << took
                << " s (cpu " << took_cpu << " s), " << answer->body.size() << " bytes\n";
    else
      std::cout << what << " http " << step << ": no answer (" << httplib::to_string(answer.error())
                << ")\n";
    return answer ? answer->get_header_value("Location") : std::string();
  };
  std::string preview = timed(
      "upload", [&] { return client.Post("/customers/import", headers, items); }, true);
  timed(
      "preview (first page)", [&] { return client.Get(preview, headers); }, false);
  timed(
      "confirm",
      [&] {
        return client.Post(preview + "/confirm", headers, "", "application/x-www-form-urlencoded");
      },
      true);
  std::cout << what << " http upload + confirm: " << total << " s (cpu " << total_cpu << " s)\n";

  server->stop();
  thread.join();
  db::close_db();
  std::cout << what << " http: " << customer_count() << " customers stored (" << registered
            << " before)\n";
  db::close_db();
  remove_folder(dir);
}

} // namespace

int main(int argc, char **argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  int registered = argc > 2 ? std::atoi(argv[2]) : 2000;
  auto data = file_rows(rows, registered);
  std::string csv = as_csv(data);
  std::string xlsx = as_xlsx(data);
  std::cout << rows << " rows against " << registered << " registered customers; CSV " << csv.size()
            << " bytes, xlsx " << xlsx.size() << " bytes\n";
  bench_service("csv", csv, registered);
  bench_service("xlsx", xlsx, registered);
  bench_http("csv", csv, "kunder.csv", registered, VARNIK_SOURCE_DIR);
  bench_http("xlsx", xlsx, "kunder.xlsx", registered, VARNIK_SOURCE_DIR);
  return 0;
}
