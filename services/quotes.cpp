/*
 * Stores quotes with their lines and guards how a quote moves on: a draft can be edited or
 * deleted, record_mailing makes it a sent one, and decide_quote marks it accepted or lost. New and
 * edited quotes are saved along the same path: the input is checked, prepare_lines looks up the
 * products and settles the currency, and write_content writes the result inside the caller's
 * transaction. Product names, customer details and the standard text are copied onto the quote, so
 * later changes to their sources do not alter it. Lists and statistics read the total that
 * write_content stored.
 */
#include "services/quotes.h"

#include "common/text.h"
#include "services/customer_history.h"
#include "services/errors.h"
#include "services/number_input.h"
#include "services/quote_boilerplate.h"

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

// Cuts between characters, not bytes. Continuation bytes are skipped, so the loop stops at the
// first byte of character 41: for 41 two-byte letters that is position 80, and the first 40 are
// kept whole. A text of exactly 40 characters comes back without the ellipsis.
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

// Reads n ASCII digits and accepts no sign or space. It does not check the length, so the caller
// must know that pos + n lies within s. On failure out may hold the digits read so far.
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

// The year is that of the quote's date, not of today: a quote dated in 2025 gets a number starting
// with "T-2025-".
std::string quote_number(db::Connection &db, int year) {
  return db::next_number(db, kSequenceKey, "T-" + std::to_string(year) + "-", kNumberWidth);
}

// Lets a date field left blank be stored as no value instead of as empty text.
std::optional<std::string> empty_as_none(const std::optional<std::string> &value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A line ready to be written: the entry with its numbers read and its product's name, group and
// currency as they are now.
struct PreparedLine {
  // Points into the caller's list of entries, which must outlive the prepared lines. Quantity and
  // price stay as entered behind it until insert_line reads them.
  const LineEntry *entry = nullptr;
  std::optional<std::int64_t> product_id{};
  std::optional<std::string> product_name{}, product_group_name{}, currency{};
};

std::string line_currency_message(std::size_t number, const std::string &name,
                                  const std::string &line_currency,
                                  const std::string &quote_currency) {
  return "Linje " + std::to_string(number) + " (" + shown(name) + ") har pris i " + line_currency +
         ", men tilbudet er i " + quote_currency +
         ". Et tilbud har bare én valuta; lag et eget tilbud for linjer i " + line_currency + ".";
}

// The lines with their products looked up, and the quote's currency: that of the first line that
// names one (a product's or the entry's own), NOK when none does. A line in another currency is
// refused here, before a number is drawn.
std::pair<std::vector<PreparedLine>, std::string>
prepare_lines(db::Connection &db, const std::vector<LineEntry> &lines) {
  std::vector<PreparedLine> prepared;
  std::optional<std::string> quote_currency;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PreparedLine p{.entry = &lines[i]};
    // An id of 0 counts as no product, just like a missing one.
    if (lines[i].product_id && *lines[i].product_id != 0) p.product_id = lines[i].product_id;
    // A product id that names no product is left to the foreign-key check of the insert.
    auto product = p.product_id ? db::query_one(db,
                                                "SELECT name, group_name, currency FROM products "
                                                "WHERE id = ?",
                                                {*p.product_id})
                                : std::nullopt;
    if (product) {
      p.product_name =
          (lines[i].shingel_addon ? SHINGEL_ADDON_PREFIX : std::string()) + product->text("name");
      p.product_group_name = product->text("group_name");
      p.currency = product->text("currency").empty() ? "NOK" : product->text("currency");
    }
    // The entry's own currency goes before the product's. Only one that is present and not empty
    // counts, so a blank field falls back to the product.
    if (lines[i].currency && !lines[i].currency->empty()) p.currency = lines[i].currency;
    if (p.currency) {
      if (!quote_currency) quote_currency = p.currency;
      if (*p.currency != *quote_currency)
        throw ValidationError(
            line_currency_message(i + 1, p.product_name.value_or(text::trim(lines[i].description)),
                                  *p.currency, *quote_currency));
    }
    prepared.push_back(std::move(p));
  }
  return {std::move(prepared), quote_currency.value_or("NOK")};
}

