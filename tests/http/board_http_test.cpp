/*
 * Drives the sales board through real HTTP requests and checks both the page a user sees and the
 * rows left in the database. A fixture starts a server, signs in two sellers with a browser apiece
 * and opens a direct database connection, which the tests use to arrange data and look up ids.
 * Actions go in as form posts that redirect to the board, and regular expressions reduce the
 * returned HTML to short strings that can be compared whole. Default tabs come into being only
 * when a user first views the board, so a test must load it before asking for tab ids.
 */
#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"

#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;
using varnik::test::contains;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// The board as shown: "tab name: customer, customer" per column, in page order.
std::vector<std::string> columns(const std::string &body) {
  // The patterns are static because building a std::regex is costly and this helper runs many
  // times in a test. They match the markup literally, down to attribute order, so a change in the
  // page template has to be followed here.
  static const std::regex column_re(R"re(<section class="board-column"[^>]*>)re");
  static const std::regex title_re(
      R"re(<h2 id="tab-\d+-title"[^>]*><span class="board-tab-title">([^<]*)</span></h2>)re");
  static const std::regex card_re(R"re(class="board-card-name" href="[^"]*">([^<]*)</a>)re");
  std::vector<std::string> out;
  std::vector<std::size_t> starts;
  // Only the start of each column is recorded. A column's end is taken from the next start, which
  // avoids having to match nested closing tags.
  for (std::sregex_iterator it(body.begin(), body.end(), column_re), end; it != end; ++it)
    starts.push_back(it->position());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The last column has no successor and runs to the end of the page, so card markup placed
    // after the board would be counted as belonging to it.
    std::size_t stop = i + 1 < starts.size() ? starts[i + 1] : body.size();
    // A named copy is needed because the match results below hold iterators into this string and
    // must not outlive it.
    std::string part = body.substr(starts[i], stop - starts[i]);
    std::smatch title;
    std::regex_search(part, title, title_re);
    // If no title matches, the group is empty and the line becomes just ":", which then fails the
    // comparison in the calling test instead of dropping the column silently.
    std::string line = title[1].str() + ":";
    // Names are joined by single spaces, as in "Kvalifisering: Anders Berit". An empty column
    // therefore ends in its colon, which the filter test relies on to skip it.
    for (std::sregex_iterator it(part.begin(), part.end(), card_re), end; it != end; ++it)
      line += " " + (*it)[1].str();
    out.push_back(line);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test. Members are initialised in the order they
// are declared, so the server must stay first: the browsers read its port. Destruction runs the
// other way, and the server goes last.
class Board : public ::testing::Test {
protected:
  TestServer server;
  Browser ola{server.port};
  Browser kari{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t ola_id = create_account("ola", "Ola Selger", "passord123");
  std::int64_t kari_id = create_account("kari", "Kari Selger", "passord123");

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a broken sign-in shows up as
    // itself and not as a string of board mismatches.
    ASSERT_EQ(sign_in(ola, "ola", "passord123").status, 302);
    ASSERT_EQ(sign_in(kari, "kari", "passord123").status, 302);
  }

  // Index 0 is the first tab in the order list_tabs returns. A user who has not yet viewed the
  // board has no tabs, and at() then throws instead of returning a wrong id.
  std::int64_t tab_id(std::int64_t user_id, std::size_t index) {
    return crm_tabs::list_tabs(*conn, user_id).at(index).integer("id");
  }

  std::string tab_path(std::int64_t id, const std::string &action) {
    return "/tabs/" + std::to_string(id) + "/" + action;
  }

  std::string customer_path(std::int64_t id, const std::string &action) {
    return "/customers/" + std::to_string(id) + "/" + action;
  }

  // Posts an action and checks it answers with the board; returns the flashes the board shows.
  Flashes act(Browser &b, const std::string &path, const Fields &fields = {}) {
    // The post's own answer is kept so that the redirect can be checked before it is followed.
    // Following it loads the board, which also creates the default tabs if the user has none at
    // that moment. An empty result means the action was carried out, or ignored, without a
    // message.
    auto a = b.post(path, fields);
    EXPECT_EQ(a.status, 302) << path;
    EXPECT_EQ(a.location(), "/") << path;
    return flashes(b.follow(a).body);
  }

  std::vector<std::string> board_of(Browser &b) {
    auto a = b.get("/");
    EXPECT_EQ(a.status, 200);
    return columns(a.body);
  }
};

// Column lines of an untouched board, in page order. Comparing against this list proves both that
// the six tabs are there and that no customer is in them.
const std::vector<std::string> kEmptyDefaults = {
    "Første kontakt:", "Første kundesamtale:", "Kvalifisering:",
    "Løsningsdesign:", "Verdi og risiko:",     "Tilbud og beslutning:",
};

TEST_F(Board, FirstViewCreatesTheSixDefaultsOnceAndNewTabsGoLast) {
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
  // The second view guards against defaults being added again on each load, which would give
  // twelve columns.
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
  EXPECT_EQ(crm_tabs::list_tabs(*conn, ola_id).size(), 6u);
  EXPECT_TRUE(crm_tabs::list_tabs(*conn, kari_id).empty()); // only the viewer's board

  EXPECT_TRUE(act(ola, "/tabs", {{"name", "  Vunnet "}}).empty()); // no success message
  // Read from the database as well, since the page alone would not show the stored position. The
  // blanks around the posted name are gone, and the seventh tab gets position 6, one past the six
  // defaults.
  auto tabs = crm_tabs::list_tabs(*conn, ola_id);
  EXPECT_EQ(tabs.back().text("name"), "Vunnet");
  EXPECT_EQ(tabs.back().integer("sort_order"), 6);
  EXPECT_EQ(board_of(ola).back(), "Vunnet:");
}

TEST_F(Board, BlankTabNamesAreRefusedWithAMessage) {
  board_of(ola);
  auto first = tab_id(ola_id, 0);
  // One message covers three cases: a name of blanks only, a form without the name field, and an
  // empty name on rename. The last must also leave the old name in place, which the board
  // comparison below confirms.
  const Flashes refused = {{"error", "Navn på fane må fylles ut."}};
  EXPECT_EQ(act(ola, "/tabs", {{"name", "   "}}), refused);
  EXPECT_EQ(act(ola, "/tabs"), refused);
  EXPECT_EQ(act(ola, tab_path(first, "rename"), {{"name", ""}}), refused);
  EXPECT_EQ(board_of(ola), kEmptyDefaults);

  EXPECT_TRUE(act(ola, tab_path(first, "rename"), {{"name", " Nye leads "}}).empty());
  EXPECT_EQ(board_of(ola).front(), "Nye leads:");
}

TEST_F(Board, AnotherUsersTabCannotBeRenamedOrDeletedAndNothingIsSaid) {
  board_of(ola);
  board_of(kari);
  // Kari's board was loaded above because her tabs would otherwise not exist and this lookup would
  // throw.
  auto karis = tab_id(kari_id, 0);
  EXPECT_TRUE(act(ola, tab_path(karis, "rename"), {{"name", "Kapret"}}).empty());
  EXPECT_TRUE(act(ola, tab_path(karis, "delete")).empty());
  // An id that belongs to nobody gets the same silent redirect as another user's tab, so the
  // answer does not reveal which ids are in use.
  EXPECT_TRUE(act(ola, tab_path(999999, "delete")).empty());
  EXPECT_EQ(board_of(kari), kEmptyDefaults);
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
}

TEST_F(Board, DeletingTheTopTabReusesItsPlaceAndDeletingAllBringsDefaultsBack) {
  board_of(ola);
  act(ola, "/tabs", {{"name", "Ekstra"}});
  // The added tab is the last one listed. Once it is deleted, the next new tab gets position 6
  // again and not 7, so positions follow the tabs that remain, not a running counter.
  auto extra = crm_tabs::list_tabs(*conn, ola_id).back().integer("id");
  act(ola, tab_path(extra, "delete"));
  act(ola, "/tabs", {{"name", "Ny"}});
  EXPECT_EQ(crm_tabs::list_tabs(*conn, ola_id).back().integer("sort_order"), 6);

  auto berit = customers::create_customer(*conn, "Berit");
  // Files a customer in the seventh tab, so that the loop below also removes a tab that is in use.
  act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 6))}});
  // The list is fetched once, before the first deletion. That matters because act() reloads the
  // board after each post: the seventh deletion empties it and the reload creates new defaults,
  // which this loop must not touch. The customer filed above does not reappear in them.
  for (const auto &t : crm_tabs::list_tabs(*conn, ola_id))
    act(ola, tab_path(t.integer("id"), "delete"));
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
}

