#pragma once
// Dated follow-ups: each event belongs to one user and may concern one customer. A follow-up is
// open until its user marks it done; it keeps its row afterwards, with when and by whom. One
// open follow-up per customer may come from the customer's first-conversation form; once made,
// it is the truth about the next contact, and the form's date follows it.

#include "storage/db.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnik::calendar_events {

// add_event(db, title, event_date, notes, customer_id, assigned_user_id): the new event's id.
// Title and notes are trimmed; the date is stored as given. Raises ValidationError.
std::int64_t add_event(db::Connection &db, const std::string &title, const std::string &event_date,
                       const std::string &notes = "",
                       std::optional<std::int64_t> customer_id = std::nullopt,
                       std::optional<std::int64_t> assigned_user_id = std::nullopt);

// upcoming_events(db, user_id, limit): open events dated today (local time) or later, nearest
// first, each with customer_name. user_id 0 means every user's events, those without a user
// included.
db::Rows upcoming_events(db::Connection &db, std::int64_t user_id = 0, int limit = 50);

// is_calendar_date(text): true for a date that exists, written YYYY-MM-DD ("2028-02-29" yes,
// "2027-02-29", "2030-13-45" and "neste uke" no).
bool is_calendar_date(const std::string &text);

// add_follow_up(db, title, event_date, notes, customer_id, user_id): a follow-up made by hand;
// the date must be a calendar date. Raises ValidationError.
std::int64_t add_follow_up(db::Connection &db, const std::string &title,
                           const std::string &event_date, const std::string &notes,
                           std::optional<std::int64_t> customer_id, std::int64_t user_id);

// What a save of the first-conversation form did to its follow-up.
enum class FormFollowUp { none, added, moved, removed, kept };
struct FormFollowUpResult {
  FormFollowUp change = FormFollowUp::none;
  std::optional<std::int64_t> event_id;
};

// set_form_follow_up(db, customer_id, user_id, by_user_id, title, event_date, notes): the
// form's next-contact date was changed to event_date. The customer's open follow-up from the
// form moves there, whoever's it is (an empty date deletes it); with none open, a new one is
// added for user_id, who saved the form. Other open follow-ups from the form (left by older
// saves) go. Follow-ups made by hand are never touched. Runs inside the caller's transaction.
FormFollowUpResult set_form_follow_up(db::Connection &db, std::int64_t customer_id,
                                      std::int64_t user_id, const std::string &title,
                                      const std::string &event_date, const std::string &notes);

// give_open_follow_ups(db, customer_id, seller_id): the customer's open follow-ups, whoever's,
// become the seller's; how many changed hands. Runs inside the caller's transaction.
std::int64_t give_open_follow_ups(db::Connection &db, std::int64_t customer_id,
                                  std::int64_t seller_id);

// find_event(db, id): every column of the event, or no value.
std::optional<db::Row> find_event(db::Connection &db, std::int64_t id);

// mark_done / move_event / delete_event (db, event_id, user_id, is_admin, ...): change one
// follow-up of the user's own (an administrator: anyone's). Done keeps the row with the time and
// the user; a done follow-up stays done. Moving or deleting the follow-up that the customer's
// first-conversation form made moves or clears the form's next-contact date with it, and the
// customer's history notes either. Raise ValidationError for a follow-up that is not there or
// not the user's, and for a date that is not a calendar date.
void mark_done(db::Connection &db, std::int64_t event_id, std::int64_t user_id, bool is_admin);
void move_event(db::Connection &db, std::int64_t event_id, const std::string &event_date,
                std::int64_t user_id, bool is_admin);
void delete_event(db::Connection &db, std::int64_t event_id, std::int64_t user_id, bool is_admin);

// today(db): the local date as the database computes it, YYYY-MM-DD.
std::string today(db::Connection &db);

// overdue_events(db, user_id, limit): the user's open follow-ups dated before today, oldest
// first, each with customer_name and days_late. count_overdue: how many there are in all.
db::Rows overdue_events(db::Connection &db, std::int64_t user_id, int limit);
std::int64_t count_overdue(db::Connection &db, std::int64_t user_id);

// each_open_event(db, user_id, each): every open follow-up of the user (0: of every user), by
// date, each with customer_name, user_name, days_late and the period it falls in ("overdue",
// "today", "week" for the rest of this week up to Sunday, "later"), handed over as read.
void each_open_event(db::Connection &db, std::int64_t user_id,
                     const std::function<void(db::Row &)> &each);

// count_open_by_period(db, user_id): how many open follow-ups of the user (0: of every user)
// fall in each period, as a row with the columns overdue, today, week and later.
db::Row count_open_by_period(db::Connection &db, std::int64_t user_id);

// open_events_page(db, user_id, offset, limit): the open follow-ups of the user (0: of every
// user) in the order of each_open_event, from offset on, at most limit of them; read in date
// order from an index of the open follow-ups, without sorting them all first.
db::Rows open_events_page(db::Connection &db, std::int64_t user_id, std::int64_t offset,
                          std::int64_t limit);

// recently_done(db, user_id, limit): the user's (0: everyone's) done follow-ups, last done first,
// with customer_name, user_name and done_by_name.
db::Rows recently_done(db::Connection &db, std::int64_t user_id, int limit);

// open_events_for_customer(db, customer_id): the customer's open follow-ups of every user, by
// date, with user_name and days_late.
db::Rows open_events_for_customer(db::Connection &db, std::int64_t customer_id);

} // namespace varnik::calendar_events
