#pragma once
// Quotes: one customer offered one or more lines, numbered T-{year}-{nnnn} from one counter that
// never restarts. A quote is written once, with its lines, and never changed afterwards.

#include "storage/db.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnik::quotes {

// The product groups whose single-line quotes are shown with the house-type standard text.
inline const std::array<std::string, 3> HUSTYPE_GROUPS = {"Hus", "Hytte", "Byggesett-Hus"};

// One line as the new-quote form gives it. Quantity and price are read by number_input: empty
// gives 1 and 0. A product id of 0 or none makes a free-text line; currency "NOK" when none.
struct LineEntry {
  std::string description{};
  std::string quantity{};
  std::string unit_price{};
  std::optional<std::int64_t> product_id{};
  std::optional<std::string> currency{};
};

struct CreatedQuote {
  std::int64_t id = 0;
  std::string quote_no;
};

// A quote with what its page shows: the quote row with the customer's current contact columns
// (customer_name, customer_phone, customer_email, customer_address, customer_postal_code,
// customer_city), its lines in id order (each with line_total, product_name,
// product_group_name) and the total.
struct QuoteDetail {
  std::optional<db::Row> quote;
  db::Rows lines;
  double total = 0;
};

// list_quotes(db): every quote, newest first, with customer_name and total.
db::Rows list_quotes(db::Connection &db);

// get_quote(db, quote_id): the quote, its lines and total; no quote, no lines and 0 for an id
// with no quote.
QuoteDetail get_quote(db::Connection &db, std::int64_t quote_id);

// is_hustype_quote(lines): true for exactly one line whose product is in HUSTYPE_GROUPS.
bool is_hustype_quote(const db::Rows &lines);

// create_quote(db, customer_id, quote_date, valid_until, notes, lines, created_by_user_id): the
// new quote (status "Sendt") and its lines in one transaction. Raises ValidationError for no
// lines or an unreadable date (no number used), and for an unreadable quantity or price (the
// number drawn stays used). A customer or product id that names no row fails the foreign-key
// check (SQLite::Exception); the number stays used then too.
CreatedQuote create_quote(db::Connection &db, std::int64_t customer_id,
                          const std::string &quote_date,
                          const std::optional<std::string> &valid_until,
                          const std::optional<std::string> &notes,
                          const std::vector<LineEntry> &lines, std::int64_t created_by_user_id);

// default_valid_until(quote_date): the ISO date 30 days after quote_date (today's local date
// when none). Raises ValidationError when quote_date does not read as a date.
std::string default_valid_until(const std::optional<std::string> &quote_date = std::nullopt);

// today(): today's local date as YYYY-MM-DD.
std::string today();

// read_iso_date(text): the year, month and day of a YYYY-MM-DD date. Raises ValidationError
// naming the text for anything else.
struct IsoDate {
  int year, month, day;
};
IsoDate read_iso_date(const std::string &text);

} // namespace varnik::quotes