TEST_F(Board, FilingMovesTheCustomerAndShowsItOnce) {
  board_of(ola);
  auto berit = customers::create_customer(*conn, "Berit", "", "", "", "0155", "Oslo");
  auto anders = customers::create_customer(*conn, "Anders");
  auto assign = customer_path(berit, "assign-tab");
  // Every filing says where the customer went.
  EXPECT_EQ(act(ola, assign, {{"tab_id", std::to_string(tab_id(ola_id, 0))}}),
            (Flashes{{"success", "Berit ligger nå i «Første kontakt»."}}));
  // Puts another customer in the target column first, so the move below has to add to a column
  // that already holds a card.
  act(ola, customer_path(anders, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 2))}});
  EXPECT_EQ(act(ola, assign, {{"tab_id", std::to_string(tab_id(ola_id, 2))}}),
            (Flashes{{"success", "Berit ligger nå i «Kvalifisering»."}}));
  // Both ends of the move are checked: the old column must be empty and the new one must hold the
  // customer, or a filing that was copied instead of moved would pass.
  auto board = board_of(ola);
  EXPECT_EQ(board[0], "Første kontakt:");
  EXPECT_EQ(board[2], "Kvalifisering: Anders Berit");

  // The card's move page offers every tab with the current one chosen.
  auto body = ola.get("/").body;
  EXPECT_NE(body.find("data-assign-url=\"" + assign + "\""), std::string::npos);
  EXPECT_NE(body.find("href=\"" + customer_path(berit, "flytt") + "\""), std::string::npos);
  auto move = ola.get(customer_path(berit, "flytt"));
  ASSERT_EQ(move.status, 200);
  // The option must carry both the id and the selected mark, so a page that lists the right tabs
  // but preselects the wrong one fails.
  EXPECT_NE(move.body.find("<option value=\"" + std::to_string(tab_id(ola_id, 2)) +
                           "\" selected>Kvalifisering</option>"),
            std::string::npos);
  EXPECT_NE(move.body.find("action=\"" + customer_path(berit, "unfile") + "\""), std::string::npos);
  // An unknown customer gives 404 here, unlike an unknown tab, which leads back to the board.
  EXPECT_EQ(ola.get(customer_path(999999, "flytt")).status, 404);

  // Only the number of messages is checked here; the full text is compared in the test on taking a
  // customer off the board.
  EXPECT_EQ(act(ola, customer_path(berit, "unfile")).size(), 1u) << "said, as below";
  EXPECT_EQ(board_of(ola)[2], "Kvalifisering: Anders");
}

