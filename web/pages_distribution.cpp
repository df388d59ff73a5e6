// Distribution of customers to sellers, for administrators: registering a customer with a
// seller and an e-mail notice, handing out the unassigned customers, and the overview of what
// every seller has.

#include "common/text.h"
#include "services/crm_assignment.h"
#include "services/customers.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/quotes.h"
#include "services/user_auth.h"
#include "web/filters.h"
#include "web/pager.h"
#include "web/pages.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <algorithm>
#include <map>
#include <optional>

namespace varnik::web::pages {
namespace {

// How much of a customer's notes the overview shows, in characters.
constexpr std::size_t kNotesPreviewChars = 140;

// The notice choice that means "the seller the customer is given to", the form's first choice:
// without a script the form cannot follow the seller chosen above it.
constexpr const char *kNotifySeller = "selger";

// What the registration form shows: its fields and the two seller choices.
struct RegisterForm {
  View values;
  std::int64_t assign_to = 0;
  std::int64_t notify_to = 0;
  bool notify_seller = false;
  // Who gets the notice: the chosen user, or the assigned seller (nobody when there is none).
  std::int64_t recipient() const { return notify_seller ? assign_to : notify_to; }
};

RegisterForm blank_register_form() {
  RegisterForm form;
  form.values = blank_customer_fields();
  form.notify_seller = true;
  return form;
}

RegisterForm posted_register_form(Request &req) {
  RegisterForm form;
  form.values = posted_customer_fields(req);
  form.assign_to = parse_id(req.field("assign_to"));
  form.notify_seller = text::trim(req.field("notify_to")) == kNotifySeller;
  form.notify_to = form.notify_seller ? 0 : parse_id(req.field("notify_to"));
  return form;
}

View seller_choices(const db::Rows &sellers, const RegisterForm &form) {
  View list = View::list();
  auto names = user_auth::choice_names(sellers);
  for (std::size_t i = 0; i < sellers.size(); ++i) {
    const auto &s = sellers[i];
    View v(s);
    v.set("choice_name", names[i]);
    std::int64_t id = s.integer("id");
    v.set("has_email", !s.text("email").empty());
    v.set("assign_selected", id == form.assign_to);
    v.set("notify_selected", id == form.notify_to);
    list.push(std::move(v));
  }
  return list;
}

// customer_register.html. stored: a customer this post has already registered (the form comes
// back empty then, so that posting it again is a deliberate second registration).
void render_register(Request &req, Response &res, const RegisterForm &form,
                     const std::optional<db::Row> &stored = std::nullopt,
                     const db::Rows &duplicates = {}) {
  db::Rows sellers = crm_assignment::list_sellers(db::get_db());
  View vars{{"page_title", "Registrer kunde"}};
  vars.set("duplicates", duplicates_view(duplicates));
  vars.set("sellers", seller_choices(sellers, form));
  vars.set("notify_seller", form.notify_seller);
  vars.set("notify_nobody", !form.notify_seller && form.notify_to == 0);
  vars.set("form", form.values);
  if (stored)
    vars.set("stored",
             View{{"name", stored->text("name")}, {"path", customer_path(stored->integer("id"))}});
  else
    vars.set("stored", false);
  render(req, res, "customer_register.html", std::move(vars));
}

// One line of the notice's customer details; empty fields are left out.
void add_detail(View &details, const char *label, const std::string &value) {
  if (!value.empty()) details.push(View{{"label", label}, {"value", value}});
}

View notice_details(const db::Row &c) {
  View details = View::list();
  add_detail(details, "Telefon", c.text("phone"));
  add_detail(details, "E-post", c.text("email"));
  add_detail(details, "Adresse", c.text("address"));
  add_detail(details, "Poststed", text::trim(c.text("postal_code") + " " + c.text("city")));
  return details;
}

// "én åpen oppfølging", "3 åpne oppfølginger"; false (the sentence left out) for none.
View open_follow_ups_text(std::int64_t n) {
  if (n == 0) return View(false);
  return View(n == 1 ? std::string("én åpen oppfølging")
                     : std::to_string(n) + " åpne oppfølginger");
}

// The notice's body: the customer's details and a link to the card. given: the customer was
// given to the recipient (with follow_ups open follow-ups) rather than registered for them.
std::string notice_body(Request &req, const db::Row &customer, bool given,
                        std::int64_t follow_ups = 0) {
  auto admin = req.user();
  View vars{{"customer", View(customer)}};
  vars.set("registered_by", admin ? admin->text("display_name") : "");
  vars.set("given", given);
  vars.set("follow_ups_text", open_follow_ups_text(follow_ups));
  vars.set("customer_url", req.absolute_url(customer_path(customer.integer("id"))));
  vars.set("details", notice_details(customer));
  vars.set("has_notes", !customer.text("notes").empty());
  return render_mail(req, "customer_notification_email.html", std::move(vars));
}

// Sends the new customer's details to the chosen recipient and queues the outcome.
void send_notice(Request &req, db::Connection &db, std::int64_t customer_id,
                 std::int64_t recipient_id) {
  auto recipient = crm_assignment::get_seller(db, recipient_id);
  if (!recipient || recipient->text("email").empty()) {
    req.flash("error",
              "Fant ingen registrert e-post for den valgte mottakeren -- ingen kopi sendt.");
    return;
  }
  auto customer = customers::get_customer(db, customer_id);
  try {
    email_sender::send_email(db, recipient->text("email"), "Ny kunde: " + customer->text("name"),
                             notice_body(req, *customer, false));
  } catch (const MailError &e) {
    req.flash("error",
              std::string("Kunden ble registrert, men kopien kunne ikke sendes: ") + e.what());
    return;
  }
  req.flash("success", "Kopi av kundeinfo sendt til " + recipient->text("display_name") + ".");
}

// The notes on one line (runs of blanks and line breaks as one space), cut after
// kNotesPreviewChars characters.
std::string notes_preview(const std::string &notes) {
  std::string line;
  bool pending_space = false;
  for (char ch : notes) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') {
      pending_space = !line.empty();
      continue;
    }
    if (pending_space) line += ' ';
    pending_space = false;
    line += ch;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == kNotesPreviewChars) return text::trim(line.substr(0, i)) + "…";
  }
  return line;
}

