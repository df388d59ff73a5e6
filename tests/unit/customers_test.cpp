/*
 * Runs the customer functions against the database of a data folder: creating, updating,
 * archiving, listing, searching and grouping by seller. Tests write customers through those
 * functions and use plain SQL for states such as a deletion mark, an assigned seller or a
 * deactivated user, then read the rows back. The search tests hold two paths against each other:
 * search_customers, which returns all matches at once, and search_customers_page, which hands rows
 * to a callback and can use the search index. Expected lists are compared in order, so sorting is
 * checked along with the content.
 */
#include "common/text.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "tests/support/expect.h"
#include "tests/support/statement_log.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <map>

using namespace varnik;

namespace {

// Fixture for the tests below. conn() asks db::get_db() on each call and keeps no reference of its
// own.
class Customers : public test::DataDirTest {
protected:
  db::Connection &conn() { return db::get_db(); }

  // Keeps the order and any duplicates of the rows, so comparing the result also checks the
  // sorting.
  std::vector<std::string> names(const db::Rows &rows) {
    std::vector<std::string> out;
    for (const auto &r : rows) out.push_back(r.text("name"));
    return out;
  }

  // Sets the deletion mark and leaves the row in place. The tests need it because a marked
  // customer must vanish from lists, lookups and searches while the row still exists.
  void mark_deleted(std::int64_t id) {
    db::execute(conn(), "UPDATE customers SET deleted_at = '2024-01-01 10:00:00' WHERE id = ?",
                {id});
  }
};

TEST_F(Customers, CreateTrimsEveryFieldAndStartsUnassigned) {
  auto id = customers::create_customer(conn(), "  Ola Nordmann ", " 22 33 44 55 ", " ola@x.no ",
                                       " Storgata 1 ", " 0155 ", " Oslo ", "\n Ringes tirsdag \n");
  auto c = customers::get_customer(conn(), id);
  // ASSERT ends the test here when there is no row, before the pointer-like result is dereferenced
  // below.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text("name"), "Ola Nordmann");
  EXPECT_EQ(c->text("phone"), "22 33 44 55");
  EXPECT_EQ(c->text("email"), "ola@x.no");
  EXPECT_EQ(c->text("address"), "Storgata 1");
  EXPECT_EQ(c->text("postal_code"), "0155");
  EXPECT_EQ(c->text("city"), "Oslo");
  EXPECT_EQ(c->text("notes"), "Ringes tirsdag");
  // Unassigned is NULL, not a user id of 0 or an empty text.
  EXPECT_TRUE(c->is_null("assigned_user_id"));
  EXPECT_EQ(c->integer("archived"), 0);
  EXPECT_FALSE(c->text("created_at").empty());

  // Only the name is required; fields left out of the call read back as empty text.
  auto bare = customers::get_customer(conn(), customers::create_customer(conn(), "Kari"));
  EXPECT_EQ(bare->text("phone"), "");
  EXPECT_EQ(bare->text("notes"), "");
}

TEST_F(Customers, BlankNameIsRefusedOnCreateAndUpdate) {
  auto id = customers::create_customer(conn(), "Kari", "1");
  // A name of nothing but blanks or a tab is as empty as "" once trimmed, so it has to be refused
  // too.
  for (const std::string name : {"", "   ", "\t"}) {
    EXPECT_THROW_MSG(customers::create_customer(conn(), name, "2"), ValidationError,
                     "Navn må fylles ut.");
    EXPECT_THROW(customers::update_customer(conn(), id, name, "2", "", "", "", "", ""),
                 ValidationError);
  }
  // The list includes archived customers, so a row left behind by a refused create would show
  // here. The phone number below is still "1" and not "2", so a refused update wrote none of its
  // fields.
  EXPECT_EQ(names(customers::list_customers(conn(), true)), (std::vector<std::string>{"Kari"}));
  EXPECT_EQ(customers::get_customer(conn(), id)->text("phone"), "1");
}

TEST_F(Customers, UpdateSetsTheSevenFieldsAndKeepsArchived) {
  auto id = customers::create_customer(conn(), "Kari", "1", "k@x.no", "Vei 2", "5003", "Bergen",
                                       "gammel");
  // Archived before the update, so that an update which reset the flag would be caught by the
  // check on `archived` below.
  customers::archive_customer(conn(), id);
  customers::update_customer(conn(), id, " Kari Hansen ", " 9 ", "", " Vei 3", "5004 ", "Bergen",
                             " ny ");
  auto c = customers::get_customer(conn(), id);
  EXPECT_EQ(c->text("name"), "Kari Hansen");
  EXPECT_EQ(c->text("phone"), "9");
  EXPECT_EQ(c->text("email"), "");
  EXPECT_EQ(c->text("address"), "Vei 3");
  EXPECT_EQ(c->text("postal_code"), "5004");
  EXPECT_EQ(c->text("notes"), "ny");
  EXPECT_EQ(c->integer("archived"), 1);
  customers::update_customer(conn(), 987654, "Ingen", "", "", "", "", "", ""); // changes nothing
  // The only customer is archived, hence the `true`. A size of 1 shows that updating an unknown id
  // neither threw nor inserted a row.
  EXPECT_EQ(customers::list_customers(conn(), true).size(), 1u);
}

TEST_F(Customers, ListIsByteOrderedAndLeavesOutArchivedAndDeleted) {
  for (const std::string name :
       {"øyvind", "Åse", "bjørn", "Anders", "Ærlig", "Zorro", "Øst", "anders", "Anders"})
    customers::create_customer(conn(), name);
  auto archived = customers::create_customer(conn(), "Arkivert");
  customers::archive_customer(conn(), archived);
  auto deleted = customers::create_customer(conn(), "Borte");
  mark_deleted(deleted);

  // Sorting goes by UTF-8 bytes, not by the Norwegian alphabet. Capitals come before small
  // letters, so Zorro precedes anders, and the letters beyond ASCII follow all of those: Å is C3
  // 85, Æ is C3 86, Ø is C3 98 and ø is C3 B8. The two customers named Anders both stay.
  EXPECT_EQ(names(customers::list_customers(conn())),
            (std::vector<std::string>{"Anders", "Anders", "Zorro", "anders", "bjørn", "Åse",
                                      "Ærlig", "Øst", "øyvind"}));
  auto all = names(customers::list_customers(conn(), true));
  // Nine names from the loop and the archived one; the deleted customer is left out even when
  // archived ones are asked for.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_NE(std::find(all.begin(), all.end(), "Arkivert"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "Borte"), all.end());

  // A lookup by id still finds an archived customer, but treats a deleted one like an id that was
  // never used.
  EXPECT_TRUE(customers::get_customer(conn(), archived));
  EXPECT_FALSE(customers::get_customer(conn(), deleted));
  EXPECT_FALSE(customers::get_customer(conn(), 987654));
}

TEST_F(Customers, SellerIsShownEvenWhenDeactivated) {
  db::execute(conn(), "INSERT INTO users (username, display_name, password_hash, active) "
                      "VALUES ('per', 'Per Selger', 'x', 0)");
  // Has to be read before the next insert on this connection, since creating a customer would
  // replace the value.
  auto per = db::last_insert_id(conn());
  auto assigned = customers::create_customer(conn(), "Kari");
  db::execute(conn(), "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {per, assigned});
  auto loose = customers::create_customer(conn(), "Ola");

  auto seller = customers::assigned_seller(conn(), *customers::get_customer(conn(), assigned));
  ASSERT_TRUE(seller);
  EXPECT_EQ(seller->text("display_name"), "Per Selger");
  // A customer without a seller gives an empty result, not an error.
  EXPECT_FALSE(customers::assigned_seller(conn(), *customers::get_customer(conn(), loose)));
}

TEST_F(Customers, SearchFindsAnyPartOfTheContactFields) {
  customers::create_customer(conn(), "Ærlige Åsmund Øvrebø", "+47 915 50 123", "ASMUND@Epost.no",
                             "Fjellveien 4", "3050", "Mjøndalen", "Flytter fra İSTANBUL");
  auto kari = customers::create_customer(conn(), "Kari Hansen", "22334455", "kari@hansen.no",
                                         "Storgata 1", "0155", "Oslo");
  auto archived = customers::create_customer(conn(), "Kari Arkiv", "22334455");
  customers::archive_customer(conn(), archived);
  // The archived and the deleted customer share their number and first name with Kari Hansen, so a
  // search that let either through would return an extra name in several cases.
  mark_deleted(customers::create_customer(conn(), "Kari Borte", "22334455"));

  // Phone numbers match without regard to spaces: "915 501" finds "+47 915 50 123" because its
  // digits contain 915501. A leading +47 in the query also finds "22334455", which is stored
  // without it. "%" and "_" are ordinary characters and not LIKE wildcards, so they find nothing
  // here. "istanbul" finds the note with İSTANBUL, so the dotted capital İ folds to a match for i.
  struct Case {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"", {"Kari Hansen", "Ærlige Åsmund Øvrebø"}},
      {"   ", {"Kari Hansen", "Ærlige Åsmund Øvrebø"}},
      {"ærlige åsmund", {"Ærlige Åsmund Øvrebø"}},
      {"ØVREBØ", {"Ærlige Åsmund Øvrebø"}},
      {"91550", {"Ærlige Åsmund Øvrebø"}},
      {"915 501", {"Ærlige Åsmund Øvrebø"}},
      {"22 33", {"Kari Hansen"}},
      {"asmund@epost", {"Ærlige Åsmund Øvrebø"}},
      {"fjellVEIEN", {"Ærlige Åsmund Øvrebø"}},
      {"0155", {"Kari Hansen"}},
      {"MJØNDALEN", {"Ærlige Åsmund Øvrebø"}},
      {" oslo ", {"Kari Hansen"}},
      {"Bergen", {}},
      {"%", {}},
      {"_", {}},
      {"+47 2233 4455", {"Kari Hansen"}},
      {"+47 915 50", {"Ærlige Åsmund Øvrebø"}},
      {"ka", {"Kari Hansen"}},
      {"istanbul", {"Ærlige Åsmund Øvrebø"}},
      {"øv", {"Ærlige Åsmund Øvrebø"}},
      {"bø", {"Ærlige Åsmund Øvrebø"}},
  };
  // The register's pages find the same (from the search index where the query allows it).
  auto paged = [&](const std::string &query) {
    db::Rows rows;
    // The callback gets one row at a time, and push_back copies it so that it outlives the call.
    customers::search_customers_page(conn(), query, {}, 0, 100,
                                     [&](db::Row &row) { rows.push_back(row); });
    return names(rows);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(customers::search_customers(conn(), c.query)), c.found);
    // Blank queries are compared only through search_customers, where they list every customer
    // that is neither archived nor deleted.
    if (!text::trim(c.query).empty()) {
      EXPECT_EQ(paged(c.query), c.found);
    }
  }