// Gives the line the quote's currency, also when the line named none. An exception from reading a
// number leaves through write_content and undoes the caller's whole transaction.
void insert_line(db::Connection &db, std::int64_t quote_id, const PreparedLine &line,
                 const std::string &currency) {
  // Read before the insert, so an unreadable number is reported for the first line that has one.
  double quantity = number_input::read_amount(line.entry->quantity, 1.0);
  double unit_price = number_input::read_amount(line.entry->unit_price, 0.0);
  db::execute(db,
              "INSERT INTO quote_lines (quote_id, product_id, description, quantity, unit_price, "
              "currency, product_name, product_group_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {quote_id, line.product_id, text::trim(line.entry->description), quantity, unit_price,
               currency, line.product_name, line.product_group_name});
}

bool is_hustype_group(const std::optional<std::string> &group) {
  return group &&
         std::find(HUSTYPE_GROUPS.begin(), HUSTYPE_GROUPS.end(), *group) != HUSTYPE_GROUPS.end();
}

// One house: every line names the same product, of a house-type group. A house with its own
// shingle add-on is two lines of one product and still one house.
template <typename Line, typename ProductId, typename Group>
bool is_one_house(const std::vector<Line> &lines, ProductId product_id, Group group) {
  // Works on prepared lines and on stored rows through the two accessors, which must return
  // optionals. Products 7 and 7 make one house; 7 and 8 do not, and neither do 7 and a free-text
  // line, since a missing id differs from 7. The group is read from the first line alone because
  // all lines name the same product by then.
  if (lines.empty()) return false;
  auto first = product_id(lines.front());
  if (!first) return false;
  for (const auto &l : lines)
    if (product_id(l) != first) return false;
  return is_hustype_group(group(lines.front()));
}

// The standard text a quote of these lines shows: the house-type text of this moment for one
// house, none otherwise.
std::optional<std::string> standard_text(db::Connection &db,
                                         const std::vector<PreparedLine> &lines) {
  // Runs at each save, so an edited draft takes up the current wording or loses the text when its
  // lines no longer make one house. Afterwards the quote keeps its own copy.
  bool house = is_one_house(
      lines, [](const PreparedLine &l) { return l.product_id; },
      [](const PreparedLine &l) { return l.product_group_name; });
  if (!house) return std::nullopt;
  return quote_boilerplate::get_boilerplate(db);
}

// The customer block as it is now, copied onto the quote. COALESCE leaves a customer id that
// names no customer to the foreign-key check of the statement.
constexpr const char *kCustomerBlock =
    "customer_name = COALESCE((SELECT name FROM customers WHERE id = ?1), ''), "
    "customer_phone = COALESCE((SELECT phone FROM customers WHERE id = ?1), ''), "
    "customer_email = COALESCE((SELECT email FROM customers WHERE id = ?1), ''), "
    "customer_address = COALESCE((SELECT address FROM customers WHERE id = ?1), ''), "
    "customer_postal_code = COALESCE((SELECT postal_code FROM customers WHERE id = ?1), ''), "
    "customer_city = COALESCE((SELECT city FROM customers WHERE id = ?1), '')";