TEST_F(Board, RefusedOrEmptyFilingKeepsTheEarlierOne) {
  board_of(ola);
  board_of(kari);
  auto berit = customers::create_customer(*conn, "Berit");
  auto assign = customer_path(berit, "assign-tab");
  act(ola, assign, {{"tab_id", std::to_string(tab_id(ola_id, 1))}});
  // Snapshot of the board after one valid filing. The refused attempts that follow are compared
  // with it, so a lost filing shows as clearly as a wrong one.
  const auto filed = board_of(ola);
  ASSERT_EQ(filed[1], "Første kundesamtale: Berit");

  // Another user's tab is refused with a message here, whereas renaming or deleting such a tab
  // passes in silence.
  EXPECT_EQ(act(ola, assign, {{"tab_id", std::to_string(tab_id(kari_id, 3))}}),
            (Flashes{{"error", "Fanen finnes ikke."}}));
  EXPECT_EQ(board_of(ola), filed);
  EXPECT_EQ(board_of(kari), kEmptyDefaults);

  // Nothing chosen: no filing, no message.
  for (const Fields &fields : std::vector<Fields>{
           {}, {{"tab_id", ""}}, {{"tab_id", "0"}}, {{"tab_id", "abc"}}, {{"tab_id", "2x"}}}) {
    // Names the value in a failure report, since the same two checks run for five inputs.
    SCOPED_TRACE(fields.empty() ? "missing" : fields[0].second);
    EXPECT_TRUE(act(ola, assign, fields).empty());
    EXPECT_EQ(board_of(ola), filed);
  }
}

TEST_F(Board, TwoUsersFileTheSameCustomerIndependently) {
  board_of(ola);
  board_of(kari);
  auto berit = customers::create_customer(*conn, "Berit");
  auto assign = customer_path(berit, "assign-tab");
  act(ola, assign, {{"tab_id", std::to_string(tab_id(ola_id, 0))}});
  act(kari, assign, {{"tab_id", std::to_string(tab_id(kari_id, 5))}});
  // Taking the customer off one board must leave the other user's filing alone, so a filing
  // belongs to a user and customer together and not to the customer alone.
  act(ola, customer_path(berit, "unfile"));
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
  EXPECT_EQ(board_of(kari).back(), "Tilbud og beslutning: Berit");
}

