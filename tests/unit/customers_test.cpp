#include "common/text.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;

namespace {

class Customers : public test::DataDirTest {
protected:
  db::Connection &conn() { return db::get_db(); }

  std::vector<std::string> names(const db::Rows &rows) {
    std::vector<std::string> out;
    for (const auto &r : rows) out.push_back(r.text("name"));
    return out;
  }

  void mark_deleted(std::int64_t id) {
    db::execute(conn(), "UPDATE customers SET deleted_at = '2024-01-01 10:00:00' WHERE id = ?",
                {id});
  }
};

TEST_F(Customers, CreateTrimsEveryFieldAndStartsUnassigned) {
  auto id = customers::create_customer(conn(), "  Ola Nordmann ", " 22 33 44 55 ", " ola@x.no ",
                                       " Storgata 1 ", " 0155 ", " Oslo ", "\n Ringes tirsdag \n");
  auto c = customers::get_customer(conn(), id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text("name"), "Ola Nordmann");
  EXPECT_EQ(c->text("phone"), "22 33 44 55");
  EXPECT_EQ(c->text("email"), "ola@x.no");
  EXPECT_EQ(c->text("address"), "Storgata 1");
  EXPECT_EQ(c->text("postal_code"), "0155");
  EXPECT_EQ(c->text("city"), "Oslo");
  EXPECT_EQ(c->text("notes"), "Ringes tirsdag");
  EXPECT_TRUE(c->is_null("assigned_user_id"));
  EXPECT_EQ(c->integer("archived"), 0);
  EXPECT_FALSE(c->text("created_at").empty());

  auto bare = customers::get_customer(conn(), customers::create_customer(conn(), "Kari"));
  EXPECT_EQ(bare->text("phone"), "");
  EXPECT_EQ(bare->text("notes"), "");
}

TEST_F(Customers, BlankNameIsRefusedOnCreateAndUpdate) {
  auto id = customers::create_customer(conn(), "Kari", "1");
  for (const std::string name : {"", "   ", "\t"}) {
    EXPECT_THROW_MSG(customers::create_customer(conn(), name, "2"), ValidationError,
                     "Navn må fylles ut.");
    EXPECT_THROW(customers::update_customer(conn(), id, name, "2", "", "", "", "", ""),
                 ValidationError);
  }
  EXPECT_EQ(names(customers::list_customers(conn(), true)), (std::vector<std::string>{"Kari"}));
  EXPECT_EQ(customers::get_customer(conn(), id)->text("phone"), "1");
}

TEST_F(Customers, UpdateSetsTheSevenFieldsAndKeepsArchived) {
  auto id = customers::create_customer(conn(), "Kari", "1", "k@x.no", "Vei 2", "5003", "Bergen",
                                       "gammel");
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

  EXPECT_EQ(names(customers::list_customers(conn())),
            (std::vector<std::string>{"Anders", "Anders", "Zorro", "anders", "bjørn", "Åse",
                                      "Ærlig", "Øst", "øyvind"}));
  auto all = names(customers::list_customers(conn(), true));
  EXPECT_EQ(all.size(), 10u);
  EXPECT_NE(std::find(all.begin(), all.end(), "Arkivert"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "Borte"), all.end());

  EXPECT_TRUE(customers::get_customer(conn(), archived));
  EXPECT_FALSE(customers::get_customer(conn(), deleted));
  EXPECT_FALSE(customers::get_customer(conn(), 987654));
}

TEST_F(Customers, SellerIsShownEvenWhenDeactivated) {
  db::execute(conn(), "INSERT INTO users (username, display_name, password_hash, active) "
                      "VALUES ('per', 'Per Selger', 'x', 0)");
  auto per = db::last_insert_id(conn());
  auto assigned = customers::create_customer(conn(), "Kari");
  db::execute(conn(), "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {per, assigned});
  auto loose = customers::create_customer(conn(), "Ola");

  auto seller = customers::assigned_seller(conn(), *customers::get_customer(conn(), assigned));
  ASSERT_TRUE(seller);
  EXPECT_EQ(seller->text("display_name"), "Per Selger");
  EXPECT_FALSE(customers::assigned_seller(conn(), *customers::get_customer(conn(), loose)));
}

TEST_F(Customers, SearchFindsAnyPartOfTheContactFields) {
  customers::create_customer(conn(), "Ærlige Åsmund Øvrebø", "+47 915 50 123", "ASMUND@Epost.no",
                             "Fjellveien 4", "3050", "Mjøndalen", "Flytter fra İSTANBUL");
  auto kari = customers::create_customer(conn(), "Kari Hansen", "22334455", "kari@hansen.no",
                                         "Storgata 1", "0155", "Oslo");
  auto archived = customers::create_customer(conn(), "Kari Arkiv", "22334455");
  customers::archive_customer(conn(), archived);
  mark_deleted(customers::create_customer(conn(), "Kari Borte", "22334455"));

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
    customers::search_customers_page(conn(), query, {}, 0, 100,
                                     [&](db::Row &row) { rows.push_back(row); });
    return names(rows);
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(customers::search_customers(conn(), c.query)), c.found);
    if (!text::trim(c.query).empty()) {
      EXPECT_EQ(paged(c.query), c.found);
    }
  }

