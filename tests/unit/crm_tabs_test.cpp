#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/errors.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;

namespace {

class CrmTabs : public test::DataDirTest {
protected:
  db::Connection &conn() { return db::get_db(); }

  std::int64_t user(const std::string &name) {
    db::execute(conn(),
                "INSERT INTO users (username, display_name, password_hash) VALUES (?, ?, 'x')",
                {name, name});
    return db::last_insert_id(conn());
  }

  std::vector<std::string> tab_names(std::int64_t user_id) {
    std::vector<std::string> out;
    for (const auto &t : crm_tabs::list_tabs(conn(), user_id)) out.push_back(t.text("name"));
    return out;
  }

  std::int64_t tab_id(std::int64_t user_id, std::size_t index) {
    return crm_tabs::list_tabs(conn(), user_id).at(index).integer("id");
  }

  // Where each customer shows on the board: "tab name: customer, customer" per non-empty tab.
  std::vector<std::string> board(std::int64_t user_id) {
    std::vector<std::string> out;
    for (const auto &t : crm_tabs::tabs_with_customers(conn(), user_id)) {
      if (t.customers.empty()) continue;
      std::string line = t.tab.text("name") + ":";
      for (const auto &c : t.customers) line += " " + c.text("name");
      out.push_back(line);
    }
    return out;
  }

  std::int64_t filings() { return test::count_rows(conn(), "customer_tabs"); }
};

TEST_F(CrmTabs, FirstBoardCreatesTheSixDefaultsOnceInOrder) {
  auto ola = user("ola");
  EXPECT_TRUE(crm_tabs::list_tabs(conn(), ola).empty()); // listing creates nothing
  auto first = crm_tabs::tabs_with_customers(conn(), ola);
  ASSERT_EQ(first.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(first[i].tab.text("name"), crm_tabs::DEFAULT_TAB_NAMES[i]);
    EXPECT_EQ(first[i].tab.integer("sort_order"), i);
    EXPECT_EQ(first[i].tab.integer("user_id"), ola);
  }
  crm_tabs::tabs_with_customers(conn(), ola);
  crm_tabs::ensure_default_tabs(conn(), ola);
  EXPECT_EQ(crm_tabs::list_tabs(conn(), ola).size(), 6u);
}

TEST_F(CrmTabs, DefaultsOnlyWhileTheUserHasNoTab) {
  auto ola = user("ola");
  crm_tabs::create_tab(conn(), ola, "Egen");
  crm_tabs::ensure_default_tabs(conn(), ola);
  EXPECT_EQ(tab_names(ola), (std::vector<std::string>{"Egen"}));
}

TEST_F(CrmTabs, NewTabsGoLastAndReuseTheTopPlaceAfterItIsDeleted) {
  auto ola = user("ola");
  crm_tabs::ensure_default_tabs(conn(), ola);
  auto extra = crm_tabs::create_tab(conn(), ola, "  Vunnet  ");
  auto tabs = crm_tabs::list_tabs(conn(), ola);
  EXPECT_EQ(tabs.back().integer("id"), extra);
  EXPECT_EQ(tabs.back().text("name"), "Vunnet");
  EXPECT_EQ(tabs.back().integer("sort_order"), 6);

  crm_tabs::delete_tab(conn(), ola, tab_id(ola, 2)); // a gap in the middle stays a gap
  crm_tabs::delete_tab(conn(), ola, extra);
  auto again = crm_tabs::create_tab(conn(), ola, "Tapt");
  EXPECT_NE(again, extra); // ids are never reused
  EXPECT_EQ(crm_tabs::list_tabs(conn(), ola).back().integer("sort_order"), 6);
}

TEST_F(CrmTabs, SameSortOrderFallsBackToId) {
  auto ola = user("ola");
  db::execute(conn(), "INSERT INTO tabs (user_id, name, sort_order) VALUES (?, 'B', 1)", {ola});
  db::execute(conn(), "INSERT INTO tabs (user_id, name, sort_order) VALUES (?, 'A', 1)", {ola});
  db::execute(conn(), "INSERT INTO tabs (user_id, name, sort_order) VALUES (?, 'C', 0)", {ola});
  EXPECT_EQ(tab_names(ola), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(CrmTabs, BlankAndRepeatedNamesAreRefused) {
  auto ola = user("ola");
  crm_tabs::ensure_default_tabs(conn(), ola);
  for (const std::string name : {"", "   ", "\t\n"}) {
    EXPECT_THROW_MSG(crm_tabs::create_tab(conn(), ola, name), ValidationError,
                     "Navn på fane må fylles ut.");
    EXPECT_THROW(crm_tabs::rename_tab(conn(), ola, tab_id(ola, 0), name), ValidationError);
  }
  EXPECT_THROW(crm_tabs::create_tab(conn(), ola, "Kvalifisering"), ValidationError);
  EXPECT_THROW(crm_tabs::rename_tab(conn(), ola, tab_id(ola, 0), " kvalifisering "),
               ValidationError);
  auto names = tab_names(ola);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Kvalifisering"), 1);
}

TEST_F(CrmTabs, FilingMovesTheCustomerAndNeverShowsItTwice) {
  auto ola = user("ola");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 0));
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 3));
  EXPECT_EQ(board(ola), (std::vector<std::string>{"Løsningsdesign: Berit"}));
  EXPECT_EQ(crm_tabs::filed_tab(conn(), ola, kunde)->integer("id"), tab_id(ola, 3));
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 3)); // same tab again
  EXPECT_EQ(filings(), 1);
}

