// The product catalogue pages: the list with the new-product and import forms, the edit page,
// archiving, and the price list of a whole group.
#include "common/numbers.h"
#include "common/text.h"
#include "services/errors.h"
#include "services/number_input.h"
#include "services/products.h"
#include "services/user_auth.h"
#include "services/xlsx_writer.h"
#include "web/filters.h"
#include "web/pager.h"
#include "web/pages.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <algorithm>
#include <charconv>

namespace varnik::web::pages {
namespace {

constexpr const char *kProductNotFound = "Produktet finnes ikke.";
constexpr const char *kImportTooLarge = "Filen er for stor til å importeres.";
// The import preview's rows a page: a few hundred rows lay out in a blink.
constexpr std::int64_t kImportPreviewPageRows = 500;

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

// A stored number as an input field shows it, the way the form reads it back ("125 000,50");
// empty for no value.
std::string input_number(const db::Row &row, const char *column, bool money = true) {
  if (row.is_null(column)) return "";
  return number_input::input_text(row.real(column), money);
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
  v.set("markup_input", input_number(row, "markup_percent", false));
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

std::string import_path(std::int64_t id) { return "/products/import/" + std::to_string(id); }

// An import that was confirmed, cancelled or has expired (or is another user's).
void import_gone(Request &req, Response &res) {
  req.flash("error", "Importen finnes ikke lenger. Last opp filen på nytt.");
  redirect(res, "/products");
}

std::string price_change(const char *what, const std::optional<double> &before,
                         const std::optional<double> &after) {
  auto text = [](const std::optional<double> &v) { return v ? nok(*v) : std::string("ingen"); };
  return std::string(what) + ": " + text(before) + " → " + text(after) + ". ";
}

// What the preview says about a row besides its status and prices.
std::string import_note(const products::ImportRow &row) {
  using Kind = products::ImportRow::Kind;
  if (row.kind == Kind::error) return row.message;
  std::string note;
  if (!row.written_group.empty())
    note += "Hustypen «" + row.written_group + "» er tatt som «" + row.values.group_name + "». ";
  if (row.kind == Kind::update) {
    const auto &old = *row.existing;
    if (old.currency != row.values.currency)
      note += "Valuta: " + old.currency + " → " + row.values.currency + ". ";
    if (old.shingel_addon_price != row.values.shingel_addon_price)
      note += price_change("Shingel", old.shingel_addon_price, row.values.shingel_addon_price);
  }
  if (row.product_ids.size() > 1)
    note += "Gjelder " + std::to_string(row.product_ids.size()) + " like produkter. ";
  if (!note.empty()) note.pop_back();
  return note;
}

void add_import_row(templates::RowTemplate &rows, const products::ImportRow &row) {
  using Kind = products::ImportRow::Kind;
  static const std::map<Kind, std::pair<const char *, const char *>> kStatus = {
      {Kind::create, {"Ny", "new"}},
      {Kind::update, {"Ny pris", "update"}},
      {Kind::unchanged, {"Uendret", "same"}},
      {Kind::error, {"Feil", "error"}},
  };
  const auto &[status, status_class] = kStatus.at(row.kind);
  bool has_values = row.kind != Kind::error;
  std::string old_price = row.existing ? nok(row.existing->unit_price) : "";
  std::string new_price = has_values ? nok(row.values.unit_price) : "";
  rows.add_row({std::to_string(row.number), status, status_class, has_values ? row.values.name : "",
                has_values ? row.values.group_name : "", old_price, new_price,
                has_values ? row.values.currency : "", import_note(row)});
}

// The preview's rows in the order it shows them: the failing rows first, as they are what
// needs fixing, then the rest; each part in row order.
std::vector<const products::ImportRow *> preview_order(const products::ImportPlan &plan) {
  std::vector<const products::ImportRow *> out;
  out.reserve(plan.rows.size());
  for (const auto &row : plan.rows)
    if (row.kind == products::ImportRow::Kind::error) out.push_back(&row);
  for (const auto &row : plan.rows)
    if (row.kind != products::ImportRow::Kind::error) out.push_back(&row);
  return out;
}

// The list page; `typed` holds what the new-product form shows (empty, or what was refused).
void render_products(Request &req, Response &res, const std::optional<std::string> &group,
                     View typed) {
  auto &db = db::get_db();
  View vars{{"page_title", "Produkter"}};
  auto rows = products::list_products(db, group);
  // A catalogue of thousands is shown a hundred products at a time.
  auto total = static_cast<std::int64_t>(rows.size());
  PageSpan page = fit(requested_page(req), total);
  View list = View::list();
  for (std::int64_t i = page.offset(); i < std::min(total, page.offset() + page.size); ++i)
    list.push(list_row(rows[i]));
  vars.set("rows", std::move(list));
  vars.set("has_rows", !rows.empty());
  vars.set("pager", pager_view(page, total, "/products", {{"group", group.value_or("")}}));
  vars.set("filtered", group && !group->empty());
  vars.set("groups", group_options(products::list_groups(db), group.value_or("")));
  vars.set("group_filter", group ? View(*group) : View(false));
  vars.set("model_families", model_options(products::model_families(db)));
  vars.set("sizes_by_model", size_lists(products::sizes_by_model(db), "", nullptr));
  vars.set("can_edit", user_is_admin(req));
  vars.set("bulk_price_path", bulk_price_path(group.value_or("")));
  vars.set("typed", std::move(typed));
  render(req, res, "products.html", std::move(vars));
}

// The edit form's fields as posted, in place of the stored ones.
void show_typed(Request &req, View &product) {
  for (const char *f : {"group_name", "model_name", "size", "delivery_form", "currency"})
    product.set(f, req.field(f));
  product.set("unit_price_input", req.field("unit_price"));
  product.set("shingel_input", req.field("shingel_addon_price"));
  product.set("cost_input", req.field("cost_price"));
  product.set("markup_input", req.field("markup_percent"));
  product.set("is_active", req.field("active") == "1");
}

// The new-product form's fields as posted.
View typed_product(Request &req) {
  View v;
  for (const char *f : {"group_name", "model_name", "size", "delivery_form", "unit_price",
                        "currency", "shingel_addon_price", "cost_price", "markup_percent"})
    v.set(f, req.field(f));
  return v;
}

} // namespace

void products_list(Request &req, Response &res) {
  std::optional<std::string> group;
  if (req.has_query("group")) group = req.query("group");
  render_products(req, res, group, View{{"currency", "NOK"}});
}

void product_new(Request &req, Response &res) {
  try {
    products::create_product(db::get_db(), posted_product(req));
    req.flash("success", "Produktet ble opprettet.");
  } catch (const ValidationError &e) {
    // The form is shown again with what was typed, so nothing has to be typed twice.
    req.flash("error", e.what());
    return render_products(req, res, std::nullopt, typed_product(req));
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
      req.flash("error", e.what());
    }
  }