  // The index follows every change of a customer's fields.
  customers::update_customer(conn(), kari, "Kari Hansen", "22334455", "kari@hansen.no",
                             "Storgata 1", "0155", "Drammen", "Ringes om kvelden");
  // The old city must be gone from the index as well as the new one added; an index that only
  // gained text would still find Kari under "oslo".
  EXPECT_EQ(paged("oslo"), std::vector<std::string>{});
  EXPECT_EQ(paged("drammen"), std::vector<std::string>{"Kari Hansen"});
  EXPECT_EQ(paged("kvelden"), std::vector<std::string>{"Kari Hansen"});
  // The program itself never removes a customer's row, but what removes one leaves no text.
  db::execute(conn(), "DELETE FROM customer_history WHERE customer_id = ?", {kari});
  // The history rows that name the customer were removed just before, so nothing there refers to
  // the row when it goes.
  db::execute(conn(), "DELETE FROM customers WHERE id = ?", {kari});
  // Archived and deleted customers count on both sides. The index therefore keeps their text too,
  // and it is the search that has to leave them out.
  EXPECT_EQ(test::count_rows(conn(), "customer_search"), test::count_rows(conn(), "customers"));
  EXPECT_EQ(paged("drammen"), std::vector<std::string>{});
}

// The search index folds letter case by a table of its own, the search by small letters. Every
// character that either folds (all of Unicode's cased letters, and the few the index alone
// folds, as a trigram index of every code point shows) stands in a customer's name; a search for
// its small letter alone, with the letter after it, and inside the name finds through the index
// exactly the customers the search's rule finds.
TEST_F(Customers, TheSearchIndexServesEveryLetterTheSearchFolds) {
  // The index's own folding of each code point, read back from an index of them all.
  db::execute(conn(), "CREATE VIRTUAL TABLE temp.probe USING fts5(body, "
                      "tokenize = 'trigram case_sensitive 0')");
  // The `instance` form of fts5vocab gives one row per occurrence of a term with the rowid of its
  // document. As each rowid is a code point, `doc` tells which character a term came from.
  db::execute(conn(),
              "CREATE VIRTUAL TABLE temp.probe_terms USING fts5vocab(temp, probe, instance)");
  // Covers code points 128 to 131071 without 55296 to 57343, the surrogates, which are not
  // characters. Each is written three times because a trigram term needs three characters, so
  // every row yields one term.
  db::execute(conn(), "WITH RECURSIVE n(cp) AS (SELECT 128 UNION ALL SELECT cp + 1 FROM n "
                      "WHERE cp < 131071) INSERT INTO temp.probe (rowid, body) "
                      "SELECT cp, char(cp, cp, cp) FROM n WHERE cp < 55296 OR cp >= 57344");
  std::vector<std::string> letters;
  db::query_each(conn(), "SELECT doc, term FROM temp.probe_terms", {}, [&](db::Row &row) {
    std::string ch = text::utf8(static_cast<char32_t>(row.integer("doc")));
    // A letter is kept when text::lower changes it or when the index stored something other than
    // three unchanged copies, so folding on either side is enough.
    if (text::lower(ch) != ch || row.text("term") != ch + ch + ch) letters.push_back(ch);
  });
  // Guards against a probe that comes back nearly empty, which would leave the loops below with
  // little to check.
  ASSERT_GT(letters.size(), 1400u);

  // One transaction for all the inserts, as each would otherwise be committed by itself.
  db::execute(conn(), "BEGIN");
  std::vector<std::pair<std::string, std::string>> named; // the name and the rule's form of it
  for (const auto &letter : letters) {
    std::string name = "Kx" + letter + "yz";
    // A plain INSERT, without create_customer, so the index has to pick up rows however they are
    // written.
    db::execute(conn(), "INSERT INTO customers (name) VALUES (?)", {name});
    named.emplace_back(name, text::lower(name));
  }
  db::execute(conn(), "COMMIT");

  // The rule on customers that have nothing but a name: the query's small letters in the name's.
  auto by_rule = [&](const std::string &query) {
    std::vector<std::string> found;
    std::string needle = text::lower(query);
    for (const auto &[name, small] : named)
      if (small.find(needle) != std::string::npos) found.push_back(name);
    // Both helpers sort by bytes, so only the set of customers is compared and not the order of
    // the page.
    std::sort(found.begin(), found.end());
    return found;
  };
  auto by_index = [&](const std::string &query) {
    std::vector<std::string> found;
    // The page has to hold every match, because by_rule has no limit and a cut page would look
    // like a difference.
    customers::search_customers_page(conn(), query, {}, 0, 5000,
                                     [&](db::Row &row) { found.push_back(row.text("name")); });
    std::sort(found.begin(), found.end());
    return found;
  };
  int wrong = 0;
  for (const auto &letter : letters) {
    std::string small = text::lower(letter);
    // Queries of one, two and five characters when the small form is a single one, which puts them
    // on both sides of the three that a trigram needs.
    for (const auto &query : {small, small + "y", "kx" + small + "yz"}) {
      auto expected = by_rule(query);
      // An empty expectation counts as a failure as well: the letter's own customer should always
      // match, and two empty lists would otherwise agree.
      if (by_index(query) == expected && !expected.empty()) continue;
      ADD_FAILURE() << "the index and the rule differ on " << query << " (the letter " << letter
                    << ")";
      // Twenty differences are enough to show a pattern; a broad mismatch would otherwise print
      // thousands of lines.
      if (++wrong == 20) return;
    }
  }
}