std::string open_follow_ups_went_along(std::int64_t n, const std::string &seller) {
  return (n == 1 ? std::string("Den åpne oppfølgingen")
                 : "De " + std::to_string(n) + " åpne oppfølgingene") +
         " fulgte med til " + seller + ".";
}

View unassigned_rows(const db::Rows &customers) {
  View list = View::list();
  for (const auto &c : customers) {
    View v(c);
    v.set("path", customer_path(c.integer("id")));
    v.set("place", text::trim(c.text("postal_code") + " " + c.text("city")));
    v.set("registered", kortdato(c.text("created_at")));
    list.push(std::move(v));
  }
  return list;
}

} // namespace

void tell_new_seller(Request &req, db::Connection &db, std::int64_t customer_id,
                     std::int64_t seller_id, const crm_assignment::Given &given) {
  if (!given.new_seller) return;
  auto seller = crm_assignment::get_seller(db, seller_id);
  auto customer = customers::get_customer(db, customer_id);
  if (!seller || !customer) return;
  std::string name = seller->text("display_name");
  if (given.follow_ups > 0)
    req.flash("success", open_follow_ups_went_along(given.follow_ups, name));
  // The board tells the seller in any case; a mail only when the seller has an address and
  // mail is set up.
  if (seller->text("email").empty()) return;
  try {
    email_sender::send_email(db, seller->text("email"),
                             "Ny kunde til deg: " + customer->text("name"),
                             notice_body(req, *customer, true, given.follow_ups));
  } catch (const EmailNotConfigured &) {
    return;
  } catch (const MailError &e) {
    req.flash("error",
              "Kunden ble tildelt, men e-posten til " + name + " kunne ikke sendes: " + e.what());
    return;
  }
  req.flash("success", name + " har fått beskjed på e-post.");
}