// Writes the quote's content (customer, dates, notes, currency, standard text, customer block)
// and its lines anew.
void write_content(db::Connection &db, std::int64_t quote_id, std::int64_t customer_id,
                   const std::string &quote_date, const std::optional<std::string> &valid_until,
                   const std::optional<std::string> &notes, const std::vector<PreparedLine> &lines,
                   const std::string &currency) {
  // Call this inside a transaction, as its statements leave the quote half written in between. The
  // customer must stay bound as ?1, because kCustomerBlock refers to that number in each of its
  // subqueries.
  db::execute(db,
              std::string("UPDATE quotes SET customer_id = ?1, quote_date = ?2, valid_until = ?3, "
                          "notes = ?4, currency = ?5, boilerplate_text = ?6, ") +
                  kCustomerBlock + " WHERE id = ?7",
              {customer_id, quote_date, empty_as_none(valid_until), text::trim(notes.value_or("")),
               currency, standard_text(db, lines), quote_id});
  // Lines are replaced as a whole, so their ids change at every save. They are inserted in the
  // order entered, which get_quote restores by sorting on id.
  db::execute(db, "DELETE FROM quote_lines WHERE quote_id = ?", {quote_id});
  for (const auto &line : lines) insert_line(db, quote_id, line, currency);
  // Comes last because it sums the lines just stored: 2 at 850 and 1 at 100 give 1800. The lists,
  // the customer's quotes and the statistics read this column, so any other change to the lines
  // would have to refresh it.
  db::execute(db,
              "UPDATE quotes SET total = COALESCE((SELECT SUM(quantity * unit_price) FROM "
              "quote_lines WHERE quote_id = ?1), 0.0) WHERE id = ?1",
              {quote_id});
}

// The limits checked before anything is written or a number drawn.
void check_size(const std::vector<LineEntry> &lines, const std::optional<std::string> &notes) {
  // Lengths are counted in characters after trimming, as the texts are stored, and a text exactly
  // at its limit passes. The messages spell the limits out, so they must be changed along with the
  // constants.
  if (lines.empty()) throw ValidationError(kNoLines);
  if (lines.size() > MAX_LINES)
    throw ValidationError("Et tilbud kan ha høyst 200 linjer. Dette har " +
                          std::to_string(lines.size()) + ".");
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (text::char_count(text::trim(lines[i].description)) > MAX_LINE_CHARS)
      throw ValidationError("Teksten i linje " + std::to_string(i + 1) +
                            " er for lang. En linje kan ha høyst 2 000 tegn.");
  if (text::char_count(text::trim(notes.value_or(""))) > MAX_NOTES_CHARS)
    throw ValidationError("Merknadene er for lange. De kan ha høyst 10 000 tegn.");
}

std::string status_of(db::Connection &db, std::int64_t quote_id) {
  // A quote that does not exist gives empty text, which require_draft refuses like any other
  // status that is not a draft.
  auto row = db::query_one(db, "SELECT status FROM quotes WHERE id = ?", {quote_id});
  return row ? row->text("status") : "";
}

void require_draft(db::Connection &db, std::int64_t quote_id) {
  if (status_of(db, quote_id) != DRAFT)
    throw ValidationError("Bare utkast kan endres eller slettes. Lag en kopi for å endre et "
                          "tilbud som er sendt.");
}

} // namespace

// Accepts exactly ten characters in the form 2025-03-01; 2025-3-1 is refused. The length is tested
// first, which keeps the later index and digit reads in bounds. The calendar check then knows
// month lengths and leap years: 2024-02-29 passes and 2025-02-29 does not. Year 0000 is refused
// separately.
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

// The date in the server's local time zone, so it changes at local midnight.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Counts calendar days, not a month: 2025-03-01 gives 2025-03-31, and 2025-01-31 gives 2025-03-02.
// Without a date it starts from today; a date that is given but invalid raises ValidationError.
std::string default_valid_until(const std::optional<std::string> &quote_date) {
  IsoDate d = read_iso_date(quote_date.value_or(today()));
  std::chrono::sys_days start{std::chrono::year(d.year) / d.month / d.day};
  return iso(std::chrono::year_month_day{start + std::chrono::days(kValidDays)});
}

namespace {

// The filter's conditions, and only those asked for, so the status and seller indexes are used.
std::string filter_conditions(const ListFilter &filter, std::vector<db::Param> &params) {
  // The constant condition lets each filter start with AND, whether or not another came before it.
  // Values are added in the order of their question marks, so a caller with placeholders of its
  // own must put them after these and add their values afterwards.
  std::string sql = " WHERE 1";
  if (filter.status) {
    sql += " AND q.status = ?";
    params.emplace_back(*filter.status);
  }
  if (filter.seller_id) {
    sql += " AND q.created_by_user_id = ?";
    params.emplace_back(*filter.seller_id);
  }
  return sql;
}

// The LEFT JOIN keeps a quote in the list when its creator has no row in users; seller_name is
// then null.
const char *const kListColumns =
    "SELECT q.id, q.quote_no, q.customer_id, q.created_by_user_id, q.quote_date, "
    "q.valid_until, q.status, q.currency, q.sent_at, q.decided_at, "
    "q.customer_name, u.display_name AS seller_name, q.total "
    "FROM quotes q LEFT JOIN users u ON u.id = q.created_by_user_id";

} // namespace