// Searches in Norwegian and other letters, of one letter and more, in the register's fields and
// the phone number: the index gives what the rule gives, and no search reads the whole register.
TEST_F(Customers, ShortAndNonAsciiSearchesFindWhatTheRuleFindsFromTheIndex) {
  customers::create_customer(conn(), "Åse Ærø", "+47 915 50 123", "aase@epost.no", "Øvre gate 2",
                             "3050", "Mjøndalen");
  customers::create_customer(conn(), "Kåre Sørli", "22 33 44 55", "", "", "9990", "Båtsfjord");
  customers::create_customer(conn(), "Jürgen Straße", "0047 40 00 00 01", "", "", "", "Kiel");
  customers::create_customer(conn(), "Σωκράτης Παπαδόπουλος", "", "", "", "", "Αθήνα",
                             "Ringes før ni");
  customers::create_customer(conn(), "İlknur Işık", "", "", "", "", "İzmir");
  customers::create_customer(conn(), "ᏣᎳᎩ Ꭰꮃ", "", "", "", "", "", "Cherokee");
  customers::create_customer(conn(), "Long ſ µ", "", "", "", "", "");
  customers::create_customer(conn(), "A", "1");
  // Archived, so the queries for "å" and "åse" must not return it.
  customers::archive_customer(conn(), customers::create_customer(conn(), "Åse Arkiv"));

  const char *queries[] = {"å",  "Å",   "æ",  "ø",      "Ø",       "ær",   "sø",  "ÅSE",  "ü",  "ß",
                           "ss", "s",   "σ",  "ς",      "Σ",       "ΑΘ",   "θή",  "i",    "İ",  "ı",
                           "iz", "ꮳ", "Ꮳ",  "ꭰꮃ", "ſ",       "µ",    "μ",   "a",    "A",  "1",
                           "9",  "99",  "+4", "+47 9",  "0047",    "4 0",  "915", "15 5", "50", "@",
                           "\"", "%",   "_",  "øre",    "båtsfjo", "kiel", "ring"};
  std::map<std::string, std::pair<std::vector<std::string>, std::int64_t>> paged;
  // Starts after the customers are written and records the paged searches that follow.
  test::StatementLog log(conn());
  for (const char *query : queries) {
    // The references point into the map entry, so the callback fills `found` in place while the
    // call's return value becomes `total`.
    auto &[found, total] = paged[query];
    total = customers::search_customers_page(
        conn(), query, {}, 0, 100, [&](db::Row &row) { found.push_back(row.text("name")); });
  }
  // A seller filter may give a different statement, so its plan is checked too; the rows
  // themselves do not matter.
  customers::search_customers_page(conn(), "ø", {.assigned_user_id = 1}, 0, 100, [](db::Row &) {});
  // The register's rows are read by their ids, the candidates the index gave.
  auto plans = log.plan_lines("FROM customers");
  // With no recorded plans the loop below would pass without checking anything.
  ASSERT_FALSE(plans.empty());
  for (const auto &line : plans) EXPECT_FALSE(line.starts_with("SCAN customers")) << line;

  // Comes after the plans were taken, so the statements of search_customers are not among those
  // held to the rule.
  for (const char *query : queries) {
    SCOPED_TRACE(query);
    const auto &[found, total] = paged[query];
    EXPECT_EQ(found, names(customers::search_customers(conn(), query)));
    // All matches fit on one page here, so the total must equal the rows handed out.
    EXPECT_EQ(total, static_cast<std::int64_t>(found.size()));
  }
  // The third customer matches only through the note "Ringes før ni". The order is by bytes again:
  // K, then Å (C3 85), then Σ (CE A3).
  EXPECT_EQ(names(customers::search_customers(conn(), "ø")),
            (std::vector<std::string>{"Kåre Sørli", "Åse Ærø", "Σωκράτης Παπαδόπουλος"}));
  EXPECT_EQ(names(customers::search_customers(conn(), "ꮳ")),
            std::vector<std::string>{"ᏣᎳᎩ Ꭰꮃ"});
}

