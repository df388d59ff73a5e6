// The product catalogue pages: the list with the new-product and import forms, the edit page,
// archiving, and the price list of a whole group.
#include "common/numbers.h"
#include "services/errors.h"
#include "services/products.h"
#include "services/user_auth.h"
#include "web/filters.h"
#include "web/pages.h"

namespace varnik::web::pages {
namespace {

constexpr const char *kProductNotFound = "Produktet finnes ikke.";
constexpr const char *kImportTooLarge = "Filen er for stor til å importeres.";

bool is_post(Request &req) { return req.http.method == "POST"; }

bool user_is_admin(Request &req) {
  auto user = req.user();
  return user && user_auth::is_admin(user->text("role"));
}

// The form fields shared by the new-product and the edit form. A missing field reads as empty,
// which the service takes as the field's default.
products::ProductFields posted_product(Request &req) {
  return {
      .group_name = req.field("group_name"),
      .model_name = req.field("model_name"),
      .size = req.field("size"),
      .delivery_form = req.field("delivery_form"),
      .unit_price = req.field("unit_price"),
      .currency = req.field("currency"),
      .shingel_addon_price = req.field("shingel_addon_price"),
      .cost_price = req.field("cost_price"),
      .markup_percent = req.field("markup_percent"),
      .active = req.field("active") == "1",
  };
}

// A stored number as an input field shows it: the shortest text that reads back the same
// (2500000, not 2500000.0 or 2.5e+06); empty for no value.
std::string input_number(const db::Row &row, const char *column) {
  if (row.is_null(column)) return "";
  return numbers::plain_decimal(row.real(column));
}

std::string optional_nok(const db::Row &row, const char *column) {
  return row.is_null(column) ? "" : nok(row.real(column));
}

// A product row with the texts the pages show computed here.
View product_view(const db::Row &row) {
  View v(row);
  v.set("price_text", nok(row.real("unit_price")));
  v.set("shingel_text", optional_nok(row, "shingel_addon_price"));
  v.set("cost_text", optional_nok(row, "cost_price"));
  v.set("is_active", row.integer("active") == 1);
  v.set("is_archived", row.integer("archived") == 1);
  v.set("unit_price_input", input_number(row, "unit_price"));
  v.set("shingel_input", input_number(row, "shingel_addon_price"));
  v.set("cost_input", input_number(row, "cost_price"));
  v.set("markup_input", input_number(row, "markup_percent"));
  return v;
}

// A row of the catalogue list: only what the list shows (the catalogue can be long).
View list_row(const db::Row &row) {
  View v{{"id", row.text("id")}, {"name", row.text("name")}};
  v.set("group_name", row.text("group_name"));
  v.set("price_text", nok(row.real("unit_price")));
  v.set("currency", row.text("currency"));
  v.set("shingel_text", optional_nok(row, "shingel_addon_price"));
  v.set("is_active", row.integer("active") == 1);
  return v;
}

View product_rows(const db::Rows &rows) {
  View list = View::list();
  for (const auto &row : rows) list.push(product_view(row));
  return list;
}

View group_options(const std::vector<std::string> &groups, const std::string &selected) {
  View list = View::list();
  for (const auto &g : groups) list.push(View{{"name", g}, {"selected", g == selected}});
  return list;
}

View model_options(const std::vector<std::string> &models) {
  View list = View::list();
  for (const auto &m : models) list.push(View{{"name", m}});
  return list;
}

// One suggestion list per model; the page script points the size field at the chosen model's.
View size_lists(const std::map<std::string, std::vector<std::string>> &sizes,
                const std::string &chosen_model, std::string *chosen_list_id) {
  View list = View::list();
  int index = 0;
  for (const auto &[model, model_sizes] : sizes) {
    std::string id = "sizes-" + std::to_string(++index);
    if (model == chosen_model && chosen_list_id) *chosen_list_id = id;
    View options = View::list();
    for (const auto &s : model_sizes) options.push(View{{"size", s}});
    list.push(View{{"model", model}, {"list_id", id}, {"sizes", options}});
  }
  return list;
}

std::string bulk_price_path(const std::string &group) {
  if (group.empty()) return "/products/bulk-price";
  return "/products/bulk-price?group=" + httplib::detail::encode_query_param(group);
}

// The bulk form's price fields in the order of their names; a field sent twice counts once,
// with its first value.
std::vector<std::pair<std::string, std::string>> posted_prices(Request &req) {
  std::vector<std::pair<std::string, std::string>> prices;
  const std::string prefix = "price_";
  for (auto it = req.form.fields.lower_bound(prefix); it != req.form.fields.end();
       it = req.form.fields.upper_bound(it->first)) {
    if (it->first.rfind(prefix, 0) != 0) break;
    prices.emplace_back(it->first.substr(prefix.size()), it->second);
  }
  return prices;
}

} // namespace

void products_list(Request &req, Response &res) {
  auto &db = db::get_db();
  std::optional<std::string> group;
  if (req.has_query("group")) group = req.query("group");

  View vars{{"page_title", "Produkter"}};
  auto rows = products::list_products(db, group);
  View list = View::list();
  list.items().reserve(rows.size());
  for (const auto &row : rows) list.push(list_row(row));
  vars.set("rows", std::move(list));
  vars.set("has_rows", !rows.empty());
  vars.set("filtered", group && !group->empty());
  vars.set("groups", group_options(products::list_groups(db), group.value_or("")));
  vars.set("group_filter", group ? View(*group) : View(false));
  vars.set("model_families", model_options(products::model_families(db)));
  vars.set("sizes_by_model", size_lists(products::sizes_by_model(db), "", nullptr));
  vars.set("can_edit", user_is_admin(req));
  vars.set("bulk_price_path", bulk_price_path(group.value_or("")));
  render(req, res, "products.html", std::move(vars));
}

void product_new(Request &req, Response &res) {
  try {
    products::create_product(db::get_db(), posted_product(req));
    req.flash("success", "Produktet ble opprettet.");
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/products");
}

void product_edit(Request &req, Response &res) {
  auto &db = db::get_db();
  auto product = products::get_product(db, req.id());
  if (!product) return text_answer(res, 404, kProductNotFound);

  if (is_post(req)) {
    try {
      products::update_product(db, req.id(), posted_product(req));
      req.flash("success", "Produktet ble oppdatert.");
      return redirect(res, "/products");
    } catch (const ValidationError &e) {
      req.flash("error", e.what()); // the form shows the stored values again
    }
  }

  std::string size_list_id;
  View sizes = size_lists(products::sizes_by_model(db), product->text("model_name"), &size_list_id);
  View product_data = product_view(*product);
  product_data.set("size_list_id", size_list_id);
  View vars{{"page_title", "Rediger produkt"}};
  vars.set("product", product_data);
  vars.set("groups", group_options(products::list_groups(db), product->text("group_name")));
  vars.set("model_families", model_options(products::model_families(db)));
  vars.set("sizes_by_model", sizes);
  render(req, res, "product_edit.html", std::move(vars));
}

void product_archive(Request &req, Response &res) {
  products::archive_product(db::get_db(), req.id());
  req.flash("success", "Produktet ble arkivert.");
  redirect(res, "/products");
}

void product_bulk_price(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string group = req.query("group");
  if (group.empty()) group = req.field("group");

  if (is_post(req)) {
    // One bad value stores none of the prices; the same group's list is shown again.
    try {
      products::bulk_update_prices(db, posted_prices(req));
      req.flash("success", "Prisene ble oppdatert.");
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
    return redirect(res, bulk_price_path(group));
  }

  View vars{{"page_title", "Oppdater priser"}};
  vars.set("groups", group_options(products::list_groups(db), group));
  vars.set("group_name", group.empty() ? View(false) : View(group));
  auto rows = group.empty() ? db::Rows{} : products::list_products(db, group);
  vars.set("rows", product_rows(rows));
  vars.set("has_rows", !rows.empty());
  vars.set("has_group", !group.empty());
  render(req, res, "product_bulk_price.html", std::move(vars));
}

void product_import(Request &req, Response &res) {
  const UploadedFile *file = req.file("csv_file");
  std::optional<products::ImportFile> upload;
  if (file) upload = products::ImportFile{file->filename, file->content};
  try {
    // The form reader keeps no content past its upload bound; say so rather than import nothing.
    if (file && file->too_large()) throw ValidationError(kImportTooLarge);
    auto result = products::import_products_csv(db::get_db(), upload);
    if (result.imported > 0)
      req.flash("success", std::to_string(result.imported) + " produkter ble importert.");
    for (const auto &line : result.errors) req.flash("error", line);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/products");
}

} // namespace varnik::web::pages
