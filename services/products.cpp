/*
 * Keeps the product catalogue in the products table and moves it in and out of files. Form texts
 * pass through check before create_product or update_product writes them. An import runs in two
 * steps: plan_import decodes the bytes, reads the table and holds its rows against a Catalogue
 * built from the database, writing nothing; apply_rows then carries out the plan inside a
 * transaction its caller has opened. An upload can also wait in the database: store_import keeps
 * it, and import_stored later plans it afresh, applies it and drops it. export_csv writes the
 * column names that find_columns looks for, so its file can be edited and imported again.
 */
#include "services/products.h"

#include "common/text.h"
#include "services/csv_reader.h"
#include "services/csv_writer.h"
#include "services/errors.h"
#include "services/import_file.h"
#include "services/number_input.h"
#include "services/xlsx_writer.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace varnik::products {
namespace {

constexpr const char *kGroupAndModelRequired = "Hustype og modellnavn må fylles ut.";
constexpr const char *kChooseFile = "Velg en CSV-fil.";
// Starts in lower case because row_error puts "Rad n: " in front of it.
constexpr const char *kImportRowRequired = "gruppe og modell er påkrevd";

// A product's fields after trimming and reading the numbers, ready to be written.
struct CheckedFields {
  std::string group_name, model_name, size, delivery_form, name;
  double unit_price = 0;
  std::string currency;
  std::optional<double> shingel_addon_price, cost_price, markup_percent;
};

// Shared by create_product and update_product, which call it before their SQL: a ValidationError
// from here leaves the table untouched.
CheckedFields check(const ProductFields &f) {
  CheckedFields c;
  c.group_name = text::trim(f.group_name);
  c.model_name = text::trim(f.model_name);
  c.size = text::trim(f.size);
  c.delivery_form = text::trim(f.delivery_form);
  // Tested after trimming, so a group or model made of blanks counts as empty.
  if (c.group_name.empty() || c.model_name.empty()) throw ValidationError(kGroupAndModelRequired);
  c.name = _display_name(c.model_name, c.size, c.delivery_form);
  c.unit_price = number_input::read_price(f.unit_price, 0.0);
  // Taken untrimmed, unlike the texts above; just the empty text becomes NOK.
  c.currency = f.currency.empty() ? "NOK" : f.currency;
  c.shingel_addon_price = number_input::read_price(f.shingel_addon_price, std::nullopt);
  c.cost_price = number_input::read_price(f.cost_price, std::nullopt);
  c.markup_percent = number_input::read_amount(f.markup_percent, std::nullopt);
  return c;
}

// False for the empty text and for anything with a sign, comma or blank: "124" passes, "-5", "2,5"
// and "124 m2" do not.
bool only_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders digits-only texts by their value, however many digits they have: without leading
// zeros, a shorter run of digits is the smaller number.
bool less_by_value(const std::string &a, const std::string &b) {
  // find_first_not_of gives npos for "000", and substr would throw on that; the min turns it into
  // an empty view, which sorts before "1". "0124" becomes "124".
  auto a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  auto b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  // More digits means a larger number, so 99 comes before 124. With equal lengths, comparing the
  // characters gives the same order as comparing the values.
  if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
  if (a_digits != b_digits) return a_digits < b_digits;
  return a < b; // 124 and 0124: any fixed order will do
}

// Used by std::sort, so it must stay a strict ordering: false for equal texts, and numbers before
// other texts whichever side they stand on. "L", "124", "90" and "90 m2" sort as 90, 124, 90 m2,
// L.
bool size_order(const std::string &a, const std::string &b) {
  bool a_number = only_digits(a), b_number = only_digits(b);
  if (a_number != b_number) return a_number;
  if (a_number) return less_by_value(a, b);
  return a < b; // byte order of UTF-8 is code point order
}

// ---- CSV import ----------------------------------------------------------------------------

// A carriage return outside quotes that does not start a CR LF pair (a file saved with CR-only
// line ends) ends the reading; the rows before it stay imported.
constexpr const char *kStoppedReading =
    "Linjeskiftet her kan ikke leses (CR uten LF). Importen stoppet, og radene herfra er ikke "
    "importert.";

constexpr const char *kStoppedStoring =
    "Lagringen feilet her (disken kan være full eller skrivebeskyttet). Importen stoppet, og "
    "radene herfra er ikke importert.";

// Where each known column is in the header; the last one wins when a name comes twice.
struct Columns {
  std::optional<std::size_t> gruppe, modell, storrelse, leveranseform, pris, valuta, shingel;
};

// Header names that match none of the known ones are ignored, and a known column that is absent
// keeps no value, which field then reads as an empty text. A missing column is thus no error in
// itself, but without gruppe or modell the rows fail in read_row.
Columns find_columns(const std::vector<std::string> &header) {
  Columns c;
  const std::pair<const char *, std::optional<std::size_t> Columns::*> names[] = {
      {"gruppe", &Columns::gruppe},       {"modell", &Columns::modell},
      {"storrelse", &Columns::storrelse}, {"leveranseform", &Columns::leveranseform},
      {"pris", &Columns::pris},           {"valuta", &Columns::valuta},
      {"shingel", &Columns::shingel},
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string key = import_file::column_key(header[i]);
    for (const auto &[name, member] : names)
      if (key == name) c.*member = i;
  }
  return c;
}

// A column's field in a row: empty when the header has no such column or the row is short.
const std::string &field(const csv_reader::Row &row, const std::optional<std::size_t> &column) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string empty;
  if (!column || *column >= row.fields.size()) return empty;
  return row.fields[*column];
}