// Hands over one row at a time, newest quote first, so a long list need not be held in memory
// here.
void list_quotes_each(db::Connection &db, const ListFilter &filter,
                      const std::function<void(db::Row &)> &each) {
  std::vector<db::Param> params;
  std::string sql = kListColumns + filter_conditions(filter, params) + " ORDER BY q.id DESC";
  db::query_each(db, sql, std::move(params), each);
}

void list_quotes_page(db::Connection &db, const ListFilter &filter, std::int64_t offset,
                      std::int64_t limit, const std::function<void(db::Row &)> &each) {
  std::vector<db::Param> params;
  std::string sql =
      kListColumns + filter_conditions(filter, params) + " ORDER BY q.id DESC LIMIT ? OFFSET ?";
  // Limit before offset, as in the SQL: limit 25 and offset 50 give the rows 51 to 75. Sorting on
  // the unique id keeps the pages from overlapping while the quotes stay the same.
  params.emplace_back(limit);
  params.emplace_back(offset);
  db::query_each(db, sql, std::move(params), each);
}

// Amounts in different currencies are not added together: three quotes in NOK and two in EUR give
// a count of 5 and two sums, EUR first. With no matching quote the count gets no additions and the
// list stays empty.
ListTotals list_totals(db::Connection &db, const ListFilter &filter) {
  std::vector<db::Param> params;
  std::string sql = "SELECT q.currency, count(*) AS n, sum(q.total) AS total FROM quotes q" +
                    filter_conditions(filter, params) + " GROUP BY q.currency ORDER BY q.currency";
  ListTotals totals;
  db::query_each(db, sql, std::move(params), [&](db::Row &row) {
    totals.count += row.integer("n");
    totals.by_currency.emplace_back(row.text("currency"), row.real("total"));
  });
  return totals;
}

db::Rows list_quotes(db::Connection &db, const ListFilter &filter) {
  db::Rows rows;
  list_quotes_each(db, filter, [&](db::Row &row) { rows.push_back(std::move(row)); });
  return rows;
}

QuoteDetail get_quote(db::Connection &db, std::int64_t quote_id) {
  QuoteDetail detail;
  // Everything the quote shows is stored with it: what was sent stays what it says.
  detail.quote = db::query_one(db,
                               "SELECT q.*, u.display_name AS seller_name FROM quotes q "
                               "LEFT JOIN users u ON u.id = q.created_by_user_id WHERE q.id = ?",
                               {quote_id});
  // Callers tell an unknown id by the empty quote; its lines and total are then not filled in.
  if (!detail.quote) return detail;
  detail.lines = db::query(db,
                           "SELECT l.*, l.quantity * l.unit_price AS line_total "
                           "FROM quote_lines l WHERE l.quote_id = ? ORDER BY l.id",
                           {quote_id});
  auto total = db::query_one(db,
                             std::string("SELECT ") + kTotalOf +
                                 " AS total FROM quotes q "
                                 "WHERE q.id = ?",
                             {quote_id});
  detail.total = total ? total->real("total") : 0;
  return detail;
}

// Applies the rule of is_one_house to stored lines, using the group name saved with the line, so
// moving the product to another group later does not change the answer.
bool is_hustype_quote(const db::Rows &lines) {
  return is_one_house(
      lines,
      [](const db::Row &l) {
        return l.is_null("product_id") ? std::nullopt
                                       : std::optional<std::int64_t>(l.integer("product_id"));
      },
      [](const db::Row &l) {
        return l.is_null("product_group_name")
                   ? std::nullopt
                   : std::optional<std::string>(l.text("product_group_name"));
      });
}

