#pragma once
// The morning mail: each user who turns it on gets, at the time an administrator sets (Oslo
// time), the follow-ups that are overdue or due today and the customers given to them since the
// last mail, each with a link to its card. A day with nothing to tell sends nothing. The day a
// mail was settled is kept in the database, so a restart never sends it twice; a failed send is
// tried again every RETRY_EVERY for as long as the morning lasts, and administrators see it on
// their board until a later mail goes out.

#include "storage/db.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace varnik::morning_mail {

inline constexpr const char *DEFAULT_TIME = "07:00";
inline constexpr std::chrono::minutes RETRY_EVERY{15};
// How long after the set time the mail is still sent or tried again: 07:00 gives until noon.
inline constexpr std::chrono::hours SENDING_WINDOW{5};
// Each list in the mail shows at most this many; the mail then says how many there are.
inline constexpr std::size_t LISTED = 50;

// A moment as a clock in Norway shows it: the date (YYYY-MM-DD) and the minutes since midnight.
struct OsloTime {
  std::string date;
  int minutes = 0;
};
// oslo_time(t): Central European Time, with summer time from the last Sunday of March to the
// last Sunday of October (01:00 UTC both), whatever the machine's own time zone is.
OsloTime oslo_time(std::chrono::system_clock::time_point t);

// parse_time(text): minutes since midnight of "07:00", "7:00", "07.00" or "7", or no value.
std::optional<int> parse_time(const std::string &text);
// send_time(db): the set time as "HH:MM" (DEFAULT_TIME when none is set).
std::string send_time(db::Connection &db);
// set_send_time(db, text): stores the time as "HH:MM". Raises ValidationError.
void set_send_time(db::Connection &db, const std::string &text);

// The user's choice, as the user's own page shows it.
struct Choice {
  bool on = false;
  std::string email;
};
Choice choice(db::Connection &db, std::int64_t user_id);
// turn_on(db, user_id, link_base): the user gets the mail from the next morning window on (this
// one, if it is still going on); its links start with link_base (scheme and host the user
// reaches the program at). Customers given earlier are not news. Raises ValidationError for a
// user without an e-mail address. turn_off(db, user_id): no more mails, and no warning.
void turn_on(db::Connection &db, std::int64_t user_id, const std::string &link_base);
void turn_off(db::Connection &db, std::int64_t user_id);

// What one mail tells.
struct Digest {
  db::Row seller; // id, display_name, email, morning_mail_link_base
  std::string date;
  db::Rows overdue, today; // the first LISTED of each, with customer_name
  std::int64_t overdue_count = 0, today_count = 0;
  db::Rows customers;          // id, name, phone, postal_code, city
  std::int64_t history_id = 0; // the newest history entry the mail has looked at
  bool empty() const { return overdue_count == 0 && today_count == 0 && customers.empty(); }
};
// gather(db, seller, date): the seller's mail for the Oslo date.
Digest gather(db::Connection &db, const db::Row &seller, const std::string &date);

// Sends one mail; raises MailError when it was not sent.
using Send = std::function<void(db::Connection &db, const Digest &digest)>;

// run_due(db, now, send): sends every mail that is due at now (the set time has come and the
// sending window has not passed, the day is not settled for the user, and no failed attempt
// within RETRY_EVERY) and records each outcome.
void run_due(db::Connection &db, std::chrono::system_clock::time_point now, const Send &send);

// run_scheduler(stop, poll, send): calls run_due with the clock every poll until stop.
void run_scheduler(std::stop_token stop, std::chrono::milliseconds poll, Send send);

// board_warnings(db): for administrators' boards, one line for each user whose last morning
// mail could not be sent.
std::vector<std::string> board_warnings(db::Connection &db);

} // namespace varnik::morning_mail