std::string row_error(int number, const std::string &message) {
  return "Rad " + std::to_string(number) + ": " + message;
}

// group, model, size and delivery form, with a separator no trimmed text ends with.
std::string product_key(const std::string &group, const std::string &model, const std::string &size,
                        const std::string &delivery_form) {
  // The separator keeps "AB" + "C" apart from "A" + "BC". The parts are compared exactly, so
  // letter case and leading zeros count; a group has to go through Catalogue::group first to be
  // matched in another case.
  return group + '\x1f' + model + '\x1f' + size + '\x1f' + delivery_form;
}

// Takes the columns that imports and exports deal with. Cost price and mark-up are not among them,
// so neither a plan nor an exported file carries them.
ProductValues stored_values(const db::Row &row) {
  ProductValues v;
  v.group_name = row.text("group_name");
  v.model_name = row.text("model_name");
  v.size = row.text("size");
  v.delivery_form = row.text("delivery_form");
  v.name = row.text("name");
  v.unit_price = row.real("unit_price");
  v.currency = row.text("currency");
  // NULL stays "no value", which is something else than a stored price of 0.
  if (!row.is_null("shingel_addon_price")) v.shingel_addon_price = row.real("shingel_addon_price");
  return v;
}

// Decides between update and unchanged. Two absent shingel prices are equal, but an absent one
// differs from 0, so emptying a field that held 0 is an update. The key fields need no comparison
// here: the products were found by them.
bool same_prices(const ProductValues &a, const ProductValues &b) {
  return a.unit_price == b.unit_price && a.currency == b.currency &&
         a.shingel_addon_price == b.shingel_addon_price;
}

// Everything a file is held against: the stored products by their key, and the known groups,
// also by their lower-case spelling. Groups first written in the file join as they come.
class Catalogue {
public:
  explicit Catalogue(db::Connection &db) {
    db::query_each(
        db, "SELECT * FROM products WHERE archived = 0 ORDER BY id", {}, [&](const db::Row &row) {
          auto v = stored_values(row);
          // Creates an empty Match the first time a key is seen. Several stored products may share
          // a key; their ids are gathered in ascending order, and the lowest id supplies the
          // values.
          auto &match = products_[product_key(v.group_name, v.model_name, v.size, v.delivery_form)];
          match.ids.push_back(row.integer("id"));
          if (match.ids.size() == 1) match.values = std::move(v);
        });
    // list_groups also covers archived products and KNOWN_GROUPS, so a spelling stays known after
    // its last product is archived.
    for (const auto &group : list_groups(db)) add_group(group); // code point order: first wins
  }

