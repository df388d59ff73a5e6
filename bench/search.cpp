// The customer search on a seeded data folder (bench/seed.cpp): how long the register's search
// takes for short, long, Norwegian and phone queries, the median of a few runs each, with how
// many customers it found. Run by hand:
//   ninja -C build bench_search && build/bench/bench_search <data folder>
#include "services/customers.h"
#include "storage/db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace varnik;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seeded data folder>\n", argv[0]);
    return 2;
  }
  db::use_data_dir(argv[1]);
  auto opened = Clock::now();
  db::init_db(); // a folder of an older version is brought up to date here, its index rebuilt
  std::printf("opened in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - opened).count());
  auto &db = db::get_db();
  for (const char *query : {"a", "k", "ø", "å", "ka", "øy", "sø", "9", "91", "øyv", "Bjørn",
                            "Sørensen", "Hansen", "+47 9", "915 5", "tromsø", "zq"}) {
    std::vector<double> ms;
    std::int64_t found = 0;
    for (int run = 0; run < 7; ++run) {
      auto start = Clock::now();
      found = customers::search_customers_page(db, query, {}, 0, 100, [](db::Row &) {});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-10s %6lld found  median %7.2f ms  best %7.2f ms\n", query,
                static_cast<long long>(found), ms[ms.size() / 2], ms.front());
  }
}