TEST_F(Board, ArchivedCustomersStayDeletedOnesDisappear) {
  board_of(ola);
  auto arkiv = customers::create_customer(*conn, "Arkiv");
  auto borte = customers::create_customer(*conn, "Borte");
  for (auto id : {arkiv, borte})
    act(ola, customer_path(id, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 0))}});
  customers::archive_customer(*conn, arkiv);
  // The deletion mark is set straight in the table, while archiving above goes through the
  // service. Both customers were filed in the same tab first, so the single name left in the
  // column shows that only the deleted one is hidden.
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {borte});
  EXPECT_EQ(board_of(ola).front(), "Første kontakt: Arkiv");
}

TEST_F(Board, ShowsTheUsersOverdueAndTenNearestFollowUps) {
  // Dates come from the database clock in local time, shifted by whole days: day(-1) passes "-1
  // days" and gives yesterday. Fixed dates would stop being overdue or upcoming as time passes.
  auto day = [&](int offset) {
    return db::query_one(*conn, "SELECT date('now', 'localtime', ?) AS d",
                         {std::to_string(offset) + " days"})
        ->text("d");
  };
  auto berit = customers::create_customer(*conn, "Berit Kunde");
  // Twelve events, numbered by how many days ahead they fall and added from the farthest to the
  // nearest. Creation order is thus the reverse of date order, and a list that is not sorted by
  // date fails.
  for (int i = 11; i >= 0; --i)
    calendar_events::add_event(*conn, "Oppfølging " + std::to_string(i), day(i), "", berit, ola_id);
  calendar_events::add_event(*conn, "Gammel", day(-1), "", berit, ola_id);
  // Neither this event nor the next may appear for Ola: one is Kari's and the other has no user or
  // customer.
  calendar_events::add_event(*conn, "Karis", day(1), "", berit, kari_id);
  calendar_events::add_event(*conn, "Ingens", day(1));

  auto body = ola.get("/").body;
  std::vector<std::string> shown;
  static const std::regex title_re(R"re(<span class="followup-title">([^<]*)</span>)re");
  for (std::sregex_iterator it(body.begin(), body.end(), title_re), end; it != end; ++it)
    shown.push_back((*it)[1].str());
  // The overdue one stands first, above the ten nearest from today on.
  std::vector<std::string> expected = {"Gammel"};
  // Days 0 to 9 fill the ten places, so 10 and 11 are left out. With the overdue one the list has
  // eleven titles, which shows that overdue events do not use up the ten.
  for (int i = 0; i < 10; ++i) expected.push_back("Oppfølging " + std::to_string(i));
  EXPECT_EQ(shown, expected);

  // The date in short form and the customer linked.
  std::string today = day(0);
  // Rearranges the ISO date by position: "2024-03-05" becomes "05.03.2024".
  std::string kort = today.substr(8, 2) + "." + today.substr(5, 2) + "." + today.substr(0, 4);
  EXPECT_NE(body.find("<span class=\"followup-date\">" + kort + "</span>"), std::string::npos);
  EXPECT_NE(body.find("href=\"/customers/" + std::to_string(berit) + "\">Berit Kunde</a>"),
            std::string::npos);
  EXPECT_NE(kari.get("/").body.find("Karis"), std::string::npos);
  // The rest are on the follow-up page; a board without follow-ups has no link to them.
  const std::string all = R"(<a href="/oppfolging">Se alle oppfølginger</a>)";
  EXPECT_NE(body.find(all), std::string::npos);
  create_account("per", "Per Selger", "passord123");
  // A new account with no follow-ups is used because Ola and Kari both have some by now.
  Browser per{server.port};
  ASSERT_EQ(sign_in(per, "per", "passord123").status, 302);
  EXPECT_EQ(per.get("/").body.find(all), std::string::npos);
}

// One card of the board: the <li> that holds the customer's name.
std::string card_of(const std::string &body, const std::string &name) {
  // Looks for the exact link text, then goes back to the opening of the list item and forward to
  // its end. The first link with that text must be the one in the card, and the card must hold no
  // nested list item. An absent name gives an empty string.
  auto at = body.find(">" + name + "</a>");
  if (at == std::string::npos) return "";
  auto start = body.rfind("<li class=\"board-card\"", at);
  return body.substr(start, body.find("</li>", at) - start);
}