void tell_seller_of_many(Request &req, db::Connection &db, const db::Row &seller,
                         const db::Rows &given, std::int64_t follow_ups, std::size_t total) {
  if (total < given.size()) total = given.size();
  std::string name = seller.text("display_name");
  if (follow_ups > 0) req.flash("success", open_follow_ups_went_along(follow_ups, name));
  if (seller.text("email").empty()) return;
  View list = View::list();
  std::size_t listed = std::min(given.size(), kCustomersInMail);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto &c = given[i];
    list.push(View{{"name", c.text("name")},
                   {"place", text::trim(c.text("postal_code") + " " + c.text("city"))},
                   {"phone", c.text("phone")},
                   {"url", req.absolute_url(customer_path(c.integer("id")))}});
  }
  auto admin = req.user();
  View vars{{"customers", std::move(list)}};
  vars.set("count", text::counted(total, "kunde", "kunder"));
  vars.set("more_text", total > listed ? View("… og " + std::to_string(total - listed) +
                                              " til. Du finner alle på tavlen din.")
                                       : View(false));
  vars.set("registered_by", admin ? admin->text("display_name") : "");
  vars.set("follow_ups_text", open_follow_ups_text(follow_ups));
  std::string subject = text::counted(total, "ny kunde", "nye kunder") + " til deg";
  try {
    email_sender::send_email(db, seller.text("email"), subject,
                             render_mail(req, "customers_given_email.html", std::move(vars)));
  } catch (const EmailNotConfigured &) {
    return;
  } catch (const MailError &e) {
    req.flash("error",
              "Kundene ble tildelt, men e-posten til " + name + " kunne ikke sendes: " + e.what());
    return;
  }
  req.flash("success", name + " har fått beskjed på e-post.");
}

void customer_register(Request &req, Response &res) {
  if (req.http.method != "POST") return render_register(req, res, blank_register_form());
  auto &db = db::get_db();
  RegisterForm form = posted_register_form(req);
  // Shown before anything is stored, with the seller choices kept.
  if (auto duplicates = unconfirmed_duplicates(req); !duplicates.empty())
    return render_register(req, res, form, std::nullopt, duplicates);
  std::int64_t id = 0;
  try {
    id = customers::create_customer(db, req.field("name"), req.field("phone"), req.field("email"),
                                    req.field("address"), req.field("postal_code"),
                                    req.field("city"), req.field("notes"), req.user_id());
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return render_register(req, res, form);
  }
  req.flash("success", "Kunden ble registrert.");

  if (form.assign_to) {
    try {
      crm_assignment::assign_customer_to_seller(db, id, form.assign_to, req.user_id());
    } catch (const ValidationError &e) {
      // The customer is stored already and stays, unassigned; no notice goes out.
      req.flash("error", e.what());
      return render_register(req, res, blank_register_form(), customers::get_customer(db, id));
    }
    req.flash("success", "Kunden ble tildelt.");
  }

  if (std::int64_t recipient = form.recipient()) send_notice(req, db, id, recipient);
  redirect(res, customer_path(id));
}

void unassigned(Request &req, Response &res) {
  auto &db = db::get_db();
  std::int64_t total = crm_assignment::count_unassigned_customers(db);
  // Fifty a page: each row carries its own choice of seller, the heaviest thing to lay out.
  PageSpan page = fit(requested_page(req, 50), total);
  db::Rows customers = crm_assignment::list_unassigned_page(db, page.offset(), page.size);
  View vars{{"page_title", "Ufordelte kunder"}};
  vars.set("customers", unassigned_rows(customers));
  vars.set("has_customers", !customers.empty());
  vars.set("count", text::counted(total, "kunde", "kunder"));
  db::Rows sellers = crm_assignment::list_sellers(db);
  auto names = user_auth::choice_names(sellers);
  View choices = View::list();
  for (std::size_t i = 0; i < sellers.size(); ++i)
    choices.push(View{{"id", sellers[i].text("id")}, {"choice_name", names[i]}});
  vars.set("sellers", std::move(choices));
  vars.set("side", page.number > 1 ? View(std::to_string(page.number)) : View(false));
  vars.set("pager", pager_view(page, total, "/unassigned", {}));
  render(req, res, "unassigned.html", std::move(vars));
}

