/*
 * Drives the customer pages of a running test server and compares what comes back with literal
 * Norwegian page text: creating, editing, the card, list, search, paging, duplicate warning and
 * CSV export. Rows are seeded and inspected through a database connection of the fixture's own,
 * while pages are fetched through a browser signed in as the seller Ola, so both sides must see
 * the same database. A post that succeeds answers with a redirect, and its message is read from
 * the page behind it. A refused one answers with the form itself, so there the message is read
 * from the post's own body.
 */
#include "services/crm_tabs.h"
#include "services/csv_reader.h"
#include "services/customers.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using varnik::test::contains;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// Each value has blanks or line breaks around it, so finding it without them shows that the form's
// values are trimmed before they are stored. The postal code starts with a zero, which would be
// lost if it were ever handled as a number.
const Fields kBerit = {{"name", "  Berit Hansen "},        {"phone", " 22 33 44 55 "},
                       {"email", " berit@example.no "},    {"address", " Storgata 1 "},
                       {"postal_code", " 0155 "},          {"city", " Oslo "},
                       {"notes", "\n Ringes etter jul \n"}};

// The customer names in the list, in page order.
std::vector<std::string> listed(const std::string &body) {
  // Static, so the pattern is compiled once for all calls. It wants the link to fill its whole
  // cell, and group 1 stops at the next tag. The name comes out as the HTML has it, with no
  // entities decoded.
  static const std::regex re(R"re(<td><a href="/customers/\d+">([^<]*)</a></td>)re");
  std::vector<std::string> out;
  // A default-constructed regex iterator marks the end of the matches.
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Members are built in the order they are declared: the server must come before the browser, which
// reads its port, and it is then also torn down after the browser and the connection.
class CustomerPages : public ::testing::Test {
protected:
  TestServer server;
  Browser browser{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
  // Made without a role argument, unlike the administrator in the export test. This account is
  // refused the export.
  std::int64_t user_id = create_account("ola", "Ola Selger", "passord123");

  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a browser
  // that is not signed in.
  void SetUp() override { ASSERT_EQ(sign_in(browser, "ola", "passord123").status, 302); }

  std::int64_t count() { return test::count_rows(*conn, "customers"); }

  // The rest brings its own slash: path(7) is "/customers/7" and path(7, "/edit") is
  // "/customers/7/edit".
  std::string path(std::int64_t id, const std::string &rest = "") {
    return "/customers/" + std::to_string(id) + rest;
  }
};

TEST_F(CustomerPages, NewCustomerIsStoredTrimmedAndShownOnItsCard) {
  auto form = browser.get("/customers/new");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "action=\"/customers/new\""));

  auto a = browser.post("/customers/new", kBerit);
  // Fatal, because the id read next and the redirect followed below have meaning only if the
  // customer was stored.
  ASSERT_EQ(a.status, 302);
  // The highest id is the customer just posted, as this test stores no other. MAX gives one row
  // even for an empty table, so the result can be dereferenced.
  auto id = db::query_one(*conn, "SELECT MAX(id) AS id FROM customers")->integer("id");
  EXPECT_EQ(a.location(), path(id));
  auto c = customers::get_customer(*conn, id);
  EXPECT_EQ(c->text("name"), "Berit Hansen");
  EXPECT_EQ(c->text("phone"), "22 33 44 55");
  EXPECT_EQ(c->text("postal_code"), "0155");
  EXPECT_EQ(c->text("notes"), "Ringes etter jul");

  auto card = browser.follow(a);
  EXPECT_EQ(card.status, 200);
  // The whole list of messages is compared, so a second, unexpected message fails the test as
  // well.
  EXPECT_EQ(flashes(card.body), (Flashes{{"success", "Kunden ble opprettet."}}));
  EXPECT_TRUE(contains(card.body, "<h1>Berit Hansen</h1>"));
  EXPECT_TRUE(contains(card.body, "Ringes etter jul"));
  EXPECT_TRUE(contains(card.body, "0155 Oslo"));
  // The phone link carries the digits alone: a dialler may stop at a blank.
  EXPECT_TRUE(contains(card.body, "href=\"tel:22334455\"")) << card.body;
  // The card leads on to the customer's other pages.
  for (const std::string &link : {path(id, "/edit"), path(id, "/intake"), path(id, "/files"),
                                  "/quotes/new?customer_id=" + std::to_string(id)})
    EXPECT_TRUE(contains(card.body, "href=\"" + link + "\"")) << link;
}