TEST_F(Board, CardsShowPhoneNextFollowUpOpenQuoteAndDaysInTab) {
  board_of(ola);
  auto day = [&](int offset) {
    return db::query_one(*conn, "SELECT date('now', 'localtime', ?) AS d",
                         {std::to_string(offset) + " days"})
        ->text("d");
  };
  auto kort = [](const std::string &d) {
    return d.substr(8, 2) + "." + d.substr(5, 2) + "." + d.substr(0, 4);
  };
  auto berit = customers::create_customer(*conn, "Berit", "+47 900 12 345", "", "", "0155", "Oslo");
  auto anders = customers::create_customer(*conn, "Anders", "ukjent");
  for (auto id : {berit, anders})
    act(ola, customer_path(id, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 1))}});
  // Moves the filing twelve days back in time, since the card counts its days from updated_at.
  db::execute(*conn,
              "UPDATE customer_tabs SET updated_at = datetime('now', 'localtime', '-12 days') "
              "WHERE customer_id = ?",
              {berit});

  // Berit's nearest open follow-up of Ola's is yesterday's: a done one, Kari's and the one of
  // next week do not count. Anders has only one next week.
  calendar_events::add_event(*conn, "Ring", day(-1), "", berit, ola_id);
  calendar_events::add_event(*conn, "Senere", day(7), "", berit, ola_id);
  auto done = calendar_events::add_event(*conn, "Gjort", day(-5), "", berit, ola_id);
  // The event must be marked done directly, because day -5 would otherwise be nearer the top than
  // yesterday's and be the one shown.
  db::execute(*conn, "UPDATE calendar_events SET done_at = datetime('now') WHERE id = ?", {done});
  calendar_events::add_event(*conn, "Karis", day(-9), "", berit, kari_id);
  calendar_events::add_event(*conn, "Neste uke", day(7), "", anders, ola_id);

  // The newest open quote counts; a newer decided one and an older open one do not.
  auto quote = [&](const char *no, std::int64_t customer, int offset, const char *status,
                   double total) {
    db::execute(*conn,
                "INSERT INTO quotes (quote_no, customer_id, quote_date, status, total) "
                "VALUES (?, ?, ?, ?, ?)",
                {std::string(no), customer, day(offset), std::string(status), total});
  };
  // T-3 is the newest but decided, and T-1 is open but older than T-2, so the card must show T-2's
  // 2525001.0, written as "2 525 001,00 NOK". Picking by date alone or by status alone would give
  // 9 or possibly 100.
  quote("T-1", berit, -30, "Sendt", 100.0);
  quote("T-2", berit, -10, "Utkast", 2525001.0);
  quote("T-3", berit, -2, "Akseptert", 9.0);
  quote("T-4", anders, -1, "Tapt", 5.0);

  auto body = ola.get("/").body;
  auto b = card_of(body, "Berit");
  // The link target drops the blanks and keeps the plus sign, while the visible text stays as it
  // was entered.
  EXPECT_TRUE(contains(b, "href=\"tel:+4790012345\" data-phone>+47 900 12 345</a>")) << b;
  EXPECT_TRUE(contains(b, "0155 Oslo"));
  EXPECT_TRUE(contains(b, "is-overdue\">Oppfølging <span class=\"nowrap\">" + kort(day(-1)) +
                              "</span> <strong>(forfalt)"));
  EXPECT_TRUE(contains(b, "Tilbud <span class=\"nowrap\">2 525 001,00 NOK</span>"));
  EXPECT_TRUE(contains(b, "12 dager i fanen"));

  auto a = card_of(body, "Anders");
  EXPECT_FALSE(contains(a, "tel:")) << a; // a phone without digits is shown, not linked
  EXPECT_TRUE(contains(a, "ukjent"));
  // The closing paragraph tag directly after the date is part of the check: it leaves no room for
  // an overdue mark.
  EXPECT_TRUE(contains(a, "Oppfølging <span class=\"nowrap\">" + kort(day(7)) + "</span></p>"));
  EXPECT_FALSE(contains(a, "forfalt"));
  EXPECT_FALSE(contains(a, " NOK")); // its only quote is decided
  EXPECT_TRUE(contains(a, "Lagt hit i dag"));

  // Filing again under the same tab keeps the days; a move starts them again.
  act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 1))}});
  // Still twelve days, so filing under the tab the customer is already in must not renew the time
  // stamp.
  EXPECT_TRUE(contains(card_of(ola.get("/").body, "Berit"), "12 dager i fanen"));
  act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 2))}});
  EXPECT_TRUE(contains(card_of(ola.get("/").body, "Berit"), "Lagt hit i dag"));
}