TEST_F(Customers, OverviewGroupsRunsOfOneSellerAndPutsTheUnassignedLast) {
  auto seller = [&](const std::string &username, const std::string &name) {
    // The id is read straight after the user is created, before another insert can replace it.
    user_auth::create_user(conn(), username, name, std::string("passord123"));
    return db::last_insert_id(conn());
  };
  // Without a seller id the customer stays unassigned. The note carries the name so that a row can
  // be traced back to its customer further down.
  auto give = [&](const std::string &name, std::optional<std::int64_t> seller_id) {
    auto id = customers::create_customer(conn(), name, "", "", "", "", "", "Notat om " + name);
    if (seller_id)
      db::execute(conn(), "UPDATE customers SET assigned_user_id = ? WHERE id = ?",
                  {*seller_id, id});
    return id;
  };
  // Two sellers share a display name; each still has one group of their own.
  auto kari1 = seller("kari1", "Kari");
  auto kari2 = seller("kari2", "Kari");
  auto anders = seller("anders", "Anders");
  auto anna = give("Anna", kari1);
  give("Berit", kari2);
  give("Cecilie", kari1);
  give("Per", anders);
  give("Ola", std::nullopt);
  give("Nils", std::nullopt);
  // Neither the archived nor the deleted customer may show up in the groups or be counted in the
  // sizes.
  customers::archive_customer(conn(), give("Arkivert", kari1));
  mark_deleted(give("Slettet", std::nullopt));
  // The seller who left keeps their customers under their name.
  user_auth::set_user_active(conn(), anders, false);
  db::execute(conn(),
              "INSERT INTO customer_intake_forms (customer_id, conversation_date) VALUES (?, ?)",
              {anna, "2024-03-05"});

  auto groups = customers::list_customers_grouped_by_seller(conn());
  std::vector<std::pair<std::string, std::vector<std::string>>> shape;
  for (const auto &g : groups) shape.push_back({g.seller_name, names(g.customers)});
  // Groups are sorted by display name and customers by name within each. Grouping by display name
  // alone would merge the two sellers called Kari into Anna, Berit, Cecilie; grouping by user
  // keeps Berit apart.
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"Anders", {"Per"}},
                       {"Kari", {"Anna", "Cecilie"}},
                       {"Kari", {"Berit"}},
                       {"Ufordelt", {"Nils", "Ola"}},
                   }));

  std::vector<std::pair<std::string, std::int64_t>> sizes;
  // The username tells the two Karis apart. For the unassigned both names are empty, which gives
  // the last entry its "".
  for (const auto &c : customers::seller_counts(conn()))
    sizes.push_back({c.username.empty() ? c.display_name : c.username, c.customers});
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"anders", 1}, {"kari1", 2}, {"kari2", 1}, {"", 2}}));

  // Group 1 belongs to kari1. Its rows carry the customer's own columns together with the seller's
  // name and the date from the intake form.
  const auto &first = groups[1].customers[0];
  EXPECT_EQ(first.text("notes"), "Notat om Anna");
  EXPECT_EQ(first.integer("assigned_user_id"), kari1);
  EXPECT_EQ(first.text("assigned_display_name"), "Kari");
  EXPECT_EQ(first.text("conversation_date"), "2024-03-05");
  // A customer without an intake form, or without a seller as below, must still be listed, with
  // NULL in the columns that come from the other table.
  EXPECT_TRUE(groups[0].customers[0].is_null("conversation_date")) << "no intake row";
  EXPECT_TRUE(groups[3].customers[0].is_null("assigned_display_name"));
}

} // namespace
