#pragma once
// Follow-ups as iCalendar text (RFC 5545) for calendar programs: a seller's open follow-ups as a
// feed that a calendar subscribes to, or one follow-up as a file. Each follow-up is an all-day
// event on its date. The feed's address carries a long random token, the seller's only key: the
// database keeps its hash, and a new address ends the old one.

#include "storage/db.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::calendar_feed {

// ---- The seller's address ----------------------------------------------------------------------

// new_token(db, user_id): a new token for the user's feed; the earlier one stops working.
std::string new_token(db::Connection &db, std::int64_t user_id);
// has_token(db, user_id): whether the user has a feed address.
bool has_token(db::Connection &db, std::int64_t user_id);
// user_of_token(db, token): the active user whose feed the token opens, or no value.
std::optional<std::int64_t> user_of_token(db::Connection &db, std::string_view token);

// ---- The text ----------------------------------------------------------------------------------

// One follow-up as a calendar event.
struct Event {
  std::int64_t id = 0;
  std::string date;        // YYYY-MM-DD, the day the follow-up falls on
  std::string summary;     // the customer's name and the follow-up's title
  std::string description; // phone, the card's address, the notes
};

// open_events(db, user_id, card_url): the user's open follow-ups as events, by date;
// card_url(customer_id) is the card's full address. Follow-ups whose date is no calendar date
// are left out: no calendar program could place them.
std::vector<Event> open_events(db::Connection &db, std::int64_t user_id,
                               const std::function<std::string(std::int64_t)> &card_url);
// event_of(db, event_id, card_url): one follow-up (open or done) as an event, or no value.
std::optional<Event> event_of(db::Connection &db, std::int64_t event_id,
                              const std::function<std::string(std::int64_t)> &card_url);

// calendar(events, name, host, now): a whole VCALENDAR with one VEVENT for each event: UIDs
// "followup-<id>@<host without port>", so a calendar recognises an event it has seen; lines
// folded at 75 octets; CRLF line ends.
std::string calendar(const std::vector<Event> &events, const std::string &name,
                     const std::string &host, std::chrono::system_clock::time_point now);

// escape_text(text): a TEXT value: backslash, semicolon and comma escaped, line breaks as \n.
std::string escape_text(std::string_view text);
// fold(line): the content line folded so that no line is over 75 octets, never inside a UTF-8
// character; each line ends in CRLF.
std::string fold(std::string_view line);

} // namespace varnik::calendar_feed