TEST_F(CustomerPages, BlankNameShowsTheFormAgainAndStoresNothing) {
  // Three blanks are not an empty string: the name is refused only if it is trimmed before it is
  // checked.
  auto a = browser.post("/customers/new", {{"name", "   "}, {"phone", "12345678"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(flashes(a.body), (Flashes{{"error", "Navn må fylles ut."}}));
  EXPECT_TRUE(contains(a.body, "value=\"12345678\"")); // what was typed is kept
  EXPECT_EQ(count(), 0);
  // A post without any fields must count as a blank name too, and not fail on the missing field.
  EXPECT_EQ(browser.post("/customers/new").status, 200);
  EXPECT_EQ(count(), 0);
}

TEST_F(CustomerPages, EditSavesOrRefusesWithoutChange) {
  auto id = customers::create_customer(*conn, "Berit", "1");
  // Archived first, so that the test covers both opening an archived customer for editing and
  // keeping the flag through a save.
  customers::archive_customer(*conn, id);
  auto form = browser.get(path(id, "/edit"));
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "value=\"Berit\""));

  // The phone differs from the stored "1", so a save that took the valid fields and skipped only
  // the name would be seen below.
  auto refused = browser.post(path(id, "/edit"), {{"name", " "}, {"phone", "2"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(flashes(refused.body), (Flashes{{"error", "Navn må fylles ut."}}));
  EXPECT_EQ(customers::get_customer(*conn, id)->text("phone"), "1");

  auto saved = browser.post(path(id, "/edit"), kBerit);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), path(id));
  EXPECT_EQ(flashes(browser.follow(saved).body),
            (Flashes{{"success", "Kundekortet ble oppdatert."}}));
  auto c = customers::get_customer(*conn, id);
  EXPECT_EQ(c->text("name"), "Berit Hansen");
  EXPECT_EQ(c->text("city"), "Oslo");
  EXPECT_EQ(c->integer("archived"), 1); // saving keeps it archived
}

TEST_F(CustomerPages, ListIsInByteOrderWithoutArchivedOrDeleted) {
  // The expected order is that of the UTF-8 bytes: "Zorro" starts with 5A, "bjørn" with 62, "Åse"
  // with C3 85, "Ærlig" with C3 86 and "øyvind" with C3 B8. "Anders" is there twice because equal
  // names must both be listed.
  for (const std::string name : {"øyvind", "Åse", "bjørn", "Anders", "Ærlig", "Zorro", "Anders"})
    customers::create_customer(*conn, name);
  auto arkiv = customers::create_customer(*conn, "Arkivert");
  customers::archive_customer(*conn, arkiv);
  auto borte = customers::create_customer(*conn, "Borte");
  // Deletion is only a mark: the row stays in the table, and the pages have to leave it out by
  // looking at deleted_at.
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {borte});

  auto a = browser.get("/customers");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(listed(a.body), (std::vector<std::string>{"Anders", "Anders", "Zorro", "bjørn", "Åse",
                                                      "Ærlig", "øyvind"}));
  // Archived still opens; deleted is gone everywhere.
  EXPECT_EQ(browser.get(path(arkiv)).status, 200);
  EXPECT_EQ(browser.get(path(arkiv, "/edit")).status, 200);
}

TEST_F(CustomerPages, MissingOrDeletedCustomerIsNotFoundOnEveryMethod) {
  auto borte = customers::create_customer(*conn, "Borte");
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {borte});
  // One row is there but marked as deleted, the other id was never given out. Both must get the
  // same answer.
  for (std::int64_t id : {borte, std::int64_t{987654}}) {
    SCOPED_TRACE(id);
    // The three requests are all sent, from left to right, before the first answer is checked. The
    // post carries a valid name, so only the missing customer can stop it.
    for (auto a : {browser.get(path(id)), browser.get(path(id, "/edit")),
                   browser.post(path(id, "/edit"), {{"name", "Ny"}})}) {
      EXPECT_EQ(a.status, 404);
      EXPECT_TRUE(contains(a.body, "Fant ikke kunden"));
      EXPECT_TRUE(contains(a.body, "Kunden finnes ikke eller er slettet."));
    }
  }
  // Read straight from the table, since the pages no longer show the row: the post must not have
  // renamed it to "Ny".
  EXPECT_EQ(db::query_one(*conn, "SELECT name FROM customers WHERE id = ?", {borte})->text("name"),
            "Borte");
}

