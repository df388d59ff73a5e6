/*
 * Searches the customer register and shapes the hits in two ways: as a view for a form rendered on
 * the server, and as JSON for a script. Both trim the query, skip the search when nothing is left
 * and go through each_match, so they share one limit. The view also carries the customer already
 * chosen, found by id whatever the query says.
 */
#include "web/customer_picker.h"

#include "common/text.h"
#include "services/customers.h"

#include <nlohmann/json.hpp>

namespace varnik::web::pages {
namespace {

// As many matches as a person reads through; a narrower search finds the rest.
constexpr std::int64_t kMaxMatches = 20;

// The trim removes the blank left when one part is empty: no postal code and "Oslo" gives "Oslo".
std::string place_of(const db::Row &c) {
  return text::trim(c.text("postal_code") + " " + c.text("city"));
}

// The matches of a query, and how many there are in all.
std::int64_t each_match(db::Connection &db, const std::string &query,
                        const std::function<void(db::Row &)> &each) {
  return customers::search_customers_page(db, query, {}, 0, kMaxMatches, each);
}

} // namespace

bool picker_searched(Request &req) { return req.has_field(kPickerSearch); }

View customer_picker(db::Connection &db, Request &req, const std::string &field,
                     std::optional<std::int64_t> chosen, PickerChoice choice) {
  View v{{"field", field}};
  v.set("optional", choice == PickerChoice::optional);
  std::optional<db::Row> customer;
  // Id 0 counts as no customer, and an id that finds none leaves chosen false.
  if (chosen && *chosen != 0) customer = customers::get_customer(db, *chosen);
  v.set("chosen", customer ? View{{"id", std::to_string(customer->integer("id"))},
                                  {"name", customer->text("name")},
                                  {"place", place_of(*customer)},
                                  {"phone", customer->text("phone")}}
                           : View(false));
  std::string query = text::trim(req.field(kPickerQuery));
  v.set("query", query);
  // The button with a blank query is no search: has_matches, matches and more are then left unset.
  bool searched = picker_searched(req) && !query.empty();
  v.set("searched", searched);
  if (!searched) return v;
  View matches = View::list();
  std::int64_t total = each_match(db, query, [&](db::Row &c) {
    matches.push(View{{"id", std::to_string(c.integer("id"))},
                      {"name", c.text("name")},
                      {"place", place_of(c)},
                      {"phone", c.text("phone")},
                      {"checked", customer && c.integer("id") == customer->integer("id")}});
  });
  v.set("has_matches", total > 0);
  v.set("matches", matches);
  // 57 hits give "Viser 20 av 57 treff"; exactly 20 are all shown, so more is false.
  v.set("more", total > kMaxMatches
                    ? View("Viser " + std::to_string(kMaxMatches) + " av " + std::to_string(total) +
                           " treff. Skriv mer for å finne færre.")
                    : View(false));
  return v;
}

void customer_picker_search(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string query = text::trim(req.query("q"));
  nlohmann::json out = nlohmann::json::array();
  if (!query.empty())
    each_match(db, query, [&](db::Row &c) {
      out.push_back({{"id", c.integer("id")},
                     {"name", c.text("name")},
                     {"place", place_of(c)},
                     {"phone", c.text("phone")}});
    });
  res.set_header("Cache-Control", "no-store");
  // By default dump throws on invalid UTF-8; replace writes U+FFFD, so one bad name cannot fail
  // the whole answer.
  res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

} // namespace varnik::web::pages
