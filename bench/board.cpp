// The board of one seller with 300 cards over the six default tabs, each card with its facts
// (phone, next open follow-up, newest open quote, days in the tab), among 2 000 customers,
// 10 000 quotes and 5 000 follow-ups (500 of them the seller's): the board's query alone on a
// new connection (as a request has it) and on an open one, and GET / through the real
// server on loopback: median and best time, and the process's CPU time per request.
#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "web/app.h"
#include "web/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <random>
#include <thread>
#include <time.h>
#include <vector>

using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

std::string day(db::Connection &db, int offset) {
  return db::query_one(db, "SELECT date('now', 'localtime', ?) AS d",
                       {std::to_string(offset) + " days"})
      ->text("d");
}

std::int64_t seed(int cards) {
  auto &db = db::get_db();
  user_auth::create_user(db, "selger", "Siri Selger", std::string("benchpassord"), "Bruker");
  user_auth::create_user(db, "annen", "Anne Annen", std::string("benchpassord"), "Bruker");
  auto seller = db::query_one(db, "SELECT id FROM users WHERE username = 'selger'")->integer("id");
  auto other = db::query_one(db, "SELECT id FROM users WHERE username = 'annen'")->integer("id");
  crm_tabs::ensure_default_tabs(db, seller);
  auto tabs = crm_tabs::list_tabs(db, seller);
  std::mt19937 rng(7);
  std::vector<std::string> days;
  for (int d = -200; d <= 180; ++d) days.push_back(day(db, d));

  db.exec("BEGIN");
  std::vector<std::int64_t> customers;
  for (int i = 0; i < 2000; ++i)
    customers.push_back(customers::create_customer(db, "Kunde " + std::to_string(i),
                                                   "9" + std::to_string(1000000 + i), "", "",
                                                   "2609", "Lillehammer"));
  // The first tab the fullest, as on a real board; filed over the last 200 days.
  for (int i = 0; i < cards; ++i) {
    std::size_t tab = i % 10 < 3 ? 0 : i % 6;
    db::execute(db,
                "INSERT INTO customer_tabs (customer_id, user_id, tab_id, updated_at) "
                "VALUES (?, ?, ?, ?)",
                {customers[i], seller, tabs[tab].integer("id"), days[rng() % 200] + " 10:00:00"});
  }
  const char *statuses[] = {"Utkast", "Sendt", "Akseptert", "Tapt"};
  for (int i = 0; i < 10000; ++i)
    db::execute(
        db,
        "INSERT INTO quotes (quote_no, customer_id, created_by_user_id, quote_date, status, "
        "total) VALUES (?, ?, ?, ?, ?, ?)",
        {"T-" + std::to_string(i), customers[rng() % customers.size()], seller, days[rng() % 200],
         std::string(statuses[rng() % 4]), static_cast<double>(500000 + rng() % 4000000)});
  for (int i = 0; i < 5300; ++i) {
    // As in bench_seed: the follow-ups spread over ten sellers, a tenth of them this one's.
    std::int64_t owner = i % 10 == 0 ? seller : other;
    auto id =
        calendar_events::add_follow_up(db, "Ring " + std::to_string(i), days[100 + rng() % 281], "",
                                       customers[rng() % customers.size()], owner);
    if (i >= 5000) calendar_events::mark_done(db, id, owner, false);
  }
  db.exec("COMMIT");
  db::close_db();
  return seller;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void report(const char *what, std::vector<double> ms, double cpu, std::size_t bytes) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-37s %8zu bytes  median %6.2f ms  best %6.2f ms  CPU %6.2f ms/request\n", what,
              bytes, ms[ms.size() / 2], ms.front(), cpu);
}

} // namespace

int main(int argc, char **argv) {
  int cards = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
  auto dir = std::filesystem::temp_directory_path() / "varnik-bench-board";
  std::filesystem::remove_all(dir);
  db::use_data_dir(dir);
  setup::init_data();
  std::int64_t seller = seed(cards);

  // The board's contents alone: the tabs and one query for every card with its facts.
  std::vector<double> query_ms;
  std::size_t shown = 0;
  double cpu_start = cpu_ms();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    shown = 0;
    for (const auto &tab : crm_tabs::tabs_with_customers(db::get_db(), seller))
      shown += tab.customers.size();
    query_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    db::close_db();
  }
  report("tabs_with_customers, new connection", query_ms, (cpu_ms() - cpu_start) / rounds, 0);
  // The same on one open connection: the query without the connection's start.
  query_ms.clear();
  cpu_start = cpu_ms();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    crm_tabs::tabs_with_customers(db::get_db(), seller);
    query_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report("tabs_with_customers, open connection", query_ms, (cpu_ms() - cpu_start) / rounds, 0);
  db::close_db();

  auto server = web::make_server({VARNIK_SOURCE_DIR});
  int port = server->bind("127.0.0.1", 0);
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=selger&password=benchpassord&neste=",
                           "application/x-www-form-urlencoded");
  if (!login || login->status != 302) return std::fprintf(stderr, "sign-in failed\n"), 1;
  std::string cookie = login->get_header_value("Set-Cookie");
  httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

  std::vector<double> get_ms;
  std::size_t bytes = 0;
  cpu_start = cpu_ms();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto res = client.Get("/", headers);
    get_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) return std::fprintf(stderr, "GET / failed\n"), 1;
    bytes = res->body.size();
  }
  report("GET / (the board)", get_ms, (cpu_ms() - cpu_start) / rounds, bytes);
  std::printf("(%zu cards shown, %d rounds each)\n", shown, rounds);
  server->stop();
  serving.join();
  if (!std::getenv("VARNIK_BENCH_KEEP")) std::filesystem::remove_all(dir);
}
