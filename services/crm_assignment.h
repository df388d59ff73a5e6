#pragma once
// Distribution of customers to sellers: the customers nobody has yet, the users a customer can
// be given to, and the assignment itself. Every active user, administrators too, is a seller.

#include "storage/db.h"

#include <cstdint>
#include <optional>

namespace varnik::crm_assignment {

// list_unassigned_customers(db): customers with no seller, neither archived nor deleted, newest
// first (every column).
db::Rows list_unassigned_customers(db::Connection &db);
// count_unassigned_customers(db) / list_unassigned_page(db, offset, limit): how many
// list_unassigned_customers gives, and its rows from offset on (at most limit; customers
// registered in the same second newest id first, so the pages neither repeat nor skip anyone).
std::int64_t count_unassigned_customers(db::Connection &db);
db::Rows list_unassigned_page(db::Connection &db, std::int64_t offset, std::int64_t limit);

// list_sellers(db): id, username, display_name and email of every active user, by display name
// in byte order.
db::Rows list_sellers(db::Connection &db);

// get_seller(db, user_id): the seller row of the active user with this id, or no value.
std::optional<db::Row> get_seller(db::Connection &db, std::int64_t user_id);

// What giving a customer to a seller did.
struct Given {
  bool found = false;          // a customer has that id
  bool new_seller = false;     // the customer was not the seller's before
  std::int64_t follow_ups = 0; // open follow-ups that went along to the seller
  explicit operator bool() const { return found; }
};

// assign_customer_to_seller(db, customer_id, seller_id, by_user_id): makes the active user
// seller_id the customer's seller, replacing any earlier one, and notes in the customer's history
// who (by_user_id, 0: nobody) gave it to whom. A new seller also gets the customer's open
// follow-ups, whoever's they were, and finds the customer among the new ones on the board again
// (also one they had taken off it before). Nothing changes when no customer has that id. Raises
// ValidationError when seller_id is not an active user.
Given assign_customer_to_seller(db::Connection &db, std::int64_t customer_id,
                                std::int64_t seller_id, std::int64_t by_user_id = 0);

} // namespace varnik::crm_assignment