  // The group as stored: the exact spelling when known, else the known group that differs only
  // in letter case, else the text itself (which is then known for the rows after it).
  std::string group(const std::string &written) {
    // The exact spelling goes first so that stored groups differing just in case keep apart: with
    // "HUS" and "Hus" both known, each stays as written, while "hus" becomes "HUS", the first in
    // code point order. The call may add a group, so rows must come in file order: after a new
    // "Garasje", a later "garasje" is read as "Garasje".
    if (exact_.count(written)) return written;
    auto it = by_lower_.find(text::lower(written));
    if (it != by_lower_.end()) return it->second;
    add_group(written);
    return written;
  }

  struct Match {
    std::vector<std::int64_t> ids;
    ProductValues values; // the first one's
  };
  // The pointer stays good as long as the Catalogue lives, since products_ is filled in the
  // constructor and not changed afterwards.
  const Match *find(const std::string &key) const {
    auto it = products_.find(key);
    return it == products_.end() ? nullptr : &it->second;
  }

private:
  void add_group(const std::string &group) {
    exact_.insert(group);
    // emplace leaves an existing entry alone, which is what lets the first spelling win.
    by_lower_.emplace(text::lower(group), group);
  }

  std::unordered_map<std::string, Match> products_;
  std::unordered_set<std::string> exact_;
  std::unordered_map<std::string, std::string> by_lower_;
};

// Reads one data row into its values; raises ValidationError with the row's error text.
ProductValues read_row(const csv_reader::Row &row, const Columns &c, bool local_form) {
  ProductValues v;
  auto text_of = [&](const std::optional<std::size_t> &column) {
    return import_file::unguarded(text::trim(field(row, column)), local_form);
  };
  v.group_name = text_of(c.gruppe);
  v.model_name = text_of(c.modell);
  if (v.group_name.empty() || v.model_name.empty()) throw ValidationError(kImportRowRequired);
  v.size = text_of(c.storrelse);
  v.delivery_form = text_of(c.leveranseform);
  v.name = _display_name(v.model_name, v.size, v.delivery_form);
  const std::string &price = field(row, c.pris);
  // Trimmed before reading, so a shingel field of blanks means no value. The price above is handed
  // to its reader as it stands in the row.
  std::string shingel = text::trim(field(row, c.shingel));
  // In a semicolon file 2,5 is a number; in the other form it has to be written 2.5.
  if (local_form) {
    v.unit_price = number_input::read_local_number(price, 0.0);
    v.shingel_addon_price = number_input::read_local_number(shingel, std::nullopt);
  } else {
    v.unit_price = number_input::read_number(price, 0.0);
    v.shingel_addon_price = number_input::read_number(shingel, std::nullopt);
  }
  v.currency = text_of(c.valuta);
  // Tested after trimming, so a currency of blanks becomes NOK too.
  if (v.currency.empty()) v.currency = "NOK";
  return v;
}

// plan_import calls this once for each row it adds, so the four counts add up to plan.rows.size().
// The switch has no default, which lets a compiler warn when a new kind is left out.
void count(ImportPlan &plan, ImportRow::Kind kind) {
  switch (kind) {
  case ImportRow::Kind::create: ++plan.creates; break;
  case ImportRow::Kind::update: ++plan.updates; break;
  case ImportRow::Kind::unchanged: ++plan.unchanged; break;
  case ImportRow::Kind::error: ++plan.errors; break;
  }
}

} // namespace

// Without a size this gives "Lyngtun - Nøkkelferdig", without a delivery form "Lyngtun 124". The
// result is stored in the name column, so changing the format here does not alter products already
// written until they are saved again.
std::string _display_name(std::string_view model, std::string_view size,
                          std::string_view delivery_form) {
  std::string label(model);
  if (!size.empty()) label.append(" ").append(size);
  if (delivery_form.empty()) return label;
  return label.append(" - ").append(delivery_form);
}

