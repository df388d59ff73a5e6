// Fills a new data folder with a realistic volume of work, written through the services exactly
// as the pages write it: 10 users, the given number of customers (20 000 by default) mostly
// given to sellers, each user's board with 300 filings, 5 000 follow-ups (2 000 of them from
// intake forms), 1 000 products over the three house groups, 10 000 quotes of 1–5 lines and
// 5 000 intake forms. Every user's password is "benchpassord"; "admin" is the administrator,
// "selger1" … "selger9" are sellers. Run by hand:
//   ninja -C build bench_seed && build/bench/bench_seed <new data folder> [customers]
// The same seed gives the same data on every run.
#include "services/calendar_events.h"
#include "services/crm_assignment.h"
#include "services/crm_intake.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/products.h"
#include "services/quotes.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "storage/db.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

// Must match the ten entries of names in seed_users: a larger value leaves null names at the end,
// a smaller one does not compile. assign_sellers also draws seller positions from 0 to kUsers - 1.
constexpr int kUsers = 10;
// Both the limit for one board and the smallest customer count main accepts, since a board lists a
// customer only once and needs this many different ones to be full.
constexpr int kFilingsPerBoard = 300;
constexpr int kFollowUps = 5000;
// The first this many intake forms are given a next contact date, and seed_follow_ups writes only
// the remaining 5000 - 2000 = 3000 itself.
constexpr int kFollowUpsFromIntake = 2000;
constexpr int kProducts = 1000;
constexpr int kQuotes = 10000;
constexpr int kIntakeForms = 5000;
constexpr const char *kPassword = "benchpassord";

const std::vector<std::string> kFirstNames = {
    "Åse",   "Bjørn", "Kåre",     "Ingrid", "Øystein", "Solveig", "Håkon",  "Sigrid",  "Jørgen",
    "Marte", "Ørjan", "Kjersti",  "Pål",    "Tone",    "Espen",   "Åsmund", "Lise",    "Tormod",
    "Gøril", "Ståle", "Ragnhild", "Even",   "Synnøve", "Mats",    "Bente",  "Frøydis", "Ola",
    "Kari",  "Nils",  "Hege",     "Terje",  "Grete",   "Øyvind",  "Randi",  "Sjur",    "Ellinor"};
const std::vector<std::string> kLastNames = {
    "Bjørnstad", "Sæther",      "Haugen",  "Løvås",    "Dahl",   "Ødegård", "Nygård",   "Strøm",
    "Aasen",     "Kvåle",       "Grønli",  "Sørensen", "Bråten", "Myhre",   "Holmsen",  "Tveit",
    "Rønning",   "Æsøy",        "Fjære",   "Berg",     "Lie",    "Østby",   "Hågensen", "Sandvær",
    "Mæhle",     "Kristiansen", "Brøther", "Vågen",    "Nesbø",  "Åkre",    "Hovland",  "Lyngstad"};
const std::vector<std::string> kStreets = {
    "Storgata", "Kirkeveien", "Skolegata",        "Fjordveien",        "Bjørkelia",
    "Åsveien",  "Sjøgata",    "Granlia",          "Løkkeveien",        "Strandvegen",
    "Furumoen", "Bærvegen",   "Prestegårdsvegen", "Gamle Ålesundsvei", "Tyttebærstien"};
// The postal code is text, so that a leading zero as in 0155 is kept.
struct Place {
  const char *postal_code;
  const char *city;
};
const std::vector<Place> kPlaces = {
    {"0155", "Oslo"},        {"5003", "Bergen"},   {"7010", "Trondheim"},  {"9008", "Tromsø"},
    {"8006", "Bodø"},        {"6002", "Ålesund"},  {"1337", "Sandvika"},   {"4006", "Stavanger"},
    {"2609", "Lillehammer"}, {"3510", "Hønefoss"}, {"9600", "Hammerfest"}, {"6856", "Sogndal"},
    {"4879", "Grimstad"},    {"2390", "Moelv"},    {"7500", "Stjørdal"},   {"8300", "Svolvær"}};
// An entry's share of the list is its weight: three of the eight are empty, so about three
// customers in eight have no note.
const std::vector<std::string> kNotes = {
    "",
    "",
    "",
    "Ønsker å bygge hytte på Sjusjøen.",
    "Har tomt, venter på regulering. Ring etter påske.",
    "Interessert i byggesett – vil gjøre mye selv.",
    "Kom via messen i Lillestrøm. Ønsker tilbud på to modeller.",
    "Pensjonert snekker; spør om egeninnsats på innvendig arbeid."};