  // After a refused save the form shows what was typed, not the stored values.
  std::string model = is_post(req) ? req.field("model_name") : product->text("model_name");
  std::string size_list_id;
  View sizes = size_lists(products::sizes_by_model(db), model, &size_list_id);
  View product_data = product_view(*product);
  if (is_post(req)) show_typed(req, product_data);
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
    // One bad value stores none of the prices; the list is shown again with what was typed.
    try {
      products::bulk_update_prices(db, posted_prices(req));
      req.flash("success", "Prisene ble oppdatert.");
      return redirect(res, bulk_price_path(group));
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
  }

  View vars{{"page_title", "Oppdater priser"}};
  vars.set("groups", group_options(products::list_groups(db), group));
  vars.set("group_name", group.empty() ? View(false) : View(group));
  auto rows = group.empty() ? db::Rows{} : products::list_products(db, group);
  View list = View::list();
  for (const auto &row : rows) {
    View v = product_view(row);
    std::string field = "price_" + row.text("id");
    if (is_post(req) && req.form.fields.count(field)) v.set("unit_price_input", req.field(field));
    list.push(std::move(v));
  }
  vars.set("rows", std::move(list));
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
    products::check_import_file(upload);
    auto id = products::store_import(db::get_db(), req.user_id(), *upload);
    return redirect(res, import_path(id));
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/products");
}

void product_import_preview(Request &req, Response &res) {
  auto &db = db::get_db();
  auto stored = products::stored_import(db, req.id(), req.user_id());
  if (!stored) return import_gone(req, res);
  auto plan = products::plan_import(db, stored->content);

  // Thousands of rows would take the browser seconds to lay out: a page at a time.
  auto ordered = preview_order(plan);
  auto total = static_cast<std::int64_t>(ordered.size());
  PageSpan page = fit(requested_page(req, kImportPreviewPageRows), total);
  templates::RowTemplate rows("product_import_row.html",
                              {"number", "status", "status_class", "name", "group_name",
                               "old_price", "new_price", "currency", "note"});
  rows.reserve(static_cast<std::size_t>(page.size) * 400);
  for (std::int64_t i = page.offset(); i < std::min(total, page.offset() + page.size); ++i)
    add_import_row(rows, *ordered[static_cast<std::size_t>(i)]);

  View vars{{"page_title", "Kontroller importen"}};
  vars.set("file_name", stored->file_name);
  vars.set("path", import_path(stored->id));
  vars.set("import_rows", block_mark(0));
  vars.set("has_rows", !plan.rows.empty());
  vars.set("read_as_windows_1252", plan.read_as_windows_1252);
  vars.set("creates", text::counted(plan.creates, "nytt produkt", "nye produkter"));
  vars.set("updates", text::counted(plan.updates, "produkt får ny pris", "produkter får ny pris"));
  vars.set("unchanged", text::counted(plan.unchanged, "uendret", "uendret"));
  vars.set("errors", text::counted(plan.errors, "rad med feil, som ikke blir importert",
                                   "rader med feil, som ikke blir importert"));
  vars.set("has_errors", plan.errors > 0);
  vars.set("pager", pager_view(page, total, import_path(stored->id), {}));
  vars.set("has_changes", plan.creates + plan.updates > 0);
  render(req, res, "product_import.html", std::move(vars), {rows.take_html()});
}

void product_import_confirm(Request &req, Response &res) {
  auto result = products::import_stored(db::get_db(), req.id(), req.user_id());
  if (!result) return import_gone(req, res);
  if (result->imported > 0)
    req.flash("success",
              text::counted(result->imported, "produkt", "produkter") + " ble importert.");
  if (result->updated > 0)
    req.flash("success", text::counted(result->updated, "produkt", "produkter") + " fikk ny pris.");
  if (!result->errors.empty())
    req.flash("error", text::counted(static_cast<int>(result->errors.size()), "rad", "rader") +
                           " med feil ble ikke importert.");
  if (result->imported == 0 && result->updated == 0 && result->errors.empty())
    req.flash("success", "Ingenting å endre: katalogen har allerede disse prisene.");
  redirect(res, "/products");
}

void product_import_cancel(Request &req, Response &res) {
  auto &db = db::get_db();
  if (!products::stored_import(db, req.id(), req.user_id())) return import_gone(req, res);
  products::drop_import(db, req.id());
  req.flash("success", "Importen ble avbrutt. Ingenting ble lagret.");
  redirect(res, "/products");
}

void product_export(Request &, Response &res) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"produkter.csv\"");
  res.set_header("Cache-Control", "no-store");
  res.set_content(products::export_csv(db::get_db()), "text/csv; charset=utf-8");
}

void product_export_xlsx(Request &, Response &res) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"produkter.xlsx\"");
  res.set_header("Cache-Control", "no-store");
  res.set_content(products::export_xlsx(db::get_db()), xlsx_writer::MEDIA_TYPE);
}

} // namespace varnik::web::pages