TEST_F(CustomerPages, CardShowsTheSellerEvenWhenDeactivated) {
  auto per = create_account("per", "Per Pensjonist", "passord123");
  // The card has to find the seller's name without asking whether the account is active, or the
  // customer would look as if nobody had it.
  db::execute(*conn, "UPDATE users SET active = 0 WHERE id = ?", {per});
  auto assigned = customers::create_customer(*conn, "Berit");
  db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {per, assigned});
  EXPECT_TRUE(contains(browser.get(path(assigned)).body, "Per Pensjonist"));
  auto loose = customers::create_customer(*conn, "Anders");
  EXPECT_TRUE(contains(browser.get(path(loose)).body, "Ikke tildelt"));
}

TEST_F(CustomerPages, CardFilesUnderTheUsersOwnTabsOnly) {
  auto id = customers::create_customer(*conn, "Berit");
  // Before the first board view the user has no tabs, and the card creates none.
  auto before = browser.get(path(id));
  EXPECT_FALSE(contains(before.body, "name=\"tab_id\""));
  EXPECT_TRUE(crm_tabs::list_tabs(*conn, user_id).empty());

  // Fetched only for its side effect: opening the board creates the user's tabs.
  browser.get("/");
  // The fourth tab in the list's order, which the card is expected to show as "Løsningsdesign".
  // With fewer than four tabs, at() throws instead of reading past the end.
  auto tab = crm_tabs::list_tabs(*conn, user_id).at(3).integer("id");
  auto card = browser.get(path(id));
  EXPECT_TRUE(contains(card.body, "action=\"" + path(id, "/assign-tab") + "\""));
  // The bracket comes right after the value, so this matches only while the option is not
  // selected.
  EXPECT_TRUE(contains(card.body, "<option value=\"" + std::to_string(tab) + "\">Løsningsdesign"));

  // Filing leads to the board and not back to the card, so the card is fetched anew to see the
  // choice.
  auto a = browser.post(path(id, "/assign-tab"), {{"tab_id", std::to_string(tab)}});
  EXPECT_EQ(a.location(), "/");
  card = browser.get(path(id));
  EXPECT_TRUE(
      contains(card.body, "<option value=\"" + std::to_string(tab) + "\" selected>Løsningsdesign"));
  EXPECT_TRUE(contains(card.body, "action=\"" + path(id, "/unfile") + "\""));
}

TEST_F(CustomerPages, SearchFindsByAnyContactField) {
  customers::create_customer(*conn, "Ærlige Åsmund", "+47 915 50 123", "", "", "3050", "Mjøndalen");
  customers::create_customer(*conn, "Kari Hansen", "22334455", "kari@hansen.no", "", "0155", "Oslo",
                             "Vil ha grunnmur før jul");
  // What is typed and what is stored are matched in more than one form. "91550 123" finds "+47 915
  // 50 123" because both read 91550123 once the blanks are gone, and "004722334455" finds
  // "22334455" once the country code is dropped. Two hits come in the list's order, where K sorts
  // before Æ.
  struct Case {
    std::string q;
    std::vector<std::string> found;
  } cases[] = {
      {"", {"Kari Hansen", "Ærlige Åsmund"}},
      {"ÆRLIGE", {"Ærlige Åsmund"}},
      {"mjøn", {"Ærlige Åsmund"}},
      {"91550 123", {"Ærlige Åsmund"}},
      {"HANSEN.NO", {"Kari Hansen"}},
      // The country code, typed or stored, does not stand in the way.
      {"+47 22 33 44 55", {"Kari Hansen"}},
      {"004722334455", {"Kari Hansen"}},
      {"91550123", {"Ærlige Åsmund"}},
      {"+4791550", {"Ærlige Åsmund"}},
      {"grunnmur", {"Kari Hansen"}},
      {"%", {}}, // a sign of the database's own patterns is only itself
      {"_", {}},
      {"Bergen", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.q);
    // Encoding is needed for the test to ask what it means to: a bare plus in a query string reads
    // as a blank, and a bare percent sign starts an escape. The search "%" is sent as "%25".
    auto a = browser.get("/customers?q=" + httplib::detail::encode_query_param(c.q));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(listed(a.body), c.found);
  }
  auto none = browser.get("/customers?q=Bergen");
  EXPECT_TRUE(contains(none.body, "value=\"Bergen\""));
  EXPECT_TRUE(contains(none.body, "Ingen kunder passer med søket."));
}

