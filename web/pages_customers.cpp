// The customer register: the list (with search), the new-customer and edit forms, the
// customer card (the seller's home for one customer: contact, seller, first conversation,
// follow-ups, quotes, files and history), archiving, and the administrator's list of archived
// customers.

#include "common/text.h"
#include "services/attachments.h"
#include "services/calendar_events.h"
#include "services/crm_assignment.h"
#include "services/crm_tabs.h"
#include "services/customer_history.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "services/xlsx_writer.h"
#include "web/filters.h"
#include "web/pager.h"
#include "web/pages.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <map>
#include <memory>

namespace varnik::web::pages {
namespace {

// The seven fields of the customer form, in form order.
constexpr const char *kFormFields[] = {"name",        "phone", "email", "address",
                                       "postal_code", "city",  "notes"};

// "0155 Oslo", or whichever of the two is filled in.
std::string place(const db::Row &customer) {
  return text::trim(customer.text("postal_code") + " " + customer.text("city"));
}

// What the form's inputs show: the stored columns, or what was just posted.
View values_from(const db::Row &customer) {
  View v;
  for (const char *f : kFormFields) v.set(f, customer.text(f));
  return v;
}

// customer_edit.html for both pages: no customer is the new-customer form; duplicates, the
// customers a new one may be a second card of, are shown above its fields.
void render_form(Request &req, Response &res, const std::optional<db::Row> &customer, View values,
                 const db::Rows &duplicates = {}) {
  View vars;
  vars.set("duplicates", duplicates_view(duplicates));
  if (customer) {
    std::string title = "Rediger " + customer->text("name");
    vars.set("customer", View(*customer));
    vars.set("page_title", title);
    vars.set("heading", title);
    vars.set("form_action", customer_path(customer->integer("id")) + "/edit");
    vars.set("cancel_path", customer_path(customer->integer("id")));
    vars.set("submit_label", "Lagre endringer");
  } else {
    vars.set("customer", false);
    vars.set("page_title", "Ny kunde");
    vars.set("heading", "Ny kunde");
    vars.set("form_action", "/customers/new");
    vars.set("cancel_path", "/customers");
    vars.set("submit_label", "Opprett kunde");
  }
  vars.set("form", std::move(values));
  render(req, res, "customer_edit.html", std::move(vars));
}

void save_refused(Response &res, const ValidationError &e, const std::optional<db::Row> &customer,
                  Request &req) {
  req.flash("error", e.what());
  // The stored customer stays as it was; the inputs keep what the user typed so nothing of it
  // is lost to a forgotten name.
  render_form(req, res, customer, posted_customer_fields(req));
}

// One line of the card's contact list; empty fields are left out.
void add_detail(View &details, const char *label, const std::string &value,
                const std::string &href = "") {
  if (value.empty()) return;
  View d{{"label", label}, {"value", value}};
  d.set("href", href.empty() ? View(false) : View(href));
  details.push(std::move(d));
}

View contact_details(const db::Row &c) {
  View details = View::list();
  add_detail(details, "Telefon", c.text("phone"), tel_address(c.text("phone")));
  add_detail(details, "E-post", c.text("email"), "mailto:" + c.text("email"));
  add_detail(details, "Adresse", c.text("address"));
  add_detail(details, "Poststed", place(c));
  return details;
}

// Each user's name as the lists show it (two users of one display name are told apart).
std::map<std::int64_t, std::string> seller_labels(db::Connection &db) {
  db::Rows users = user_auth::list_users(db);
  std::vector<std::string> names = user_auth::choice_names(users);
  std::map<std::int64_t, std::string> labels;
  for (std::size_t i = 0; i < users.size(); ++i) labels[users[i].integer("id")] = names[i];
  return labels;
}

View tab_choices(const db::Rows &tabs, const std::optional<db::Row> &filed) {
  View list = View::list();
  for (const auto &tab : tabs) {
    View v(tab);
    v.set("selected", filed && filed->integer("id") == tab.integer("id"));
    list.push(std::move(v));
  }
  return list;
}

// The first conversation's key answers, each with the label the card gives it.
constexpr std::pair<const char *, const char *> kIntakeFacts[] = {
    {"conversation_date", "Samtaledato"},  {"lead_source", "Kilde"},
    {"budget_range_selected", "Budsjett"}, {"assessment_selected", "Vurdering"},
    {"next_step_selected", "Neste steg"},  {"next_contact_date", "Neste kontakt"},
};

// The answers given, or no value when there is no form or every key answer is empty.
View intake_facts(db::Connection &db, std::int64_t customer_id) {
  auto form = crm_intake::get_intake_form(db, customer_id);
  View facts = View::list();
  if (!form) return facts;
  for (const auto &[column, label] : kIntakeFacts) {
    std::string value = form->text(column);
    if (value.empty()) continue;
    bool is_date = std::string_view(column).ends_with("_date");
    // Several chosen options are stored one per line.
    if (!is_date) value = crm_intake::answer_text(value);
    facts.push(View{{"label", label}, {"value", is_date ? kortdato(value) : value}});
  }
  return facts;
}

View quote_rows(db::Connection &db, std::int64_t customer_id) {
  View list = View::list();
  for (const auto &q : quotes::customer_quotes(db, customer_id)) {
    std::string status = q.text("status");
    list.push(View{{"path", "/quotes/" + q.text("id")},
                   {"quote_no", q.text("quote_no")},
                   {"date", kortdato(q.text("quote_date"))},
                   {"total", nok(q.real("total")) + " " + q.text("currency")},
                   {"status", status},
                   {"status_class", quote_status_class(status)}});
  }
  return list;
}

View file_rows(db::Connection &db, std::int64_t customer_id) {
  View list = View::list();
  std::string files = customer_path(customer_id) + "/files/";
  for (const auto &f :
       attachments::list_attachments(db, attachments::kCustomerEntity, customer_id)) {
    auto size = file_size_text(attachments::stored_path(f.text("file_path")));
    list.push(View{{"path", files + f.text("id")},
                   {"name", f.text("original_name")},
                   {"size", size ? *size : std::string("Mangler")},
                   {"date", kortdato(f.text("uploaded_at"))}});
  }
  return list;
}

// What one history entry says, in the words of the card.
std::string history_text(const std::string &kind, const std::string &detail) {
  namespace h = customer_history;
  if (kind == h::kRegistered) return "Registrert";
  if (kind == h::kAssigned) return "Tildelt " + detail;
  if (kind == h::kReassigned) return "Gitt til ny selger: " + detail;
  if (kind == h::kIntakeSaved) return "Første kundesamtale lagret";
  if (kind == h::kQuoteMade) return "Tilbud " + detail + " laget";
  if (kind == h::kQuoteSent) return "Tilbud " + detail + " sendt";
  if (kind == h::kQuoteAccepted) return "Tilbud " + detail + " akseptert";
  if (kind == h::kQuoteLost) {
    std::size_t colon = detail.find(": ");
    if (colon == std::string::npos) return "Tilbud " + detail + " tapt";
    return "Tilbud " + detail.substr(0, colon) + " tapt. Grunn: " + detail.substr(colon + 2);
  }
  if (kind == h::kFileAdded) return "Fil lagt til: " + detail;
  if (kind == h::kFileRemoved) return "Fil fjernet: " + detail;
  if (kind == h::kFollowUpDone) return "Oppfølging utført: " + detail;
  if (kind == h::kFollowUpMoved) return "Oppfølging flyttet: " + detail;
  if (kind == h::kFollowUpDeleted) return "Oppfølging slettet: " + detail;
  if (kind == h::kArchived) return "Arkivert";
  if (kind == h::kRestored) return "Hentet tilbake fra arkivet";
  if (kind == h::kImported) return "Importert fra " + detail;
  return detail.empty() ? kind : kind + ": " + detail;
}

View history_rows(db::Connection &db, std::int64_t customer_id) {
  View list = View::list();
  for (const auto &e : customer_history::list(db, customer_id)) {
    std::string at = e.text("created_at");
    std::string by = e.text("user_name");
    list.push(View{{"text", history_text(e.text("kind"), e.text("detail"))},
                   {"by", by.empty() ? View(false) : View(by)},
                   {"datetime", at.size() >= 16 ? at.substr(0, 10) + "T" + at.substr(11, 5) : at},
                   {"date", kortdato(at)},
                   {"time", at.size() >= 16 ? at.substr(11, 5) : ""}});
  }
  return list;
}

// The active sellers an administrator can give the customer to, the present one chosen.
View seller_choices(db::Connection &db, const db::Row &customer) {
  View list = View::list();
  std::int64_t present = customer.integer("assigned_user_id");
  for (const auto &s : crm_assignment::list_sellers(db)) {
    View v(s);
    v.set("selected", s.integer("id") == present);
    list.push(std::move(v));
  }
  return list;
}

// The customer's seller and the administrators may archive a customer and bring it back.
bool may_archive(Request &req, const db::Row &customer) {
  if (user_auth::is_admin(req.user()->text("role"))) return true;
  return !customer.is_null("assigned_user_id") &&
         customer.integer("assigned_user_id") == req.user_id();
}

void set_archived(Request &req, Response &res, bool archived) {
  auto &db = db::get_db();
  auto customer = customers::get_customer(db, req.id());
  if (!customer) return customer_not_found(req, res);
  if (!may_archive(req, *customer))
    return error_page(req, res, 403, "Ikke tilgang",
                      "Bare kundens selger eller en administrator kan arkivere kunden eller "
                      "hente den tilbake.");
  std::int64_t id = customer->integer("id");
  if (archived) {
    customers::archive_customer(db, id, req.user_id());
    req.flash("success", "Kunden ble arkivert.");
  } else {
    customers::restore_customer(db, id, req.user_id());
    req.flash("success", "Kunden er hentet tilbake fra arkivet.");
  }
  redirect(res, customer_path(id));
}

// How many archived customers one page of the archive shows.
constexpr int kArchivePage = 100;

} // namespace

std::string customer_path(std::int64_t id) { return "/customers/" + std::to_string(id); }

View blank_customer_fields() {
  View v;
  for (const char *f : kFormFields) v.set(f, "");
  return v;
}

View posted_customer_fields(Request &req) {
  View v;
  for (const char *f : kFormFields) v.set(f, req.field(f));
  return v;
}

db::Rows unconfirmed_duplicates(Request &req) {
  if (req.field("confirm_duplicate") == "1" || text::trim(req.field("name")).empty()) return {};
  return customers::find_duplicates(db::get_db(), req.field("name"), req.field("phone"),
                                    req.field("email"), req.field("postal_code"));
}

View duplicates_view(const db::Rows &duplicates) {
  if (duplicates.empty()) return View(false);
  View list = View::list();
  for (const auto &c : duplicates) {
    View facts = View::list();
    for (const std::string &fact : {c.text("phone"), c.text("email"), place(c)})
      if (!fact.empty()) facts.push(View{{"fact", fact}});
    View v{{"name", c.text("name")}, {"path", customer_path(c.integer("id"))}};
    v.set("facts", std::move(facts));
    v.set("archived", c.integer("archived") == 1);
    list.push(std::move(v));
  }
  std::string lead = duplicates.size() == 1 ? std::string("En kunde")
                                            : std::to_string(duplicates.size()) + " kunder";
  lead += " med samme telefon, e-post eller navn og postnummer finnes allerede:";
  return View{{"rows", std::move(list)}, {"lead", lead}};
}

void customers_list(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string q = text::trim(req.query("q"));
  bool mine = req.query("mine") == "1";
  customers::ListScope scope;
  if (mine) scope.assigned_user_id = req.user_id();
  PageSpan page = requested_page(req);
  auto sellers = seller_labels(db);

  // The rows come from a row template: page data for every row would cost more than reading
  // them.
  templates::RowTemplate rows("customers_row.html",
                              {"path", "name", "phone", "email", "address", "place", "seller"});
  auto add = [&](const db::Row &c) {
    std::string seller;
    if (!c.is_null("assigned_user_id")) seller = sellers[c.integer("assigned_user_id")];
    rows.add_row({customer_path(c.integer("id")), c.text("name"), c.text("phone"), c.text("email"),
                  c.text("address"), place(c), seller});
  };
  std::int64_t total = 0;
  if (q.empty()) {
    total = customers::count_customers(db, scope);
    page = fit(page, total);
    customers::each_customer_page(db, scope, page.offset(), page.size, add);
  } else {
    total = customers::search_customers_page(db, q, scope, page.offset(), page.size, add);
    // A page past the last match shows the last page of matches instead.
    if (rows.rows() == 0 && total > 0) {
      page = fit(page, total);
      customers::search_customers_page(db, q, scope, page.offset(), page.size, add);
    }
  }
  View vars{{"page_title", "Kunder"}, {"q", q}};
  vars.set("customer_rows", block_mark(0));
  vars.set("searching", !q.empty());
  vars.set("mine", mine);
  vars.set("is_admin", user_auth::is_admin(req.user()->text("role")));
  vars.set("has_customers", total > 0);
  vars.set("count", std::to_string(total));
  vars.set("pager", pager_view(page, total, "/customers", {{"q", q}, {"mine", mine ? "1" : ""}}));
  render(req, res, "customers.html", std::move(vars), {rows.take_html()});
}

void customers_export_xlsx(Request &, Response &res) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"kunder.xlsx\"");
  res.set_header("Cache-Control", "no-store");
  res.set_content(customers::export_xlsx(db::get_db()), xlsx_writer::MEDIA_TYPE);
}

