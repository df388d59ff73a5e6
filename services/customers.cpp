#include "services/customers.h"

#include "common/text.h"
#include "services/customer_history.h"
#include "services/errors.h"

#include <array>

namespace varnik::customers {
namespace {

std::string required_name(const std::string &name) {
  std::string clean = text::trim(name);
  if (clean.empty()) throw ValidationError("Navn må fylles ut.");
  return clean;
}

// Phone numbers are written with blanks in many ways ("22 33 44 55", "+47 223 34 455"); a
// search compares them with every blank taken out, no-break spaces included.
std::string without_blanks(std::string_view s) {
  static const std::array<std::string_view, 3> wide_blanks = {"\u00a0", "\u2009", "\u202f"};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    bool skipped = false;
    for (auto blank : wide_blanks) {
      if (s.substr(i, blank.size()) == blank) {
        i += blank.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out += s[i++];
  }
  return out;
}

bool contains(const std::string &haystack, const std::string &needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

bool matches(const db::Row &customer, const std::string &needle, const std::string &digits) {
  for (const char *column : {"name", "email", "address", "postal_code", "city"})
    if (contains(text::lower(customer.text(column)), needle)) return true;
  return contains(text::lower(without_blanks(customer.text("phone"))), digits);
}

} // namespace

void each_customer(db::Connection &db, bool include_archived,
                   const std::function<void(db::Row &)> &each) {
  // ORDER BY name uses SQLite's binary collation: byte order of the UTF-8 text, so capitals
  // come before small letters and Æ, Ø, Å after z, the same on every machine.
  db::query_each(db,
                 "SELECT * FROM customers WHERE deleted_at IS NULL AND (? OR archived = 0) "
                 "ORDER BY name",
                 {include_archived ? 1 : 0}, each);
}

db::Rows list_customers(db::Connection &db, bool include_archived) {
  db::Rows rows;
  each_customer(db, include_archived, [&](db::Row &row) { rows.push_back(std::move(row)); });
  return rows;
}

db::Rows search_customers(db::Connection &db, const std::string &query) {
  std::string needle = text::lower(text::trim(query));
  if (needle.empty()) return list_customers(db);
  // SQLite's own lower() and LIKE fold only ASCII letters, so Æ/æ, Ø/ø and Å/å are folded here.
  // The rows are read one by one and only the matches kept.
  std::string digits = without_blanks(needle);
  db::Rows found;
  each_customer(db, false, [&](db::Row &customer) {
    if (matches(customer, needle, digits)) found.push_back(std::move(customer));
  });
  return found;
}

std::optional<db::Row> get_customer(db::Connection &db, std::int64_t customer_id) {
  return db::query_one(db, "SELECT * FROM customers WHERE id = ? AND deleted_at IS NULL",
                       {customer_id});
}

std::int64_t create_customer(db::Connection &db, const std::string &name, const std::string &phone,
                             const std::string &email, const std::string &address,
                             const std::string &postal_code, const std::string &city,
                             const std::string &notes, std::int64_t by_user_id) {
  std::string clean_name = required_name(name);
  customer_history::Change change(db);
  db::execute(db,
              "INSERT INTO customers (name, phone, email, address, postal_code, city, notes) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              {clean_name, text::trim(phone), text::trim(email), text::trim(address),
               text::trim(postal_code), text::trim(city), text::trim(notes)});
  std::int64_t id = db::last_insert_id(db);
  customer_history::record(db, id, by_user_id, customer_history::kRegistered);
  change.done();
  return id;
}

void update_customer(db::Connection &db, std::int64_t customer_id, const std::string &name,
                     const std::string &phone, const std::string &email, const std::string &address,
                     const std::string &postal_code, const std::string &city,
                     const std::string &notes) {
  std::string clean_name = required_name(name);
  db::execute(db,
              "UPDATE customers SET name = ?, phone = ?, email = ?, address = ?, "
              "postal_code = ?, city = ?, notes = ? WHERE id = ?",
              {clean_name, text::trim(phone), text::trim(email), text::trim(address),
               text::trim(postal_code), text::trim(city), text::trim(notes), customer_id});
}

namespace {

void set_archived(db::Connection &db, std::int64_t customer_id, bool archived,
                  std::int64_t by_user_id) {
  customer_history::Change change(db);
  // Archiving an archived customer again changes nothing and says nothing in its history.
  int changed = db::execute(db, "UPDATE customers SET archived = ? WHERE id = ? AND archived = ?",
                            {archived ? 1 : 0, customer_id, archived ? 0 : 1});
  if (changed > 0)
    customer_history::record(db, customer_id, by_user_id,
                             archived ? customer_history::kArchived : customer_history::kRestored);
  change.done();
}

} // namespace

void archive_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id) {
  set_archived(db, customer_id, true, by_user_id);
}

void restore_customer(db::Connection &db, std::int64_t customer_id, std::int64_t by_user_id) {
  set_archived(db, customer_id, false, by_user_id);
}

std::int64_t count_archived(db::Connection &db) {
  return db::query_one(db, "SELECT COUNT(*) AS n FROM customers "
                           "WHERE archived = 1 AND deleted_at IS NULL")
      ->integer("n");
}

db::Rows list_archived(db::Connection &db, int limit, std::int64_t offset) {
  return db::query(db,
                   "SELECT * FROM customers WHERE archived = 1 AND deleted_at IS NULL "
                   "ORDER BY name, id LIMIT ? OFFSET ?",
                   {limit, offset});
}

std::optional<db::Row> assigned_seller(db::Connection &db, const db::Row &customer) {
  if (customer.is_null("assigned_user_id")) return std::nullopt;
  // A deactivated seller keeps their customers until someone reassigns them, so their name
  // is still shown.
  return db::query_one(db, "SELECT id, display_name FROM users WHERE id = ?",
                       {customer.integer("assigned_user_id")});
}

void each_customer_by_seller(db::Connection &db,
                             const std::function<void(db::Row &, const std::string *)> &each) {
  // Groups follow the seller's id, not the name: two sellers may share a display name, and
  // their customers, sorted together by name, then form several runs under that one label.
  std::optional<db::Value> seller;
  // A deactivated seller's customers stay theirs, so the join does not look at `active`.
  db::query_each(db,
                 "SELECT c.id, c.name, c.notes, c.assigned_user_id, "
                 "u.display_name AS assigned_display_name, f.conversation_date "
                 "FROM customers c "
                 "LEFT JOIN users u ON u.id = c.assigned_user_id "
                 // SQLite would look each form up by its key and read the whole form.
                 "LEFT JOIN customer_intake_forms f "
                 "INDEXED BY idx_intake_forms_conversation_date ON f.customer_id = c.id "
                 "WHERE c.deleted_at IS NULL AND c.archived = 0 "
                 "ORDER BY c.assigned_user_id IS NULL, u.display_name, c.name",
                 {}, [&](db::Row &row) {
                   const db::Value &of = row.get("assigned_user_id");
                   if (seller && *seller == of) return each(row, nullptr);
                   seller = of;
                   std::string name = row.text("assigned_display_name");
                   std::string group = name.empty() ? "Ufordelt" : name;
                   each(row, &group);
                 });
}

std::vector<SellerGroup> list_customers_grouped_by_seller(db::Connection &db) {
  std::vector<SellerGroup> groups;
  each_customer_by_seller(db, [&](db::Row &row, const std::string *group) {
    if (group) groups.push_back({*group, {}});
    groups.back().customers.push_back(std::move(row));
  });
  return groups;
}

} // namespace varnik::customers
