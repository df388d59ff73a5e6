#include "services/customers.h"

#include "common/text.h"
#include "services/csv_writer.h"
#include "services/customer_history.h"
#include "services/errors.h"
#include "services/xlsx_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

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

// Norwegian numbers are written with and without the country code; "+47 22 33 44 55",
// "0047 22334455" and "22 33 44 55" are one number.
std::string_view without_country_code(std::string_view digits) {
  for (std::string_view code : {"+47", "0047"})
    if (digits.size() > code.size() && digits.substr(0, code.size()) == code)
      return digits.substr(code.size());
  return digits;
}

struct Needle {
  std::string text;   // folded to small letters
  std::string digits; // without blanks
  std::string local;  // without blanks and country code
};

Needle needle_of(const std::string &query) {
  Needle n;
  n.text = text::lower(text::trim(query));
  n.digits = without_blanks(n.text);
  n.local = std::string(without_country_code(n.digits));
  return n;
}

bool matches(const db::Row &customer, const Needle &needle) {
  for (const char *column : {"name", "email", "address", "postal_code", "city", "notes"})
    if (contains(text::lower(customer.text(column)), needle.text)) return true;
  std::string phone = text::lower(without_blanks(customer.text("phone")));
  if (contains(phone, needle.digits)) return true;
  return needle.local != needle.digits &&
         contains(std::string(without_country_code(phone)), needle.local);
}

// The words of a query: its parts between blanks.
std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The search index folds letter case by its own table, the search by small letters (see
// text::lower); customers_test checks the two letter by letter over every code point. They
// differ in two ways, and the index is asked accordingly:
//
// Capitals the search folds to a small letter but the index keeps as they stand (its table is
// of an older Unicode: Cherokee, Georgian Mtavruli, Osage and others, and a few Latin and
// Cyrillic additions). The Turkish İ is not among them: the index's text writes it as i.
constexpr std::pair<char32_t, char32_t> kCapitalsTheIndexKeeps[] = {
    {0x037F, 0x037F},   {0x0528, 0x0528},   {0x052A, 0x052A},   {0x052C, 0x052C},
    {0x052E, 0x052E},   {0x13A0, 0x13F5},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CBF},
    {0x2C2F, 0x2C2F},   {0xA698, 0xA698},   {0xA69A, 0xA69A},   {0xA796, 0xA796},
    {0xA798, 0xA798},   {0xA79A, 0xA79A},   {0xA79C, 0xA79C},   {0xA79E, 0xA79E},
    {0xA7AB, 0xA7AE},   {0xA7B0, 0xA7B4},   {0xA7B6, 0xA7B6},   {0xA7B8, 0xA7B8},
    {0xA7BA, 0xA7BA},   {0xA7BC, 0xA7BC},   {0xA7BE, 0xA7BE},   {0xA7C0, 0xA7C0},
    {0xA7C2, 0xA7C2},   {0xA7C4, 0xA7C7},   {0xA7C9, 0xA7C9},   {0xA7D0, 0xA7D0},
    {0xA7D6, 0xA7D6},   {0xA7D8, 0xA7D8},   {0xA7F5, 0xA7F5},   {0x104B0, 0x104D3},
    {0x10570, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10C80, 0x10CB2}, {0x118A0, 0x118BF}, {0x16E40, 0x16E5F}, {0x1E900, 0x1E921},
};
// Letters the index folds further than the search does (µ to μ, ſ to s, final ς to σ …).
constexpr std::pair<char32_t, char32_t> kIndexFoldsFurther[] = {
    {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2},
    {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1},
    {0x03F5, 0x03B5}, {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9}, {0xFFFE, 0xFFFD}, {0xFFFF, 0xFFFD},
};

// The small letters of the capitals the index keeps, each with those capitals.
const std::map<std::string, std::vector<std::string>> &capitals_the_index_keeps() {
  static const auto capitals = [] {
    std::map<std::string, std::vector<std::string>> by_small;
    for (auto [first, last] : kCapitalsTheIndexKeeps)
      for (char32_t cp = first; cp <= last; ++cp) {
        std::string capital = text::utf8(cp);
        by_small[text::lower(capital)].push_back(capital);
      }
    return by_small;
  }();
  return capitals;
}

