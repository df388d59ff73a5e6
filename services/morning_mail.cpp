/*
 * Decides who is due a morning mail, gathers its content and records how it went; the sending
 * itself is a function handed in by the caller. run_scheduler calls run_due each round, which
 * picks the users whose day is still open, has gather build a Digest, and ends in settle or
 * note_failure. All lasting state is in the users table: the settled date, the newest history
 * entry told of, and the last failure, which both delays the next attempt and feeds
 * board_warnings. Days and times of day are compared in Norwegian time through oslo_time.
 */
#include "services/morning_mail.h"

#include "common/text.h"
#include "services/customer_history.h"
#include "services/errors.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace varnik::morning_mail {
namespace {

using std::chrono::system_clock;

constexpr int kMinutesPerDay = 24 * 60;

// The unit of morning_mail_failed_at; board_warnings turns it back into a time with the same unit.
std::int64_t epoch_seconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string two_digits(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%02d", n);
  return out;
}

std::string clock_text(int minutes) {
  return two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
}

// The day's mail is settled: sent, or nothing to tell. The customers told of so far are
// remembered by the newest history entry looked at.
void settle(db::Connection &db, std::int64_t user_id, const std::string &date,
            std::int64_t history_id) {
  db::execute(db,
              "UPDATE users SET morning_mail_done_on = ?, morning_mail_history_id = ?, "
              "morning_mail_failed_at = NULL, morning_mail_error = '' WHERE id = ?",
              {date, history_id, user_id});
}

// The settled date and the history mark stay untouched, so the user remains due and the next
// attempt gathers the same customers again.
void note_failure(db::Connection &db, std::int64_t user_id, std::int64_t at,
                  const std::string &why) {
  db::execute(db,
              "UPDATE users SET morning_mail_failed_at = ?, morning_mail_error = ? WHERE id = ?",
              {at, why, user_id});
}

// Whether a failed attempt was made so recently that the next one waits.
bool waits_after_failure(const db::Row &seller, std::int64_t now) {
  if (seller.is_null("morning_mail_failed_at")) return false;
  std::int64_t since = now - seller.integer("morning_mail_failed_at");
  // A failure that seems to lie in the future, after the clock was set back, does not hold up the
  // mail. With 15 minutes between attempts, 899 seconds still waits and 900 does not.
  return since >= 0 && since < std::chrono::seconds(RETRY_EVERY).count();
}

std::int64_t newest_history_id(db::Connection &db) {
  // An aggregate query gives a row even for an empty table, so the result can be used directly;
  // COALESCE then makes the id 0.
  return db::query_one(db, "SELECT COALESCE(MAX(id), 0) AS n FROM customer_history")->integer("n");
}

// The follow-ups on one side of the date: "<" overdue, "=" today.
db::Rows follow_ups(db::Connection &db, std::int64_t user_id, const std::string &date,
                    const char *compare) {
  // An operator cannot be bound as a parameter, so compare is pasted into the SQL and must be a
  // fixed literal, as in gather. The LEFT JOIN keeps follow-ups that have no customer.
  return db::query(db,
                   std::string("SELECT e.id, e.title, e.event_date, e.customer_id, "
                               "c.name AS customer_name FROM calendar_events e "
                               "LEFT JOIN customers c ON c.id = e.customer_id "
                               "WHERE e.done_at IS NULL AND e.assigned_user_id = ? "
                               "AND e.event_date ") +
                       compare + " ? ORDER BY e.event_date, e.id LIMIT ?",
                   {user_id, date, static_cast<long long>(LISTED)});
}

// The conditions must match those in follow_ups, or the total would not fit the list: 60 overdue
// events give 50 rows there and 60 here.
std::int64_t count_follow_ups(db::Connection &db, std::int64_t user_id, const std::string &date,
                              const char *compare) {
  return db::query_one(db,
                       std::string("SELECT COUNT(*) AS n FROM calendar_events WHERE done_at IS "
                                   "NULL AND assigned_user_id = ? AND event_date ") +
                           compare + " ?",
                       {user_id, date})
      ->integer("n");
}

} // namespace