TEST_F(CustomerPages, NewCustomerLikeAnExistingOneIsShownThemBeforeItIsStored) {
  auto berit = customers::create_customer(*conn, "Berit Hansen", "+47 22 33 44 55",
                                          "Berit@Example.no", "Storgata 1", "0155", "Oslo");
  // Has neither phone nor e-mail, so only the name and the postal code together can give a match.
  auto oystein = customers::create_customer(*conn, "Øystein Løvås", "", "", "", "2609");
  auto gone = customers::create_customer(*conn, "Borte", "99887766", "borte@example.no");
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {gone});
  // A case that is stored at once stays in the table for those after it, so a new one must not
  // resemble a later case by accident.
  struct Case {
    const char *why;
    Fields fields;
    std::int64_t like; // the customer shown, or 0 for none: stored at once
  } cases[] = {
      {"phone with other blanks", {{"name", "B. Hansen"}, {"phone", "22334455"}}, berit},
      {"phone with 0047", {{"name", "B. Hansen"}, {"phone", "0047 2233 4455"}}, berit},
      {"e-mail in another case", {{"name", "Noen"}, {"email", " berit@EXAMPLE.no "}}, berit},
      {"name in another case and postal code",
       {{"name", "ØYSTEIN LØVÅS"}, {"postal_code", " 2609 "}},
       oystein},
      {"same name, other postal code", {{"name", "Øystein Løvås"}, {"postal_code", "2610"}}, 0},
      {"a deleted customer's phone", {{"name", "Ny"}, {"phone", "99 88 77 66"}}, 0},
      {"no contact details at all", {{"name", "Uten noe"}}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Counted anew for each case, because the cases without a match add a customer each.
    auto before = count();
    auto a = browser.post("/customers/new", c.fields);
    if (!c.like) {
      EXPECT_EQ(a.status, 302);
      EXPECT_EQ(count(), before + 1);
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(count(), before);
    EXPECT_TRUE(contains(a.body, "Finnes kunden fra før?"));
    EXPECT_TRUE(contains(a.body, "<a href=\"" + path(c.like) + "\">"));
    // Takes the first field for the name, so each case has to list the name first.
    EXPECT_TRUE(contains(a.body, "value=\"" + c.fields[0].second + "\"")) << "typed values kept";
    // The warning page carries the confirmation as a field of its form, so sending the same form
    // once more stores the customer.
    EXPECT_TRUE(contains(a.body, "name=\"confirm_duplicate\" value=\"1\""));
  }

  // Shown: the customer's phone, e-mail and place beside the link. Confirmed: stored.
  Fields again = {{"name", "Berit Hansen"}, {"phone", "22 33 44 55"}, {"postal_code", "0155"}};
  auto warned = browser.post("/customers/new", again);
  for (const char *shown : {"+47 22 33 44 55", "Berit@Example.no", "0155 Oslo"})
    EXPECT_TRUE(contains(warned.body, shown)) << shown;
  auto before = count();
  // The same fields as before with only the confirmation added, so that alone makes the difference
  // between the warning and the stored customer.
  again.emplace_back("confirm_duplicate", "1");
  auto stored = browser.post("/customers/new", again);
  EXPECT_EQ(stored.status, 302);
  EXPECT_EQ(count(), before + 1);
  // Opens the card so that waiting success messages are shown there and not on the next page,
  // whose messages are compared as a whole.
  browser.follow(stored);
  // A blank name is refused as before, whatever it resembles.
  auto blank = browser.post("/customers/new", {{"name", " "}, {"phone", "22334455"}});
  // The phone is Berit's, so a duplicate check made before the name check would have shown the
  // question instead of the error.
  EXPECT_EQ(flashes(blank.body), (Flashes{{"error", "Navn må fylles ut."}}));
  EXPECT_FALSE(contains(blank.body, "Finnes kunden fra før?"));
}

TEST_F(CustomerPages, ExportStreamsEveryCustomerForASpreadsheetAndOnlyToAdministrators) {
  EXPECT_EQ(browser.get("/customers/export").status, 403);
  create_account("admin", "Anne Admin", "passord123", "Administrator");
  // A browser of its own, so the administrator's session does not replace Ola's.
  Browser admin{server.port};
  ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);

  // The note holds a quote, the separator and a line break, which must all survive the writing and
  // reading of the CSV.
  auto aase = customers::create_customer(*conn, "Åse Ødegård", "+47 22 33 44 55", "ase@example.no",
                                         "Bærvegen 2", "0155", "Oslo", "Sa: \"ring; i mai\"\nOK");
  db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {user_id, aase});
  auto arkiv = customers::create_customer(*conn, "Arkivert");
  customers::archive_customer(*conn, arkiv);
  auto gone = customers::create_customer(*conn, "Borte");
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {gone});
  // More than one batch, so the keyset paging is crossed.
  conn->exec("BEGIN");
  for (int i = 0; i < customers::EXPORT_BATCH + 10; ++i)
    customers::create_customer(*conn, "Kunde " + std::to_string(i));
  // The server reads through another connection, which sees the new rows only once they are
  // committed.
  conn->exec("COMMIT");

  auto file = admin.get("/customers/export");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(contains(file.header("Content-Disposition"), "attachment"));
  EXPECT_TRUE(file.body.starts_with("\xEF\xBB\xBF")) << "a byte-order mark";
  EXPECT_TRUE(contains(file.body, "\r\n"));
  auto table = csv_reader::read_csv(file.body);
  EXPECT_EQ(table.separator, ';');
  EXPECT_FALSE(table.stopped_at);
  EXPECT_EQ(table.header, (std::vector<std::string>{"kundenr", "navn", "telefon", "e-post",
                                                    "adresse", "postnummer", "poststed", "notater",
                                                    "selger", "registrert", "arkivert"}));
  // The loop's customers plus Åse and the archived one make EXPORT_BATCH + 12; the deleted one is
  // not counted. Fatal, because rows are picked by index below.
  ASSERT_EQ(table.rows.size(), static_cast<std::size_t>(customers::EXPORT_BATCH + 12));
  // Rows come in the order of their ids: Åse was created first and leads, though her name would
  // come last in the list.
  auto &first = table.rows[0].fields;
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(first[0], std::to_string(aase));
  EXPECT_EQ(first[1], "Åse Ødegård");
  // A cell that starts with a plus would be read as a formula, so an apostrophe is put before it.
  // The stored phone has none.
  EXPECT_EQ(first[2], "'+47 22 33 44 55") << "no formula for a spreadsheet to run";
  EXPECT_EQ(first[4], "Bærvegen 2");
  EXPECT_EQ(first[5], "0155");
  EXPECT_EQ(first[7], "Sa: \"ring; i mai\"\nOK");
  EXPECT_EQ(first[8], "Ola Selger");
  EXPECT_EQ(first[10], "nei");
  EXPECT_EQ(table.rows[1].fields[1], "Arkivert");
  EXPECT_EQ(table.rows[1].fields[10], "ja");
  // The loop counts from 0, so its last name ends in EXPORT_BATCH + 9. Finding it last shows that
  // the paging reached the end.
  EXPECT_EQ(table.rows.back().fields[1], "Kunde " + std::to_string(customers::EXPORT_BATCH + 9));
  for (const auto &row : table.rows) EXPECT_NE(row.fields[1], "Borte");
}

