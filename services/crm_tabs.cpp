#include "services/crm_tabs.h"

#include "common/text.h"
#include "services/errors.h"
#include "services/quotes.h"

#include <unordered_map>

namespace varnik::crm_tabs {
namespace {

using SQLite::Transaction;
using SQLite::TransactionBehavior;

std::string required_tab_name(const std::string &name) {
  std::string clean = text::trim(name);
  if (clean.empty()) throw ValidationError("Navn på fane må fylles ut.");
  return clean;
}

// A board's tabs are told apart by name: a second tab of a name the user already has (letter
// case aside) is refused. except_tab_id: the tab being renamed, which may keep its own name.
void check_name_free(db::Connection &db, std::int64_t user_id, const std::string &name,
                     std::int64_t except_tab_id = 0) {
  std::string wanted = text::lower(name);
  for (const auto &tab : db::query(db, "SELECT id, name FROM tabs WHERE user_id = ? AND id <> ?",
                                   {user_id, except_tab_id}))
    if (text::lower(tab.text("name")) == wanted)
      throw ValidationError("Du har allerede en fane som heter «" + tab.text("name") +
                            "». Velg et annet navn.");
}

std::int64_t tab_count(db::Connection &db, std::int64_t user_id) {
  return db::query_one(db, "SELECT COUNT(*) AS n FROM tabs WHERE user_id = ?", {user_id})
      ->integer("n");
}

} // namespace

void ensure_default_tabs(db::Connection &db, std::int64_t user_id) {
  // The common case (the user has tabs) reads only; the write lock is taken only to create.
  if (tab_count(db, user_id) > 0) return;
  // Counting again under the write lock: two first board views at the same moment create one
  // set of tabs, not two.
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  if (tab_count(db, user_id) > 0) return;
  int sort_order = 0;
  for (const auto &name : DEFAULT_TAB_NAMES)
    db::execute(db, "INSERT INTO tabs (user_id, name, sort_order) VALUES (?, ?, ?)",
                {user_id, name, sort_order++});
  tx.commit();
}

db::Rows list_tabs(db::Connection &db, std::int64_t user_id) {
  return db::query(db, "SELECT * FROM tabs WHERE user_id = ? ORDER BY sort_order, id", {user_id});
}

std::int64_t create_tab(db::Connection &db, std::int64_t user_id, const std::string &name) {
  std::string clean = required_tab_name(name);
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  check_name_free(db, user_id, clean);
  // One statement reads the highest place and inserts after it, so two tabs created at the same
  // moment cannot both take the same place.
  db::execute(db,
              "INSERT INTO tabs (user_id, name, sort_order) "
              "SELECT ?, ?, COALESCE(MAX(sort_order) + 1, 0) FROM tabs WHERE user_id = ?",
              {user_id, clean, user_id});
  std::int64_t id = db::last_insert_id(db);
  tx.commit();
  return id;
}

void rename_tab(db::Connection &db, std::int64_t user_id, std::int64_t tab_id,
                const std::string &name) {
  std::string clean = required_tab_name(name);
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  check_name_free(db, user_id, clean, tab_id);
  db::execute(db, "UPDATE tabs SET name = ? WHERE id = ? AND user_id = ?",
              {clean, tab_id, user_id});
  tx.commit();
}

void delete_tab(db::Connection &db, std::int64_t user_id, std::int64_t tab_id) {
  // The filings go first: the foreign key refuses to delete a tab a filing still names.
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  db::execute(db,
              "DELETE FROM customer_tabs WHERE tab_id IN "
              "(SELECT id FROM tabs WHERE id = ? AND user_id = ?)",
              {tab_id, user_id});
  db::execute(db, "DELETE FROM tabs WHERE id = ? AND user_id = ?", {tab_id, user_id});
  tx.commit();
}

void assign_customer_to_tab(db::Connection &db, std::int64_t user_id, std::int64_t customer_id,
                            std::int64_t tab_id) {
  // One transaction: nobody sees the customer unfiled between the delete and the insert, and a
  // refused insert (a customer that does not exist) rolls the delete back, so the earlier
  // filing stays.
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  if (!db::query_one(db, "SELECT id FROM tabs WHERE id = ? AND user_id = ?", {tab_id, user_id}))
    throw ValidationError("Fanen finnes ikke.");
  // Filing again under the same tab keeps the time it was first filed there: the board counts
  // the days a customer has stood in its tab.
  db::execute(db, "DELETE FROM customer_tabs WHERE customer_id = ? AND user_id = ? AND tab_id <> ?",
              {customer_id, user_id, tab_id});
  db::execute(db,
              "INSERT OR IGNORE INTO customer_tabs (customer_id, user_id, tab_id) VALUES (?, ?, ?)",
              {customer_id, user_id, tab_id});
  offer_again(db, user_id, customer_id);
  tx.commit();
}

bool remove_customer_from_tabs(db::Connection &db, std::int64_t user_id, std::int64_t customer_id) {
  Transaction tx(db, TransactionBehavior::IMMEDIATE);
  bool was_filed =
      db::execute(db, "DELETE FROM customer_tabs WHERE customer_id = ? AND user_id = ?",
                  {customer_id, user_id}) > 0;
  // The seller chose to have the customer off the board: it is not offered again as new.
  db::execute(db,
              "INSERT OR IGNORE INTO board_dismissals (user_id, customer_id) "
              "SELECT ?, id FROM customers WHERE id = ?",
              {user_id, customer_id});
  tx.commit();
  return was_filed;
}

void offer_again(db::Connection &db, std::int64_t user_id, std::int64_t customer_id) {
  db::execute(db, "DELETE FROM board_dismissals WHERE user_id = ? AND customer_id = ?",
              {user_id, customer_id});
}

std::vector<BoardTab> tabs_with_customers(db::Connection &db, std::int64_t user_id) {
  ensure_default_tabs(db, user_id);
  std::vector<BoardTab> board;
  std::unordered_map<std::int64_t, std::size_t> place_of_tab;
  for (auto &tab : list_tabs(db, user_id)) {
    place_of_tab[tab.integer("id")] = board.size();
    board.push_back({std::move(tab), {}});
  }
  // One query for the whole board, sorted by name, dealt out to the tabs in that order. Beside
  // the customer, each card has what tells the seller what to do next: the user's nearest open
  // follow-up about the customer, the newest quote still open, and the days since filing; the
  // two lookups per card read an index each (schema step board_card_facts).
  db::Rows filed = db::query(
      db,
      "SELECT c.*, ct.tab_id AS filed_tab_id, d.today, "
      "CAST(julianday(d.today) - julianday(date(ct.updated_at)) AS INTEGER) AS days_in_tab, "
      "(SELECT MIN(e.event_date) FROM calendar_events e WHERE e.customer_id = c.id "
      " AND e.assigned_user_id = ct.user_id AND e.done_at IS NULL) AS next_follow_up, "
      "q.total AS open_quote_total, q.currency AS open_quote_currency "
      "FROM (SELECT date('now', 'localtime') AS today) d "
      "JOIN customer_tabs ct ON ct.user_id = ? "
      "JOIN customers c ON c.id = ct.customer_id "
      "LEFT JOIN quotes q ON q.id = (SELECT o.id FROM quotes o WHERE o.customer_id = c.id "
      " AND o.status IN (?, ?) ORDER BY o.quote_date DESC, o.id DESC LIMIT 1) "
      "WHERE c.deleted_at IS NULL ORDER BY c.name",
      {user_id, quotes::DRAFT, quotes::SENT});
  for (auto &row : filed) {
    auto place = place_of_tab.find(row.integer("filed_tab_id"));
    if (place != place_of_tab.end()) board[place->second].customers.push_back(std::move(row));
  }
  return board;
}

NewlyAssigned newly_assigned(db::Connection &db, std::int64_t user_id, int limit) {
  // The customer's id stands for when it came: no time of assignment is kept. The seller's
  // customers are read newest first from their index until enough are found that are on none
  // of the seller's tabs; only the rows shown are read from the table (a seller may have
  // thousands of customers).
  NewlyAssigned result;
  result.customers =
      db::query(db,
                "SELECT c.id, c.name, c.postal_code, c.city FROM customers c WHERE c.id IN ("
                "SELECT x.id FROM customers x INDEXED BY idx_customers_seller_newest "
                "WHERE x.assigned_user_id = ? AND x.deleted_at IS NULL AND x.archived = 0 "
                "AND NOT EXISTS (SELECT 1 FROM customer_tabs ct WHERE ct.customer_id = x.id "
                "AND ct.user_id = ?) AND NOT EXISTS (SELECT 1 FROM board_dismissals b "
                "WHERE b.customer_id = x.id AND b.user_id = ?) "
                "ORDER BY x.id DESC LIMIT ?) ORDER BY c.id DESC",
                {user_id, user_id, user_id, limit});
  result.total = static_cast<std::int64_t>(result.customers.size());
  if (result.total < limit) return result;
  // All the seller's customers less those filed on the seller's tabs (a customer is filed
  // once per user) and those the seller took off the board (never filed as well, as filing
  // ends it): index counts instead of a look at the tabs for every customer.
  result.total =
      db::query_one(
          db,
          "SELECT (SELECT COUNT(*) FROM customers x INDEXED BY idx_customers_seller_newest "
          "WHERE x.assigned_user_id = ?1 AND x.deleted_at IS NULL AND x.archived = 0) - "
          "(SELECT COUNT(*) FROM customer_tabs ct JOIN customers c ON c.id = "
          "ct.customer_id WHERE ct.user_id = ?2 AND c.assigned_user_id = ?1 "
          "AND c.deleted_at IS NULL AND c.archived = 0) - "
          "(SELECT COUNT(*) FROM board_dismissals b JOIN customers c ON c.id = b.customer_id "
          "WHERE b.user_id = ?2 AND c.assigned_user_id = ?1 "
          "AND c.deleted_at IS NULL AND c.archived = 0) AS n",
          {user_id, user_id})
          ->integer("n");
  return result;
}

std::optional<db::Row> tab_with_count(db::Connection &db, std::int64_t user_id,
                                      std::int64_t tab_id) {
  return db::query_one(db,
                       "SELECT t.*, (SELECT COUNT(*) FROM customer_tabs ct "
                       " JOIN customers c ON c.id = ct.customer_id "
                       " WHERE ct.tab_id = t.id AND ct.user_id = t.user_id "
                       " AND c.deleted_at IS NULL) AS customer_count "
                       "FROM tabs t WHERE t.id = ? AND t.user_id = ?",
                       {tab_id, user_id});
}

std::optional<db::Row> filed_tab(db::Connection &db, std::int64_t user_id,
                                 std::int64_t customer_id) {
  return db::query_one(db,
                       "SELECT t.* FROM customer_tabs ct JOIN tabs t ON t.id = ct.tab_id "
                       "WHERE ct.customer_id = ? AND ct.user_id = ? AND t.user_id = ?",
                       {customer_id, user_id, user_id});
}

} // namespace varnik::crm_tabs