namespace {

// How many names a flash lists before it only counts the rest.
constexpr std::size_t kNamesInFlash = 10;

// "Ola, Kari og Tove", or the first kNamesInFlash names and "og 12 til".
std::string name_list(const std::vector<std::string> &names) {
  std::size_t shown = std::min(names.size(), kNamesInFlash);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    bool last = i + 1 == shown && shown == names.size();
    out += i == 0 ? "" : last ? " og " : ", ";
    out += names[i];
  }
  if (shown < names.size()) out += " og " + std::to_string(names.size() - shown) + " til";
  return out;
}

void redirect_to_unassigned(Request &req, Response &res) {
  // Back to the page the form was on, which now shows the next customers in line.
  std::int64_t side = parse_id(req.field("side"));
  redirect(res, side > 1 ? "/unassigned?side=" + std::to_string(side) : "/unassigned");
}

} // namespace

// The ticked customers of the unassigned list, all given to the one seller chosen.
void assign_many(Request &req, Response &res) {
  std::int64_t seller_id = parse_id(req.field("seller_id"));
  std::vector<std::int64_t> ids;
  for (const auto &field : req.fields("customer_id"))
    if (std::int64_t id = parse_id(field); id && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  if (ids.empty()) {
    req.flash("error", "Kryss av for kundene som skal tildeles.");
    return redirect_to_unassigned(req, res);
  }
  auto &db = db::get_db();
  auto seller = crm_assignment::get_seller(db, seller_id);
  if (!seller) {
    req.flash("error", seller_id ? "Selgeren finnes ikke." : "Velg en selger.");
    return redirect_to_unassigned(req, res);
  }
  std::vector<std::string> names;
  db::Rows newly_given;
  std::int64_t follow_ups = 0;
  std::int64_t single_id = 0;
  crm_assignment::Given single;
  try {
    for (std::int64_t id : ids) {
      auto given = crm_assignment::assign_customer_to_seller(db, id, seller_id, req.user_id());
      if (!given) continue;
      auto customer = customers::get_customer(db, id);
      if (!customer) continue;
      names.push_back(customer->text("name"));
      if (!given.new_seller) continue;
      follow_ups += given.follow_ups;
      newly_given.push_back(*customer);
      single_id = id;
      single = given;
    }
  } catch (const ValidationError &e) {
    // The seller was deactivated while the list was open: what was given stays given.
    req.flash("error", e.what());
    if (names.empty()) return redirect_to_unassigned(req, res);
  }
  std::string seller_name = seller->text("display_name");
  if (names.empty()) {
    req.flash("error", "Fant ingen av de valgte kundene.");
    return redirect_to_unassigned(req, res);
  }
  req.flash("success", (names.size() == 1 ? std::string("1 kunde ble")
                                          : std::to_string(names.size()) + " kunder ble") +
                           " tildelt " + seller_name + ": " + name_list(names) + ".");
  if (newly_given.size() == 1)
    tell_new_seller(req, db, single_id, seller_id, single);
  else if (newly_given.size() > 1)
    tell_seller_of_many(req, db, *seller, newly_given, follow_ups);
  redirect_to_unassigned(req, res);
}

void assign_to_seller(Request &req, Response &res) {
  std::int64_t seller_id = parse_id(req.field("seller_id"));
  if (seller_id) {
    try {
      auto &db = db::get_db();
      if (auto given =
              crm_assignment::assign_customer_to_seller(db, req.id(), seller_id, req.user_id())) {
        req.flash("success", "Kunden ble tildelt.");
        tell_new_seller(req, db, req.id(), seller_id, given);
      } else {
        req.flash("error", "Kunden finnes ikke.");
      }
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
  }
  redirect_to_unassigned(req, res);
}

// Per seller: how many quotes went out, what they were worth, and how many were accepted.
View quote_stats(db::Connection &db) {
  View list = View::list();
  for (const auto &s : quotes::seller_stats(db)) {
    std::string value;
    for (const auto &[currency, sum] : s.sent_value)
      value += (value.empty() ? "" : " · ") + nok(sum) + " " + currency;
    list.push(View{{"seller_name", s.seller_name.empty() ? "Ukjent selger" : s.seller_name},
                   {"sent_count", std::to_string(s.sent_count)},
                   {"sent_value", value},
                   {"accepted_count", std::to_string(s.accepted_count)}});
  }
  return list;
}

void oversikt(Request &req, Response &res) {
  auto &db = db::get_db();
  auto sellers = customers::seller_counts(db);
  std::int64_t total = 0;
  for (const auto &s : sellers) total += s.customers;
  PageSpan page = fit(requested_page(req), total);

  // The index names every seller with all their customers and links to the page where their
  // group starts; the page itself shows its hundred rows under their sellers' headings.
  std::map<std::optional<std::int64_t>, View> heads;
  db::Rows named;
  for (const auto &s : sellers) {
    db::Row row;
    row.set("display_name", s.display_name);
    row.set("username", s.username);
    named.push_back(std::move(row));
  }
  std::vector<std::string> names = user_auth::choice_names(named);
  View index = View::list();
  std::int64_t start = 0;
  for (std::size_t i = 0; i < sellers.size(); ++i) {
    const auto &s = sellers[i];
    std::string anchor = s.seller_id ? "selger-" + std::to_string(*s.seller_id) : "ufordelt";
    std::string label = s.display_name.empty() ? "Ufordelt" : names[i];
    std::int64_t first_page = start / page.size + 1;
    std::string link = "#" + anchor;
    if (first_page != page.number)
      link =
          (first_page == 1 ? "/oversikt" : "/oversikt?side=" + std::to_string(first_page)) + link;
    View head{{"seller_name", label},
              {"anchor", anchor},
              {"count", text::counted(s.customers, "kunde", "kunder")},
              {"link", link},
              {"unassigned", !s.seller_id},
              {"continued", start < page.offset()}};
    index.push(head);
    heads[s.seller_id] = std::move(head);
    start += s.customers;
  }

  // Each seller's rows on this page go into the answer as one block.
  View groups = View::list();
  std::vector<std::string> blocks;
  templates::RowTemplate rows("oversikt_row.html",
                              {"path", "name", "notes_preview", "conversation_date"});
  auto close_group = [&] {
    if (!groups.items().empty()) blocks.push_back(rows.take_html());
  };
  auto open_group = [&](const db::Row &row) {
    close_group();
    std::optional<std::int64_t> seller;
    if (!row.is_null("assigned_user_id")) seller = row.integer("assigned_user_id");
    View group = heads[seller];
    group.set("customer_rows", block_mark(blocks.size()));
    groups.push(std::move(group));
  };
  customers::each_customer_by_seller(
      db, sellers,
      [&](db::Row &row, const std::string *group) {
        if (group) open_group(row);
        std::string date = row.text("conversation_date");
        rows.add_row({customer_path(row.integer("id")), row.text("name"),
                      notes_preview(row.text("notes")), date.empty() ? date : kortdato(date)});
      },
      page.offset(), page.size);
  close_group();
  View vars{{"page_title", "Oversikt"}};
  vars.set("has_groups", !groups.items().empty());
  vars.set("index", std::move(index));
  vars.set("groups", std::move(groups));
  vars.set("total", text::counted(total, "kunde", "kunder"));
  vars.set("pager", pager_view(page, total, "/oversikt", {}));
  View stats = quote_stats(db);
  vars.set("has_quote_stats", !stats.items().empty());
  vars.set("quote_stats", std::move(stats));
  render(req, res, "oversikt.html", std::move(vars), std::move(blocks));
}

} // namespace varnik::web::pages
