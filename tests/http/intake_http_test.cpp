/*
 * Drives a customer's intake form over HTTP as a signed-in user and checks both the returned HTML
 * and the rows left in the database. The fixture starts a server, opens its own connection, makes
 * two accounts and one customer, and signs the seller in, so each test can begin at
 * path(customer). A save answers with a redirect, which the tests follow to read the flashes. The
 * stored answers and calendar events are then read straight through conn, without going through
 * the pages.
 */
#include "services/calendar_events.h"
#include "storage/db.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

class IntakePage : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with a browser that is
  // not signed in. A sign-in counts as successful when it answers 302.
  void SetUp() override {
    seller = create_account("selger", "Siri Selger", "passord123");
    admin = create_account("admin", "Anne Admin", "passord123", "Administrator");
    customer = add_customer("Kari Nordmann", seller);
    ASSERT_EQ(sign_in(browser, "selger", "passord123").status, 302);
  }

  std::int64_t add_customer(const std::string &name, std::int64_t assigned) {
    db::execute(*conn, "INSERT INTO customers (name, assigned_user_id) VALUES (?, ?)",
                {name, assigned});
    // Read on the connection that ran the insert, before anything else is inserted on it, so the
    // id is the new customer's.
    return db::last_insert_id(*conn);
  }
  std::string path(std::int64_t id) { return "/customers/" + std::to_string(id) + "/intake"; }
  // A table name cannot be a bound parameter, so it is joined into the SQL; callers pass literal
  // names.
  std::int64_t count(const std::string &table) {
    return db::query_one(*conn, "SELECT COUNT(*) AS n FROM " + table)->integer("n");
  }
  // Gives no value when nothing has been saved for the customer; dereference it only after a save
  // that is known to have worked.
  std::optional<db::Row> stored(std::int64_t id) {
    return db::query_one(*conn, "SELECT * FROM customer_intake_forms WHERE customer_id = ?", {id});
  }

  // Members are built in the order declared, and browser needs server.port, so server must stay
  // above it.
  TestServer server;
  Browser browser{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t seller = 0, admin = 0, customer = 0;
};

// The pattern is a regular expression, so characters such as parentheses, dots and plus signs must
// be escaped to be matched literally.
bool has(const std::string &body, const std::string &pattern) {
  return std::regex_search(body, std::regex(pattern));
}

} // namespace