TEST_F(CrmTabs, AnotherUsersTabIsRefusedAndTheEarlierFilingStays) {
  auto ola = user("ola");
  auto kari = user("kari");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::ensure_default_tabs(conn(), kari);
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 1));
  for (std::int64_t foreign : {tab_id(kari, 2), std::int64_t{0}, std::int64_t{987654}}) {
    EXPECT_THROW_MSG(crm_tabs::assign_customer_to_tab(conn(), ola, kunde, foreign), ValidationError,
                     "Fanen finnes ikke.");
  }
  EXPECT_EQ(board(ola), (std::vector<std::string>{"Første kundesamtale: Berit"}));
  EXPECT_TRUE(board(kari).empty());
}

TEST_F(CrmTabs, UnknownCustomerIsRefusedAndTheEarlierFilingStays) {
  auto ola = user("ola");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 1));
  EXPECT_THROW(crm_tabs::assign_customer_to_tab(conn(), ola, 4242, tab_id(ola, 2)), std::exception);
  EXPECT_EQ(board(ola), (std::vector<std::string>{"Første kundesamtale: Berit"}));
}

TEST_F(CrmTabs, TwoUsersFileIndependently) {
  auto ola = user("ola");
  auto kari = user("kari");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::ensure_default_tabs(conn(), kari);
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 0));
  crm_tabs::assign_customer_to_tab(conn(), kari, kunde, tab_id(kari, 4));
  EXPECT_EQ(board(ola), (std::vector<std::string>{"Første kontakt: Berit"}));
  EXPECT_EQ(board(kari), (std::vector<std::string>{"Verdi og risiko: Berit"}));

  crm_tabs::remove_customer_from_tabs(conn(), ola, kunde);
  EXPECT_TRUE(board(ola).empty());
  EXPECT_EQ(board(kari), (std::vector<std::string>{"Verdi og risiko: Berit"}));
}

TEST_F(CrmTabs, AnotherUsersTabCannotBeRenamedOrDeleted) {
  auto ola = user("ola");
  auto kari = user("kari");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), kari);
  auto karis = tab_id(kari, 0);
  crm_tabs::assign_customer_to_tab(conn(), kari, kunde, karis);
  crm_tabs::rename_tab(conn(), ola, karis, "Kapret");
  crm_tabs::delete_tab(conn(), ola, karis);
  crm_tabs::delete_tab(conn(), ola, 987654);
  EXPECT_EQ(tab_names(kari).front(), "Første kontakt");
  EXPECT_EQ(board(kari), (std::vector<std::string>{"Første kontakt: Berit"}));
}

