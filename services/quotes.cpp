#include "services/quotes.h"

#include "common/text.h"
#include "services/errors.h"
#include "services/number_input.h"

#include <SQLiteCpp/Transaction.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace varnik::quotes {
namespace {

constexpr const char *kNoLines = "Tilbudet må ha minst én linje.";
constexpr const char *kSequenceKey = "quote";
constexpr int kNumberWidth = 4;
constexpr int kValidDays = 30;
// A date text is cut in the message: it is shown on the page and kept in the session cookie.
constexpr std::size_t kShownChars = 40;

// The total of a quote as the list and the quote page both give it: one SQL sum, so the two
// always agree to the last digit.
constexpr const char *kTotalOf =
    "COALESCE((SELECT SUM(l.quantity * l.unit_price) FROM quote_lines l "
    "WHERE l.quote_id = q.id), 0.0)";

std::string shown(const std::string &text) {
  std::string s = text::to_valid_utf8(text);
  if (text::char_count(s) <= kShownChars) return s;
  std::size_t chars = 0, pos = 0;
  for (; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) continue;
    if (chars++ == kShownChars) break;
  }
  return s.substr(0, pos) + "…";
}

bool digits_at(const std::string &s, std::size_t pos, std::size_t n, int &out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string iso(const std::chrono::year_month_day &d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string quote_number(db::Connection &db, int year) {
  return db::next_number(db, kSequenceKey, "T-" + std::to_string(year) + "-", kNumberWidth);
}

std::optional<std::string> empty_as_none(const std::optional<std::string> &value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void insert_line(db::Connection &db, std::int64_t quote_id, const LineEntry &line) {
  // Read before the insert, so an unreadable number is reported for the first line that has one.
  double quantity = number_input::read_number(line.quantity, 1.0);
  double unit_price = number_input::read_number(line.unit_price, 0.0);
  std::optional<std::int64_t> product_id;
  if (line.product_id && *line.product_id != 0) product_id = line.product_id;
  db::execute(db,
              "INSERT INTO quote_lines (quote_id, product_id, description, quantity, unit_price, "
              "currency) VALUES (?, ?, ?, ?, ?, ?)",
              {quote_id, product_id, text::trim(line.description), quantity, unit_price,
               line.currency.value_or("NOK")});
}

} // namespace

IsoDate read_iso_date(const std::string &text) {
  IsoDate d{};
  bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
               digits_at(text, 0, 4, d.year) && digits_at(text, 5, 2, d.month) &&
               digits_at(text, 8, 2, d.day);
  std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                                  std::chrono::day(d.day)};
  if (!shape || d.year < 1 || !ymd.ok())
    throw ValidationError("«" + shown(text) +
                          "» er ikke en gyldig dato. Skriv datoen som ÅÅÅÅ-MM-DD, for eksempel "
                          "2025-03-01.");
  return d;
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::string default_valid_until(const std::optional<std::string> &quote_date) {
  IsoDate d = read_iso_date(quote_date.value_or(today()));
  std::chrono::sys_days start{std::chrono::year(d.year) / d.month / d.day};
  return iso(std::chrono::year_month_day{start + std::chrono::days(kValidDays)});
}

db::Rows list_quotes(db::Connection &db) {
  return db::query(db, std::string("SELECT q.*, c.name AS customer_name, ") + kTotalOf +
                           " AS total FROM quotes q LEFT JOIN customers c ON c.id = q.customer_id "
                           "ORDER BY q.id DESC");
}

QuoteDetail get_quote(db::Connection &db, std::int64_t quote_id) {
  QuoteDetail detail;
  // No filter on the customer's state: a quote stays readable whatever happens to its customer.
  detail.quote = db::query_one(
      db,
      "SELECT q.*, c.name AS customer_name, c.phone AS customer_phone, c.email AS customer_email, "
      "c.address AS customer_address, c.postal_code AS customer_postal_code, "
      "c.city AS customer_city FROM quotes q LEFT JOIN customers c ON c.id = q.customer_id "
      "WHERE q.id = ?",
      {quote_id});
  if (!detail.quote) return detail;
  // The product's name and group are read now, not when the quote was made: a renamed or
  // regrouped product shows (and counts for the house-type rule) as it is today.
  detail.lines = db::query(db,
                           "SELECT l.*, l.quantity * l.unit_price AS line_total, "
                           "p.name AS product_name, p.group_name AS product_group_name "
                           "FROM quote_lines l LEFT JOIN products p ON p.id = l.product_id "
                           "WHERE l.quote_id = ? ORDER BY l.id",
                           {quote_id});
  auto total = db::query_one(db, std::string("SELECT ") + kTotalOf + " AS total FROM quotes q "
                                                                     "WHERE q.id = ?",
                             {quote_id});
  detail.total = total ? total->real("total") : 0;
  return detail;
}

bool is_hustype_quote(const db::Rows &lines) {
  if (lines.size() != 1 || lines.front().is_null("product_group_name")) return false;
  const std::string group = lines.front().text("product_group_name");
  return std::find(HUSTYPE_GROUPS.begin(), HUSTYPE_GROUPS.end(), group) != HUSTYPE_GROUPS.end();
}

CreatedQuote create_quote(db::Connection &db, std::int64_t customer_id,
                          const std::string &quote_date,
                          const std::optional<std::string> &valid_until,
                          const std::optional<std::string> &notes,
                          const std::vector<LineEntry> &lines, std::int64_t created_by_user_id) {
  if (lines.empty()) throw ValidationError(kNoLines);
  IsoDate date = read_iso_date(quote_date);

  // The number is committed on its own before the quote is written: a quote that fails after
  // this point leaves a gap in the numbers, never a number used twice.
  CreatedQuote created;
  created.quote_no = quote_number(db, date.year);

  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db::execute(db,
              "INSERT INTO quotes (quote_no, customer_id, created_by_user_id, quote_date, "
              "valid_until, status, notes) VALUES (?, ?, ?, ?, ?, 'Sendt', ?)",
              {created.quote_no, customer_id, created_by_user_id, quote_date,
               empty_as_none(valid_until), text::trim(notes.value_or(""))});
  created.id = db::last_insert_id(db);
  for (const auto &line : lines) insert_line(db, created.id, line);
  tx.commit();
  return created;
}

} // namespace varnik::quotes