// The characters of UTF-8 text, one string each (a byte that begins none stands alone).
std::vector<std::string> chars_of(const std::string &s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The index's terms are its text folded by its own table: a character of the search's folded
// text as it stands there, for a character the index folds further.
std::string index_form(const std::string &ch) {
  for (auto [from, to] : kIndexFoldsFurther)
    if (ch == text::utf8(from)) return text::utf8(to);
  return ch;
}

// A character of the search's folded text that the index holds in one form whatever the letter
// case of the customer's text: any but the small letters of the capitals the index keeps (and
// the NUL byte, which ends a phrase of the index's query language and is in no stored text).
bool index_finds_as_is(const std::string &ch) {
  return ch != std::string(1, '\0') && !capitals_the_index_keeps().contains(ch);
}

// Where a search takes its candidates from the index: phrases of three letters or more for the
// index's query (each in every customer's text where it stands, as the index folds it), and
// beginnings of one or two letters of the index's terms (each trigram begins where it stands, so
// that the text's every letter begins one).
struct IndexKeys {
  std::vector<std::string> phrases;
  std::vector<std::string> term_starts;
};

// The key of one part of the needle: any piece of it finds every customer the part finds, so
// its longest run of letters that the index holds as they stand, as a phrase when it is three
// letters or more, else as the beginning of terms; a part without such a letter is looked up
// by its first letter in each form the index may hold it in.
void add_keys(const std::string &part, IndexKeys &keys) {
  std::vector<std::string> best, run;
  auto close_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto chars = chars_of(part);
  for (const auto &ch : chars) {
    if (index_finds_as_is(ch)) {
      run.push_back(ch);
    } else {
      close_run();
    }
  }
  close_run();
  std::string joined;
  for (const auto &ch : best) joined += ch;
  if (best.size() >= 3) {
    keys.phrases.push_back(std::move(joined));
  } else if (!best.empty()) {
    std::string start;
    for (const auto &ch : best) start += index_form(ch);
    keys.term_starts.push_back(std::move(start));
  } else {
    for (const auto &ch : chars) {
      if (ch == std::string(1, '\0')) continue;
      auto capitals = capitals_the_index_keeps().find(ch);
      keys.term_starts.push_back(index_form(ch));
      if (capitals != capitals_the_index_keeps().end())
        for (const auto &capital : capitals->second) keys.term_starts.push_back(capital);
      return;
    }
  }
}

// The SQL of the ids of the customers a needle may find, from the search index: a text of any
// length in a field, or its digits in the phone number without blanks (with or without the
// country code). No value when the needle cannot be in any stored text.
std::optional<std::string> indexed_candidates(const Needle &needle,
                                              std::vector<db::Param> &params) {
  IndexKeys keys;
  const std::string *parts[] = {&needle.text, &needle.digits, &needle.local};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (parts[i]->empty()) continue;
    if (i > 0 && *parts[i] == *parts[i - 1]) continue; // the digits are often the text itself
    add_keys(*parts[i], keys);
  }
  std::vector<std::string> selects;
  if (!keys.phrases.empty()) {
    std::string query;
    for (const auto &phrase : keys.phrases)
      query += (query.empty() ? "\"" : " OR \"") + text::replace_all(phrase, "\"", "\"\"") + "\"";
    selects.push_back("SELECT rowid FROM customer_search WHERE customer_search MATCH ?");
    params.emplace_back(query);
  }
  for (const auto &start : keys.term_starts) {
    // Every term that begins so sorts from the beginning itself up to it followed by a byte
    // that begins no UTF-8 character.
    selects.push_back("SELECT doc FROM customer_search_terms WHERE term >= ? AND term < ?");
    params.emplace_back(start);
    params.emplace_back(start + "\xF4\x90");
  }
  if (selects.empty()) return std::nullopt;
  std::string sql;
  for (const auto &select : selects) sql += (sql.empty() ? "" : " UNION ") + select;
  return sql;
}