void customers_export(Request &, Response &res) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"kunder.csv\"");
  res.set_header("Cache-Control", "no-store");
  // Written while it is sent, one batch at a time. The provider runs after this handler has
  // returned and the request's database connection is given back, so it reads through one of
  // its own.
  struct Progress {
    std::unique_ptr<db::Connection> db;
    std::optional<std::int64_t> after; // no value until the header is written
  };
  auto progress = std::make_shared<Progress>();
  res.set_chunked_content_provider(
      "text/csv; charset=utf-8", [progress](std::size_t, httplib::DataSink &sink) {
        std::string chunk;
        try {
          if (!progress->after) {
            progress->db = db::open_connection();
            // The rows are read once, in key order: a page is never needed twice, so the large
            // cache a page's connection keeps would only grow with the file.
            progress->db->exec("PRAGMA cache_size = -1024");
            chunk = customers::export_header();
            progress->after = 0;
          }
          auto last = customers::export_batch(*progress->db, *progress->after, chunk);
          if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
          if (!last) {
            progress->db.reset();
            sink.done();
            return true;
          }
          progress->after = *last;
          return true;
        } catch (const std::exception &) {
          return false; // the connection is closed: a cut-off file shows as a broken download
        }
      });
}

void customer_new(Request &req, Response &res) {
  if (req.http.method != "POST")
    return render_form(req, res, std::nullopt, blank_customer_fields());
  // Nothing is stored until the user has seen the customers that look the same and chosen to
  // make a second card all the same.
  if (auto duplicates = unconfirmed_duplicates(req); !duplicates.empty())
    return render_form(req, res, std::nullopt, posted_customer_fields(req), duplicates);
  std::int64_t id = 0;
  try {
    id = customers::create_customer(db::get_db(), req.field("name"), req.field("phone"),
                                    req.field("email"), req.field("address"),
                                    req.field("postal_code"), req.field("city"), req.field("notes"),
                                    req.user_id());
  } catch (const ValidationError &e) {
    return save_refused(res, e, std::nullopt, req);
  }
  req.flash("success", "Kunden ble opprettet.");
  redirect(res, customer_path(id));
}