TEST_F(CustomerPages, SearchHitsComeInTheListsOrderWhateverOrderTheyWereStoredIn) {
  // Byte order, as the list: capitals before small letters, Å and Ø last; equal names by id.
  for (const char *name :
       {"Åse Berg", "berit Lie", "Anne Berg", "Berit Lie", "Øyvind Berg", "Anne Berg", "Zara Berg"})
    customers::create_customer(*conn, name);
  // Has no "e" in the name: the plain list shows this customer and the search for "e" must not.
  customers::create_customer(*conn, "Nils Moa");
  std::vector<std::string> expected = {"Anne Berg", "Anne Berg", "Berit Lie",  "Zara Berg",
                                       "berit Lie", "Åse Berg",  "Øyvind Berg"};
  EXPECT_EQ(listed(browser.get("/customers").body),
            (std::vector<std::string>{"Anne Berg", "Anne Berg", "Berit Lie", "Nils Moa",
                                      "Zara Berg", "berit Lie", "Åse Berg", "Øyvind Berg"}));
  EXPECT_EQ(listed(browser.get("/customers?q=e").body), expected) << "a search in ASCII";
  // The escape is the UTF-8 form of a small ø, while the stored name has a capital one.
  EXPECT_EQ(listed(browser.get("/customers?q=%C3%B8yvind").body),
            (std::vector<std::string>{"Øyvind Berg"}))
      << "a search with a letter SQLite does not fold";
}