// Dates are stored as year, month and day text, so sorting them as text gives date order; the id
// settles quotes of the same day.
db::Rows customer_quotes(db::Connection &db, std::int64_t customer_id) {
  return db::query(db,
                   "SELECT id, quote_no, quote_date, status, total, currency FROM quotes "
                   "WHERE customer_id = ? ORDER BY quote_date DESC, id DESC",
                   {customer_id});
}

CreatedQuote create_quote(db::Connection &db, std::int64_t customer_id,
                          const std::string &quote_date,
                          const std::optional<std::string> &valid_until,
                          const std::optional<std::string> &notes,
                          const std::vector<LineEntry> &lines, std::int64_t created_by_user_id) {
  check_size(lines, notes);
  IsoDate date = read_iso_date(quote_date);
  auto [prepared, currency] = prepare_lines(db, lines);

  // The number is committed on its own before the quote is written: a quote that fails after
  // this point leaves a gap in the numbers, never a number used twice.
  CreatedQuote created;
  created.quote_no = quote_number(db, date.year);

  // The quote, its lines and the history entry are committed together. Any exception before
  // commit, such as an unreadable quantity, rolls them all back when tx is destroyed.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db::execute(db,
              "INSERT INTO quotes (quote_no, customer_id, created_by_user_id, quote_date, status) "
              "VALUES (?, ?, ?, ?, ?)",
              {created.quote_no, customer_id, created_by_user_id, quote_date, DRAFT});
  // Must be read before write_content inserts the lines, since each insert replaces the last id.
  created.id = db::last_insert_id(db);
  write_content(db, created.id, customer_id, quote_date, valid_until, notes, prepared, currency);
  customer_history::record(db, customer_id, created_by_user_id, customer_history::kQuoteMade,
                           created.quote_no);
  tx.commit();
  return created;
}

// The quote keeps its number and its creator, even when the new date falls in another year. The
// first draft check refuses early, before the input is looked at; the one inside the transaction
// is what counts, because IMMEDIATE keeps other connections from writing until the commit.
void update_quote(db::Connection &db, std::int64_t quote_id, std::int64_t customer_id,
                  const std::string &quote_date, const std::optional<std::string> &valid_until,
                  const std::optional<std::string> &notes, const std::vector<LineEntry> &lines) {
  require_draft(db, quote_id);
  check_size(lines, notes);
  read_iso_date(quote_date);
  auto [prepared, currency] = prepare_lines(db, lines);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  require_draft(db, quote_id); // a mail may have gone out since the first look
  write_content(db, quote_id, customer_id, quote_date, valid_until, notes, prepared, currency);
  tx.commit();
}

// The draft check shares the transaction with the deletes, so the quote cannot be sent in between.
// Lines go before the quote, so no line is left pointing at a deleted one. A quote that does not
// exist is refused as not being a draft.
void delete_quote(db::Connection &db, std::int64_t quote_id) {
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  require_draft(db, quote_id);
  db::execute(db, "DELETE FROM quote_lines WHERE quote_id = ?", {quote_id});
  db::execute(db, "DELETE FROM quotes WHERE id = ?", {quote_id});
  tx.commit();
}

void record_mailing(db::Connection &db, std::int64_t quote_id, const std::string &to_address,
                    std::int64_t user_id) {
  // Sends nothing itself: it records a mailing and everything that follows from it in one step, so
  // the mailing list, the status and the customer's history agree.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db::execute(db,
              "INSERT INTO quote_mailings (quote_id, to_address, sent_by_user_id) "
              "VALUES (?, ?, ?)",
              {quote_id, to_address, user_id});
  // Only a draft changes here. Mailing a sent or decided quote again adds a mailing and a history
  // entry but leaves its status and the time of the first sending alone.
  db::execute(db,
              "UPDATE quotes SET status = ?, sent_at = datetime('now','localtime') "
              "WHERE id = ? AND status = ?",
              {SENT, quote_id, DRAFT});
  if (auto quote =
          db::query_one(db, "SELECT customer_id, quote_no FROM quotes WHERE id = ?", {quote_id}))
    customer_history::record(db, quote->integer("customer_id"), user_id,
                             customer_history::kQuoteSent, quote->text("quote_no"));
  tx.commit();
}