// The set both removes duplicates and sorts. Catalogue depends on this order to choose among
// spellings that differ in case.
std::vector<std::string> list_groups(db::Connection &db) {
  std::set<std::string> groups(KNOWN_GROUPS.begin(), KNOWN_GROUPS.end());
  for (const auto &row : db::query(db, "SELECT DISTINCT group_name FROM products"))
    groups.insert(row.text("group_name"));
  return {groups.begin(), groups.end()}; // std::string compares bytes as unsigned
}

// The comparison with '' also leaves out NULL, since NULL <> '' is not true in SQL.
std::vector<std::string> model_families(db::Connection &db) {
  std::vector<std::string> models;
  for (const auto &row : db::query(db, "SELECT DISTINCT model_name FROM products "
                                       "WHERE model_name <> '' ORDER BY model_name"))
    models.push_back(row.text("model_name"));
  return models;
}

std::map<std::string, std::vector<std::string>> sizes_by_model(db::Connection &db) {
  std::map<std::string, std::vector<std::string>> sizes;
  for (const auto &row : db::query(db, "SELECT DISTINCT model_name, size FROM products "
                                       "WHERE model_name <> '' AND size <> ''"))
    sizes[row.text("model_name")].push_back(row.text("size"));
  // Sorted here and not in the query because size_order compares digits by value and puts other
  // texts last.
  for (auto &[model, list] : sizes) std::sort(list.begin(), list.end(), size_order);
  return sizes;
}

db::Rows list_products(db::Connection &db, const std::optional<std::string> &group_name,
                       bool include_archived) {
  // CAST(size AS INTEGER) is SQLite's own text-to-integer rule: the leading whole number, or 0.
  std::string sql = "SELECT * FROM products WHERE 1 = 1";
  // Values must be added in the order their question marks are appended to the SQL.
  std::vector<db::Param> params;
  if (!include_archived) sql += " AND archived = 0";
  // An empty group name means no filter, the same as no value.
  if (group_name && !group_name->empty()) {
    sql += " AND group_name = ?";
    params.emplace_back(*group_name);
  }
  // "124 m2" sorts as 124, and a size such as "L" as 0, so it comes before the numbers. This
  // differs from size_order, which puts such sizes last.
  sql += " ORDER BY model_name, CAST(size AS INTEGER), delivery_form";
  return db::query(db, sql, std::move(params));
}

std::optional<db::Row> get_product(db::Connection &db, std::int64_t product_id) {
  return db::query_one(db, "SELECT * FROM products WHERE id = ?", {product_id});
}

std::int64_t create_product(db::Connection &db, const ProductFields &fields) {
  CheckedFields c = check(fields);
  db::execute(
      db,
      "INSERT INTO products (group_name, model_name, size, delivery_form, name, unit_price, "
      "currency, shingel_addon_price, cost_price, markup_percent) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.group_name, c.model_name, c.size, c.delivery_form, c.name, c.unit_price, c.currency,
       c.shingel_addon_price, c.cost_price, c.markup_percent});
  // Must follow the insert directly: another insert on this connection would change the answer.
  return db::last_insert_id(db);
}

// Overwrites the whole set of form fields, so the caller has to fill in the ones it wants to keep:
// an empty cost_price clears the stored one, and active left at its default makes the product
// active. The archived flag is not touched.
void update_product(db::Connection &db, std::int64_t product_id, const ProductFields &fields) {
  CheckedFields c = check(fields);
  db::execute(db,
              "UPDATE products SET group_name = ?, model_name = ?, size = ?, delivery_form = ?, "
              "name = ?, unit_price = ?, currency = ?, active = ?, shingel_addon_price = ?, "
              "cost_price = ?, markup_percent = ? WHERE id = ?",
              {c.group_name, c.model_name, c.size, c.delivery_form, c.name, c.unit_price,
               c.currency, fields.active ? 1 : 0, c.shingel_addon_price, c.cost_price,
               c.markup_percent, product_id});
}

