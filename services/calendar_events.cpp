#include "services/calendar_events.h"

#include "common/text.h"
#include "services/errors.h"

namespace varnik::calendar_events {

std::int64_t add_event(db::Connection &db, const std::string &title, const std::string &event_date,
                       const std::string &notes, std::optional<std::int64_t> customer_id,
                       std::optional<std::int64_t> assigned_user_id) {
  std::string clean_title = text::trim(title);
  if (clean_title.empty())
    throw ValidationError("Tittel må fylles ut.");
  // The date is kept exactly as given: every reader compares it as text.
  if (event_date.empty())
    throw ValidationError("Dato må fylles ut.");
  db::execute(db,
              "INSERT INTO calendar_events (title, event_date, notes, customer_id, "
              "assigned_user_id) VALUES (?, ?, ?, ?, ?)",
              {clean_title, event_date, text::trim(notes), customer_id, assigned_user_id});
  return db::last_insert_id(db);
}

db::Rows upcoming_events(db::Connection &db, std::int64_t user_id, int limit) {
  // Today comes from the database in the machine's local time, so it agrees with the dates the
  // database stamps elsewhere. The customer is joined whatever its state: a follow-up stays
  // worth doing after its customer was archived.
  std::string sql = "SELECT e.*, c.name AS customer_name FROM calendar_events e "
                    "LEFT JOIN customers c ON c.id = e.customer_id "
                    "WHERE e.event_date >= date('now', 'localtime')";
  std::vector<db::Param> params;
  if (user_id != 0) {
    sql += " AND e.assigned_user_id = ?";
    params.emplace_back(user_id);
  }
  sql += " ORDER BY e.event_date, e.id LIMIT ?";
  params.emplace_back(limit);
  return db::query(db, sql, std::move(params));
}

} // namespace varnik::calendar_events
