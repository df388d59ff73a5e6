#include "services/products.h"

#include "common/text.h"
#include "services/csv_reader.h"
#include "services/errors.h"
#include "services/number_input.h"

#include <algorithm>
#include <set>
#include <utf8proc.h>

namespace varnik::products {
namespace {

constexpr const char *kGroupAndModelRequired = "Hustype og modellnavn må fylles ut.";
constexpr const char *kChooseFile = "Velg en CSV-fil.";
constexpr const char *kImportRowRequired = "gruppe og modell er pakrevd";

// A product's fields after trimming and reading the numbers, ready to be written.
struct CheckedFields {
  std::string group_name, model_name, size, delivery_form, name;
  double unit_price = 0;
  std::string currency;
  std::optional<double> shingel_addon_price, cost_price, markup_percent;
};

CheckedFields check(const ProductFields &f) {
  CheckedFields c;
  c.group_name = text::trim(f.group_name);
  c.model_name = text::trim(f.model_name);
  c.size = text::trim(f.size);
  c.delivery_form = text::trim(f.delivery_form);
  if (c.group_name.empty() || c.model_name.empty()) throw ValidationError(kGroupAndModelRequired);
  c.name = _display_name(c.model_name, c.size, c.delivery_form);
  c.unit_price = number_input::read_number(f.unit_price, 0.0);
  c.currency = f.currency.empty() ? "NOK" : f.currency;
  c.shingel_addon_price = number_input::read_number(f.shingel_addon_price, std::nullopt);
  c.cost_price = number_input::read_number(f.cost_price, std::nullopt);
  c.markup_percent = number_input::read_number(f.markup_percent, std::nullopt);
  return c;
}

bool only_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders digits-only texts by their value, however many digits they have: without leading
// zeros, a shorter run of digits is the smaller number.
bool less_by_value(const std::string &a, const std::string &b) {
  auto a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  auto b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
  if (a_digits != b_digits) return a_digits < b_digits;
  return a < b; // 124 and 0124: any fixed order will do
}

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

// The offset of the first byte that is not part of well-formed UTF-8, or no value.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(s.data()) + pos,
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return pos;
    pos += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void require_utf8(std::string_view content) {
  auto bad = first_invalid_utf8(content);
  if (!bad) return;
  auto line =
      std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(*bad), '\n');
  throw ValidationError("Filen er ikke gyldig UTF-8-tekst: ugyldig byte på linje " +
                        std::to_string(line + 1) + " (byte nr. " + std::to_string(*bad + 1) +
                        "). Lagre filen som CSV med UTF-8-koding og prøv igjen.");
}

// Where each known column is in the header; the last one wins when a name comes twice.
struct Columns {
  std::optional<std::size_t> gruppe, modell, storrelse, leveranseform, pris, valuta, shingel;
};

Columns find_columns(const std::vector<std::string> &header) {
  Columns c;
  const std::pair<const char *, std::optional<std::size_t> Columns::*> names[] = {
      {"gruppe", &Columns::gruppe}, {"modell", &Columns::modell},
      {"storrelse", &Columns::storrelse}, {"leveranseform", &Columns::leveranseform},
      {"pris", &Columns::pris}, {"valuta", &Columns::valuta}, {"shingel", &Columns::shingel},
  };
  for (std::size_t i = 0; i < header.size(); ++i)
    for (const auto &[name, member] : names)
      if (header[i] == name) c.*member = i;
  return c;
}

// A column's field in a row: empty when the header has no such column or the row is short.
const std::string &field(const csv_reader::Row &row, const std::optional<std::size_t> &column) {
  static const std::string empty;
  if (!column || *column >= row.fields.size()) return empty;
  return row.fields[*column];
}

// Imports one row; returns the error text when it fails.
std::optional<std::string> import_row(db::Connection &db, const csv_reader::Row &row,
                                      const Columns &c) {
  ProductFields f;
  f.group_name = text::trim(field(row, c.gruppe));
  f.model_name = text::trim(field(row, c.modell));
  if (f.group_name.empty() || f.model_name.empty()) return kImportRowRequired;
  f.size = text::trim(field(row, c.storrelse));
  f.delivery_form = text::trim(field(row, c.leveranseform));
  f.unit_price = field(row, c.pris);
  f.currency = text::trim(field(row, c.valuta));
  f.shingel_addon_price = text::trim(field(row, c.shingel));
  try {
    create_product(db, f);
  } catch (const ValidationError &e) {
    return e.what();
  }
  return std::nullopt;
}

std::string row_error(int number, const std::string &message) {
  return "Rad " + std::to_string(number) + ": " + message;
}

} // namespace