TEST_F(IntakePage, ShowsTheEightSectionsWithTheirGroupsAndDatePickers) {
  auto page = browser.get(path(customer));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Første kundesamtale"), std::string::npos);
  EXPECT_NE(page.body.find("Kari Nordmann"), std::string::npos);

  // Each search starts where the previous title was found, so the sections must appear in this
  // order. Once a title is missing, at becomes npos and the later searches fail too; the first
  // traced failure is the real one.
  std::size_t at = 0;
  for (const char *title :
       {"Konsept og interesse", "Tomt", "Behov", "Leveranseform", "Fremdrift og økonomi",
        "Vurdering av henvendelsen", "Avtalt neste steg", "Fullføring"}) {
    SCOPED_TRACE(title);
    at = page.body.find(std::string("</span> ") + title + "</h2>", at);
    EXPECT_NE(at, std::string::npos);
  }
  EXPECT_TRUE(has(page.body, R"(type="checkbox" id="[^"]+" name="concept_points" value="Hytte")"));
  EXPECT_TRUE(has(page.body, R"(type="radio" id="[^"]+" name="plot_status" value="Eier tomt")"));
  EXPECT_TRUE(has(page.body, "<legend>Status på tomten</legend>"));
  for (const char *field : {"conversation_date", "follow_up_deadline", "next_contact_date"}) {
    SCOPED_TRACE(field);
    EXPECT_TRUE(has(page.body,
                    std::string(R"(type="date" id="f-)") + field + R"(" name=")" + field + "\""));
  }
  for (const char *field : {"plot_cadastre_no", "other_needs_notes", "what_to_clarify"}) {
    SCOPED_TRACE(field);
    EXPECT_TRUE(has(page.body, std::string("name=\"") + field + "\""));
  }
}

TEST_F(IntakePage, SavingStoresTheAnswersAndTheFormShowsThem) {
  // interest_areas is sent three times, as a group of checkboxes would send it. The blanks around
  // " Messe " are trimmed and the empty value dropped, which leaves "Messe\nNettside" in one
  // column.
  auto saved = browser.post(path(customer), {{"lead_source", "  Facebook "},
                                             {"interest_areas", " Messe "},
                                             {"interest_areas", ""},
                                             {"interest_areas", "Nettside"},
                                             {"plot_status", "Eier tomt"},
                                             {"plot_address", "Fjellveien <3> & co"},
                                             {"next_contact_date", ""}});
  ASSERT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), path(customer));
  auto page = browser.follow(saved);
  EXPECT_EQ(flashes(page.body), (Flashes{{"success", "Første kundesamtale ble lagret."}}));
  // An empty next contact date makes no calendar event, and the flash does not mention a
  // follow-up.
  EXPECT_EQ(count("calendar_events"), 0);

  auto row = stored(customer);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("lead_source"), "Facebook");
  EXPECT_EQ(row->text("interest_areas_selected"), "Messe\nNettside");
  // This was not among the posted fields: the signed-in user is recorded as the one who held the
  // conversation.
  EXPECT_EQ(row->integer("conducted_by_user_id"), seller);

  EXPECT_TRUE(has(page.body, R"(name="lead_source" value="Facebook")"));
  EXPECT_TRUE(has(page.body, R"(value="Fjellveien &lt;3&gt; &amp; co")"));
  EXPECT_TRUE(has(page.body, R"(name="interest_areas" value="Messe" checked>)"));
  EXPECT_TRUE(has(page.body, R"(name="interest_areas" value="Nettside" checked>)"));
  // The closing bracket right after the value shows that an option that was not chosen comes back
  // without checked.
  EXPECT_TRUE(has(page.body, R"(name="interest_areas" value="Anbefaling">)"));
  EXPECT_TRUE(has(page.body, R"(name="plot_status" value="Eier tomt" checked>)"));
}

TEST_F(IntakePage, ALongFormIsSavedWhole) {
  // The long value alone takes the body past 8 KB, and bedrooms is posted after it, so a body cut
  // short would lose one or both.
  std::string notes(9000, 'x');
  auto saved = browser.post(path(customer), {{"interest_notes", notes}, {"bedrooms", "4"}});
  ASSERT_EQ(saved.status, 302);
  EXPECT_EQ(stored(customer)->text("interest_notes"), notes);
  EXPECT_EQ(stored(customer)->text("bedrooms"), "4");
}

TEST_F(IntakePage, ANextContactDateGivesTheSaverAFollowUp) {
  // The administrator saves the seller's customer: the follow-up is the administrator's.
  Browser admin_browser{server.port};
  // A second browser keeps its own session, so the seller stays signed in on the fixture's browser
  // for the later change.
  ASSERT_EQ(sign_in(admin_browser, "admin", "passord123").status, 302);
  auto page = admin_browser.follow(
      admin_browser.post(path(customer), {{"next_contact_date", "2999-03-01"}}));
  EXPECT_EQ(
      flashes(page.body),
      (Flashes{{"success", "Første kundesamtale ble lagret, og oppfølging lagt i kalenderen."}}));
  auto admins = calendar_events::upcoming_events(*conn, admin, 10);
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].text("title"), "Oppfølging: Kari Nordmann");
  EXPECT_EQ(admins[0].text("customer_name"), "Kari Nordmann");
  // The customer is assigned to the seller, yet the event belongs to whoever saved the form.
  EXPECT_TRUE(calendar_events::upcoming_events(*conn, seller, 10).empty());

  // The seller changing the date moves that follow-up (it stays the administrator's); a date in
  // the past is written but is not upcoming.
  browser.post(path(customer), {{"next_contact_date", "2000-01-01"}});
  // Still one row after two saves: the second changed the existing event instead of adding
  // another.
  EXPECT_EQ(count("calendar_events"), 1);
  EXPECT_TRUE(calendar_events::upcoming_events(*conn, admin, 10).empty());
  EXPECT_TRUE(calendar_events::upcoming_events(*conn, seller, 10).empty());
}

TEST_F(IntakePage, MissingAndDeletedCustomersAreNotFoundArchivedOnesWork) {
  auto deleted = add_customer("Slettet", seller);
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01 12:00:00' WHERE id = ?",
              {deleted});
  // One row exists but carries deleted_at, the other id has no row at all; both must get the same
  // answer.
  for (auto id : {deleted, std::int64_t{987654}}) {
    SCOPED_TRACE(id);
    auto get = browser.get(path(id));
    EXPECT_EQ(get.status, 404);
    EXPECT_NE(get.body.find("Fant ikke kunden"), std::string::npos);
    // Posts a date as well as an answer, so a save that slipped through would show up in one of
    // the two tables counted below.
    auto post = browser.post(path(id), {{"lead_source", "x"}, {"next_contact_date", "2999-01-01"}});
    EXPECT_EQ(post.status, 404);
    EXPECT_NE(post.body.find("Fant ikke kunden"), std::string::npos);
  }
  EXPECT_EQ(count("customer_intake_forms"), 0);
  EXPECT_EQ(count("calendar_events"), 0);
  EXPECT_EQ(browser.get("/customers/abc/intake").status, 404);

  auto archived = add_customer("Arkivert Kunde", seller);
  db::execute(*conn, "UPDATE customers SET archived = 1 WHERE id = ?", {archived});
  EXPECT_EQ(browser.get(path(archived)).status, 200);
  EXPECT_EQ(browser.post(path(archived), {{"lead_source", "Messe"}}).status, 302);
  EXPECT_EQ(stored(archived)->text("lead_source"), "Messe");
}
