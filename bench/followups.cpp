// The follow-up page of one seller with 5 000 follow-ups (and the board beside it): the median
// and best time of a GET through the real server on loopback, and the page's size.
#include "services/calendar_events.h"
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

// The database computes the date, so -60 becomes the modifier "-60 days" and the answer is a local
// date as YYYY-MM-DD. Each call is a query of its own, which is why seed collects the dates once
// in a list.
std::string day(db::Connection &db, int offset) {
  return db::query_one(db, "SELECT date('now', 'localtime', ?) AS d",
                       {std::to_string(offset) + " days"})
      ->text("d");
}

// 2 000 customers of the seller, 5 000 open follow-ups from 60 days ago to 180 days ahead (half
// of them about a customer), and 300 done ones.
std::int64_t seed(int follow_ups) {
  auto &db = db::get_db();
  user_auth::create_user(db, "selger", "Siri Selger", std::string("benchpassord"), "Bruker");
  auto seller = db::query_one(db, "SELECT id FROM users WHERE username = 'selger'")->integer("id");
  std::vector<std::int64_t> customers;
  db.exec("BEGIN");
  for (int i = 0; i < 2000; ++i) {
    auto id = customers::create_customer(db, "Kunde " + std::to_string(i));
    // The customer is created with a name alone, so the seller is set afterwards.
    db::execute(db, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {seller, id});
    customers.push_back(id);
  }
  std::mt19937 rng(7);
  std::vector<std::string> days;
  // Both ends are included: 60 days back, today and 180 ahead make 241 dates.
  for (int d = -60; d <= 180; ++d) days.push_back(day(db, d));
  // The last 300 are marked done as soon as they are added. With follow_ups = 5000, indexes 0 to
  // 4999 stay open and 5000 to 5299 are closed, so the open count is exactly the number asked for.
  for (int i = 0; i < follow_ups + 300; ++i) {
    // Stays empty for odd i, which gives a follow-up without a customer.
    std::optional<std::int64_t> customer;
    if (i % 2 == 0) customer = customers[rng() % customers.size()];
    auto id = calendar_events::add_follow_up(
        db, "Ring om tilbudet " + std::to_string(i), days[rng() % days.size()],
        i % 5 == 0 ? "Spør om finansieringen." : "", customer, seller);
    if (i >= follow_ups) calendar_events::mark_done(db, id, seller, false);
  }
  db.exec("COMMIT");
  db::close_db();
  return seller;
}

// median and best are wall-clock ms, while cpu is an average over the rounds. bytes is the size of
// the last successful answer, or 0 if there was none.
struct Timing {
  double median, best, cpu;
  std::size_t bytes;
};

// CPU time of this process (server and client threads together), in ms.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Fetches one path rounds times over the same client. A failed request is reported on stderr and
// its time still counts, so look there before relying on the figures.
Timing time_get(httplib::Client &client, const httplib::Headers &cookie, const std::string &path,
                int rounds) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  double cpu_start = cpu_ms();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto res = client.Get(path.c_str(), cookie);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200)
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
    else
      bytes = res->body.size();
  }
  double cpu = (cpu_ms() - cpu_start) / rounds;
  std::sort(ms.begin(), ms.end());
  // The values fill Timing by position, so their order must follow its fields.
  return {ms[ms.size() / 2], ms.front(), cpu, bytes};
}

} // namespace

int main(int argc, char **argv) {
  // The first argument sets how many open follow-ups are seeded, the second the rounds and the
  // third a single path to fetch.
  int follow_ups = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  auto dir = std::filesystem::temp_directory_path() / "varnik-bench-followups";
  std::filesystem::remove_all(dir);
  db::use_data_dir(dir);
  setup::init_data();
  std::int64_t seller = seed(follow_ups);

  // The list's query alone, every open follow-up of the seller read row by row.
  std::vector<double> query_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    std::size_t n = 0;
    // get_db is inside the timed part and close_db after it, so each round also pays for opening a
    // connection. The callback only counts rows, which leaves out the cost of building a page.
    calendar_events::each_open_event(db::get_db(), seller, [&](db::Row &) { ++n; });
    query_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    db::close_db();
  }
  std::sort(query_ms.begin(), query_ms.end());
  std::printf("each_open_event (query alone)      median %7.2f ms  best %7.2f ms\n",
              query_ms[query_ms.size() / 2], query_ms.front());

  auto server = web::make_server({VARNIK_SOURCE_DIR});
  // Bound before the thread starts, so that the port the system picked is known to the client.
  int port = server->bind("127.0.0.1", 0);
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=selger&password=benchpassord&neste=",
                           "application/x-www-form-urlencoded");
  if (!login || login->status != 302) return std::fprintf(stderr, "sign-in failed\n"), 1;
  std::string cookie = login->get_header_value("Set-Cookie");
  httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

  std::vector<std::string> paths = {"/oppfolging", "/oppfolging?side=40", "/"};
  // A path given by hand replaces all three defaults.
  if (argc > 3) paths = {argv[3]};
  for (const auto &path : paths) {
    auto t = time_get(client, headers, path, rounds);
    std::printf("GET %-21s %8zu bytes  median %7.2f ms  best %7.2f ms  CPU %7.2f ms/request\n",
                path.c_str(), t.bytes, t.median, t.best, t.cpu);
  }
  std::printf("(%d open follow-ups of one seller, %d rounds each)\n", follow_ups, rounds);
  // The server must stop before the join, and both come before the data folder it uses is removed.
  server->stop();
  serving.join();
  // Setting the variable to any value keeps the seeded folder for a look afterwards; the next run
  // deletes it at its start.
  if (!std::getenv("VARNIK_BENCH_KEEP")) std::filesystem::remove_all(dir);
}
