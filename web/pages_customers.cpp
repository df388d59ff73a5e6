// The customer register: the list (with search), the new-customer and edit forms, and the
// customer card from which a user files the customer on their own board.

#include "common/text.h"
#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/user_auth.h"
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
  add_detail(details, "Telefon", c.text("phone"), "tel:" + c.text("phone"));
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

void customers_export(Request &, Response &res) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"kunder.csv\"");
  res.set_header("Cache-Control", "no-store");
  // Written while it is sent, one batch at a time. The provider runs after this handler has
  // returned and the request's connection is closed, so it reads through one of its own.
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
    id = customers::create_customer(
        db::get_db(), req.field("name"), req.field("phone"), req.field("email"),
        req.field("address"), req.field("postal_code"), req.field("city"), req.field("notes"));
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

} // namespace varnik::web::pages