db::Rows list_mailings(db::Connection &db, std::int64_t quote_id) {
  return db::query(db,
                   "SELECT m.*, u.display_name AS sent_by_name FROM quote_mailings m "
                   "LEFT JOIN users u ON u.id = m.sent_by_user_id WHERE m.quote_id = ? "
                   "ORDER BY m.id",
                   {quote_id});
}

// Checks the input before taking the write lock. A decision can be made again: the later one
// replaces status, date, user and reason, while the history gets an entry for each.
void decide_quote(db::Connection &db, std::int64_t quote_id, const std::string &status,
                  const std::string &date, const std::string &lost_reason, std::int64_t user_id) {
  if (status != ACCEPTED && status != LOST) throw ValidationError("Ukjent status.");
  read_iso_date(date);
  std::string reason = text::trim(lost_reason);
  if (status == LOST && reason.empty()) throw ValidationError("Skriv hvorfor tilbudet ble tapt.");
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Read inside the transaction, so the status cannot change between this check and the update.
  if (status_of(db, quote_id) == DRAFT)
    throw ValidationError("Tilbudet er ikke sendt ennå. Send det før du markerer det som " +
                          std::string(status == ACCEPTED ? "akseptert" : "tapt") + ".");
  // Accepting stores an empty reason, which also clears the one from an earlier loss.
  db::execute(db,
              "UPDATE quotes SET status = ?, decided_at = ?, decided_by_user_id = ?, "
              "lost_reason = ? WHERE id = ?",
              {status, date, user_id, status == LOST ? reason : std::string(), quote_id});
  if (auto quote =
          db::query_one(db, "SELECT customer_id, quote_no FROM quotes WHERE id = ?", {quote_id})) {
    std::string quote_no = quote->text("quote_no");
    if (status == ACCEPTED)
      customer_history::record(db, quote->integer("customer_id"), user_id,
                               customer_history::kQuoteAccepted, quote_no);
    else
      customer_history::record(db, quote->integer("customer_id"), user_id,
                               customer_history::kQuoteLost, quote_no + ": " + reason);
  }
  tx.commit();
}

// The query gives one row per seller and currency, and the callback folds them into one entry per
// seller. The comparison with 'Akseptert' yields 1 or 0 in SQLite, so its sum counts the accepted
// quotes. Both statuses are written out in the SQL, so a change to the status texts must be made
// here too.
std::vector<SellerStats> seller_stats(db::Connection &db) {
  std::vector<SellerStats> stats;
  // Every quote that went out counts as sent, whatever the customer said afterwards.
  db::query_each(
      db,
      "SELECT q.created_by_user_id AS user_id, COALESCE(u.display_name, '') AS seller_name, "
      "q.currency, COUNT(*) AS sent_count, SUM(q.status = 'Akseptert') AS accepted_count, "
      "SUM(q.total) AS sent_value FROM quotes q LEFT JOIN users u ON u.id = "
      "q.created_by_user_id WHERE q.status <> 'Utkast' GROUP BY q.created_by_user_id, "
      "q.currency ORDER BY seller_name, q.created_by_user_id, q.currency",
      {}, [&](db::Row &row) {
        // Looking at the last entry is enough because the ORDER BY keeps a seller's rows together;
        // the user id in it separates two sellers of the same name. A seller with 2 quotes sent in
        // EUR and 3 in NOK gets one entry with 5 sent and two values. Without that order, one
        // seller could appear several times.
        if (stats.empty() || stats.back().user_id != row.integer("user_id"))
          stats.push_back(
              {.user_id = row.integer("user_id"), .seller_name = row.text("seller_name")});
        auto &s = stats.back();
        s.sent_count += row.integer("sent_count");
        s.accepted_count += row.integer("accepted_count");
        s.sent_value.emplace_back(row.text("currency"), row.real("sent_value"));
      });
  return stats;
}

} // namespace varnik::quotes