// A stored phone number without blanks (tabs and the narrow and no-break spaces too), in SQL.
constexpr const char *kBlanklessPhone =
    "replace(replace(replace(replace(replace(phone, ' ', ''), char(9), ''), char(160), ''), "
    "char(8201), ''), char(8239), '')";

// The conditions of the register's rows within scope.
std::string scoped_where(const ListScope &scope, std::vector<db::Param> &params) {
  std::string sql = " WHERE deleted_at IS NULL AND archived = 0";
  if (scope.assigned_user_id) {
    sql += " AND assigned_user_id = ?";
    params.emplace_back(*scope.assigned_user_id);
  }
  return sql;
}

// The register's list order: by name in byte order, then by id.
constexpr const char *kListOrder = " ORDER BY name, id";

// A phone number as it is compared for duplicates: without blanks and country code. The SQL
// below writes the same rule for the stored numbers.
std::string phone_key(const std::string &phone) {
  return std::string(without_country_code(without_blanks(text::trim(phone))));
}

// A stored phone number as the duplicate check compares it, in SQL: without blanks (tabs and
// the narrow and no-break spaces too) and country code. Written exactly as the index
// idx_customers_phone_key is, so that the check reads the index instead of every customer.
const std::string kPhoneKey =
    std::string("(CASE WHEN substr(") + kBlanklessPhone + ", 1, 3) = '+47' THEN substr(" +
    kBlanklessPhone + ", 4) WHEN substr(" + kBlanklessPhone + ", 1, 4) = '0047' THEN substr(" +
    kBlanklessPhone + ", 5) ELSE " + kBlanklessPhone + " END)";

