#include "services/crm_assignment.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;

namespace {

class Assignment : public test::DataDirTest {
protected:
  db::Connection &conn() { return db::get_db(); }

  std::int64_t user(const std::string &username, const std::string &display_name,
                    const std::string &role = "Bruker") {
    user_auth::create_user(conn(), username, display_name, std::string("passord123"), role,
                           username + "@example.no");
    return db::last_insert_id(conn());
  }

  std::int64_t customer(const std::string &name, const std::string &created_at) {
    auto id = customers::create_customer(conn(), name);
    db::execute(conn(), "UPDATE customers SET created_at = ? WHERE id = ?", {created_at, id});
    return id;
  }

  std::optional<std::int64_t> seller_of(std::int64_t customer_id) {
    auto row =
        db::query_one(conn(), "SELECT assigned_user_id FROM customers WHERE id = ?", {customer_id});
    if (row->is_null("assigned_user_id")) return std::nullopt;
    return row->integer("assigned_user_id");
  }

  static std::vector<std::string> column(const db::Rows &rows, const char *name) {
    std::vector<std::string> out;
    for (const auto &r : rows) out.push_back(r.text(name));
    return out;
  }
};

TEST_F(Assignment, UnassignedAreTheCurrentCustomersWithoutSellerNewestFirst) {
  auto kari = user("kari", "Kari");
  customer("Eldst", "2024-01-01 09:00:00");
  customer("Nyest", "2024-03-01 09:00:00");
  customer("Midt", "2024-02-01 09:00:00");
  auto given = customer("Tildelt", "2024-04-01 09:00:00");
  crm_assignment::assign_customer_to_seller(conn(), given, kari);
  auto archived = customer("Arkivert", "2024-04-01 09:00:00");
  customers::archive_customer(conn(), archived);
  auto deleted = customer("Slettet", "2024-04-01 09:00:00");
  db::execute(conn(), "UPDATE customers SET deleted_at = '2024-04-02 10:00:00' WHERE id = ?",
              {deleted});

  auto rows = crm_assignment::list_unassigned_customers(conn());
  EXPECT_EQ(column(rows, "name"), (std::vector<std::string>{"Nyest", "Midt", "Eldst"}));
  EXPECT_TRUE(rows[0].has("notes")) << "every column";
}

TEST_F(Assignment, SellersAreActiveUsersOfBothRolesInByteOrderWithoutSecrets) {
  for (auto [username, name] : {std::pair{"aase", "Åse"},
                                {"berit", "berit"},
                                {"bjorn", "Bjørn"},
                                {"aerlig", "Ærlig"},
                                {"oyvind", "Øyvind"}})
    user(username, name);
  user("sjef", "Zeta Sjef", "Administrator");
  user_auth::set_user_active(conn(), user("anne", "Anne"), false);

  auto rows = crm_assignment::list_sellers(conn());
  EXPECT_EQ(column(rows, "display_name"),
            (std::vector<std::string>{"Bjørn", "Zeta Sjef", "berit", "Åse", "Ærlig", "Øyvind"}));
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < rows[0].size(); ++i) columns.push_back(rows[0].name(i));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "username", "display_name", "email"}));
}

TEST_F(Assignment, AssigningNeedsAnActiveSellerAndReplacesAnEarlierOne) {
  auto kari = user("kari", "Kari");
  auto per = user("per", "Per", "Administrator");
  auto gone = user("gone", "Borte");
  user_auth::set_user_active(conn(), gone, false);
  auto c = customer("Ola", "2024-01-01 09:00:00");

  for (std::int64_t refused : {gone, std::int64_t{9999}}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW_MSG(crm_assignment::assign_customer_to_seller(conn(), c, refused), ValidationError,
                     "Selgeren finnes ikke.");
    EXPECT_EQ(seller_of(c), std::nullopt);
  }

  EXPECT_TRUE(crm_assignment::assign_customer_to_seller(conn(), c, kari));
  EXPECT_EQ(seller_of(c), kari);
  EXPECT_TRUE(crm_assignment::assign_customer_to_seller(conn(), c, per));
  EXPECT_EQ(seller_of(c), per);

  // An archived customer is given a seller all the same; an id with no customer changes nothing.
  customers::archive_customer(conn(), c);
  EXPECT_TRUE(crm_assignment::assign_customer_to_seller(conn(), c, kari));
  EXPECT_EQ(seller_of(c), kari);
  EXPECT_FALSE(crm_assignment::assign_customer_to_seller(conn(), 9999, kari));
}

} // namespace
