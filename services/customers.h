#pragma once
// The customer register: one card per customer with contact details and notes. Archived
// customers leave the lists but keep their pages; a customer with deleted_at set is gone.

#include "storage/db.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnik::customers {

// One run of the overview: consecutive customers of one seller under that seller's name.
struct SellerGroup {
  std::string seller_name; // the seller's display name, or "Ufordelt"
  db::Rows customers; // id, name, notes, assigned_user_id, assigned_display_name, conversation_date
};

// list_customers(db, include_archived): customers not deleted (and not archived unless asked),
// by name in byte order.
db::Rows list_customers(db::Connection &db, bool include_archived = false);
// each_customer(db, include_archived, each): the rows of list_customers, in the same order,
// handed to each one at a time: a page that lists every customer need not hold them all.
void each_customer(db::Connection &db, bool include_archived,
                   const std::function<void(db::Row &)> &each);

// search_customers(db, query): the listed customers with query in any part of name, phone,
// e-mail, address, postal code, city or notes, ignoring letter case, blanks inside phone numbers
// and the country code +47 (or 0047) in front of either. An empty query lists every customer.
db::Rows search_customers(db::Connection &db, const std::string &query);

// filter_matches(customer, query): the board filter's rule, read as the search reads phone
// numbers: the query's characters in the phone number, blanks and a country code +47 or 0047 in
// front left out on either side; or the query, letter case aside, in the name, postal code,
// place or phone; or each word of the query, in any order, at the start of a word of those
// ("Løvås Bente", "Hønefoss 3510"). An empty query matches every customer.
bool filter_matches(const db::Row &customer, const std::string &query);

// Which listed customers a page of the register shows: all of them, or one seller's.
struct ListScope {
  std::optional<std::int64_t> assigned_user_id{};
};
// count_customers(db, scope): how many customers list_customers would give within scope.
std::int64_t count_customers(db::Connection &db, const ListScope &scope);
// each_customer_page(db, scope, offset, limit, each): the rows of list_customers within scope
// from offset on, at most limit of them; customers of the same name by id, so that the pages
// neither repeat nor skip anyone.
void each_customer_page(db::Connection &db, const ListScope &scope, std::int64_t offset,
                        std::int64_t limit, const std::function<void(db::Row &)> &each);
// search_customers_page(db, query, scope, offset, limit, each): the matches of search_customers
// within scope, from offset on, at most limit of them; returns how many match in all. Every
// query, of any letters and however short, takes its candidates from the search index, never
// by reading the whole register; the search's own rule then decides.
std::int64_t search_customers_page(db::Connection &db, const std::string &query,
                                   const ListScope &scope, std::int64_t offset, std::int64_t limit,
                                   const std::function<void(db::Row &)> &each);

// get_customer(db, customer_id): the customer (archived too), or no value when missing or deleted.
std::optional<db::Row> get_customer(db::Connection &db, std::int64_t customer_id);

// create_customer(db, name, phone, email, address, postal_code, city, notes, by_user_id): the
// new id; its history starts with the registration by by_user_id (0: nobody). Every field is
// trimmed; the name must not be blank. Raises ValidationError.
std::int64_t create_customer(db::Connection &db, const std::string &name,
                             const std::string &phone = "", const std::string &email = "",
                             const std::string &address = "", const std::string &postal_code = "",
                             const std::string &city = "", const std::string &notes = "",
                             std::int64_t by_user_id = 0);

// find_duplicates(db, name, phone, email, postal_code): the customers (archived ones too, deleted
// ones not) a new customer with these details may well be a second card of, oldest first, at
// most `limit`: the same phone number (blanks and a leading +47 or 0047 left out), the same
// e-mail address in any letter case, or the same name in any letter case with the same postal
// code. Columns: id, name, phone, email, postal_code, city, archived.
db::Rows find_duplicates(db::Connection &db, const std::string &name, const std::string &phone,
                         const std::string &email, const std::string &postal_code, int limit = 10);

