/*
 * Turns follow-up rows into iCalendar text and ties each feed to a user through a random token. A
 * feed request goes from user_of_token, which gives the user id, to open_events, which reads the
 * rows, and then to calendar, which writes the text. A single follow-up enters through event_of
 * instead and shares the same row conversion. Both readers drop dates that fail is_calendar_date,
 * and the date helpers behind calendar rely on that. Text values are escaped first and folded
 * last, since folding adds line breaks of its own.
 */
#include "services/calendar_feed.h"

#include "common/encoding.h"
#include "services/calendar_events.h"

#include <cstdio>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>

namespace varnik::calendar_feed {
namespace {

// The stored form of a token: a copied database opens no feed.
std::string token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return encoding::hex(std::string(reinterpret_cast<char *>(digest), len));
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// "20270105" for "2027-01-05".
std::string ical_date(const std::string &date) {
  // Cuts at fixed positions, so the date must already have passed is_calendar_date; substr throws
  // on a text too short to reach them.
  return date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
}

// The day after a calendar date, as iCalendar writes it: an all-day event ends there.
std::string ical_next_day(const std::string &date) {
  using namespace std::chrono;
  year_month_day ymd{year(std::stoi(date.substr(0, 4))),
                     month(static_cast<unsigned>(std::stoi(date.substr(5, 2)))),
                     day(static_cast<unsigned>(std::stoi(date.substr(8, 2))))};
  // Going through sys_days carries the day over month and year ends: 2028-02-28 gives 20280229,
  // 2027-12-31 gives 20280101. Adding one to the day field alone would give dates that don't
  // exist.
  year_month_day next{sys_days(ymd) + days(1)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d%02u%02u", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The Z in the format below is a literal that promises UTC, so this must be gmtime_r and not the
  // local-time call.
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// "crm.firma.no" of "crm.firma.no:8443", "[::1]" of "[::1]:5063".
std::string without_port(const std::string &host) {
  auto colon = host.rfind(':');
  // A closing bracket after the last colon means the colon belongs to a bare IPv6 address such as
  // "[::1]", which has no port to cut.
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return host;
  return host.substr(0, colon);
}

// The LEFT JOIN keeps follow-ups without a customer. The trailing space matters: callers append
// their WHERE directly.
const char *kEventColumns =
    "SELECT e.id, e.title, e.event_date, e.notes, e.customer_id, c.name AS customer_name, "
    "c.phone AS customer_phone FROM calendar_events e "
    "LEFT JOIN customers c ON c.id = e.customer_id ";

Event event_from(const db::Row &e, const std::function<std::string(std::int64_t)> &card_url) {
  Event out;
  out.id = e.integer("id");
  out.date = e.text("event_date");
  // The name is null also when customer_id finds no customer row, so card_url is not called for a
  // card that isn't there.
  bool has_customer = !e.is_null("customer_name");
  out.summary = has_customer ? e.text("customer_name") + " – " + e.text("title") : e.text("title");
  std::string lines;
  if (has_customer) {
    if (!e.text("customer_phone").empty()) lines += "Telefon: " + e.text("customer_phone") + "\n";
    lines += "Kundekort: " + card_url(e.integer("customer_id")) + "\n";
  }
  if (!e.text("notes").empty()) lines += "Notat: " + e.text("notes") + "\n";
  // Each line above ends in a line break; the last one goes. With no lines the description stays
  // empty, and calendar then writes no DESCRIPTION.
  if (!lines.empty()) lines.pop_back();
  out.description = lines;
  return out;
}

} // namespace

std::string new_token(db::Connection &db, std::int64_t user_id) {
  // 32 bytes make 43 base64 characters without padding (ten groups of 3 bytes give 40, the last 2
  // bytes give 3). user_of_token insists on that length, so change both together.
  std::string token = encoding::base64(encoding::random_bytes(32), true, false);
  db::execute(db, "UPDATE users SET calendar_token_hash = ? WHERE id = ?",
              {token_hash(token), user_id});
  // The only time the plain token is available; the row holds just its hash.
  return token;
}

bool has_token(db::Connection &db, std::int64_t user_id) {
  return db::query_one(db, "SELECT 1 FROM users WHERE id = ? AND calendar_token_hash IS NOT NULL",
                       {user_id})
      .has_value();
}

std::optional<std::int64_t> user_of_token(db::Connection &db, std::string_view token) {
  // A token is 43 letters of URL-safe base64; anything else is never looked up.
  if (token.size() != 43) return std::nullopt;
  for (char c : token)
    if (!is_token_char(c)) return std::nullopt;
  std::string hash = token_hash(token);
  // Deactivating a user closes the feed without clearing the hash, so the same address works again
  // once the user is active.
  auto row = db::query_one(db,
                           "SELECT id, calendar_token_hash FROM users "
                           "WHERE calendar_token_hash = ? AND active = 1",
                           {hash});
  // The index finds the row by the hash of the token, which tells a guesser nothing about the
  // token; the hashes are compared once more in constant time all the same.
  if (!row) return std::nullopt;
  std::string stored = row->text("calendar_token_hash");
  // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0)
    return std::nullopt;
  return row->integer("id");
}

std::vector<Event> open_events(db::Connection &db, std::int64_t user_id,
                               const std::function<std::string(std::int64_t)> &card_url) {
  std::vector<Event> out;
  // The id settles the order of follow-ups on the same date, so the feed's order is steady between
  // reads.
  db::query_each(db,
                 std::string(kEventColumns) + "WHERE e.done_at IS NULL AND e.assigned_user_id = ? "
                                              "ORDER BY e.event_date, e.id",
                 {user_id}, [&](db::Row &e) {
                   // add_event stores dates as given, so a row may hold text that ical_date and
                   // ical_next_day can't take apart.
                   if (calendar_events::is_calendar_date(e.text("event_date")))
                     out.push_back(event_from(e, card_url));
                 });
  return out;
}

std::optional<Event> event_of(db::Connection &db, std::int64_t event_id,
                              const std::function<std::string(std::int64_t)> &card_url) {
  // Neither done_at nor the assigned user is looked at; whether the reader may see this follow-up
  // is for the caller to decide.
  auto e = db::query_one(db, std::string(kEventColumns) + "WHERE e.id = ?", {event_id});
  if (!e || !calendar_events::is_calendar_date(e->text("event_date"))) return std::nullopt;
  return event_from(*e, card_url);
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so backslashes added here are not escaped again: "a;b" followed by
  // CRLF and "c" becomes "a\;b\nc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
    case '\\': out += "\\\\"; break;
    case ';': out += "\\;"; break;
    case ',': out += "\\,"; break;
    case '\r':
      // CRLF and a lone CR are one line break each.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\n";
      break;
    case '\n': out += "\\n"; break;
    default:
      // Other control characters are not allowed in a TEXT value.
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  return out;
}

std::string fold(std::string_view line) {
  constexpr std::size_t kMaxOctets = 75;
  std::string out;
  std::size_t room = kMaxOctets; // the first line has 75 octets; a continuation's space takes one
  while (line.size() > room) {
    // line[cut] is the first octet of the next line, and the loop condition keeps it in range. If
    // a two-octet "ø" starts at index 74, line[75] is its second octet and the cut moves back to
    // 74.
    std::size_t cut = room;
    // Back up to the start of a UTF-8 character: a continuation byte is 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // A cut of 0 would remove nothing and the loop would never end.
    if (cut == 0) cut = room; // no UTF-8 at all: cut where the room ends
    out.append(line.substr(0, cut)).append("\r\n ");
    line.remove_prefix(cut);
    // 160 ASCII octets thus become pieces of 75, 74 and 11; a line of exactly 75 is not folded.
    room = kMaxOctets - 1;
  }
  out.append(line).append("\r\n");
  return out;
}

std::string calendar(const std::vector<Event> &events, const std::string &name,
                     const std::string &host, std::chrono::system_clock::time_point now) {
  std::string stamp = utc_stamp(now);
  // Leaving the port out keeps the UIDs the same when only the port changes; otherwise calendars
  // would take known events for new ones.
  std::string uid_host = without_port(host);
  std::string out = fold("BEGIN:VCALENDAR") + fold("VERSION:2.0") +
                    fold("PRODID:-//Varnik CRM//Oppfølging//NO") + fold("CALSCALE:GREGORIAN") +
                    fold("METHOD:PUBLISH") + fold("X-WR-CALNAME:" + escape_text(name));
  for (const auto &e : events) {
    out += fold("BEGIN:VEVENT");
    out += fold("UID:followup-" + std::to_string(e.id) + "@" + uid_host);
    out += fold("DTSTAMP:" + stamp);
    out += fold("DTSTART;VALUE=DATE:" + ical_date(e.date));
    // DTEND is exclusive: an event on 2027-01-05 ends on 20270106.
    out += fold("DTEND;VALUE=DATE:" + ical_next_day(e.date));
    out += fold("SUMMARY:" + escape_text(e.summary));
    if (!e.description.empty()) out += fold("DESCRIPTION:" + escape_text(e.description));
    // Transparent events don't mark the seller as busy for the whole day.
    out += fold("TRANSP:TRANSPARENT");
    out += fold("END:VEVENT");
  }
  out += fold("END:VCALENDAR");
  return out;
}

} // namespace varnik::calendar_feed