void customer_view(Request &req, Response &res) {
  show_customer_card(req, res, req.id(), follow_up_form_fields(req, false));
}

void show_customer_card(Request &req, Response &res, std::int64_t customer_id,
                        View follow_up_fields) {
  auto &db = db::get_db();
  auto customer = customers::get_customer(db, customer_id);
  if (!customer) return customer_not_found(req, res);
  std::int64_t id = customer->integer("id");
  auto seller = customers::assigned_seller(db, *customer);
  // The card only lists the user's tabs; the board is what creates the default ones.
  std::int64_t user_id = req.user_id();
  db::Rows my_tabs = crm_tabs::list_tabs(db, user_id);
  auto filed = crm_tabs::filed_tab(db, user_id, id);

  View vars{{"page_title", customer->text("name")}};
  vars.set("customer", View(*customer));
  vars.set("seller", seller ? View(*seller) : View(false));
  vars.set("my_tabs", tab_choices(my_tabs, filed));
  vars.set("has_tabs", !my_tabs.empty());
  vars.set("filed_tab", filed ? View(*filed) : View(false));
  vars.set("is_archived", customer->integer("archived") == 1);
  vars.set("details", contact_details(*customer));
  vars.set("has_notes", !customer->text("notes").empty());
  vars.set("registered", kortdato(customer->text("created_at")));
  vars.set("path", customer_path(id));
  vars.set("quote_path", "/quotes/new?customer_id=" + std::to_string(id));
  // The customer's open follow-ups, every user's; the user changes their own.
  FollowUpRows follow_ups(user_id, user_auth::is_admin(req.user()->text("role")),
                          customer_path(id));
  for (const auto &event : calendar_events::open_events_for_customer(db, id)) follow_ups.add(event);
  vars.set("has_follow_ups", follow_ups.rows() > 0);
  vars.set("follow_up_rows", follow_ups.take_html());
  vars.set("new_follow_up", std::move(follow_up_fields));

  View facts = intake_facts(db, id);
  vars.set("has_intake", !facts.items().empty());
  vars.set("intake_facts", std::move(facts));
  View quote_list = quote_rows(db, id);
  vars.set("has_quotes", !quote_list.items().empty());
  vars.set("quotes", std::move(quote_list));
  View files = file_rows(db, id);
  vars.set("has_files", !files.items().empty());
  vars.set("files", std::move(files));
  View history = history_rows(db, id);
  vars.set("has_history", !history.items().empty());
  vars.set("history", std::move(history));
  bool is_admin = user_auth::is_admin(req.user()->text("role"));
  vars.set("may_archive", may_archive(req, *customer));
  vars.set("can_give", is_admin);
  vars.set("sellers", is_admin ? seller_choices(db, *customer) : View::list());
  render(req, res, "customer_view.html", std::move(vars));
}