OsloTime oslo_time(system_clock::time_point t) {
  using namespace std::chrono;
  auto utc = floor<seconds>(t);
  // The UTC year is enough: it differs from the local one only around New Year, far from both
  // clock changes.
  year y = year_month_day(floor<days>(utc)).year();
  auto last_sunday = [](year y, month m) {
    sys_days last = sys_days(y / m / std::chrono::last);
    // Steps back 0 to 6 days from the end of the month. 31 March 2026 is a Tuesday, so it goes
    // back two days to the 29th.
    return last - (weekday(last) - Sunday);
  };
  auto summer_starts = last_sunday(y, March) + hours(1);
  auto summer_ends = last_sunday(y, October) + hours(1);
  // The start belongs to summer time and the end does not. 05:00 UTC in July is 07:00 here, or 420
  // minutes; 23:30 UTC in January is 00:30 on the next date.
  auto local = utc + (utc >= summer_starts && utc < summer_ends ? hours(2) : hours(1));
  auto day = floor<days>(local);
  year_month_day ymd(day);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return {date, static_cast<int>(duration_cast<minutes>(local - day).count())};
}

std::optional<int> parse_time(const std::string &text) {
  std::string t = text::trim(text);
  int hours = 0, minutes = 0;
  std::size_t i = 0;
  auto digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
  std::size_t start = i;
  while (digit(i) && i - start < 2) hours = hours * 10 + (t[i++] - '0');
  if (i == start) return std::nullopt;
  // Hours may stand alone, so "7" is 420. After a separator exactly two digits must end the text,
  // which refuses "7:5" and "07:000".
  if (i < t.size()) {
    if (t[i] != ':' && t[i] != '.') return std::nullopt;
    ++i;
    if (!digit(i) || !digit(i + 1) || i + 2 != t.size()) return std::nullopt;
    minutes = (t[i] - '0') * 10 + (t[i + 1] - '0');
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::string send_time(db::Connection &db) {
  auto minutes = parse_time(db::get_setting(db, "morning_mail_time").value_or(DEFAULT_TIME));
  // A stored value that does not parse counts as unset. DEFAULT_TIME must itself parse, because
  // its result is used unchecked.
  return clock_text(minutes.value_or(*parse_time(DEFAULT_TIME)));
}

void set_send_time(db::Connection &db, const std::string &text) {
  auto minutes = parse_time(text);
  if (!minutes)
    throw ValidationError(
        "Tidspunktet for morgenposten må være et klokkeslett, for eksempel 07:00.");
  db::set_setting(db, "morning_mail_time", clock_text(*minutes));
}

Choice choice(db::Connection &db, std::int64_t user_id) {
  auto row = db::query_one(db, "SELECT morning_mail, email FROM users WHERE id = ?", {user_id});
  if (!row) return {};
  return {row->integer("morning_mail") == 1, text::trim(row->text("email"))};
}

// The CASE sees morning_mail as it was before this statement, although the same UPDATE sets it to
// 1. The settled date is left alone, so turning the mail off and on after today's was sent brings
// no second one today.
void turn_on(db::Connection &db, std::int64_t user_id, const std::string &link_base) {
  if (choice(db, user_id).email.empty())
    throw ValidationError("Du har ingen e-postadresse registrert. Be en administrator legge den "
                          "inn, så kan du få morgenposten.");
  // Customers given before the mail was turned on are no news; turned on again, the links follow
  // the address used now.
  db::execute(db,
              "UPDATE users SET morning_mail_link_base = ?, morning_mail_history_id = "
              "CASE WHEN morning_mail = 0 THEN ? ELSE morning_mail_history_id END, "
              "morning_mail = 1 WHERE id = ?",
              {link_base, newest_history_id(db), user_id});
}

void turn_off(db::Connection &db, std::int64_t user_id) {
  db::execute(db,
              "UPDATE users SET morning_mail = 0, morning_mail_failed_at = NULL, "
              "morning_mail_error = '' WHERE id = ?",
              {user_id});
}

Digest gather(db::Connection &db, const db::Row &seller, const std::string &date) {
  Digest d;
  d.seller = seller;
  d.date = date;
  std::int64_t id = seller.integer("id");
  // Read first: a customer given while the mail is put together is news for the next one.
  d.history_id = newest_history_id(db);
  d.overdue = follow_ups(db, id, date, "<");
  d.overdue_count = count_follow_ups(db, id, date, "<");
  d.today = follow_ups(db, id, date, "=");
  d.today_count = count_follow_ups(db, id, date, "=");
  // The id range starts after the last entry told of and includes the newest: with 120 stored and
  // 135 newest, it covers 121 to 135, and the next mail starts at 136. EXISTS lists a customer
  // once however many entries match, and only while still assigned to this user.
  d.customers =
      db::query(db,
                "SELECT c.id, c.name, c.phone, c.postal_code, c.city FROM customers c "
                "WHERE c.assigned_user_id = ? AND c.deleted_at IS NULL AND c.archived = 0 "
                "AND EXISTS (SELECT 1 FROM customer_history h WHERE h.customer_id = c.id "
                "AND h.kind IN (?, ?) AND h.id > ? AND h.id <= ?) ORDER BY c.name, c.id",
                {id, customer_history::kAssigned, customer_history::kReassigned,
                 seller.integer("morning_mail_history_id"), d.history_id});
  return d;
}

void run_due(db::Connection &db, system_clock::time_point now, const Send &send) {
  OsloTime local = oslo_time(now);
  int start = *parse_time(send_time(db));
  // A set time of 07:00 gives 420 to 720. The cap matters for late times: 21:00 would run to 1560
  // and stops at 1440, so the window stays within one date.
  int end = std::min<int>(start + std::chrono::minutes(SENDING_WINDOW).count(), kMinutesPerDay);
  if (local.minutes < start || local.minutes >= end) return;
  std::int64_t at = epoch_seconds(now);
  db::Rows due = db::query(db,
                           "SELECT id, display_name, email, morning_mail_link_base, "
                           "morning_mail_history_id, morning_mail_failed_at FROM users "
                           "WHERE active = 1 AND morning_mail = 1 AND trim(email) <> '' "
                           "AND morning_mail_done_on <> ? ORDER BY id",
                           {local.date});
  for (const auto &seller : due) {
    if (waits_after_failure(seller, at)) continue;
    Digest digest = gather(db, seller, local.date);
    // An empty digest skips the sending but is still settled, so anything that comes up later in
    // the day waits for the next mail.
    if (!digest.empty()) {
      try {
        send(db, digest);
      } catch (const MailError &e) {
        // One user's MailError does not stop the others. Any other exception leaves the loop, and
        // the remaining users wait for the scheduler's next round.
        note_failure(db, seller.integer("id"), at, e.what());
        continue;
      }
    }
    settle(db, seller.integer("id"), local.date, digest.history_id);
  }
}

void run_scheduler(std::stop_token stop, std::chrono::milliseconds poll, Send send) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    try {
      // Opened anew each round, and out of scope before the wait below.
      auto conn = db::open_connection();
      run_due(*conn, system_clock::now(), send);
    } catch (const std::exception &) {
      // The database could not be read or written; the next round tries again.
    }
    std::unique_lock lock(m);
    // The predicate is always false, so only the poll time or a stop request ends the wait; a stop
    // wakes it at once. The mutex guards no data and is there because the wait needs a lock.
    wake.wait_for(lock, stop, poll, [] { return false; });
  }
}

std::vector<std::string> board_warnings(db::Connection &db) {
  std::vector<std::string> out;
  // A warning lasts as long as the error text does, past the end of the sending window too; settle
  // and turn_off clear it.
  db::query_each(db,
                 "SELECT display_name, morning_mail_failed_at, morning_mail_error FROM users "
                 "WHERE active = 1 AND morning_mail = 1 AND morning_mail_error <> '' "
                 "ORDER BY display_name",
                 {}, [&](db::Row &u) {
                   OsloTime when = oslo_time(system_clock::time_point(
                       std::chrono::seconds(u.integer("morning_mail_failed_at"))));
                   // Reorders the date for Norwegian readers: 2026-12-15 becomes 15.12.2026.
                   std::string date = when.date.substr(8, 2) + "." + when.date.substr(5, 2) + "." +
                                      when.date.substr(0, 4);
                   out.push_back("Morgenposten til " + u.text("display_name") +
                                 " kunne ikke sendes (siste forsøk " + date + " kl. " +
                                 clock_text(when.minutes) + "): " + u.text("morning_mail_error"));
                 });
  return out;
}

} // namespace varnik::morning_mail
