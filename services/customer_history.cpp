#include "services/customer_history.h"

#include <sqlite3.h>

namespace varnik::customer_history {

void record(db::Connection &db, std::int64_t customer_id, std::int64_t user_id,
            const std::string &kind, const std::string &detail) {
  db::Param by = user_id ? db::Param(static_cast<long long>(user_id)) : db::Param(nullptr);
  // Files and follow-ups may name an owner that is no customer; they have no history to add to.
  db::execute(db,
              "INSERT INTO customer_history (customer_id, user_id, kind, detail) "
              "SELECT id, ?, ?, ? FROM customers WHERE id = ?",
              {by, kind, detail, customer_id});
}

db::Rows list(db::Connection &db, std::int64_t customer_id) {
  // Entries of one second keep the order they were written in.
  return db::query(db,
                   "SELECT h.kind, h.detail, h.created_at, u.display_name AS user_name "
                   "FROM customer_history h LEFT JOIN users u ON u.id = h.user_id "
                   "WHERE h.customer_id = ? ORDER BY h.created_at DESC, h.id DESC",
                   {customer_id});
}

// A savepoint nests inside a transaction the caller may have open. Outside one, the change is
// a transaction of its own that takes the write lock first (waiting for other writers as long
// as they need): one that read first and wrote then could find that another connection had
// written in between, and would have to give up.
Change::Change(db::Connection &db)
    : db_(db), own_transaction_(sqlite3_get_autocommit(db.getHandle()) != 0) {
  db_.exec(own_transaction_ ? "BEGIN IMMEDIATE" : "SAVEPOINT customer_change");
}

Change::~Change() {
  if (done_) return;
  try {
    if (own_transaction_) {
      db_.exec("ROLLBACK");
      return;
    }
    db_.exec("ROLLBACK TO customer_change");
    db_.exec("RELEASE customer_change");
  } catch (...) {
    // The connection is closed at the end of the request, which discards the rest.
  }
}

void Change::done() {
  db_.exec(own_transaction_ ? "COMMIT" : "RELEASE customer_change");
  done_ = true;
}

} // namespace varnik::customer_history
