// Customers brought in from a spreadsheet, for administrators: the upload page, the preview with
// its choices (whose customers the new ones become, what happens to the rows that look like
// customers already registered), and confirming or cancelling.
#include "common/text.h"
#include "services/crm_assignment.h"
#include "services/customer_import.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "web/pager.h"
#include "web/pages.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <algorithm>
#include <map>

namespace varnik::web::pages {
namespace {

namespace ci = customer_import;

constexpr const char *kUploadPath = "/customers/import";
constexpr const char *kImportTooLarge = "Filen er for stor til å importeres.";
// The preview's rows a page: each duplicate carries a choice of its own to lay out.
constexpr std::int64_t kPreviewPageRows = 200;

std::string import_path(std::int64_t id) {
  return std::string(kUploadPath) + "/" + std::to_string(id);
}

// An import that was confirmed, cancelled or has expired (or is another user's).
void import_gone(Request &req, Response &res) {
  req.flash("error", "Importen finnes ikke lenger. Last opp filen på nytt.");
  redirect(res, kUploadPath);
}

// The preview's choices as posted over the saved ones: the page's own rows and whatever of the
// rest the form carried.
ci::Choices posted_choices(Request &req, ci::Choices choices) {
  if (auto mode = ci::seller_mode_of_name(req.field("seller_mode"))) choices.seller_mode = mode;
  if (req.has_field("seller_id")) choices.seller_id = parse_id(req.field("seller_id"));
  if (auto duplicates = ci::action_of_name(req.field("duplicates")))
    choices.duplicates = *duplicates;
  const std::string prefix = "valg_";
  for (auto it = req.form.fields.lower_bound(prefix); it != req.form.fields.end(); ++it) {
    if (it->first.rfind(prefix, 0) != 0) break;
    int row = static_cast<int>(parse_id(it->first.substr(prefix.size())));
    if (auto a = ci::action_of_name(it->second); row > 0 && a) choices.rows[row] = *a;
  }
  return choices;
}

// Back to the preview's page the form was sent from.
std::string preview_page(Request &req, std::int64_t id) {
  std::int64_t side = parse_id(req.field("side"));
  return import_path(id) + (side > 1 ? "?side=" + std::to_string(side) : "");
}

// "Ola (ola), Kari": the sellers as the choices of sellers name them, by id.
std::map<std::int64_t, std::string> seller_names(const db::Rows &sellers) {
  auto names = user_auth::choice_names(sellers);
  std::map<std::int64_t, std::string> out;
  for (std::size_t i = 0; i < sellers.size(); ++i) out[sellers[i].integer("id")] = names[i];
  return out;
}

// The registered customers the shown duplicates resemble, by id.
std::map<std::int64_t, db::Row> matched_customers(db::Connection &db,
                                                  const std::vector<const ci::ImportRow *> &rows) {
  std::vector<db::Param> ids;
  std::string marks;
  for (const auto *row : rows)
    for (auto id : row->matches) {
      marks += marks.empty() ? "?" : ", ?";
      ids.emplace_back(static_cast<long long>(id));
    }
  std::map<std::int64_t, db::Row> out;
  if (ids.empty()) return out;
  db::query_each(db,
                 "SELECT id, name, phone, email, postal_code, city FROM customers WHERE id IN (" +
                     marks + ")",
                 std::move(ids), [&](db::Row &c) { out.emplace(c.integer("id"), std::move(c)); });
  return out;
}

std::string link_to(const db::Row &customer) {
  return "<a href=\"" + customer_path(customer.integer("id")) + "\">" +
         text::html_escape(customer.text("name")) + "</a>";
}

// What the preview says about a row besides its values, as HTML: links to the customers it
// resembles, the earlier row it repeats, why its seller was not found.
std::string row_note(const ci::ImportRow &row, ci::SellerMode mode,
                     const std::map<std::int64_t, db::Row> &matched) {
  using Kind = ci::Kind;
  std::string note;
  if (row.kind == Kind::error) return text::html_escape(row.message);
  if (row.kind == Kind::duplicate) {
    std::vector<std::string> links;
    for (auto id : row.matches)
      if (auto it = matched.find(id); it != matched.end()) links.push_back(link_to(it->second));
    if (links.size() == 1) {
      note = "Ligner " + links.front() + ".";
    } else {
      note = "Ligner " + std::to_string(links.size()) + " registrerte kunder: ";
      for (std::size_t i = 0; i < links.size(); ++i) note += (i ? ", " : "") + links[i];
      note += ". «Oppdater» gjelder den første.";
    }
  }
  if (row.same_as_row)
    note += std::string(note.empty() ? "" : " ") + "Samme kunde som rad " +
            std::to_string(row.same_as_row) + ".";
  if (mode == ci::SellerMode::from_file && !row.seller_note.empty())
    note += std::string(note.empty() ? "" : " ") + text::html_escape(row.seller_note);
  return note;
}

std::string action_label(ci::Action a) {
  switch (a) {
  case ci::Action::skip: return "Hopp over";
  case ci::Action::update: return "Oppdater kunden";
  case ci::Action::create: return "Registrer som ny";
  }
  return "";
}

// The row's choice: a list of its actions for a duplicate, else what will happen, as HTML.
std::string row_choice(const ci::ImportRow &row, const ci::Choices &choices) {
  auto allowed = ci::actions_for(row.kind);
  if (allowed.empty()) return "Blir ikke importert";
  if (allowed.size() == 1) return "Registreres";
  std::string n = std::to_string(row.number);
  ci::Action chosen = ci::action(row, choices);
  // Outside the form element (the table sits below it) but sent with it.
  std::string html = "<label class=\"visually-hidden\" for=\"valg-" + n + "\">Valg for rad " + n +
                     "</label><select id=\"valg-" + n + "\" name=\"valg_" + n +
                     "\" form=\"import-choices\">";
  for (auto a : allowed)
    html += "<option value=\"" + ci::action_name(a) + "\"" + (a == chosen ? " selected" : "") +
            ">" + action_label(a) + "</option>";
  return html + "</select>";
}

// The seller a new customer of this row gets, as the preview shows it.
std::string row_seller(const ci::ImportRow &row, ci::SellerMode mode, const ci::Choices &choices,
                       const std::map<std::int64_t, std::string> &names) {
  if (row.kind == ci::Kind::error) return "";
  auto name_of = [&](std::int64_t id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  if (mode == ci::SellerMode::one) return name_of(choices.seller_id);
  if (mode == ci::SellerMode::none) return "";
  return row.seller_id ? name_of(*row.seller_id) : "";
}

// The preview's rows in the order it shows them: what needs a look first (errors, then the
// rows that look like registered customers, then the repeats within the file), then the new
// customers; each part in file order.
std::vector<const ci::ImportRow *> preview_order(const ci::ImportPlan &plan) {
  std::vector<const ci::ImportRow *> out;
  out.reserve(plan.rows.size());
  for (auto kind :
       {ci::Kind::error, ci::Kind::duplicate, ci::Kind::duplicate_in_file, ci::Kind::create})
    for (const auto &row : plan.rows)
      if (row.kind == kind) out.push_back(&row);
  return out;
}

void add_row(templates::RowTemplate &rows, const ci::ImportRow &row, ci::SellerMode mode,
             const ci::Choices &choices, const std::map<std::int64_t, db::Row> &matched,
             const std::map<std::int64_t, std::string> &names) {
  using Kind = ci::Kind;
  static const std::map<Kind, std::pair<const char *, const char *>> kStatus = {
      {Kind::create, {"Ny", "new"}},
      {Kind::duplicate, {"Finnes fra før", "duplicate"}},
      {Kind::duplicate_in_file, {"Gjentatt i filen", "repeat"}},
      {Kind::error, {"Feil", "error"}},
  };
  const auto &[status, status_class] = kStatus.at(row.kind);
  const auto &v = row.values;
  std::string contact = v.phone;
  if (!v.email.empty()) contact += (contact.empty() ? "" : " · ") + v.email;
  rows.add_row({std::to_string(row.number), status, status_class, v.name, contact,
                text::trim(v.address + " " + text::trim(v.postal_code + " " + v.city)),
                row_seller(row, mode, choices, names), row_note(row, mode, matched),
                row_choice(row, choices)});
}

View seller_options(const db::Rows &sellers, const std::map<std::int64_t, std::string> &names,
                    std::int64_t chosen) {
  View list = View::list();
  for (const auto &s : sellers) {
    std::int64_t id = s.integer("id");
    list.push(View{
        {"id", std::to_string(id)}, {"choice_name", names.at(id)}, {"selected", id == chosen}});
  }
  return list;
}

// Whether confirming would store anything with these choices.
bool stores_anything(const ci::ImportPlan &plan, const ci::Choices &choices) {
  return std::any_of(plan.rows.begin(), plan.rows.end(), [&](const ci::ImportRow &row) {
    return row.kind != ci::Kind::error && ci::action(row, choices) != ci::Action::skip;
  });
}

void flash_result(Request &req, const ci::ImportResult &r, const std::string &file_name) {
  if (r.created > 0)
    req.flash("success", text::counted(r.created, "kunde", "kunder") + " ble importert fra " +
                             file_name + ".");
  if (r.updated > 0)
    req.flash("success", text::counted(r.updated, "registrert kunde", "registrerte kunder") +
                             " ble oppdatert.");
  if (r.unchanged > 0)
    req.flash("success", text::counted(r.unchanged, "kunde", "kunder") +
                             " valgt for oppdatering hadde allerede det filen sier.");
  if (r.skipped > 0)
    req.flash("success", text::counted(r.skipped, "rad", "rader") +
                             " som ligner kunder som finnes, ble hoppet over.");
  if (r.errors > 0)
    req.flash("error", text::counted(r.errors, "rad", "rader") + " med feil ble ikke importert.");
  if (r.created + r.updated + r.unchanged + r.skipped + r.errors == 0)
    req.flash("success", "Ingenting ble endret.");
}

// One mail to each seller with the new customers given to them.
void tell_sellers(Request &req, db::Connection &db, const ci::ImportResult &result) {
  for (const auto &[seller_id, ids] : result.given) {
    auto seller = crm_assignment::get_seller(db, seller_id);
    if (!seller) continue;
    // Only the customers the mail names are read; the rest are counted.
    db::Rows listed;
    for (std::size_t i = 0; i < ids.size() && i < kCustomersInMail; ++i)
      if (auto c = customers::get_customer(db, ids[i])) listed.push_back(std::move(*c));
    tell_seller_of_many(req, db, *seller, listed, 0, ids.size());
  }
}

} // namespace

void customer_import_page(Request &req, Response &res) {
  render(req, res, "customer_import.html", View{{"page_title", "Importer kunder"}});
}

void customer_import(Request &req, Response &res) {
  const UploadedFile *file = req.file("import_file");
  std::optional<ci::ImportFile> upload;
  if (file) upload = ci::ImportFile{file->filename, file->content};
  try {
    // The form reader keeps no content past its upload bound; say so rather than read nothing.
    if (file && file->too_large()) throw ValidationError(kImportTooLarge);
    ci::check_import_file(upload);
    auto id = ci::store_import(db::get_db(), req.user_id(), *upload);
    return redirect(res, import_path(id));
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, kUploadPath);
}

void customer_import_preview(Request &req, Response &res) {
  auto &db = db::get_db();
  auto stored = ci::stored_import(db, req.id(), req.user_id());
  if (!stored) return import_gone(req, res);
  const auto &choices = stored->choices;
  ci::ImportPlan plan;
  try {
    plan = ci::plan_import(db, stored->content);
  } catch (const ValidationError &e) {
    // Read once already at the upload; kept only should the reading rules change meanwhile.
    ci::drop_import(db, stored->id);
    req.flash("error", e.what());
    return redirect(res, kUploadPath);
  }
  ci::SellerMode mode = ci::seller_mode(plan, choices);
  db::Rows sellers = crm_assignment::list_sellers(db);
  auto names = seller_names(sellers);

  // Thousands of rows would take the browser seconds to lay out: a page at a time.
  auto ordered = preview_order(plan);
  auto total = static_cast<std::int64_t>(ordered.size());
  PageSpan page = fit(requested_page(req, kPreviewPageRows), total);
  std::vector<const ci::ImportRow *> shown(ordered.begin() + std::min(total, page.offset()),
                                           ordered.begin() +
                                               std::min(total, page.offset() + page.size));
  auto matched = matched_customers(db, shown);
  templates::RowTemplate rows(
      "customer_import_row.html",
      {"number", "status", "status_class", "name", "contact", "place", "seller", "note", "choice"});
  rows.reserve(shown.size() * 600);
  for (const auto *row : shown) add_row(rows, *row, mode, choices, matched, names);

  View vars{{"page_title", "Kontroller kundeimporten"}};
  vars.set("file_name", stored->file_name);
  vars.set("path", import_path(stored->id));
  vars.set("side", std::to_string(page.number));
  vars.set("import_rows", block_mark(0));
  vars.set("read_as_windows_1252", plan.read_as_windows_1252);
  vars.set("creates", text::counted(plan.creates, "ny kunde", "nye kunder"));
  vars.set("duplicates", text::counted(plan.duplicates, "rad ligner en kunde som er registrert",
                                       "rader ligner kunder som er registrert"));
  vars.set("duplicates_in_file",
           text::counted(plan.duplicates_in_file, "rad ligner en rad lenger opp i filen",
                         "rader ligner en rad lenger opp i filen"));
  vars.set("errors", text::counted(plan.errors, "rad med feil, som ikke blir importert",
                                   "rader med feil, som ikke blir importert"));
  vars.set("has_errors", plan.errors > 0);
  std::string ignored;
  for (const auto &c : plan.ignored_columns) ignored += (ignored.empty() ? "«" : ", «") + c + "»";
  vars.set("ignored_columns", ignored.empty() ? View(false) : View(ignored));
  vars.set("has_seller_column", plan.has_seller_column);
  vars.set("mode_file", mode == ci::SellerMode::from_file);
  vars.set("mode_one", mode == ci::SellerMode::one);
  vars.set("mode_none", mode == ci::SellerMode::none);
  vars.set("sellers", seller_options(sellers, names, choices.seller_id));
  vars.set("unknown_sellers",
           plan.unknown_sellers > 0
               ? View(text::counted(plan.unknown_sellers, "rad", "rader") +
                      " har en selger som ikke finnes, eller som flere selgere heter. Med selger "
                      "fra filen blir de kundene ufordelte.")
               : View(false));
  vars.set("has_duplicates", plan.duplicates > 0);
  vars.set("duplicates_skip", choices.duplicates == ci::Action::skip);
  vars.set("duplicates_update", choices.duplicates == ci::Action::update);
  vars.set("duplicates_create", choices.duplicates == ci::Action::create);
  vars.set("has_changes", stores_anything(plan, choices));
  vars.set("pager", pager_view(page, total, import_path(stored->id), {}));
  render(req, res, "customer_import_preview.html", std::move(vars), {rows.take_html()});
}

void customer_import_choices(Request &req, Response &res) {
  auto &db = db::get_db();
  auto stored = ci::stored_import(db, req.id(), req.user_id());
  if (!stored) return import_gone(req, res);
  ci::save_choices(db, stored->id, posted_choices(req, stored->choices));
  req.flash("success", "Valgene er lagret. Ingenting er importert ennå.");
  redirect(res, preview_page(req, stored->id));
}

void customer_import_confirm(Request &req, Response &res) {
  auto &db = db::get_db();
  auto stored = ci::stored_import(db, req.id(), req.user_id());
  if (!stored) return import_gone(req, res);
  auto choices = posted_choices(req, stored->choices);
  ci::save_choices(db, stored->id, choices);
  if (choices.seller_mode == ci::SellerMode::one && !choices.seller_id) {
    req.flash("error", "Velg selgeren som skal få de nye kundene.");
    return redirect(res, preview_page(req, stored->id));
  }
  std::optional<ci::ImportResult> result;
  try {
    result = ci::import_stored(db, stored->id, req.user_id());
  } catch (const ValidationError &e) {
    // The seller chosen for all was deactivated meanwhile: nothing is stored, the file waits.
    req.flash("error", e.what());
    return redirect(res, preview_page(req, stored->id));
  }
  if (!result) return import_gone(req, res);
  flash_result(req, *result, stored->file_name);
  tell_sellers(req, db, *result);
  redirect(res, "/customers");
}

void customer_import_cancel(Request &req, Response &res) {
  auto &db = db::get_db();
  if (!ci::stored_import(db, req.id(), req.user_id())) return import_gone(req, res);
  ci::drop_import(db, req.id());
  req.flash("success", "Importen ble avbrutt. Ingenting ble lagret.");
  redirect(res, "/customers");
}

} // namespace varnik::web::pages
