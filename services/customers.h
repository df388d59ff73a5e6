#pragma once
// The customer register: one card per customer with contact details and notes. Archived
// customers leave the lists but keep their pages; a customer with deleted_at set is gone.

#include "storage/db.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnik::customers {

// One run of the overview: consecutive customers of one seller under that seller's name.
struct SellerGroup {
  std::string seller_name; // the seller's display name, or "Ufordelt"
  db::Rows customers; // id, name, notes, assigned_user_id, assigned_display_name, conversation_date
};

// list_customers(db, include_archived): customers not deleted (and not archived unless asked),
// by name in byte order.
db::Rows list_customers(db::Connection &db, bool include_archived = false);
// each_customer(db, include_archived, each): the rows of list_customers, in the same order,
// handed to each one at a time: a page that lists every customer need not hold them all.
void each_customer(db::Connection &db, bool include_archived,
                   const std::function<void(db::Row &)> &each);

// search_customers(db, query): the listed customers with query in any part of name, phone,
// e-mail, address, postal code or city, ignoring letter case and blanks inside phone numbers.
// An empty query lists every customer.
db::Rows search_customers(db::Connection &db, const std::string &query);

// get_customer(db, customer_id): the customer (archived too), or no value when missing or deleted.
std::optional<db::Row> get_customer(db::Connection &db, std::int64_t customer_id);

// create_customer(db, name, phone, email, address, postal_code, city, notes, by_user_id): the
// new id; its history starts with the registration by by_user_id (0: nobody). Every field is
// trimmed; the name must not be blank. Raises ValidationError.
std::int64_t create_customer(db::Connection &db, const std::string &name,
                             const std::string &phone = "", const std::string &email = "",
                             const std::string &address = "", const std::string &postal_code = "",
                             const std::string &city = "", const std::string &notes = "",
                             std::int64_t by_user_id = 0);

// update_customer(db, customer_id, name, phone, email, address, postal_code, city, notes):
// the same rules as create_customer. Raises ValidationError.
void update_customer(db::Connection &db, std::int64_t customer_id, const std::string &name,
                     const std::string &phone, const std::string &email, const std::string &address,
                     const std::string &postal_code, const std::string &city,
                     const std::string &notes);

// archive_customer(db, customer_id, by_user_id): hides the customer from the lists; its card
// still opens. restore_customer brings it back. Each notes in the history who did it (0:
// nobody), when it changed anything.
void archive_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id = 0);
void restore_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id = 0);

// count_archived(db) / list_archived(db, limit, offset): the archived customers that are not
// deleted, by name in byte order, a page at a time.
std::int64_t count_archived(db::Connection &db);
db::Rows list_archived(db::Connection &db, int limit, std::int64_t offset);

// assigned_seller(db, customer): the display_name of the customer's assigned user, active or
// not, or no value while the customer is unassigned.
std::optional<db::Row> assigned_seller(db::Connection &db, const db::Row &customer);

// list_customers_grouped_by_seller(db): every listed customer under its seller: customers with
// a seller first, by the seller's display name, then by customer name; unassigned ones last
// under "Ufordelt". A new group opens wherever the seller changes from one row to the next.
std::vector<SellerGroup> list_customers_grouped_by_seller(db::Connection &db);
// each_customer_by_seller(db, each): the rows of list_customers_grouped_by_seller in the same
// order, handed to each one at a time; `group` is the seller's name when the row opens a new
// group, else null.
void each_customer_by_seller(db::Connection &db,
                             const std::function<void(db::Row &, const std::string *group)> &each);

} // namespace varnik::customers