// The row stays, so get_product still finds it and its group stays in list_groups. Imports no
// longer match it: a file row with the same key creates a new product.
void archive_product(db::Connection &db, std::int64_t product_id) {
  db::execute(db, "UPDATE products SET archived = 1, active = 0 WHERE id = ?", {product_id});
}

void bulk_update_prices(db::Connection &db,
                        const std::vector<std::pair<std::string, std::string>> &price_map) {
  // Every entry is read before the first write, so a bad one stores nothing. An emptied field
  // leaves its price alone: a price of 0 is typed as 0.
  std::vector<std::pair<std::int64_t, double>> prices;
  prices.reserve(price_map.size());
  for (const auto &[id_text, price_text] : price_map) {
    // Without this test an empty price would be read as 0 and stored. It also comes before the id
    // is read, so the id of a skipped pair is not checked.
    if (text::trim(price_text).empty()) continue;
    double price = number_input::read_price(price_text, 0.0);
    prices.emplace_back(number_input::read_whole_number(id_text, "produkt-ID"), price);
  }
  // Rolls back in its destructor unless commit was reached, so a failing update takes the earlier
  // ones with it. When an id comes twice, the later price stands.
  SQLite::Transaction tx(db);
  for (const auto &[id, price] : prices)
    db::execute(db, "UPDATE products SET unit_price = ? WHERE id = ?", {price, id});
  tx.commit();
}

// A browser sends an empty file name when a form is submitted with no file chosen. The content is
// not looked at, so an empty file passes.
void check_import_file(const std::optional<ImportFile> &file) {
  if (!file || file->filename.empty()) throw ValidationError(kChooseFile);
}

// Reads the database but does not write to it, so it can serve a preview. A bad row becomes an
// error row and the rest go on; an exception other than ValidationError ends the planning.
ImportPlan plan_import(db::Connection &db, std::string_view bytes) {
  ImportText decoded = import_text(bytes);
  const std::string &content = decoded.text;
  csv_reader::Table table = csv_reader::read_csv(content);
  // The separator also settles how numbers and texts are read: a semicolon marks a file from a
  // spreadsheet in Norwegian settings.
  bool local_form = table.separator == ';';
  Columns columns = find_columns(table.header);
  Catalogue catalogue(db);
  std::unordered_map<std::string, int> rows_by_key; // the first row of each product in the file
  ImportPlan plan;
  plan.read_as_windows_1252 = decoded.windows_1252;
  // One extra place for the row added when the reading stopped early.
  plan.rows.reserve(table.rows.size() + 1);
  for (const auto &row : table.rows) {
    ImportRow out;
    out.number = row.number;
    try {
      out.values = read_row(row, columns, local_form);
      // Called after read_row has succeeded, so a row that fails to read does not make its group
      // spelling known. If the spelling changes, the exchange below moves the written one to
      // written_group and puts the known one in values.
      std::string group = catalogue.group(out.values.group_name);
      if (group != out.values.group_name)
        out.written_group = std::exchange(out.values.group_name, group);
      // Built after the group has its known spelling, so "HYTTE" and "Hytte" rows with otherwise
      // equal fields count as the same product.
      std::string key = product_key(out.values.group_name, out.values.model_name, out.values.size,
                                    out.values.delivery_form);
      // emplace keeps the first row's number: if rows 4, 7 and 9 are the same product, both 7 and
      // 9 are errors that point to row 4. Row 4 is still carried out.
      auto [first, is_first] = rows_by_key.emplace(key, row.number);
      if (!is_first)
        throw ValidationError("samme produkt som rad " + std::to_string(first->second) +
                              " (lik hustype, modell, størrelse og leveranseform)");
      out.kind = ImportRow::Kind::create;
      if (const auto *match = catalogue.find(key)) {
        out.existing = match->values;
        out.product_ids = match->ids;
        out.kind = same_prices(match->values, out.values) ? ImportRow::Kind::unchanged
                                                          : ImportRow::Kind::update;
      }
    } catch (const ValidationError &e) {
      // Set explicitly because kind may have been changed by then. A duplicate row keeps the
      // values it read, whereas a row that failed in read_row has default ones; apply_rows uses
      // neither.
      out.kind = ImportRow::Kind::error;
      out.message = e.what();
    }
    count(plan, out.kind);
    plan.rows.push_back(std::move(out));
  }
  // Added last, which keeps the rows in file order. Its kind is left at the default, error, so it
  // is counted as one and its message reaches ImportResult::errors.
  if (table.stopped_at) {
    ImportRow stopped;
    stopped.number = *table.stopped_at;
    stopped.message = kStoppedReading;
    count(plan, stopped.kind);
    plan.rows.push_back(std::move(stopped));
  }
  return plan;
}

