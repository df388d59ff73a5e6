#include "services/crm_assignment.h"

#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customer_history.h"
#include "services/errors.h"

namespace varnik::crm_assignment {

db::Rows list_unassigned_customers(db::Connection &db) {
  return db::query(db,
                   "SELECT * FROM customers WHERE assigned_user_id IS NULL AND deleted_at IS NULL "
                   "AND archived = 0 ORDER BY created_at DESC");
}

std::int64_t count_unassigned_customers(db::Connection &db) {
  return db::query_one(db, "SELECT count(*) AS n FROM customers WHERE assigned_user_id IS NULL "
                           "AND deleted_at IS NULL AND archived = 0")
      ->integer("n");
}

db::Rows list_unassigned_page(db::Connection &db, std::int64_t offset, std::int64_t limit) {
  return db::query(db,
                   "SELECT * FROM customers WHERE assigned_user_id IS NULL AND deleted_at IS NULL "
                   "AND archived = 0 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                   {limit, offset});
}

db::Rows list_sellers(db::Connection &db) {
  // Byte order of the UTF-8 text (SQLite's binary collation), the same on every machine.
  return db::query(db, "SELECT id, username, display_name, email FROM users WHERE active = 1 "
                       "ORDER BY display_name");
}

std::optional<db::Row> get_seller(db::Connection &db, std::int64_t user_id) {
  return db::query_one(db,
                       "SELECT id, username, display_name, email FROM users "
                       "WHERE id = ? AND active = 1",
                       {static_cast<long long>(user_id)});
}

Given assign_customer_to_seller(db::Connection &db, std::int64_t customer_id,
                                std::int64_t seller_id, std::int64_t by_user_id) {
  // The seller's state decides the write, so no one may deactivate them in between.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto seller = get_seller(db, seller_id);
  if (!seller) throw ValidationError("Selgeren finnes ikke.");
  // The earlier seller, active or not, for the history.
  auto before = db::query_one(db,
                              "SELECT c.assigned_user_id, u.display_name FROM customers c "
                              "LEFT JOIN users u ON u.id = c.assigned_user_id WHERE c.id = ?",
                              {static_cast<long long>(customer_id)});
  Given given;
  if (!before) return given;
  given.found = true;
  given.new_seller =
      before->is_null("assigned_user_id") || before->integer("assigned_user_id") != seller_id;
  // The customer's state is not looked at: an archived customer, or one that already has a
  // seller, is given to the new seller all the same.
  db::execute(db, "UPDATE customers SET assigned_user_id = ? WHERE id = ?",
              {static_cast<long long>(seller_id), static_cast<long long>(customer_id)});
  if (!given.new_seller) {
    tx.commit();
    return given;
  }
  std::string name = seller->text("display_name");
  if (before->is_null("assigned_user_id"))
    customer_history::record(db, customer_id, by_user_id, customer_history::kAssigned, name);
  else
    customer_history::record(db, customer_id, by_user_id, customer_history::kReassigned,
                             before->text("display_name") + " → " + name);
  // The work on the customer goes with it: the next contact is the new seller's to make.
  given.follow_ups = calendar_events::give_open_follow_ups(db, customer_id, seller_id);
  crm_tabs::offer_again(db, seller_id, customer_id);
  tx.commit();
  return given;
}

} // namespace varnik::crm_assignment