TEST_F(Board, DeletingATabThatHoldsCustomersAsksFirst) {
  board_of(ola);
  board_of(kari);
  auto filled = tab_id(ola_id, 0);
  auto empty = tab_id(ola_id, 1);
  for (const char *name : {"Berit", "Anders"})
    act(ola, customer_path(customers::create_customer(*conn, name), "assign-tab"),
        {{"tab_id", std::to_string(filled)}});
  // The count in the question is the two customers filed above. The same text is expected in the
  // dialog attribute and on the separate page.
  const std::string question = "Slette fanen «Første kontakt»? 2 kunder mister plassen sin på "
                               "tavlen, men blir liggende i kunderegisteret.";

  // On the board: the filled tab's delete asks (in a dialog, or on a page without scripts);
  // the empty one deletes straight away.
  auto body = ola.get("/").body;
  // The form for a filled tab uses GET, so without scripts it opens the question page and deletes
  // nothing. The data attribute carries the question for the dialog.
  EXPECT_TRUE(contains(body, "<form method=\"get\" action=\"" + tab_path(filled, "delete") +
                                 "\" data-confirm-post=\"" + question + "\">"));
  EXPECT_TRUE(
      contains(body, "<form method=\"post\" action=\"" + tab_path(empty, "delete") + "\">"));

  auto page = ola.get(tab_path(filled, "delete"));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, question));
  EXPECT_TRUE(
      contains(page.body, "<form method=\"post\" action=\"" + tab_path(filled, "delete") + "\">"));
  EXPECT_EQ(crm_tabs::list_tabs(*conn, ola_id).size(), 6u); // asking deletes nothing

  // Another user's tab, or none: nothing to ask about, back to the board.
  for (auto id : {tab_id(kari_id, 0), std::int64_t{999999}}) {
    auto a = ola.get(tab_path(id, "delete"));
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/");
  }

  // A post deletes the filled tab without asking again; the question belongs to the GET step
  // alone.
  EXPECT_TRUE(act(ola, tab_path(filled, "delete")).empty());
  EXPECT_EQ(board_of(ola).front(), "Første kundesamtale:");
}

TEST_F(Board, TheFilterNarrowsEveryTabWithoutChangingWhatDeletingAsks) {
  board_of(ola);
  auto berit = customers::create_customer(*conn, "Berit", "+47 900 12 345", "", "", "0155", "Oslo");
  auto anders = customers::create_customer(*conn, "Anders Ås", "22 33 44 55");
  // Has no phone or postal code, so the filter also has to cope with empty fields. Its name and
  // place both start with a letter outside ASCII.
  auto aase = customers::create_customer(*conn, "Åse", "", "", "", "", "Ålesund");
  act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 0))}});
  act(ola, customer_path(anders, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 0))}});
  act(ola, customer_path(aase, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 3))}});

  // Each filter and the columns it leaves with cards in them.
  using Shown = std::vector<std::string>;
  const std::vector<std::pair<std::string, Shown>> cases = {
      {"OSLO", {"Første kontakt: Berit"}},      // place, any case
      {"90012", {"Første kontakt: Berit"}},     // phone digits typed without blanks
      {"33 44", {"Første kontakt: Anders Ås"}}, // or with them
      {"ås", {"Første kontakt: Anders Ås", "Løsningsdesign: Åse"}}, // beyond ASCII
      {"ÅLESUND", {"Løsningsdesign: Åse"}},
      {"+47 22 33 44 55", {"Første kontakt: Anders Ås"}}, // a country code on either side
      {"+4790012345", {"Første kontakt: Berit"}},
      {"0047 900 12 345", {"Første kontakt: Berit"}},
      {"900 12 345", {"Første kontakt: Berit"}},
      {"Ås Anders", {"Første kontakt: Anders Ås"}}, // names in either order
      {"oslo 0155", {"Første kontakt: Berit"}},     // postal code and place, either way
      {"0155 Oslo", {"Første kontakt: Berit"}},
      {"Anders Oslo", {}}, // every word must match
      {"zzz", {}},
  };
  for (const auto &[filter, expected] : cases) {
    SCOPED_TRACE(filter);
    std::string query;
    // Percent-encodes the filter byte by byte: "ås" becomes "%C3%A5s" and "+" becomes "%2B", which
    // would be read as a blank if sent bare. The unsigned type matters, since std::isalnum needs a
    // non-negative value and a sign-extended byte would print more than two hex digits.
    for (unsigned char ch : filter) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      query += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
    }
    auto a = ola.get("/?filter=" + query);
    ASSERT_EQ(a.status, 200);
    Shown filled;
    // A column that ends in its colon has no cards. Dropping those leaves only the matches, so an
    // empty expected list means that nothing matched in any tab.
    for (const auto &column : columns(a.body))
      if (column.back() != ':') filled.push_back(column);
    EXPECT_EQ(filled, expected);
  }
  auto a = ola.get("/?filter=oslo");
  // One of the two customers in the first tab matches. The delete question further down must still
  // say two, because deleting the tab affects the hidden customer as well.
  EXPECT_TRUE(contains(a.body, ">1 av 2</span>"));
  EXPECT_TRUE(contains(a.body, "value=\"oslo\""));
  EXPECT_TRUE(contains(a.body, "Slette fanen «Første kontakt»? 2 kunder mister"));
}