  // The index follows every change of a customer's fields.
  customers::update_customer(conn(), kari, "Kari Hansen", "22334455", "kari@hansen.no",
                             "Storgata 1", "0155", "Drammen", "Ringes om kvelden");
  EXPECT_EQ(paged("oslo"), std::vector<std::string>{});
  EXPECT_EQ(paged("drammen"), std::vector<std::string>{"Kari Hansen"});
  EXPECT_EQ(paged("kvelden"), std::vector<std::string>{"Kari Hansen"});
  // The program itself never removes a customer's row, but what removes one leaves no text.
  db::execute(conn(), "DELETE FROM customer_history WHERE customer_id = ?", {kari});
  db::execute(conn(), "DELETE FROM customers WHERE id = ?", {kari});
  EXPECT_EQ(test::count_rows(conn(), "customer_search"), test::count_rows(conn(), "customers"));
  EXPECT_EQ(paged("drammen"), std::vector<std::string>{});
}

// The search index folds letter case by its own table; where the search uses it, that must
// never lose a customer the search's own rule finds. Every character whose small letter is a
// Latin letter stands in a name, and the search by that small letter finds it.
TEST_F(Customers, SearchIndexFindsEveryCapitalOfTheLatinLetters) {
  std::vector<std::pair<std::string, std::string>> letters; // the character and its small letter
  for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string small = text::lower(text::utf8(cp));
    if (text::all_below(small, customers::kSearchIndexBelow))
      letters.emplace_back(text::utf8(cp), small);
  }
  ASSERT_GT(letters.size(), 400u);
  db::execute(conn(), "BEGIN");
  for (const auto &[letter, small] : letters)
    db::execute(conn(), "INSERT INTO customers (name) VALUES (?)", {"Kx" + letter + "yz"});
  db::execute(conn(), "COMMIT");

  for (const auto &[letter, small] : letters) {
    std::vector<std::string> found;
    customers::search_customers_page(conn(), "kx" + small + "yz", {}, 0, 1000,
                                     [&](db::Row &row) { found.push_back(row.text("name")); });
    EXPECT_NE(std::find(found.begin(), found.end(), "Kx" + letter + "yz"), found.end())
        << "not found by its small letter: " << letter;
  }
}

TEST_F(Customers, OverviewGroupsRunsOfOneSellerAndPutsTheUnassignedLast) {
  auto seller = [&](const std::string &username, const std::string &name) {
    user_auth::create_user(conn(), username, name, std::string("passord123"));
    return db::last_insert_id(conn());
  };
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
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"Anders", {"Per"}},
                       {"Kari", {"Anna", "Cecilie"}},
                       {"Kari", {"Berit"}},
                       {"Ufordelt", {"Nils", "Ola"}},
                   }));

  std::vector<std::pair<std::string, std::int64_t>> sizes;
  for (const auto &c : customers::seller_counts(conn()))
    sizes.push_back({c.username.empty() ? c.display_name : c.username, c.customers});
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"anders", 1}, {"kari1", 2}, {"kari2", 1}, {"", 2}}));

  const auto &first = groups[1].customers[0];
  EXPECT_EQ(first.text("notes"), "Notat om Anna");
  EXPECT_EQ(first.integer("assigned_user_id"), kari1);
  EXPECT_EQ(first.text("assigned_display_name"), "Kari");
  EXPECT_EQ(first.text("conversation_date"), "2024-03-05");
  EXPECT_TRUE(groups[0].customers[0].is_null("conversation_date")) << "no intake row";
  EXPECT_TRUE(groups[3].customers[0].is_null("assigned_display_name"));
}

} // namespace
