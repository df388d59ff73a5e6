#pragma once
// The product catalogue: every combination of group (house type), model, size and delivery form
// is a product of its own with its own price. Read by everyone, written by administrators one
// product at a time, a whole group's prices at once, or from a CSV file.

#include "services/import_file.h"
#include "storage/db.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnik::products {

// Offered in every group choice, even while no product has them.
inline const std::array<std::string, 3> KNOWN_GROUPS = {"Hus", "Hytte", "Byggesett-Hus"};

// The fields of a product as a form or an import row gives them. Texts are trimmed by the
// operations (currency excepted). The numbers are read by number_input::read_price (the mark-up
// by read_amount) as Norwegians type them: an empty text gives 0 for unit_price and no value
// for the three optional ones; currency "NOK" when empty.
// (Every member has an initializer so that designated initializers may leave any out.)
struct ProductFields {
  std::string group_name{};
  std::string model_name{};
  std::string size{};
  std::string delivery_form{};
  std::string unit_price{};
  std::string currency{};
  std::string shingel_addon_price{};
  std::string cost_price{};
  std::string markup_percent{};
  bool active = true; // used by update_product only
};

// _display_name(model, size, delivery_form): "Lyngtun 124 - Nøkkelferdig", with the size and the
// " - delivery form" part left out when empty. The arguments are taken as trimmed.
std::string _display_name(std::string_view model, std::string_view size,
                          std::string_view delivery_form);

// list_groups(db): the groups of every product (archived too) and KNOWN_GROUPS, without
// duplicates, in code point order.
std::vector<std::string> list_groups(db::Connection &db);
// model_families(db): the distinct non-empty model names of every product, in code point order.
std::vector<std::string> model_families(db::Connection &db);
// sizes_by_model(db): each model's distinct non-empty sizes, digits-only sizes first by value,
// then the others in code point order.
std::map<std::string, std::vector<std::string>> sizes_by_model(db::Connection &db);

// list_products(db, group_name, include_archived): every column, archived rows left out unless
// asked for; only the group when one is given (exact match). Ordered by model, by the size's
// leading whole number (0 when it has none), then by delivery form.
db::Rows list_products(db::Connection &db, const std::optional<std::string> &group_name = {},
                       bool include_archived = false);
// get_product(db, product_id): the product, archived or not, or no value.
std::optional<db::Row> get_product(db::Connection &db, std::int64_t product_id);

// create_product(db, fields): the new product's id (active, not archived). Raises
// ValidationError when group or model is empty or a number does not read; writes nothing then.
std::int64_t create_product(db::Connection &db, const ProductFields &fields);
// update_product(db, product_id, fields): sets every field, the display name and active; an id
// that names no product changes nothing. Raises as create_product.
void update_product(db::Connection &db, std::int64_t product_id, const ProductFields &fields);
// archive_product(db, product_id): archived and inactive; no undo.
void archive_product(db::Connection &db, std::int64_t product_id);
// bulk_update_prices(db, price_map): sets unit_price of each (product id text, price text) pair
// in one transaction; an empty price (or one of blanks) leaves that product's price alone. Raises
// ValidationError for an id or a price that does not read, and then stores none of them.
void bulk_update_prices(db::Connection &db,
                        const std::vector<std::pair<std::string, std::string>> &price_map);

// An uploaded CSV file.
using ImportFile = import_file::ImportFile;

// The values of a product as they are written: texts trimmed, numbers read.
struct ProductValues {
  std::string group_name, model_name, size, delivery_form, name;
  double unit_price = 0;
  std::string currency;
  std::optional<double> shingel_addon_price;
};

// What one data row of an import file does when imported.
struct ImportRow {
  enum class Kind { create, update, unchanged, error };
  int number = 0; // the header is row 1
  Kind kind = Kind::error;
  std::string message;       // the error text (error rows only)
  std::string written_group; // the group as the file spells it, when another case was taken
  ProductValues values;      // what the row writes (all but error rows)
  std::optional<ProductValues> existing; // the stored product it matches (update, unchanged)
  std::vector<std::int64_t> product_ids; // every stored product it matches
};

// An import file read and held against the catalogue, nothing stored yet. A row matches a
// stored product (archived ones left out) of the same group, model, size and delivery form; a
// group that differs from a known group only in letter case is taken as that group.
struct ImportPlan {
  std::vector<ImportRow> rows; // in row order, errors included
  int creates = 0, updates = 0, unchanged = 0, errors = 0;
  bool read_as_windows_1252 = false; // the file was not UTF-8
};

struct ImportResult {
  int imported = 0;                // products created
  int updated = 0;                 // products whose prices changed
  std::vector<std::string> errors; // "Rad {n}: {message}", in row order
};

// check_import_file(file): raises ValidationError when there is no file or its name is empty.
void check_import_file(const std::optional<ImportFile> &file);

// An import file's text (see import_file::import_text).
using ImportText = import_file::ImportText;
using import_file::import_text;

// plan_import(db, content): what importing the content (as import_text reads it) would do.
// Header names are matched in any letter case, with blanks around them and æ, ø, å for the
// ASCII of the column names ("Størrelse" is storrelse).
ImportPlan plan_import(db::Connection &db, std::string_view content);
// apply_import(db, plan): creates the new rows and updates the changed prices, in one
// transaction; error and unchanged rows are left alone.
ImportResult apply_import(db::Connection &db, const ImportPlan &plan);
// import_products_csv(db, file): checks, plans and applies in one go.
ImportResult import_products_csv(db::Connection &db, const std::optional<ImportFile> &file);

// A file kept between its upload and the decision to import it or not.
struct StoredImport {
  std::int64_t id = 0;
  std::string file_name;
  std::string content;
};

// store_import(db, user_id, file): keeps a checked file for its uploader and returns its id;
// files kept longer than a day are dropped on the way.
std::int64_t store_import(db::Connection &db, std::int64_t user_id, const ImportFile &file);
// stored_import(db, id, user_id): the uploader's kept file, or no value.
std::optional<StoredImport> stored_import(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id);
// import_stored(db, id, user_id): plans the uploader's kept file against the catalogue as it is
// now, applies it and forgets the file, all in one transaction; no value when there is no such
// file (already imported, cancelled or expired).
std::optional<ImportResult> import_stored(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id);
// drop_import(db, id): forgets a kept file.
void drop_import(db::Connection &db, std::int64_t id);

// export_csv(db): every product that is not archived as an import file in the form of
// spreadsheets in Norwegian settings (byte-order mark, semicolons, decimal commas, CR LF).
std::string export_csv(db::Connection &db);
// export_xlsx(db): the same products as an .xlsx workbook, prices as numbers.
std::string export_xlsx(db::Connection &db);

} // namespace varnik::products