TEST_F(CrmTabs, DeletingEveryTabBringsTheDefaultsBackEmpty) {
  auto ola = user("ola");
  auto kunde = customers::create_customer(conn(), "Berit");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::assign_customer_to_tab(conn(), ola, kunde, tab_id(ola, 5));
  for (const auto &t : crm_tabs::list_tabs(conn(), ola))
    crm_tabs::delete_tab(conn(), ola, t.integer("id"));
  EXPECT_EQ(filings(), 0);
  EXPECT_TRUE(crm_tabs::list_tabs(conn(), ola).empty());
  auto tabs = crm_tabs::tabs_with_customers(conn(), ola);
  ASSERT_EQ(tabs.size(), 6u);
  EXPECT_TRUE(board(ola).empty());
  EXPECT_TRUE(customers::get_customer(conn(), kunde)); // the customer itself is untouched
}

TEST_F(CrmTabs, BoardShowsArchivedHidesDeletedAndSortsByBytes) {
  auto ola = user("ola");
  crm_tabs::ensure_default_tabs(conn(), ola);
  auto tab = tab_id(ola, 0);
  for (const std::string name : {"Åse", "berit", "Zara", "Øystein", "Anders", "Ærlig"})
    crm_tabs::assign_customer_to_tab(conn(), ola, customers::create_customer(conn(), name), tab);
  auto archived = customers::create_customer(conn(), "Arkiv");
  customers::archive_customer(conn(), archived);
  crm_tabs::assign_customer_to_tab(conn(), ola, archived, tab);
  auto deleted = customers::create_customer(conn(), "Borte");
  crm_tabs::assign_customer_to_tab(conn(), ola, deleted, tab);
  db::execute(conn(), "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {deleted});

  EXPECT_EQ(board(ola), (std::vector<std::string>{
                            "Første kontakt: Anders Arkiv Zara berit Åse Ærlig Øystein"}));
  EXPECT_EQ(filings(), 8); // the deleted customer's filing is kept, only not shown
}

} // namespace

namespace {

TEST_F(CrmTabs, NewlyAssignedAreTheUsersCustomersOnNoneOfTheirTabs) {
  auto ola = user("ola"), kari = user("kari");
  crm_tabs::ensure_default_tabs(conn(), ola);
  crm_tabs::ensure_default_tabs(conn(), kari);
  auto given = [&](const std::string &name, std::int64_t to) {
    auto id = customers::create_customer(conn(), name);
    db::execute(conn(), "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {to, id});
    return id;
  };
  auto filed = given("Filed", ola);
  crm_tabs::assign_customer_to_tab(conn(), ola, filed, tab_id(ola, 0));
  auto on_karis = given("On Kari's board", ola);
  crm_tabs::assign_customer_to_tab(conn(), kari, on_karis, tab_id(kari, 0));
  customers::archive_customer(conn(), given("Archived", ola));
  auto filed_then_archived = given("Filed, then archived", ola);
  crm_tabs::assign_customer_to_tab(conn(), ola, filed_then_archived, tab_id(ola, 1));
  customers::archive_customer(conn(), filed_then_archived);
  crm_tabs::assign_customer_to_tab(conn(), ola, given("Kari's, on Ola's board", kari),
                                   tab_id(ola, 0));
  db::execute(conn(), "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?",
              {given("Deleted", ola)});
  given("Kari's", kari);
  customers::create_customer(conn(), "Nobody's");
  given("Older", ola);
  given("Newest", ola);

  auto names = [](const crm_tabs::NewlyAssigned &n) {
    std::vector<std::string> out;
    for (const auto &c : n.customers) out.push_back(c.text("name"));
    return out;
  };
  auto all = crm_tabs::newly_assigned(conn(), ola, 10);
  EXPECT_EQ(names(all), (std::vector<std::string>{"Newest", "Older", "On Kari's board"}));
  EXPECT_EQ(all.total, 3);
  auto first = crm_tabs::newly_assigned(conn(), ola, 1);
  EXPECT_EQ(names(first), (std::vector<std::string>{"Newest"}));
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(crm_tabs::newly_assigned(conn(), user("nils"), 10).total, 0);
}

} // namespace