void customer_edit(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = customers::get_customer(db, req.id());
  if (!customer) return customer_not_found(req, res);
  if (req.http.method != "POST") return render_form(req, res, customer, values_from(*customer));
  std::int64_t id = customer->integer("id");
  try {
    customers::update_customer(db, id, req.field("name"), req.field("phone"), req.field("email"),
                               req.field("address"), req.field("postal_code"), req.field("city"),
                               req.field("notes"));
  } catch (const ValidationError &e) {
    return save_refused(res, e, customer, req);
  }
  req.flash("success", "Kundekortet ble oppdatert.");
  redirect(res, customer_path(id));
}

void customer_archive(Request &req, Response &res) { set_archived(req, res, true); }

void customer_restore(Request &req, Response &res) { set_archived(req, res, false); }

void customer_give(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = customers::get_customer(db, req.id());
  if (!customer) return customer_not_found(req, res);
  std::int64_t id = customer->integer("id");
  // The same assignment as from the list of unassigned customers; no seller chosen does nothing.
  if (std::int64_t seller_id = parse_id(req.field("seller_id"))) {
    try {
      auto given = crm_assignment::assign_customer_to_seller(db, id, seller_id, req.user_id());
      req.flash("success", "Kunden ble tildelt.");
      tell_new_seller(req, db, id, seller_id, given);
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
  }
  redirect(res, customer_path(id));
}

void customers_archived(Request &req, Response &res) {
  auto &db = db::get_db();
  std::int64_t total = customers::count_archived(db);
  PageSpan page = fit(requested_page(req, kArchivePage), total);
  View rows = View::list();
  for (const auto &c : customers::list_archived(db, page.size, page.offset())) {
    rows.push(View{{"path", customer_path(c.integer("id"))},
                   {"name", c.text("name")},
                   {"phone", c.text("phone")},
                   {"email", c.text("email")},
                   {"place", place(c)}});
  }
  View vars{{"page_title", "Arkiverte kunder"}};
  vars.set("customers", std::move(rows));
  vars.set("has_customers", total > 0);
  vars.set("count", std::to_string(total) + (total == 1 ? " arkivert kunde" : " arkiverte kunder"));
  vars.set("pager", pager_view(page, total, "/customers/arkiv", {}));
  render(req, res, "customers_archive.html", std::move(vars));
}

} // namespace varnik::web::pages