namespace {

// An absent value must be bound as NULL, not skipped: SQLite keeps bindings across reset, so the
// previous row's price would be stored instead.
void bind_optional(SQLite::Statement &stmt, int index, const std::optional<double> &value) {
  if (value)
    stmt.bind(index, *value);
  else
    stmt.bind(index);
}

// Writes the planned rows. The two statements are prepared once: a file of ten thousand rows
// would otherwise spend most of its time preparing the same statement again.
ImportResult apply_rows(db::Connection &db, const ImportPlan &plan) {
  // Opens no transaction of its own; apply_import and import_stored hold one around the call. An
  // exception here therefore undoes the rows already written.
  SQLite::Statement insert(db, "INSERT INTO products (group_name, model_name, size, "
                               "delivery_form, name, unit_price, currency, shingel_addon_price) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement update(db, "UPDATE products SET unit_price = ?, currency = ?, "
                               "shingel_addon_price = ? WHERE id = ?");
  ImportResult result;
  for (const auto &row : plan.rows) {
    const auto &v = row.values;
    switch (row.kind) {
    case ImportRow::Kind::create:
      // A statement that has been run must be reset before SQLite accepts new bindings.
      insert.reset();
      insert.bind(1, v.group_name);
      insert.bind(2, v.model_name);
      insert.bind(3, v.size);
      insert.bind(4, v.delivery_form);
      insert.bind(5, v.name);
      insert.bind(6, v.unit_price);
      insert.bind(7, v.currency);
      bind_optional(insert, 8, v.shingel_addon_price);
      insert.exec();
      ++result.imported;
      break;
    case ImportRow::Kind::update:
      // One row can match several stored products, and they all get its prices. The result counts
      // products where the plan counts rows: a row matching three products adds 3 to updated but 1
      // to plan.updates. The name is not written, as the fields it is made from are the ones that
      // matched.
      for (auto id : row.product_ids) {
        update.reset();
        update.bind(1, v.unit_price);
        update.bind(2, v.currency);
        bind_optional(update, 3, v.shingel_addon_price);
        update.bind(4, id);
        update.exec();
        ++result.updated;
      }
      break;
    case ImportRow::Kind::unchanged: break;
    case ImportRow::Kind::error: result.errors.push_back(row_error(row.number, row.message));
    }
  }
  return result;
}

} // namespace

// Carries out the plan as it stands, without looking at the catalogue again. A product added after
// planning is not noticed, so the plan should be fresh; import_stored makes its own inside the
// transaction.
ImportResult apply_import(db::Connection &db, const ImportPlan &plan) {
  SQLite::Transaction tx(db);
  auto result = apply_rows(db, plan);
  tx.commit();
  return result;
}

ImportResult import_products_csv(db::Connection &db, const std::optional<ImportFile> &file) {
  check_import_file(file);
  // The check above has to come first, as file is dereferenced here. The plan is complete before
  // apply_import opens its transaction.
  return apply_import(db, plan_import(db, file->content));
}