// The keys find_duplicates compares: two customers are likely one when a key that both have is
// the same.
struct DuplicateKeys {
  std::string phone;           // without blanks and a leading +47 or 0047
  std::string email;           // trimmed, in small letters
  std::string name_and_postal; // the name in small letters with the postal code; both or nothing
};
// duplicate_keys(name, phone, email, postal_code): a customer's keys; empty where not given.
DuplicateKeys duplicate_keys(const std::string &name, const std::string &phone,
                             const std::string &email, const std::string &postal_code);
// shares_key(a, b): true when a and b have a non-empty key in common.
bool shares_key(const DuplicateKeys &a, const DuplicateKeys &b);

// update_customer(db, customer_id, name, phone, email, address, postal_code, city, notes):
// the same rules as create_customer. Raises ValidationError.
void update_customer(db::Connection &db, std::int64_t customer_id, const std::string &name,
                     const std::string &phone, const std::string &email, const std::string &address,
                     const std::string &postal_code, const std::string &city,
                     const std::string &notes);

// archive_customer(db, customer_id, by_user_id): hides the customer from the lists; its card
// still opens. restore_customer brings it back. Each notes in the history who did it (0:
// nobody), when it changed anything.
void archive_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id = 0);
void restore_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id = 0);

// count_archived(db) / list_archived(db, limit, offset): the archived customers that are not
// deleted, by name in byte order, a page at a time.
std::int64_t count_archived(db::Connection &db);
db::Rows list_archived(db::Connection &db, int limit, std::int64_t offset);

// The customer export: a CSV file for spreadsheets in Norwegian settings (see csv_writer), one
// line per customer that is not deleted, archived ones included, in id order. It is written in
// batches, each read on its own, so that a file of any length needs the memory of one batch.
inline constexpr int EXPORT_BATCH = 500;
// export_header(): the file's first bytes: the byte-order mark and the line of column names.
std::string export_header();
// export_batch(db, after_id, out): appends the lines of the next EXPORT_BATCH customers after
// the id after_id to out; the id of the last one written, or no value when none was left.
std::optional<std::int64_t> export_batch(db::Connection &db, std::int64_t after_id,
                                         std::string &out);
// export_xlsx(db): the same customers and columns as an .xlsx workbook, with the phone number
// and postal code as text cells.
std::string export_xlsx(db::Connection &db);

// assigned_seller(db, customer): the display_name of the customer's assigned user, active or
// not, or no value while the customer is unassigned.
std::optional<db::Row> assigned_seller(db::Connection &db, const db::Row &customer);

// list_customers_grouped_by_seller(db): every listed customer under its seller: customers with
// a seller first, by the seller's display name (sellers of the same name one after the other,
// each with a group of their own), then by customer name; unassigned ones last under
// "Ufordelt". A new group opens wherever the seller changes from one row to the next.
std::vector<SellerGroup> list_customers_grouped_by_seller(db::Connection &db);
// One seller's share of the overview: the seller (no value for the unassigned), their display
// name and how many listed customers they have.
struct SellerCount {
  std::optional<std::int64_t> seller_id;
  std::string display_name; // empty for the unassigned
  std::string username;     // empty for the unassigned
  std::int64_t customers = 0;
};
// seller_counts(db): the overview's groups in its order, with the size of each.
std::vector<SellerCount> seller_counts(db::Connection &db);

// each_customer_by_seller(db, groups, each, offset, limit): the rows of
// list_customers_grouped_by_seller in the same order (customers of the same name by id), from
// offset on and at most limit of them (-1: all), handed to each one at a time; `group` is the
// seller's name when the row opens a new group (the first row handed on always does), else
// null. groups are seller_counts(db), which a caller that has them passes on.
void each_customer_by_seller(db::Connection &db, const std::vector<SellerCount> &groups,
                             const std::function<void(db::Row &, const std::string *group)> &each,
                             std::int64_t offset = 0, std::int64_t limit = -1);

} // namespace varnik::customers
