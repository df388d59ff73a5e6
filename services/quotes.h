#pragma once
// Quotes: one customer offered one or more lines, numbered T-{year}-{nnnn} from one counter that
// never restarts. A quote keeps what it said: the customer block, each line's product name and
// group, its currency and its standard text are stored with it. A draft ("Utkast") can be
// edited or deleted; once mailed it is "Sendt" and never changed in place, only marked
// "Akseptert" or "Tapt".

#include "storage/db.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnik::quotes {

// The product groups whose single-line quotes are shown with the house-type standard text.
inline const std::array<std::string, 3> HUSTYPE_GROUPS = {"Hus", "Hytte", "Byggesett-Hus"};

inline const std::string DRAFT = "Utkast";
inline const std::string SENT = "Sendt";
inline const std::string ACCEPTED = "Akseptert";
inline const std::string LOST = "Tapt";
// Every status, in the order a quote goes through them.
inline const std::array<std::string, 4> STATUSES = {DRAFT, SENT, ACCEPTED, LOST};

// Limits no real quote reaches, so that no quote makes its PDF or its mail a long job.
inline constexpr std::size_t MAX_LINES = 200;
inline constexpr std::size_t MAX_LINE_CHARS = 2000;
inline constexpr std::size_t MAX_NOTES_CHARS = 10000;

// One line as the new-quote form gives it. Quantity and price are read by number_input: empty
// gives 1 and 0. A product id of 0 or none makes a free-text line; currency "NOK" when none.
struct LineEntry {
  std::string description{};
  std::string quantity{};
  std::string unit_price{};
  std::optional<std::int64_t> product_id{};
  std::optional<std::string> currency{};
  bool shingel_addon = false; // the product's shingle add-on, not the product itself
};

// The add-on of a product is a line of that product, named so: "Shingeltillegg, Fjellro 96".
// The name is stored with the line, which tells an add-on line from its house.
inline const std::string SHINGEL_ADDON_PREFIX = "Shingeltillegg, ";

struct CreatedQuote {
  std::int64_t id = 0;
  std::string quote_no;
};

// A quote with what its page shows: the quote row with the customer block stored with it
// (customer_name, customer_phone, customer_email, customer_address, customer_postal_code,
// customer_city) and seller_name, its lines in id order (each with line_total and the
// product_name and product_group_name stored with it) and the total.
struct QuoteDetail {
  std::optional<db::Row> quote;
  db::Rows lines;
  double total = 0;
};

// Which quotes the list shows: a status of STATUSES and a seller (the user who made the quote),
// each no value for all.
struct ListFilter {
  std::optional<std::string> status{};
  std::optional<std::int64_t> seller_id{};
};

// list_quotes(db, filter): the quotes, newest first, with customer_name, seller_name and total.
db::Rows list_quotes(db::Connection &db, const ListFilter &filter = {});
void list_quotes_each(db::Connection &db, const ListFilter &filter,
                      const std::function<void(db::Row &)> &each);
// list_quotes_page(db, filter, offset, limit, each): the rows of list_quotes from offset on, at
// most limit of them.
void list_quotes_page(db::Connection &db, const ListFilter &filter, std::int64_t offset,
                      std::int64_t limit, const std::function<void(db::Row &)> &each);

// What the whole filtered list comes to: how many quotes, and their sum in each currency.
struct ListTotals {
  std::int64_t count = 0;
  std::vector<std::pair<std::string, double>> by_currency; // by currency code
};
ListTotals list_totals(db::Connection &db, const ListFilter &filter);

// customer_quotes(db, customer_id): id, quote_no, quote_date, status, total and currency of the
// customer's quotes, newest first.
db::Rows customer_quotes(db::Connection &db, std::int64_t customer_id);

// get_quote(db, quote_id): the quote, its lines and total; no quote, no lines and 0 for an id
// with no quote.
QuoteDetail get_quote(db::Connection &db, std::int64_t quote_id);

// is_hustype_quote(lines): true for one house: every line names the same product, whose group is
// in HUSTYPE_GROUPS (a house with its own shingle add-on is two lines of one product).
bool is_hustype_quote(const db::Rows &lines);

// create_quote(db, customer_id, quote_date, valid_until, notes, lines, created_by_user_id): the
// new draft and its lines in one transaction, with the customer block, product names and
// groups, currency and standard text of this moment. Raises ValidationError for no lines, more
// than MAX_LINES lines, a line text over MAX_LINE_CHARS or notes over MAX_NOTES_CHARS
// characters, an unreadable date or a product in another currency than the quote's first (no
// number used),
// and for an unreadable quantity or price (the number drawn stays used). A customer or product
// id that names no row fails the foreign-key check (SQLite::Exception); the number stays used
// then too.
CreatedQuote create_quote(db::Connection &db, std::int64_t customer_id,
                          const std::string &quote_date,
                          const std::optional<std::string> &valid_until,
                          const std::optional<std::string> &notes,
                          const std::vector<LineEntry> &lines, std::int64_t created_by_user_id);

// update_quote(db, quote_id, customer_id, quote_date, valid_until, notes, lines): a draft
// written anew, as create_quote would write it but keeping its number. Raises ValidationError
// for a quote that is not a draft, and as create_quote.
void update_quote(db::Connection &db, std::int64_t quote_id, std::int64_t customer_id,
                  const std::string &quote_date, const std::optional<std::string> &valid_until,
                  const std::optional<std::string> &notes, const std::vector<LineEntry> &lines);

// delete_quote(db, quote_id): a draft and its lines gone; its number stays used. Raises
// ValidationError for a quote that is not a draft.
void delete_quote(db::Connection &db, std::int64_t quote_id);

// record_mailing(db, quote_id, to_address, user_id): notes a mail that went out; a draft
// becomes "Sendt" with the time of its first mailing.
void record_mailing(db::Connection &db, std::int64_t quote_id, const std::string &to_address,
                    std::int64_t user_id);
// list_mailings(db, quote_id): the quote's mailings, oldest first, with sent_by_name.
db::Rows list_mailings(db::Connection &db, std::int64_t quote_id);

// decide_quote(db, quote_id, status, date, lost_reason, user_id): a sent quote marked
// "Akseptert" or "Tapt" on the date (an ISO date), with the reason for a lost one. Raises
// ValidationError for a draft, another status, an unreadable date, or a lost quote without a
// reason.
void decide_quote(db::Connection &db, std::int64_t quote_id, const std::string &status,
                  const std::string &date, const std::string &lost_reason, std::int64_t user_id);

// seller_stats(db): per user who made quotes: user id, seller_name, sent_count (quotes mailed,
// decided ones included), accepted_count, and sent_value by currency (rows of user id,
// currency, value), by seller name.
struct SellerStats {
  std::int64_t user_id = 0;
  std::string seller_name{};
  std::int64_t sent_count = 0;
  std::int64_t accepted_count = 0;
  std::vector<std::pair<std::string, double>> sent_value{}; // currency, value
};
std::vector<SellerStats> seller_stats(db::Connection &db);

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
