#include "services/calendar_events.h"

#include "common/text.h"
#include "services/customer_history.h"
#include "services/errors.h"

#include <SQLiteCpp/Transaction.h>

namespace varnik::calendar_events {
namespace {

// The origin of the follow-ups that the first-conversation form keeps; those made by hand have
// an empty source.
constexpr const char *kFromForm = "intake";

// Which table the lists' query reads first: the dates, so that a condition on today bounds the
// range read from the events' index; or the events, so that they come in the index's date order
// and a page of them is read without sorting all (CROSS JOIN keeps them the outer loop).
enum class ReadFirst { dates, events };

// The lists' query up to its WHERE: the event, its customer's and user's names, how many days
// late it is (null for a date that is not YYYY-MM-DD) and the period it falls in. Today and the
// Sunday that ends this week are the machine's local dates as the database computes them, so
// they agree with the dates it stamps elsewhere. The customer is joined whatever its state: a
// follow-up stays worth doing after its customer was archived.
std::string listed(const std::string &more_columns = "", const std::string &more_joins = "",
                   ReadFirst first = ReadFirst::dates) {
  const std::string dates = "(SELECT date('now', 'localtime') AS today, "
                            "date('now', 'localtime', 'weekday 0') AS sunday) d";
  return "SELECT e.*, c.name AS customer_name, u.display_name AS user_name, "
         "CAST(julianday(d.today) - julianday(e.event_date) AS INTEGER) AS days_late, "
         "CASE WHEN e.event_date < d.today THEN 'overdue' WHEN e.event_date = d.today THEN "
         "'today' WHEN e.event_date <= d.sunday THEN 'week' ELSE 'later' END AS period" +
         more_columns + " FROM " +
         (first == ReadFirst::dates ? dates + ", calendar_events e "
                                    : "calendar_events e CROSS JOIN " + dates + " ") +
         "LEFT JOIN customers c ON c.id = e.customer_id "
         "LEFT JOIN users u ON u.id = e.assigned_user_id " +
         more_joins;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

int digits(const std::string &s, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

void check_follow_up_date(const std::string &date) {
  if (date.empty()) throw ValidationError("Dato må fylles ut.");
  if (!is_calendar_date(date)) throw ValidationError("Datoen må være en gyldig dato (ÅÅÅÅ-MM-DD).");
}

std::int64_t insert_event(db::Connection &db, const std::string &title,
                          const std::string &event_date, const std::string &notes,
                          std::optional<std::int64_t> customer_id,
                          std::optional<std::int64_t> user_id, const std::string &source) {
  db::execute(db,
              "INSERT INTO calendar_events (title, event_date, notes, customer_id, "
              "assigned_user_id, source) VALUES (?, ?, ?, ?, ?, ?)",
              {title, event_date, text::trim(notes), customer_id, user_id, source});
  return db::last_insert_id(db);
}

// The follow-up the user may change: their own, or anyone's for an administrator. Another
// user's follow-up is answered as if it were not there.
db::Row changeable_event(db::Connection &db, std::int64_t event_id, std::int64_t user_id,
                         bool is_admin) {
  auto event = find_event(db, event_id);
  if (!event || (!is_admin && (event->is_null("assigned_user_id") ||
                               event->integer("assigned_user_id") != user_id)))
    throw ValidationError("Oppfølgingen finnes ikke.");
  return *event;
}

// "05.01.2027" for the history's text; a date in another form as it is.
std::string short_date(const std::string &date) {
  if (!is_calendar_date(date)) return date;
  return date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4);
}

void note_moved(db::Connection &db, const db::Row &event, const std::string &date,
                std::int64_t user_id) {
  if (event.is_null("customer_id") || event.text("event_date") == date) return;
  customer_history::record(
      db, event.integer("customer_id"), user_id, customer_history::kFollowUpMoved,
      event.text("title") + ": " + short_date(event.text("event_date")) + " → " + short_date(date));
}

void remove_event(db::Connection &db, const db::Row &event, std::int64_t user_id) {
  db::execute(db, "DELETE FROM calendar_events WHERE id = ?", {event.integer("id")});
  if (!event.is_null("customer_id"))
    customer_history::record(
        db, event.integer("customer_id"), user_id, customer_history::kFollowUpDeleted,
        event.text("title") + " (" + short_date(event.text("event_date")) + ")");
}

// The first-conversation form's next-contact date follows its follow-up. A customer with no
// form yet has nothing to follow.
void set_form_date(db::Connection &db, std::int64_t customer_id, const std::string &date) {
  db::execute(db, "UPDATE customer_intake_forms SET next_contact_date = ? WHERE customer_id = ?",
              {date, customer_id});
}

// " AND e.assigned_user_id = ?" for one user; nothing for every user.
std::string for_user(std::int64_t user_id, std::vector<db::Param> &params) {
  if (user_id == 0) return "";
  params.emplace_back(user_id);
  return " AND e.assigned_user_id = ?";
}

} // namespace

std::int64_t add_event(db::Connection &db, const std::string &title, const std::string &event_date,
                       const std::string &notes, std::optional<std::int64_t> customer_id,
                       std::optional<std::int64_t> assigned_user_id) {
  std::string clean_title = text::trim(title);
  if (clean_title.empty()) throw ValidationError("Tittel må fylles ut.");
  // The date is kept exactly as given: every reader compares it as text.
  if (event_date.empty()) throw ValidationError("Dato må fylles ut.");
  return insert_event(db, clean_title, event_date, notes, customer_id, assigned_user_id, "");
}

db::Rows upcoming_events(db::Connection &db, std::int64_t user_id, int limit) {
  std::string sql = "SELECT e.*, c.name AS customer_name FROM calendar_events e "
                    "LEFT JOIN customers c ON c.id = e.customer_id "
                    "WHERE e.done_at IS NULL AND e.event_date >= date('now', 'localtime')";
  std::vector<db::Param> params;
  sql += for_user(user_id, params);
  sql += " ORDER BY e.event_date, e.id LIMIT ?";
  params.emplace_back(limit);
  return db::query(db, sql, std::move(params));
}

bool is_calendar_date(const std::string &s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::int64_t add_follow_up(db::Connection &db, const std::string &title,
                           const std::string &event_date, const std::string &notes,
                           std::optional<std::int64_t> customer_id, std::int64_t user_id) {
  std::string clean_title = text::trim(title);
  if (clean_title.empty()) throw ValidationError("Tittel må fylles ut.");
  check_follow_up_date(text::trim(event_date));
  return insert_event(db, clean_title, text::trim(event_date), notes, customer_id, user_id, "");
}

FormFollowUpResult set_form_follow_up(db::Connection &db, std::int64_t customer_id,
                                      std::int64_t user_id, const std::string &title,
                                      const std::string &event_date, const std::string &notes) {
  auto open = db::query_one(db,
                            "SELECT * FROM calendar_events WHERE customer_id = ? AND source = ? "
                            "AND done_at IS NULL ORDER BY id DESC LIMIT 1",
                            {customer_id, kFromForm});
  FormFollowUpResult result;
  if (event_date.empty()) {
    if (open) {
      remove_event(db, *open, user_id);
      result = {FormFollowUp::removed, std::nullopt};
    }
  } else if (open) {
    db::execute(db, "UPDATE calendar_events SET event_date = ?, title = ? WHERE id = ?",
                {event_date, title, open->integer("id")});
    note_moved(db, *open, event_date, user_id);
    result = {FormFollowUp::moved, open->integer("id")};
  } else {
    result = {FormFollowUp::added,
              insert_event(db, title, event_date, notes, customer_id, user_id, kFromForm)};
  }
  // Copies that older saves left behind go: the form has one next-contact date.
  db::execute(db,
              "DELETE FROM calendar_events WHERE customer_id = ? AND source = ? "
              "AND done_at IS NULL AND id <> ?",
              {customer_id, kFromForm, result.event_id.value_or(0)});
  return result;
}

std::int64_t give_open_follow_ups(db::Connection &db, std::int64_t customer_id,
                                  std::int64_t seller_id) {
  return db::execute(db,
                     "UPDATE calendar_events SET assigned_user_id = ? WHERE customer_id = ? "
                     "AND done_at IS NULL AND assigned_user_id IS NOT ?",
                     {seller_id, customer_id, seller_id});
}

std::optional<db::Row> find_event(db::Connection &db, std::int64_t id) {
  return db::query_one(db, "SELECT * FROM calendar_events WHERE id = ?", {id});
}

void mark_done(db::Connection &db, std::int64_t event_id, std::int64_t user_id, bool is_admin) {
  db::Row event = changeable_event(db, event_id, user_id, is_admin);
  customer_history::Change change(db);
  int changed = db::execute(db,
                            "UPDATE calendar_events SET done_at = datetime('now', 'localtime'), "
                            "done_by_user_id = ? WHERE id = ? AND done_at IS NULL",
                            {user_id, event_id});
  if (changed > 0 && !event.is_null("customer_id"))
    customer_history::record(db, event.integer("customer_id"), user_id,
                             customer_history::kFollowUpDone, event.text("title"));
  change.done();
}

void move_event(db::Connection &db, std::int64_t event_id, const std::string &event_date,
                std::int64_t user_id, bool is_admin) {
  db::Row event = changeable_event(db, event_id, user_id, is_admin);
  std::string date = text::trim(event_date);
  check_follow_up_date(date);
  customer_history::Change change(db);
  db::execute(db, "UPDATE calendar_events SET event_date = ? WHERE id = ?", {date, event_id});
  if (event.text("source") == kFromForm && event.is_null("done_at"))
    set_form_date(db, event.integer("customer_id"), date);
  note_moved(db, event, date, user_id);
  change.done();
}

void delete_event(db::Connection &db, std::int64_t event_id, std::int64_t user_id, bool is_admin) {
  db::Row event = changeable_event(db, event_id, user_id, is_admin);
  customer_history::Change change(db);
  remove_event(db, event, user_id);
  if (event.text("source") == kFromForm && event.is_null("done_at"))
    set_form_date(db, event.integer("customer_id"), "");
  change.done();
}

std::string today(db::Connection &db) {
  return db::query_one(db, "SELECT date('now', 'localtime') AS d")->text("d");
}

db::Rows overdue_events(db::Connection &db, std::int64_t user_id, int limit) {
  return db::query(db,
                   listed() + " WHERE e.done_at IS NULL AND e.assigned_user_id = ? "
                              "AND e.event_date < d.today ORDER BY e.event_date, e.id LIMIT ?",
                   {user_id, limit});
}

std::int64_t count_overdue(db::Connection &db, std::int64_t user_id) {
  return db::query_one(db,
                       "SELECT COUNT(*) AS n FROM calendar_events WHERE done_at IS NULL "
                       "AND assigned_user_id = ? AND event_date < date('now', 'localtime')",
                       {user_id})
      ->integer("n");
}

void each_open_event(db::Connection &db, std::int64_t user_id,
                     const std::function<void(db::Row &)> &each) {
  std::vector<db::Param> params;
  std::string sql = listed() + " WHERE e.done_at IS NULL" + for_user(user_id, params) +
                    " ORDER BY e.event_date, e.id";
  db::query_each(db, sql, std::move(params), each);
}

db::Row count_open_by_period(db::Connection &db, std::int64_t user_id) {
  // Read from the open follow-ups' index alone, without a table row: the page asks on every view.
  std::vector<db::Param> params;
  std::string sql =
      "SELECT COALESCE(SUM(e.event_date < d.today), 0) AS overdue, "
      "COALESCE(SUM(e.event_date = d.today), 0) AS today, "
      "COALESCE(SUM(e.event_date > d.today AND e.event_date <= d.sunday), 0) AS week, "
      "COALESCE(SUM(e.event_date > d.sunday), 0) AS later "
      "FROM (SELECT date('now', 'localtime') AS today, "
      "date('now', 'localtime', 'weekday 0') AS sunday) d, calendar_events e "
      "WHERE e.done_at IS NULL" +
      for_user(user_id, params);
  return *db::query_one(db, sql, std::move(params));
}

db::Rows open_events_page(db::Connection &db, std::int64_t user_id, std::int64_t offset,
                          std::int64_t limit) {
  std::vector<db::Param> params;
  std::string sql = listed("", "", ReadFirst::events) + " WHERE e.done_at IS NULL" +
                    for_user(user_id, params) + " ORDER BY e.event_date, e.id LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  return db::query(db, sql, std::move(params));
}

db::Rows recently_done(db::Connection &db, std::int64_t user_id, int limit) {
  std::vector<db::Param> params;
  std::string sql =
      listed(", b.display_name AS done_by_name", "LEFT JOIN users b ON b.id = e.done_by_user_id") +
      " WHERE e.done_at IS NOT NULL" + for_user(user_id, params) +
      " ORDER BY e.done_at DESC, e.id DESC LIMIT ?";
  params.emplace_back(limit);
  return db::query(db, sql, std::move(params));
}

db::Rows open_events_for_customer(db::Connection &db, std::int64_t customer_id) {
  return db::query(db,
                   listed() + " WHERE e.done_at IS NULL AND e.customer_id = ? "
                              "ORDER BY e.event_date, e.id",
                   {customer_id});
}

} // namespace varnik::calendar_events