std::string _display_name(std::string_view model, std::string_view size,
                          std::string_view delivery_form) {
  std::string label(model);
  if (!size.empty()) label.append(" ").append(size);
  if (delivery_form.empty()) return label;
  return label.append(" - ").append(delivery_form);
}

std::vector<std::string> list_groups(db::Connection &db) {
  std::set<std::string> groups(KNOWN_GROUPS.begin(), KNOWN_GROUPS.end());
  for (const auto &row : db::query(db, "SELECT DISTINCT group_name FROM products"))
    groups.insert(row.text("group_name"));
  return {groups.begin(), groups.end()}; // std::string compares bytes as unsigned
}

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
  for (auto &[model, list] : sizes) std::sort(list.begin(), list.end(), size_order);
  return sizes;
}

db::Rows list_products(db::Connection &db, const std::optional<std::string> &group_name,
                       bool include_archived) {
  // CAST(size AS INTEGER) is SQLite's own text-to-integer rule: the leading whole number, or 0.
  std::string sql = "SELECT * FROM products WHERE 1 = 1";
  std::vector<db::Param> params;
  if (!include_archived) sql += " AND archived = 0";
  if (group_name && !group_name->empty()) {
    sql += " AND group_name = ?";
    params.emplace_back(*group_name);
  }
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
  return db::last_insert_id(db);
}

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

void archive_product(db::Connection &db, std::int64_t product_id) {
  db::execute(db, "UPDATE products SET archived = 1, active = 0 WHERE id = ?", {product_id});
}

void bulk_update_prices(db::Connection &db,
                        const std::vector<std::pair<std::string, std::string>> &price_map) {
  // Every entry is read before the first write, so a bad one stores nothing.
  std::vector<std::pair<std::int64_t, double>> prices;
  prices.reserve(price_map.size());
  for (const auto &[id_text, price_text] : price_map) {
    double price = number_input::read_number(price_text, 0.0);
    prices.emplace_back(number_input::read_whole_number(id_text, "produkt-ID"), price);
  }
  SQLite::Transaction tx(db);
  for (const auto &[id, price] : prices)
    db::execute(db, "UPDATE products SET unit_price = ? WHERE id = ?", {price, id});
  tx.commit();
}

ImportResult import_products_csv(db::Connection &db, const std::optional<ImportFile> &file) {
  if (!file || file->filename.empty()) throw ValidationError(kChooseFile);
  require_utf8(file->content);
  csv_reader::Table table = csv_reader::read_csv(file->content);
  Columns columns = find_columns(table.header);
  ImportResult result;
  for (const auto &row : table.rows) {
    try {
      if (auto error = import_row(db, row, columns))
        result.errors.push_back(row_error(row.number, *error));
      else
        ++result.imported;
    } catch (const std::exception &e) {
      // Storage that fails part-way (a full disk) stops the import; the rows before it are
      // stored, each by itself, and the page says how far it came.
      if (db::storage_fault(e) == db::StorageFault::none) throw;
      result.errors.push_back(row_error(row.number, kStoppedStoring));
      return result;
    }
  }
  if (table.stopped_at) result.errors.push_back(row_error(*table.stopped_at, kStoppedReading));
  return result;
}

} // namespace varnik::products