TEST_F(CustomerPages, LongListComesInPagesThatMissNobody) {
  // 250 customers, the names sorted as they come, with two of one name across a page boundary.
  auto other = create_account("kari", "Kari Selger", "passord123");
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Customer 100 repeats the name of customer 99. With a hundred to a page, one ends the first
    // page and the other starts the second, so an order by name alone could show one of them twice
    // and lose the other.
    std::snprintf(name, sizeof name, "Kunde %03d", i == 100 ? 99 : i);
    auto id = customers::create_customer(*conn, name);
    // Every fifth customer is Ola's, 50 of the 250, which fits on one page when only his own are
    // listed.
    db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?",
                {i % 5 == 0 ? user_id : other, id});
  }
  std::vector<std::string> seen;
  for (int side = 1; side <= 3; ++side) {
    auto page = browser.get("/customers?side=" + std::to_string(side));
    ASSERT_EQ(page.status, 200);
    auto names = listed(page.body);
    EXPECT_EQ(names.size(), side < 3 ? 100u : 50u);
    seen.insert(seen.end(), names.begin(), names.end());
  }
  EXPECT_EQ(seen.size(), 250u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Kunde 099"), 2);

  auto first = browser.get("/customers");
  EXPECT_TRUE(contains(first.body, "Viser 1–100 av 250"));
  EXPECT_TRUE(contains(first.body, "href=\"/customers?side=2\""));
  EXPECT_TRUE(contains(first.body, "<td>Kari Selger</td>"));
  // A page past the end shows the last one; a search keeps its words in the page links.
  EXPECT_EQ(listed(browser.get("/customers?side=99").body).size(), 50u);
  auto found = browser.get("/customers?q=kunde&side=3");
  EXPECT_EQ(listed(found.body).size(), 50u);
  std::vector<std::string> found_all;
  for (int side = 1; side <= 3; ++side) {
    auto names = listed(browser.get("/customers?q=kunde&side=" + std::to_string(side)).body);
    found_all.insert(found_all.end(), names.begin(), names.end());
  }
  // Compares names in order, so a hit that moved to another page would be noticed even if the
  // total were right.
  EXPECT_EQ(found_all, seen) << "the search's pages, as the list's, repeat and skip nobody";
  EXPECT_TRUE(contains(found.body, "250 treff"));
  // The ampersand is escaped because the link is read from the HTML source.
  EXPECT_TRUE(contains(found.body, "href=\"/customers?q=kunde&amp;side=2\""));

  // Mine: only the customers given to the signed-in seller, also when searching.
  auto mine = browser.get("/customers?mine=1");
  EXPECT_EQ(listed(mine.body).size(), 50u);
  EXPECT_TRUE(contains(mine.body, "<td>Ola Selger</td>"));
  EXPECT_FALSE(contains(mine.body, "<td>Kari Selger</td>"));
  // "Kunde 00" matches 000 to 009, and of these only 000 and 005 are Ola's.
  EXPECT_EQ(listed(browser.get("/customers?mine=1&q=Kunde%2000").body).size(), 2u);
}

} // namespace