const std::vector<std::string> kModels = {
    "Lyngtun",  "Bjørkely",  "Åsheim",    "Solbærtun", "Fjellstue", "Granholt", "Sjøbu",
    "Tindetun", "Ørneredet", "Heimly",    "Vidsyn",    "Furulund",  "Skogvang", "Fjordglimt",
    "Bakkebø",  "Løvly",     "Trollstua", "Vårsol",    "Myrbu",     "Kvitstein"};
const std::vector<std::string> kGroups = {"Hus", "Hytte", "Byggesett-Hus"};
const std::vector<std::string> kDeliveryForms = {"Nøkkelferdig", "Snekkerferdig", "Utvendig ferdig",
                                                 "Byggesett"};
const std::vector<std::string> kExtraLines = {
    "Frakt til byggeplass",     "Grunnarbeid og støping av plate",
    "Tilvalg: varmepumpe",      "Ekstra bod 10 m²",
    "Oppmåling og byggesøknad", "Kjøkken – oppgradering",
    "Terrasse i ThermoWood",    "Peisovn med pipe"};

// All random choices in the program draw from this one generator, shuffles and board stages
// included. Adding, removing or moving a draw therefore changes everything drawn after it.
std::mt19937 rng(20250301);

// Both ends are included: uniform(0, 3) gives 0, 1, 2 or 3, so a test for zero comes true one time
// in four.
int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
// The list must not be empty, as the upper bound would then be -1. The result refers into the list
// itself, so it is valid only as long as the list is alive and unchanged.
template <class T> const T &pick(const std::vector<T> &v) {
  return v[static_cast<std::size_t>(uniform(0, static_cast<int>(v.size()) - 1))];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A phase of the seeding, timed and reported on one line.
template <class Fn> void phase(const char *what, Fn fn) {
  auto start = Clock::now();
  // fn runs here, at once, and returns the number of items to report, so only its own work is
  // timed.
  std::size_t n = fn();
  std::printf("%-16s %7zu  %6.2f s\n", what, n, seconds_since(start));
  // Flushed so that each phase shows as soon as it ends, also when the output goes to a pipe or a
  // file.
  std::fflush(stdout);
}

// The local date `days` from today, as YYYY-MM-DD.
std::string date_from_today(int days) {
  using namespace std::chrono;
  auto d = quotes::read_iso_date(quotes::today());
  // The date becomes a plain count of days before the shift, so month ends, year ends and leap
  // years come out right: 2025-03-01 with -1 gives 2025-02-28. Negative values of days lie in the
  // past.
  sys_days day = sys_days{year(d.year) / d.month / d.day} + std::chrono::days(days);
  year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// A name as the part of an e-mail address: æ, ø and å written the usual way (ae, o, aa).
std::string ascii_slug(const std::string &s) {
  static const std::vector<std::pair<std::string, std::string>> letters = {
      {"æ", "ae"}, {"ø", "o"}, {"å", "aa"}, {"Æ", "ae"}, {"Ø", "o"}, {"Å", "aa"}};
  std::string out;
  // The loop has no step of its own because the advance varies: a replaced letter takes its two
  // UTF-8 bytes, anything else one byte. "Æsøy" becomes "aesoy".
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto &[from, to] : letters) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // Without this the byte after the replaced letter would be handled below without first being
    // compared with the letters, and at the end of the text it would be read past the last
    // character.
    if (replaced) continue;
    // std::isalpha is undefined for negative values, which a plain char can hold for the bytes of
    // non-ASCII letters. Bytes that are not letters, such as spaces, are dropped.
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (std::isalpha(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::vector<std::int64_t> seed_users(db::Connection &db) {
  const char *names[kUsers] = {"Kari Åsheim",   "Bjørn Sæther",  "Ingrid Løvås", "Øystein Dahl",
                               "Solveig Strøm", "Håkon Ødegård", "Sigrid Kvåle", "Jørgen Bråten",
                               "Marte Grønli",  "Ørjan Tveit"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kUsers; ++i) {
    std::string username = i == 0 ? "admin" : "selger" + std::to_string(i);
    user_auth::create_user(db, username, names[i], std::string(kPassword),
                           i == 0 ? "Administrator" : "Bruker", username + "@varnik.invalid");
    // The id is read back by username. The ids keep the order of creation, so position 0 is the
    // administrator, and the same positions index by_seller later.
    ids.push_back(
        db::query_one(db, "SELECT id FROM users WHERE username = ?", {username})->integer("id"));
  }
  return ids;
}

std::vector<std::int64_t> seed_customers(db::Connection &db, int count) {
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string first = pick(kFirstNames), last = pick(kLastNames);
    const Place &place = pick(kPlaces);
    char phone[32];
    // Three in four numbers go without the country code. The zero padding keeps the groups at two
    // and three digits, as in "+47 915 04 037", which at 14 characters fits the buffer well.
    std::snprintf(phone, sizeof phone, "%s%d %02d %03d", uniform(0, 3) ? "" : "+47 ",
                  uniform(400, 999), uniform(0, 99), uniform(0, 999));
    std::string email = uniform(0, 4) ? ascii_slug(first) + "." + ascii_slug(last) +
                                            std::to_string(i) + "@epost.invalid"
                                      : "";
    ids.push_back(customers::create_customer(db, first + " " + last, phone, email,
                                             pick(kStreets) + " " + std::to_string(uniform(1, 140)),
                                             place.postal_code, place.city, pick(kNotes)));
  }
  return ids;
}

// Nine in ten customers get a seller; the rest wait on the unassigned list.
std::vector<std::vector<std::int64_t>> assign_sellers(db::Connection &db,
                                                      const std::vector<std::int64_t> &customer_ids,
                                                      const std::vector<std::int64_t> &users) {
  // Entry k lists the customers of users[k]. seed_boards relies on the two lists having the same
  // order and length.
  std::vector<std::vector<std::int64_t>> by_seller(users.size());
  for (auto id : customer_ids) {
    if (uniform(0, 9) == 0) continue;
    // The administrator at position 0 is drawn like the others, so customers are spread over all
    // ten users.
    std::size_t seller = static_cast<std::size_t>(uniform(0, kUsers - 1));
    crm_assignment::assign_customer_to_seller(db, id, users[seller]);
    by_seller[seller].push_back(id);
  }
  return by_seller;
}

// Each board holds the user's own customers first, spread over the tabs with the early stages
// fullest, as a real pipeline looks.
std::size_t seed_boards(db::Connection &db, const std::vector<std::int64_t> &users,
                        const std::vector<std::vector<std::int64_t>> &by_seller,
                        const std::vector<std::int64_t> &customer_ids) {
  // The weights add up to 100, so they read as percentages. The draw is a position from 0 to 5
  // used directly as an index into the user's tabs, so each user must have at least six tabs.
  std::discrete_distribution<int> stage({30, 25, 18, 12, 9, 6});
  std::size_t filed = 0;
  for (std::size_t u = 0; u < users.size(); ++u) {
    crm_tabs::ensure_default_tabs(db, users[u]);
    auto tabs = crm_tabs::list_tabs(db, users[u]);
    // A copy, because the shuffle and the cut below must not change the caller's lists.
    std::vector<std::int64_t> chosen = by_seller[u];
    std::shuffle(chosen.begin(), chosen.end(), rng);
    // With 20 000 customers a user has about 1 800 of their own, so the board is a random 300 of
    // them. With 300 customers it is about 27, and the loop below fills up from the whole
    // register.
    if (chosen.size() > kFilingsPerBoard) chosen.resize(kFilingsPerBoard);
    while (chosen.size() < kFilingsPerBoard && chosen.size() < customer_ids.size()) {
      auto id = pick(customer_ids);
      // Skips customers already chosen, so none is filed twice on one board. The same customer can
      // still be on the boards of several users.
      if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
    }
    for (auto id : chosen) {
      auto tab = tabs[static_cast<std::size_t>(stage(rng))].integer("id");
      crm_tabs::assign_customer_to_tab(db, users[u], id, tab);
      ++filed;
    }
  }
  return filed;
}

std::vector<db::Row> seed_products(db::Connection &db) {
  for (int i = 0; i < kProducts; ++i) {
    // Group, model and size follow from i, so that no two products share all three. The group
    // changes with every product, the model with every third, and the size grows by 7 after each
    // 60, when all 3 × 20 pairs are used. Product 125 is Byggesett-Hus, Bjørkely, size 40 + 2 × 7
    // = 54.
    const std::string &group = kGroups[static_cast<std::size_t>(i % 3)];
    std::string model = kModels[static_cast<std::size_t>((i / 3) % kModels.size())];
    int size = 40 + ((i / 60) * 7) % 200;
    // In thousands: the value is multiplied by 1000 below, so a Hytte costs from 900 000 to 3 500
    // 000.
    int price = group == "Hytte" ? uniform(900, 3500) : uniform(2500, 7500);
    products::create_product(
        db, {.group_name = group,
             .model_name = model,
             .size = std::to_string(size),
             .delivery_form = kDeliveryForms[static_cast<std::size_t>(i % 4)],
             .unit_price = std::to_string(price * 1000) + (i % 5 == 0 ? ".50" : ""),
             .shingel_addon_price = i % 4 == 0 ? std::to_string(uniform(15, 60) * 1000) : ""});
  }
  // Read back from the database, so that quote lines carry the stored ids, names and prices.
  return products::list_products(db);
}

// A third of the quotes offer one house, which the quote page shows with the standard text;
// the rest mix catalogue lines with free-text lines.
std::size_t seed_quotes(db::Connection &db, const std::vector<std::int64_t> &customer_ids,
                        const std::vector<std::int64_t> &users,
                        const std::vector<db::Row> &catalogue) {
  std::size_t lines_written = 0;
  // The date moves evenly with i: quote 0 is dated 700 days ago, quote 5000 350 days ago and the
  // last one yesterday.
  for (int i = 0; i < kQuotes; ++i) {
    std::vector<quotes::LineEntry> lines;
    // The second draw can also give 1, so in all 1/3 + 2/3 × 1/5, or about 47 in 100 quotes, have
    // a single line. The average is about 2.3 lines.
    int count = uniform(0, 2) == 0 ? 1 : uniform(1, 5);
    for (int l = 0; l < count; ++l) {
      // The first line is always from the catalogue, so every quote offers at least one product;
      // each later line is so one time in three.
      if (l == 0 || uniform(0, 2) == 0) {
        const db::Row &p = pick(catalogue);
        lines.push_back({.description = p.text("name"),
                         .quantity = "1",
                         .unit_price = p.text("unit_price"),
                         .product_id = p.integer("id")});
      } else {
        lines.push_back({.description = pick(kExtraLines),
                         .quantity = std::to_string(uniform(1, 3)),
                         .unit_price = std::to_string(uniform(5, 250) * 1000)});
      }
    }
    // Written over the last two years in date order, as the numbers are drawn.
    std::string date = date_from_today(-(700 - i * 700 / kQuotes));
    auto user = pick(users);
    auto created =
        quotes::create_quote(db, pick(customer_ids), date, quotes::default_valid_until(date),
                             uniform(0, 3) ? "" : "Forutsetter godkjent byggesøknad.", lines, user);
    // Most quotes went out; of those, some were accepted and some lost.
    if (uniform(0, 4) > 0) {
      quotes::record_mailing(db, created.id, "kunde@example.invalid", user);
      // Drawn only for mailed quotes, after the mailing is recorded. Values 2 and 3 leave the
      // quote open, so of all quotes about 20 in 100 are accepted, 20 lost, 40 sent and undecided,
      // and 20 never mailed.
      int verdict = uniform(0, 3);
      if (verdict == 0) quotes::decide_quote(db, created.id, quotes::ACCEPTED, date, "", user);
      if (verdict == 1)
        quotes::decide_quote(db, created.id, quotes::LOST, date, "Valgte en annen leverandør.",
                             user);
    }
    lines_written += lines.size();
  }
  return lines_written;
}

// Answers of a first conversation: every text field filled as a seller would, one or more
// choices in each group.
crm_intake::FormData intake_answers(const std::vector<crm_intake::OptionGroup> &groups,
                                    bool with_next_contact) {
  crm_intake::FormData form;
  for (const auto &field : crm_intake::TEXT_FIELDS) {
    std::string value;
    if (field == "conversation_date")
      value = date_from_today(-uniform(0, 300));
    else if (field == "follow_up_deadline")
      value = date_from_today(uniform(1, 60));
    else if (field == "next_contact_date")
      value = with_next_contact ? date_from_today(uniform(-30, 120)) : "";
    else if (field == "preferred_model")
      value = pick(kModels);
    else if (field == "bedrooms" || field == "bathrooms" || field == "floors_count")
      value = std::to_string(uniform(1, 4));
    else
      value = "Notat om " + field + ": kunden ønsker løsning med god plass og lys, nær sjøen.";
    form.emplace(field, value);
  }
  for (const auto &g : groups) {
    // pick needs at least one option to choose from.
    if (g.options_list.empty()) continue;
    int choices = g.multi_select ? uniform(1, 3) : 1;
    // The draws are independent of each other, so the same option can come up twice in one group.
    for (int c = 0; c < choices; ++c) form.emplace(g.group_key, pick(g.options_list));
  }
  return form;
}

std::size_t seed_intake_forms(db::Connection &db, const std::vector<std::int64_t> &customer_ids,
                              const std::vector<std::int64_t> &users) {
  auto groups = crm_intake::list_option_groups(db);
  std::vector<std::int64_t> chosen = customer_ids;
  std::shuffle(chosen.begin(), chosen.end(), rng);
  // Cutting a shuffled copy gives different customers, so none gets two forms. With fewer than 5
  // 000 customers each gets one, and there are fewer forms.
  chosen.resize(std::min<std::size_t>(chosen.size(), kIntakeForms));
  std::size_t i = 0;
  // i counts the forms written: the first 2 000 get a next contact date, the others an empty one.
  // With 2 000 customers or fewer, every form has a date.
  for (auto id : chosen)
    crm_intake::save_intake_form(db, id, intake_answers(groups, i++ < kFollowUpsFromIntake),
                                 pick(users));
  return chosen.size();
}

std::size_t seed_follow_ups(db::Connection &db, const std::vector<std::int64_t> &customer_ids,
                            const std::vector<std::int64_t> &users) {
  const std::vector<std::string> titles = {"Ring kunden", "Send prisliste", "Befaring på tomten",
                                           "Følg opp tilbud", "Møte på kontoret"};
  // This number is fixed at 3 000, however many intake forms were written before. Customers can be
  // drawn more than once, and about a quarter of the dates are already past.
  int count = kFollowUps - kFollowUpsFromIntake;
  for (int i = 0; i < count; ++i)
    calendar_events::add_event(db, pick(titles), date_from_today(uniform(-60, 180)), "",
                               pick(customer_ids), pick(users));
  return static_cast<std::size_t>(count);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: bench_seed <new data folder> [customers, default 20000]\n";
    return 2;
  }
  fs::path dir = argv[1];
  int customer_count = argc > 2 ? std::atoi(argv[2]) : 20000;
  // std::atoi gives 0 for text that is not a number, so such an argument is also turned down here.
  if (customer_count < kFilingsPerBoard) {
    std::cerr << "bench_seed: at least " << kFilingsPerBoard << " customers\n";
    return 2;
  }
  // Existence is tested first because fs::is_empty throws for a path that does not exist.
  if (fs::exists(dir) && !fs::is_empty(dir)) {
    std::cerr << "bench_seed: " << dir << " is not empty; give a new folder\n";
    return 2;
  }
  // Comes before init_data and open_connection, so that both work in the new folder.
  db::use_data_dir(dir);
  auto start = Clock::now();
  setup::init_data();
  auto conn = db::open_connection();
  // This variable hides the namespace db for plain uses, but a name before :: is looked up among
  // namespaces and types only, so db::Row and db::db_path() below still mean the namespace.
  auto &db = *conn;

  // Filled by the early phases and read by the later ones, so the order matters: users and
  // customers before the assignments, these before the boards, and the products before the quotes.
  std::vector<std::int64_t> users, customer_ids;
  std::vector<std::vector<std::int64_t>> by_seller;
  std::vector<db::Row> catalogue;
  phase("users", [&] {
    users = seed_users(db);
    return users.size();
  });
  phase("customers", [&] {
    customer_ids = seed_customers(db, customer_count);
    return customer_ids.size();
  });
  phase("assignments", [&] {
    by_seller = assign_sellers(db, customer_ids, users);
    std::size_t n = 0;
    for (const auto &s : by_seller) n += s.size();
    return n;
  });
  phase("board filings", [&] { return seed_boards(db, users, by_seller, customer_ids); });
  phase("products", [&] {
    catalogue = seed_products(db);
    return catalogue.size();
  });
  phase("quote lines", [&] { return seed_quotes(db, customer_ids, users, catalogue); });
  phase("intake forms", [&] { return seed_intake_forms(db, customer_ids, users); });
  phase("follow-ups", [&] { return seed_follow_ups(db, customer_ids, users); });
  // Moves everything in the write-ahead log into the database file and empties the log, so that
  // the file size printed below covers all the data.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The reference db must not be used after this; db::db_path() below is a function of the
  // namespace and does not touch it.
  conn.reset();
  std::printf("seeded %s in %.1f s, database %.1f MB\n", dir.c_str(), seconds_since(start),
              static_cast<double>(fs::file_size(db::db_path())) / 1e6);
  return 0;
}