std::int64_t store_import(db::Connection &db, std::int64_t user_id, const ImportFile &file) {
  check_import_file(file);
  // Old files are cleared when a new one is stored, so they can lie in the table longer than a day
  // when nobody uploads.
  db::execute(db,
              "DELETE FROM product_import_previews WHERE created_at < datetime('now', '-1 day')");
  db::execute(db,
              "INSERT INTO product_import_previews (user_id, file_name, content) VALUES (?, ?, ?)",
              {user_id, file.filename, file.content});
  return db::last_insert_id(db);
}

// Repeats the age limit because an expired file may not have been deleted yet. The two conditions
// complement each other: a file exactly one day old is neither deleted nor refused. Another user's
// file gives no value, just as a missing one does.
std::optional<StoredImport> stored_import(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id) {
  auto row =
      db::query_one(db,
                    "SELECT id, file_name, content FROM product_import_previews "
                    "WHERE id = ? AND user_id = ? AND created_at >= datetime('now', '-1 day')",
                    {id, user_id});
  if (!row) return std::nullopt;
  return StoredImport{row->integer("id"), row->text("file_name"), row->text("content")};
}

std::optional<ImportResult> import_stored(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id) {
  // IMMEDIATE: a second "Importer" on the same file waits, then finds it gone.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto stored = stored_import(db, id, user_id);
  // Leaving here rolls the transaction back, and nothing has been written.
  if (!stored) return std::nullopt;
  // Planned again because the catalogue may have changed since the upload. Calls apply_rows and
  // not apply_import, which would begin a second transaction inside this one, and SQLite refuses
  // that.
  auto result = apply_rows(db, plan_import(db, stored->content));
  // In the same transaction as the rows: if the import fails the file is still there to try again,
  // and once it succeeds it cannot be imported twice.
  drop_import(db, id);
  tx.commit();
  return result;
}

// An id without a file deletes nothing. No transaction is opened, so import_stored can call this
// inside its own.
void drop_import(db::Connection &db, std::int64_t id) {
  db::execute(db, "DELETE FROM product_import_previews WHERE id = ?", {id});
}

namespace {
// The shortest text that reads back as the same number (for a number cell).
std::string number_text(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer is large enough and ec needs no test. to_chars writes no terminating zero, hence
  // the string built from the two ends. The decimal sign is a point whatever the locale: 2.5,
  // 7500.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}
} // namespace

std::string export_xlsx(db::Connection &db) {
  using xlsx_writer::Kind;
  std::vector<xlsx_writer::Column> columns = {
      {"Gruppe", Kind::text, 20},        {"Modell", Kind::text, 24}, {"Størrelse", Kind::text, 12},
      {"Leveranseform", Kind::text, 16}, {"Pris", Kind::number, 12}, {"Valuta", Kind::text, 8},
      {"Shingel", Kind::number, 12}};
  return xlsx_writer::workbook("Produkter", columns, [&](const auto &add) {
    for (const auto &row : list_products(db)) {
      auto v = stored_values(row);
      // The fields must stand in the order of columns above. An absent shingel price is passed as
      // an empty text, not as 0.
      add({v.group_name, v.model_name, v.size, v.delivery_form, number_text(v.unit_price),
           v.currency, v.shingel_addon_price ? number_text(*v.shingel_addon_price) : ""});
    }
  });
}

std::string export_csv(db::Connection &db) {
  using namespace csv_writer;
  // These names must stay in step with find_columns: a renamed column would be ignored on import
  // and its fields read as empty.
  std::string out = std::string(BOM) + "gruppe;modell;storrelse;leveranseform;pris;valuta;shingel";
  out += LINE_END;
  for (const auto &row : list_products(db)) {
    auto v = stored_values(row);
    // The order must match the header line above. An absent shingel price leaves the last field
    // empty, which read_row reads back as no value, while a stored 0 is written as a number.
    out += text_field(v.group_name) + ';' + text_field(v.model_name) + ';' + text_field(v.size) +
           ';' + text_field(v.delivery_form) + ';' + number_field(v.unit_price) + ';' +
           text_field(v.currency) + ';' +
           (v.shingel_addon_price ? number_field(*v.shingel_addon_price) : "");
    out += LINE_END;
  }
  return out;
}

} // namespace varnik::products
