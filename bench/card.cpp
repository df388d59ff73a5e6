// The customer card of one customer with 50 history entries, 20 quotes and 10 files (among
// 2 000 customers, 10 000 quotes and their history), as a seller opens it: GET
// /customers/{id} through the real server on loopback, median, p95 and best time, and the
// process's CPU time per request; and the card's reads alone (one query per section) on an open
// connection.
#include "services/attachments.h"
#include "services/calendar_events.h"
#include "services/crm_intake.h"
#include "services/customer_history.h"
#include "services/customers.h"
#include "services/quotes.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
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

// Builds the data that main measures and returns the id of the one customer whose card is opened.
// The direct reads and the HTTP request both use that id. The user created here is the one main
// signs in as, so the name and password must stay the same as in its login body. Needs the data
// folder set and init_data run first.
std::int64_t seed() {
  auto &db = db::get_db();
  user_auth::create_user(db, "selger", "Siri Selger", std::string("benchpassord"), "Bruker");
  auto seller = db::query_one(db, "SELECT id FROM users WHERE username = 'selger'")->integer("id");
  // A fixed seed gives the same picks in every run, so the timings of two runs can be compared.
  std::mt19937 rng(7);

  // One transaction holds all the rows; outside it SQLite would commit each insert by itself,
  // which makes the seeding far slower.
  db.exec("BEGIN");
  std::vector<std::int64_t> others;
  for (int i = 0; i < 2000; ++i)
    others.push_back(customers::create_customer(db, "Kunde " + std::to_string(i),
                                                "9" + std::to_string(1000000 + i), "", "", "2609",
                                                "Lillehammer", "", seller));
  for (int i = 0; i < 10000; ++i) {
    // Picks may repeat: 10 000 quotes over 2 000 customers is five each on average, but unevenly
    // spread.
    auto customer = others[rng() % others.size()];
    db::execute(db,
                "INSERT INTO quotes (quote_no, customer_id, created_by_user_id, quote_date, "
                "status, total) VALUES (?, ?, ?, '2026-06-01', 'Sendt', 990000)",
                {"B-" + std::to_string(i), customer, seller});
    customer_history::record(db, customer, seller, customer_history::kQuoteMade,
                             "B-" + std::to_string(i));
  }

  // Created after the bulk quotes and kept out of others, so no random quote can land on this
  // customer.
  auto id =
      customers::create_customer(db, "Berit Hansen", "900 12 345", "berit@example.no", "Storgata 1",
                                 "2609", "Lillehammer", "Vil ha hytte.", seller);
  const char *statuses[] = {"Utkast", "Sendt", "Akseptert", "Tapt"};
  // Spreads status, date and total by index. For i = 13 the status is Sendt (13 % 4 = 1), the date
  // 2026-05-13 (month 1 + 13 % 9, day 1 followed by 3) and the total 513000. The month stays
  // within 1 to 9, so the fixed leading zero holds.
  for (int i = 0; i < 20; ++i) {
    std::string no = "T-" + std::to_string(i);
    db::execute(db,
                "INSERT INTO quotes (quote_no, customer_id, created_by_user_id, quote_date, "
                "status, total) VALUES (?, ?, ?, ?, ?, ?)",
                {no, id, seller,
                 "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10),
                 std::string(statuses[i % 4]), 500000.0 + 1000 * i});
    customer_history::record(db, id, seller, customer_history::kQuoteMade, no);
  }
  std::string pdf(200 * 1024, 'x');
  for (int i = 0; i < 10; ++i)
    attachments::save_attachment(db,
                                 attachments::Upload{"tegning-" + std::to_string(i) + ".pdf",
                                                     "application/pdf", pdf, pdf.size()},
                                 attachments::kCustomerEntity, id, seller);
  for (int i = 0; i < 19; ++i)
    customer_history::record(db, id, seller, customer_history::kFollowUpDone,
                             "Ring " + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    calendar_events::add_follow_up(db, "Ring igjen " + std::to_string(i),
                                   "2031-01-0" + std::to_string(i + 1), "", id, seller);
  db.exec("COMMIT");
  // Counted from the table and not from the loops, which record only 20 + 19 = 39 entries
  // directly; entries that the services write themselves are then included.
  auto entries = db::query_one(db,
                               "SELECT COUNT(*) AS n FROM customer_history "
                               "WHERE customer_id = ?",
                               {id})
                     ->integer("n");
  std::printf("customer %lld: %lld history entries, 20 quotes, 10 files\n",
              static_cast<long long>(id), static_cast<long long>(entries));
  db::close_db();
  return id;
}

// Counts the CPU time of all threads in the process. The server thread and the client share this
// process, so the figure per request covers both sides.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  auto dir = std::filesystem::temp_directory_path() / "varnik-bench-card";
  // The folder's name is fixed, so one left by an earlier run must go before seeding, or the new
  // rows would be added to the old.
  std::filesystem::remove_all(dir);
  db::use_data_dir(dir);
  setup::init_data();
  std::int64_t customer = seed();

  // The card's reads alone, as the page makes them, on one open connection.
  {
    std::vector<double> ms;
    double cpu_start = cpu_ms();
    auto &db = db::get_db();
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      customers::get_customer(db, customer);
      crm_intake::get_intake_form(db, customer);
      quotes::customer_quotes(db, customer);
      // The file check on disk is timed along with the query; its answer is not used, and neither
      // are the results of the other reads.
      for (const auto &f :
           attachments::list_attachments(db, attachments::kCustomerEntity, customer))
        std::filesystem::exists(attachments::stored_path(f.text("file_path")));
      customer_history::list(db, customer);
      calendar_events::open_events_for_customer(db, customer);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Taken before the sort, so that sorting is not charged to the rounds.
    double cpu = (cpu_ms() - cpu_start) / rounds;
    // The figures are read by position in the sorted list: with 300 rounds the median is ms[150],
    // the p95 ms[285] and the best ms[0].
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s %13s  median %6.2f ms  p95 %6.2f ms  best %6.2f ms  CPU %5.2f ms/round\n",
                "the card's reads", "", ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.front(),
                cpu);
    db::close_db();
  }

  auto server = web::make_server({VARNIK_SOURCE_DIR});
  // Port 0 lets the system choose a free port. Binding comes before the thread starts, so the port
  // is known here, and the wait below keeps the client from connecting too early.
  int port = server->bind("127.0.0.1", 0);
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  auto login = client.Post("/login", "username=selger&password=benchpassord&neste=",
                           "application/x-www-form-urlencoded");
  if (!login || login->status != 302) return std::fprintf(stderr, "sign-in failed\n"), 1;
  std::string cookie = login->get_header_value("Set-Cookie");
  // Only the name=value part before the first semicolon is sent back; the rest of Set-Cookie is
  // attributes meant for the client.
  httplib::Headers headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  std::string path = "/customers/" + std::to_string(customer);

  // Times one address after ten untimed requests. Returns false at the first failed answer instead
  // of ending the program, so main can still stop the server and join its thread.
  auto measure = [&](const std::string &what, const std::string &target) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 10; ++i) client.Get(target, headers); // warm
    double cpu_start = cpu_ms();
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto res = client.Get(target, headers);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!res || res->status != 200) return std::fprintf(stderr, "GET failed\n"), false;
      bytes = res->body.size();
    }
    double cpu = (cpu_ms() - cpu_start) / rounds;
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s %7zu bytes  median %6.2f ms  p95 %6.2f ms  best %6.2f ms  CPU %5.2f "
                "ms/request\n",
                what.c_str(), bytes, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.front(), cpu);
    return true;
  };
  // The second page gives a figure to hold the card against. It is skipped if the first
  // measurement fails.
  bool ok = measure("GET the card", path) && measure("GET /bytt-passord (frame)", "/bytt-passord");
  std::printf("(%d rounds each)\n", rounds);
  // stop makes listen_after_bind return, and only then can join finish.
  server->stop();
  serving.join();
  if (!std::getenv("VARNIK_BENCH_KEEP")) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