TEST_F(Board, TabNamesAreUniqueOnEachBoard) {
  board_of(ola);
  board_of(kari);
  // The message quotes the existing tab's spelling, whatever case was typed, so all three attempts
  // below give the same text.
  const Flashes taken = {
      {"error", "Du har allerede en fane som heter «Kvalifisering». Velg et annet navn."}};
  EXPECT_EQ(act(ola, "/tabs", {{"name", " Kvalifisering "}}), taken);
  EXPECT_EQ(act(ola, "/tabs", {{"name", "KVALIFISERING"}}), taken) << "letter case aside";
  EXPECT_EQ(act(ola, tab_path(tab_id(ola_id, 0), "rename"), {{"name", "kvalifisering"}}), taken);
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
  // A tab keeps its own name (another case of it too), and other boards are their own.
  EXPECT_TRUE(act(ola, tab_path(tab_id(ola_id, 2), "rename"), {{"name", "KVALIFISERING"}}).empty());
  EXPECT_TRUE(act(ola, "/tabs", {{"name", "Vunnet"}}).empty());
  EXPECT_TRUE(act(kari, "/tabs", {{"name", "Vunnet"}}).empty());
  // Confirms that the new letter case was stored and that the tab kept its place.
  EXPECT_EQ(board_of(ola)[2], "KVALIFISERING:");
}

TEST_F(Board, ACustomerTakenOffTheBoardIsToldAndNotOfferedAgainUntilGivenAnew) {
  auto berit = customers::create_customer(*conn, "Berit");
  // Gives the customer to Ola directly in the table. The page load that follows also creates her
  // default tabs, which the filing after it needs.
  db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {ola_id, berit});
  EXPECT_TRUE(contains(ola.get("/").body, "Nye kunder til deg"));
  act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 0))}});
  EXPECT_EQ(act(ola, customer_path(berit, "unfile")),
            (Flashes{{"success", "Berit er tatt av tavlen din. Kunden ligger fortsatt i "
                                 "kunderegisteret, men vises ikke lenger under «Nye kunder til "
                                 "deg»."}}));
  auto body = ola.get("/").body;
  // The customer is still assigned to Ola but no longer filed. The panel must stay away, so having
  // been taken off is remembered separately from not having been filed yet.
  EXPECT_FALSE(contains(body, "Nye kunder til deg"));
  EXPECT_EQ(board_of(ola), kEmptyDefaults);
  // Nothing to take off: nothing said.
  EXPECT_TRUE(act(ola, customer_path(berit, "unfile")).empty());
  // Given to another seller and back, the customer is new to Ola again.
  create_account("admin", "Anne Admin", "passord123", "Administrator");
  Browser admin{server.port};
  ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  // Order matters: the customer goes to Kari first and then back to Ola, so that the second post
  // is a real change of seller. Both go through the admin's request and not plain SQL, as it is
  // this action that must make the customer new again.
  for (auto seller : {kari_id, ola_id})
    admin.post("/customers/" + std::to_string(berit) + "/selger",
               {{"seller_id", std::to_string(seller)}});
  EXPECT_TRUE(contains(ola.get("/").body, "Nye kunder til deg <span class=\"badge\">1</span>"));
}

