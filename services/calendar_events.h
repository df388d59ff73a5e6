#pragma once
// Dated follow-ups: each event belongs to one user and may concern one customer. Events are
// only ever added; nothing edits, moves or removes them.

#include "storage/db.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnik::calendar_events {

// add_event(db, title, event_date, notes, customer_id, assigned_user_id): the new event's id.
// Title and notes are trimmed; the date is stored as given. Raises ValidationError.
std::int64_t add_event(db::Connection &db, const std::string &title, const std::string &event_date,
                       const std::string &notes = "",
                       std::optional<std::int64_t> customer_id = std::nullopt,
                       std::optional<std::int64_t> assigned_user_id = std::nullopt);

// upcoming_events(db, user_id, limit): events dated today (local time) or later, nearest first,
// each with customer_name. user_id 0 means every user's events, those without a user included.
db::Rows upcoming_events(db::Connection &db, std::int64_t user_id = 0, int limit = 50);

} // namespace varnik::calendar_events