// The customers who share the phone, the e-mail or the postal code asked for: one indexed
// lookup for each that is given.
std::string duplicate_candidates(const std::string &phone, const std::string &email,
                                 const std::string &postal_code, std::vector<db::Param> &params) {
  std::vector<std::string> parts;
  auto part = [&](const std::string &where, const std::string &value) {
    if (value.empty()) return;
    parts.push_back(std::string("SELECT id FROM customers WHERE ") + where);
    params.emplace_back(value);
  };
  part(kPhoneKey + " = ?", phone);
  part("email = ? COLLATE NOCASE", email);
  part("postal_code = ?", postal_code);
  std::string ids;
  for (const auto &p : parts) ids += (ids.empty() ? "" : " UNION ") + p;
  return std::string("SELECT id, name, phone, email, postal_code, city, archived, ") + kPhoneKey +
         " AS phone_key FROM customers WHERE deleted_at IS NULL AND id IN (" + ids +
         ") ORDER BY id";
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

bool filter_matches(const db::Row &customer, const std::string &query) {
  Needle needle = needle_of(query);
  if (needle.text.empty()) return true;
  std::string phone = text::lower(without_blanks(customer.text("phone")));
  if (contains(phone, needle.digits) ||
      (needle.local != needle.digits &&
       contains(std::string(without_country_code(phone)), needle.local)))
    return true;
  std::string shown = text::lower(customer.text("name") + " " + customer.text("postal_code") + " " +
                                  customer.text("city") + " " + customer.text("phone"));
  if (contains(shown, needle.text)) return true;
  // Words in another order: each word of the query begins a word of the card ("Løvås Bente"
  // finds Bente Løvås, while "kunde 007" does not find Kunde 070 by its phone's digits).
  auto card_words = words_of(shown);
  for (const auto &word : words_of(needle.text)) {
    bool found = false;
    for (const auto &card_word : card_words) found = found || card_word.starts_with(word);
    if (!found) return false;
  }
  return true;
}

db::Rows search_customers(db::Connection &db, const std::string &query) {
  Needle needle = needle_of(query);
  if (needle.text.empty()) return list_customers(db);
  // SQLite's own lower() and LIKE fold only ASCII letters, so Æ/æ, Ø/ø and Å/å are folded here.
  // The rows are read one by one and only the matches kept.
  db::Rows found;
  each_customer(db, false, [&](db::Row &customer) {
    if (matches(customer, needle)) found.push_back(std::move(customer));
  });
  return found;
}

std::int64_t count_customers(db::Connection &db, const ListScope &scope) {
  std::vector<db::Param> params;
  std::string sql = "SELECT count(*) AS n FROM customers" + scoped_where(scope, params);
  return db::query_one(db, sql, std::move(params))->integer("n");
}

void each_customer_page(db::Connection &db, const ListScope &scope, std::int64_t offset,
                        std::int64_t limit, const std::function<void(db::Row &)> &each) {
  std::vector<db::Param> params;
  std::string sql =
      "SELECT * FROM customers" + scoped_where(scope, params) + kListOrder + " LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  db::query_each(db, sql, std::move(params), each);
}

std::int64_t search_customers_page(db::Connection &db, const std::string &query,
                                   const ListScope &scope, std::int64_t offset, std::int64_t limit,
                                   const std::function<void(db::Row &)> &each) {
  Needle needle = needle_of(query);
  if (needle.text.empty()) return 0;
  std::vector<db::Param> params;
  // The candidates come from the search index, whatever the letters and however short, and are
  // read by their ids (NOT INDEXED keeps the name index from being followed through the whole
  // register instead); the search's own rule then decides, the matches are put in the list's
  // order here, and only the page's rows are read whole.
  std::string sql = "SELECT id, name, phone, email, address, postal_code, city, notes "
                    "FROM customers";
  if (!scope.assigned_user_id) sql += " NOT INDEXED";
  sql += scoped_where(scope, params);
  std::vector<db::Param> candidate_params;
  auto candidates = indexed_candidates(needle, candidate_params);
  if (!candidates) return 0;
  sql += " AND id IN (" + *candidates + ")";
  for (auto &param : candidate_params) params.push_back(std::move(param));
  std::vector<std::pair<std::string, std::int64_t>> found; // name and id, the list's order
  db::query_each(db, sql, std::move(params), [&](db::Row &customer) {
    if (matches(customer, needle))
      found.emplace_back(customer.text("name"), customer.integer("id"));
  });
  std::sort(found.begin(), found.end());
  auto total = static_cast<std::int64_t>(found.size());
  std::int64_t from = std::max<std::int64_t>(offset, 0);
  std::int64_t to = limit < total - from ? from + limit : total;
  if (from >= to) return total;

  std::vector<db::Param> ids;
  std::string marks;
  for (std::int64_t i = from; i < to; ++i) {
    marks += marks.empty() ? "?" : ", ?";
    ids.emplace_back(found[i].second);
  }
  std::map<std::int64_t, db::Row> rows;
  db::query_each(db, "SELECT * FROM customers WHERE id IN (" + marks + ")", std::move(ids),
                 [&](db::Row &row) { rows.emplace(row.integer("id"), std::move(row)); });
  for (std::int64_t i = from; i < to; ++i) {
    auto row = rows.find(found[i].second);
    if (row != rows.end()) each(row->second);
  }
  return total;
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

db::Rows find_duplicates(db::Connection &db, const std::string &name, const std::string &phone,
                         const std::string &email, const std::string &postal_code, int limit) {
  DuplicateKeys wanted = duplicate_keys(name, phone, email, postal_code);
  // SQLite folds only ASCII letters, so a name's letter case (Ø/ø) is compared here: the
  // database hands over every customer with the postal code.
  db::Rows found;
  std::vector<db::Param> params;
  std::string sql =
      duplicate_candidates(wanted.phone, text::trim(email), text::trim(postal_code), params);
  if (params.empty()) return found;
  db::query_each(db, sql, std::move(params), [&](db::Row &c) {
    if (static_cast<int>(found.size()) >= limit) return;
    auto theirs =
        duplicate_keys(c.text("name"), c.text("phone"), c.text("email"), c.text("postal_code"));
    if (shares_key(wanted, theirs)) found.push_back(std::move(c));
  });
  return found;
}

DuplicateKeys duplicate_keys(const std::string &name, const std::string &phone,
                             const std::string &email, const std::string &postal_code) {
  DuplicateKeys keys;
  keys.phone = phone_key(phone);
  keys.email = text::lower(text::trim(email));
  std::string postal = text::trim(postal_code);
  std::string clean_name = text::lower(text::trim(name));
  // The separator is a byte no trimmed postal code ends with.
  if (!postal.empty() && !clean_name.empty()) keys.name_and_postal = postal + '\x1f' + clean_name;
  return keys;
}

bool shares_key(const DuplicateKeys &a, const DuplicateKeys &b) {
  return (!a.phone.empty() && a.phone == b.phone) || (!a.email.empty() && a.email == b.email) ||
         (!a.name_and_postal.empty() && a.name_and_postal == b.name_and_postal);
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

std::string export_header() {
  std::string out(csv_writer::BOM);
  out += "kundenr;navn;telefon;e-post;adresse;postnummer;poststed;notater;selger;registrert;"
         "arkivert";
  out += csv_writer::LINE_END;
  return out;
}

namespace {

// Calls add with the fields of each of the next EXPORT_BATCH customers after after_id, in the
// files' column order; returns the last one's number, no value when there were none.
std::optional<std::int64_t>
each_export_row(db::Connection &db, std::int64_t after_id,
                const std::function<void(const xlsx_writer::Row &)> &add) {
  std::optional<std::int64_t> last;
  xlsx_writer::Row fields;
  // Keyset paging: each batch starts from the primary key, however far into the file it is.
  db::query_each(db,
                 "SELECT c.id, c.name, c.phone, c.email, c.address, c.postal_code, c.city, "
                 "c.notes, COALESCE(u.display_name, '') AS seller, c.created_at, c.archived "
                 "FROM customers c LEFT JOIN users u ON u.id = c.assigned_user_id "
                 "WHERE c.id > ? AND c.deleted_at IS NULL ORDER BY c.id LIMIT ?",
                 {after_id, EXPORT_BATCH}, [&](db::Row &c) {
                   last = c.integer("id");
                   fields.clear();
                   fields.push_back(std::to_string(*last));
                   for (const char *column : {"name", "phone", "email", "address", "postal_code",
                                              "city", "notes", "seller", "created_at"})
                     fields.push_back(c.text(column));
                   fields.push_back(c.integer("archived") == 1 ? "ja" : "nei");
                   add(fields);
                 });
  return last;
}

} // namespace

std::optional<std::int64_t> export_batch(db::Connection &db, std::int64_t after_id,
                                         std::string &out) {
  return each_export_row(db, after_id, [&](const xlsx_writer::Row &fields) {
    out += fields[0];
    for (std::size_t i = 1; i + 1 < fields.size(); ++i)
      (out += csv_writer::SEPARATOR) += csv_writer::text_field(fields[i]);
    (out += csv_writer::SEPARATOR) += fields.back();
    out += csv_writer::LINE_END;
  });
}

std::string export_xlsx(db::Connection &db) {
  using xlsx_writer::Kind;
  std::vector<xlsx_writer::Column> columns = {
      {"Kundenr", Kind::number, 9},   {"Navn", Kind::text, 28},    {"Telefon", Kind::text, 14},
      {"E-post", Kind::text, 28},     {"Adresse", Kind::text, 28}, {"Postnummer", Kind::text, 11},
      {"Poststed", Kind::text, 16},   {"Notater", Kind::text, 40}, {"Selger", Kind::text, 20},
      {"Registrert", Kind::text, 19}, {"Arkivert", Kind::text, 9}};
  return xlsx_writer::workbook("Kunder", columns, [&](const auto &add) {
    std::int64_t after = 0;
    while (auto last = each_export_row(db, after, add)) after = *last;
  });
}

std::optional<db::Row> assigned_seller(db::Connection &db, const db::Row &customer) {
  if (customer.is_null("assigned_user_id")) return std::nullopt;
  // A deactivated seller keeps their customers until someone reassigns them, so their name
  // is still shown.
  return db::query_one(db, "SELECT id, display_name FROM users WHERE id = ?",
                       {customer.integer("assigned_user_id")});
}

void each_customer_by_seller(db::Connection &db, const std::vector<SellerCount> &groups,
                             const std::function<void(db::Row &, const std::string *)> &each,
                             std::int64_t offset, std::int64_t limit) {
  // Groups follow the seller's id, not the name: two sellers may share a display name, and each
  // keeps one group. A page reads only the groups it shows, each from its own index range,
  // rather than sorting every customer for every page.
  std::int64_t start = 0, end_wanted = limit < 0 ? INT64_MAX : offset + limit;
  for (const auto &group : groups) {
    std::int64_t from = start, to = start + group.customers;
    start = to;
    if (to <= offset) continue;
    if (from >= end_wanted) break;
    std::int64_t skip = offset > from ? offset - from : 0;
    std::int64_t take = std::min(to, end_wanted) - (from + skip);
    std::vector<db::Param> params;
    std::string seller_is = "c.assigned_user_id IS NULL";
    if (group.seller_id) {
      seller_is = "c.assigned_user_id = ?";
      params.emplace_back(*group.seller_id);
    }
    params.emplace_back(take);
    params.emplace_back(skip);
    std::string label = group.display_name.empty() ? "Ufordelt" : group.display_name;
    bool opened = false;
    // A deactivated seller's customers stay theirs, so the join does not look at `active`.
    db::query_each(db,
                   "SELECT c.id, c.name, c.notes, c.assigned_user_id, "
                   "u.display_name AS assigned_display_name, f.conversation_date "
                   "FROM customers c INDEXED BY idx_customers_by_seller "
                   "LEFT JOIN users u ON u.id = c.assigned_user_id "
                   // SQLite would look each form up by its key and read the whole form.
                   "LEFT JOIN customer_intake_forms f "
                   "INDEXED BY idx_intake_forms_conversation_date ON f.customer_id = c.id "
                   "WHERE " +
                       seller_is +
                       " AND c.deleted_at IS NULL AND c.archived = 0 "
                       "ORDER BY c.name, c.id LIMIT ? OFFSET ?",
                   std::move(params), [&](db::Row &row) {
                     each(row, opened ? nullptr : &label);
                     opened = true;
                   });
  }
}

std::vector<SellerCount> seller_counts(db::Connection &db) {
  std::vector<SellerCount> counts;
  // The counts come from the index of each seller's customers alone.
  db::query_each(db,
                 "SELECT g.assigned_user_id, u.display_name, u.username, g.n FROM "
                 "(SELECT assigned_user_id, count(*) AS n FROM customers "
                 "INDEXED BY idx_customers_by_seller WHERE deleted_at IS NULL AND archived = 0 "
                 "GROUP BY assigned_user_id) g LEFT JOIN users u ON u.id = g.assigned_user_id "
                 "ORDER BY g.assigned_user_id IS NULL, u.display_name, g.assigned_user_id",
                 {}, [&](db::Row &row) {
                   SellerCount count;
                   if (!row.is_null("assigned_user_id"))
                     count.seller_id = row.integer("assigned_user_id");
                   count.display_name = row.text("display_name");
                   count.username = row.text("username");
                   count.customers = row.integer("n");
                   counts.push_back(std::move(count));
                 });
  return counts;
}

std::vector<SellerGroup> list_customers_grouped_by_seller(db::Connection &db) {
  std::vector<SellerGroup> groups;
  each_customer_by_seller(db, seller_counts(db), [&](db::Row &row, const std::string *group) {
    if (group) groups.push_back({*group, {}});
    groups.back().customers.push_back(std::move(row));
  });
  return groups;
}

} // namespace varnik::customers