TEST_F(Board, CustomersGivenToTheUserWaitAboveTheBoardUntilFiled) {
  // Creates a customer and assigns it to a user with no filing, which is the state that puts it in
  // the panel.
  auto given = [&](const std::string &name, std::int64_t user) {
    auto id = customers::create_customer(*conn, name, "", "", "", "2609", "Lillehammer");
    db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {user, id});
    return id;
  };
  EXPECT_FALSE(contains(ola.get("/").body, "Nye kunder til deg")) << "no panel with none";
  auto berit = given("Berit", ola_id);
  given("Kari sin", kari_id);
  auto body = ola.get("/").body;
  EXPECT_TRUE(contains(body, "Nye kunder til deg <span class=\"badge\">1</span>"));
  EXPECT_TRUE(contains(body, "<a href=\"/customers/" + std::to_string(berit) + "\">Berit</a>"));
  EXPECT_TRUE(contains(body, "Lillehammer"));
  EXPECT_FALSE(contains(body, "Kari sin"));
  // One click files it in the chosen tab, and it leaves the panel.
  auto form_action = "action=\"" + customer_path(berit, "assign-tab") + "\"";
  EXPECT_TRUE(contains(body, form_action));
  EXPECT_EQ(
      act(ola, customer_path(berit, "assign-tab"), {{"tab_id", std::to_string(tab_id(ola_id, 1))}}),
      (Flashes{{"success", "Berit ligger nå i «Første kundesamtale»."}}));
  body = ola.get("/").body;
  EXPECT_FALSE(contains(body, "Nye kunder til deg"));
  EXPECT_EQ(columns(body)[1], "Første kundesamtale: Berit");

  // A long list shows the newest 50 and points to the rest.
  conn->exec("BEGIN");
  for (int i = 0; i < 53; ++i) given("Ny " + std::to_string(i), ola_id);
  conn->exec("COMMIT");
  body = ola.get("/").body;
  EXPECT_TRUE(contains(body, "<span class=\"badge\">53</span>"));
  // Numbers 52 down to 3 make up the newest 50, which leaves 2, 1 and 0 as the three others. The
  // closing tag in the search text keeps "Ny 2" from matching "Ny 20" to "Ny 29".
  EXPECT_TRUE(contains(body, ">Ny 52</a>"));
  EXPECT_FALSE(contains(body, ">Ny 2</a>"));
  EXPECT_TRUE(contains(body, "… og 3 til"));
  EXPECT_TRUE(contains(body, "href=\"/customers?mine=1\""));
}

} // namespace

// Follows an administrator's list of set-up steps as it shrinks. The settings and the product are
// written through the direct connection, and the page is loaded again after the changes, so the
// steps are worked out from current data on each view. The test stands outside the unnamed
// namespace but can use Board, which stays visible for the rest of the source file.
TEST_F(Board, AnAdministratorSeesTheSetUpStepsLeftUntilEachIsDone) {
  create_account("anne", "Anne Admin", "passord123", "Administrator");
  Browser anne{server.port};
  ASSERT_EQ(sign_in(anne, "anne", "passord123").status, 302);
  // The raw string needs its own delimiter, because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  static const std::regex step_re(R"re(<li data-step="([a-z]+)">)re");
  auto steps = [&] {
    // Held in a named variable because the iterators point into it; a temporary would be gone
    // before the loop ran.
    auto body = anne.get("/").body;
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), step_re), end; it != end; ++it)
      out.push_back((*it)[1].str());
    return out;
  };
  // The fixture's sellers already count.
  EXPECT_EQ(steps(), (std::vector<std::string>{"company", "mail", "catalogue", "backup"}));
  EXPECT_FALSE(contains(ola.get("/").body, "Kom i gang")) << "sellers never see it";

  // Two changes at once: blanks for the company name must leave that step open, while the mail
  // server setting closes its own.
  db::set_setting(*conn, "company_name", "  ");
  db::set_setting(*conn, "smtp_host", "smtp.fjordhus.no");
  EXPECT_EQ(steps(), (std::vector<std::string>{"company", "catalogue", "backup"}))
      << "a blank name is no name";
  db::set_setting(*conn, "company_name", "Fjordhus AS");
  db::execute(*conn,
              "INSERT INTO products (group_name, model_name, name) VALUES ('Hus', 'A', 'A')");
  db::set_setting(*conn, "backup_folder", "/mnt/kopi");
  // An empty list alone could also come from changed step markup, so the heading is checked to be
  // gone as well.
  EXPECT_EQ(steps(), std::vector<std::string>{});
  EXPECT_FALSE(contains(anne.get("/").body, "Kom i gang"));
}
