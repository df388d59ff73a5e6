// Quotes: the list, the new-quote editor, the quote as a document, and sending it by e-mail.
#include "common/text.h"
#include "services/customers.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/number_input.h"
#include "services/products.h"
#include "services/quote_boilerplate.h"
#include "services/quotes.h"
#include "web/filters.h"
#include "web/pages.h"
#include "web/templates.h"

#include <charconv>
#include <map>

namespace varnik::web::pages {
namespace {

constexpr const char *kQuoteNotFound = "Tilbudet finnes ikke.";
constexpr const char *kNoAddress = "Skriv inn en e-postadresse.";
constexpr const char *kNoCustomer = "Velg en kunde.";
constexpr const char *kNoQuoteDate = "Fyll inn tilbudsdato.";
// Empty line rows the editor offers besides a prefilled one; the page script adds more.
constexpr int kBlankRows = 3;

std::string quote_path(std::int64_t id) { return "/quotes/" + std::to_string(id); }

// A number as a form field or a quantity shows it: the shortest text that reads back the same
// (2, not 2.000000). decimal_comma writes it the Norwegian way for reading, not for input.
std::string short_number(double value, bool decimal_comma = false) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  if (decimal_comma)
    s = text::replace_all(s, ".", ",");
  return s;
}

// ---- The list ----------------------------------------------------------------------------

// Only what a row of the list shows: the list holds every quote ever made.
// The list's rows, through the row template: the list holds every quote ever made.
std::string quote_rows(const db::Rows &quotes) {
  templates::RowTemplate rows("quotes_row.html", {"path", "quote_no", "customer_name", "date_text",
                                                  "valid_text", "status", "total_text"});
  rows.reserve(quotes.size() * 320);
  for (const auto &q : quotes)
    rows.add_row({quote_path(q.integer("id")), q.text("quote_no"), q.text("customer_name"),
                  kortdato(q.text("quote_date")), kortdato(q.text("valid_until")), q.text("status"),
                  nok(q.real("total"))});
  return rows.take_html();
}

// ---- The new-quote editor ----------------------------------------------------------------

// What the new-quote page was opened with: ?customer_id= and ?product_id=, each a whole number.
struct Prefill {
  std::optional<std::int64_t> customer_id;
  std::optional<db::Row> product;
};

std::optional<std::int64_t> query_id(Request &req, const char *name) {
  try {
    if (!req.has_query(name))
      return std::nullopt;
    return number_input::read_whole_number(req.query(name), name);
  } catch (const ValidationError &) {
    return std::nullopt;
  }
}

Prefill read_prefill(db::Connection &db, Request &req) {
  Prefill p;
  p.customer_id = query_id(req, "customer_id");
  auto product_id = query_id(req, "product_id");
  // Archived products too: a page that links here may name one.
  if (product_id && *product_id != 0)
    p.product = products::get_product(db, *product_id);
  return p;
}

// The form posts back to the address it came from, so a refused form opens with the same
// customer and product chosen.
std::string form_action(const Prefill &p) {
  std::string query;
  if (p.customer_id)
    query += "customer_id=" + std::to_string(*p.customer_id);
  if (p.product) {
    if (!query.empty())
      query += "&";
    query += "product_id=" + std::to_string(p.product->integer("id"));
  }
  return query.empty() ? "/quotes/new" : "/quotes/new?" + query;
}

View customer_options(const db::Rows &customers, std::optional<std::int64_t> selected) {
  View list = View::list();
  for (const auto &c : customers)
    list.push(View{{"id", std::to_string(c.integer("id"))},
                   {"name", c.text("name")},
                   {"selected", selected && c.integer("id") == *selected}});
  return list;
}

// The catalogue as a row's product choice offers it: one option group per product group (in
// code point order), the catalogue's own order inside each. An archived product the page was
// opened with is offered too.
struct ProductGroup {
  std::string name;
  db::Rows products;
};

std::vector<ProductGroup> product_groups(const db::Rows &products,
                                         const std::optional<db::Row> &extra) {
  std::map<std::string, db::Rows> by_group;
  bool extra_listed = false;
  for (const auto &p : products) {
    by_group[p.text("group_name")].push_back(p);
    if (extra && p.integer("id") == extra->integer("id"))
      extra_listed = true;
  }
  if (extra && !extra_listed)
    by_group[extra->text("group_name")].push_back(*extra);
  std::vector<ProductGroup> groups;
  for (auto &[name, rows] : by_group)
    groups.push_back({name, std::move(rows)});
  return groups;
}

View product_choice(const std::vector<ProductGroup> &groups, std::int64_t selected) {
  View list = View::list();
  for (const auto &g : groups) {
    View options = View::list();
    for (const auto &p : g.products)
      options.push(View{{"id", std::to_string(p.integer("id"))},
                        {"name", p.text("name")},
                        {"price", short_number(p.real("unit_price"))},
                        {"price_text", nok(p.real("unit_price"))},
                        {"is_archived", p.integer("archived") == 1},
                        {"selected", p.integer("id") == selected}});
    list.push(View{{"group", g.name}, {"options", options}});
  }
  return list;
}

View line_row(int number, const std::vector<ProductGroup> &groups, const db::Row *product) {
  View row{{"number", number}};
  row.set("description", product ? product->text("name") : "");
  row.set("quantity", product ? "1" : "");
  row.set("unit_price", product ? short_number(product->real("unit_price")) : "");
  row.set("product_groups", product_choice(groups, product ? product->integer("id") : 0));
  return row;
}

void render_new_quote(Request &req, Response &res, db::Connection &db, const Prefill &prefill) {
  auto catalogue = products::list_products(db);
  auto groups = product_groups(catalogue, prefill.product);

  View rows = View::list();
  int number = 0;
  if (prefill.product)
    rows.push(line_row(++number, groups, &*prefill.product));
  for (int i = 0; i < kBlankRows; ++i)
    rows.push(line_row(++number, groups, nullptr));

  View vars{{"page_title", "Nytt tilbud"}};
  auto customers = customers::list_customers(db);
  vars.set("customers", customer_options(customers, prefill.customer_id));
  vars.set("has_customers", !customers.empty());
  vars.set("products", View::list(catalogue));
  vars.set("today", quotes::today());
  vars.set("valid_until", quotes::default_valid_until());
  vars.set("prefill_customer_id",
           prefill.customer_id ? View(std::to_string(*prefill.customer_id)) : View(false));
  vars.set("prefill_product", prefill.product ? View(*prefill.product) : View(false));
  vars.set("line_rows", std::move(rows));
  vars.set("form_action", form_action(prefill));
  render(req, res, "quote_new.html", std::move(vars));
}

// The line rows of the form: the four repeated fields aligned by position. A row without a
// description is left out, whatever else it holds.
std::vector<quotes::LineEntry> posted_lines(Request &req) {
  auto descriptions = req.fields("description[]");
  auto quantities = req.fields("quantity[]");
  auto prices = req.fields("unit_price[]");
  auto product_ids = req.fields("product_id[]");
  std::vector<quotes::LineEntry> lines;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    std::string description = text::trim(descriptions[i]);
    if (description.empty())
      continue;
    quotes::LineEntry line{.description = description};
    line.quantity = i < quantities.size() ? quantities[i] : "";
    line.unit_price = i < prices.size() ? prices[i] : "";
    if (i < product_ids.size() && !product_ids[i].empty())
      line.product_id = number_input::read_whole_number(product_ids[i], "produkt-ID");
    lines.push_back(std::move(line));
  }
  return lines;
}

std::int64_t posted_customer_id(Request &req) {
  std::string value = req.field("customer_id");
  if (text::trim(value).empty())
    throw ValidationError(kNoCustomer);
  return number_input::read_whole_number(value, "kunde-ID");
}

// ---- The quote as a document -------------------------------------------------------------

// The texts of a list that are not empty, as {text} items.
View text_items(std::initializer_list<std::string> texts) {
  View list = View::list();
  for (const auto &t : texts)
    if (!t.empty())
      list.push(View{{"text", t}});
  return list;
}

std::string place(const db::Row &quote) {
  return text::trim(quote.text("customer_postal_code") + " " + quote.text("customer_city"));
}

std::string labelled(const char *label, const std::string &value) {
  return value.empty() ? "" : label + value;
}

View document_quote(const db::Row &quote) {
  View v(quote);
  v.set("path", quote_path(quote.integer("id")));
  v.set("customer_path", customer_path(quote.integer("customer_id")));
  v.set("address_lines", text_items({quote.text("customer_address"), place(quote)}));
  View contact = text_items({labelled("Telefon: ", quote.text("customer_phone")),
                             labelled("E-post: ", quote.text("customer_email"))});
  v.set("has_contact_lines", !contact.items().empty());
  v.set("contact_lines", contact);
  v.set("date_text", kortdato(quote.text("quote_date")));
  v.set("valid_text",
        quote.is_null("valid_until") ? View(false) : View(kortdato(quote.text("valid_until"))));
  v.set("has_notes", !quote.text("notes").empty());
  return v;
}

View document_line(const db::Row &line) {
  View v(line);
  v.set("quantity_text", short_number(line.real("quantity"), true));
  v.set("price_text", nok(line.real("unit_price")));
  v.set("line_total_text", nok(line.real("line_total")));
  // The product is named under the line only where the line's own text does not say it.
  bool named =
      !line.is_null("product_name") && line.text("product_name") != line.text("description");
  v.set("product_note", named ? View(line.text("product_name")) : View(false));
  return v;
}

// What quote_view.html and quote_email.html both show.
View document_vars(db::Connection &db, const quotes::QuoteDetail &detail) {
  bool hustype = quotes::is_hustype_quote(detail.lines);
  View lines = View::list();
  for (const auto &line : detail.lines)
    lines.push(document_line(line));

  View vars{{"page_title", "Tilbud " + detail.quote->text("quote_no")}};
  vars.set("quote", document_quote(*detail.quote));
  vars.set("lines", lines);
  vars.set("total", short_number(detail.total));
  vars.set("total_text", nok(detail.total));
  vars.set("is_hustype_quote", hustype);
  vars.set("boilerplate_text",
           hustype ? View(quote_boilerplate::get_boilerplate(db)) : View(false));
  vars.set("company_name", company_name());
  return vars;
}

} // namespace

void quotes_list(Request &req, Response &res) {
  std::string rows;
  bool has_rows = false;
  {
    // Let go before rendering: the list holds every quote ever made.
    auto found = quotes::list_quotes(db::get_db());
    has_rows = !found.empty();
    rows = quote_rows(found);
  }
  View vars{{"page_title", "Tilbud"}};
  vars.set("quote_rows", block_mark(0));
  vars.set("has_rows", has_rows);
  render(req, res, "quotes.html", std::move(vars), {std::move(rows)});
}

void quote_new(Request &req, Response &res) {
  auto &db = db::get_db();
  if (req.http.method == "POST") {
    try {
      auto lines = posted_lines(req);
      std::int64_t customer_id = posted_customer_id(req);
      if (!req.has_field("quote_date"))
        throw ValidationError(kNoQuoteDate);
      std::optional<std::string> valid_until;
      if (req.has_field("valid_until"))
        valid_until = req.field("valid_until");
      auto created = quotes::create_quote(db, customer_id, req.field("quote_date"), valid_until,
                                          req.field("notes"), lines, req.user_id());
      req.flash("success", "Tilbud " + created.quote_no + " ble opprettet.");
      return redirect(res, quote_path(created.id));
    } catch (const ValidationError &e) {
      req.flash("error", e.what()); // the form again, prefilled from the address only
    }
  }
  render_new_quote(req, res, db, read_prefill(db, req));
}

void quote_view(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote)
    return text_answer(res, 404, kQuoteNotFound);
  View vars = document_vars(db, detail);
  vars.set("mail_action", quote_path(req.id()) + "/email");
  render(req, res, "quote_view.html", std::move(vars));
}

void quote_send_email(Request &req, Response &res) {
  std::string to_address = text::trim(req.field("to_email"));
  if (to_address.empty()) {
    req.flash("error", kNoAddress);
    return redirect(res, quote_path(req.id()));
  }
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote)
    return text_answer(res, 404, kQuoteNotFound);

  View vars = document_vars(db, detail);
  std::string message = text::trim(req.field("message"));
  vars.set("message", message);
  vars.set("has_message", !message.empty());
  std::string html = render_mail(req, "quote_email.html", vars);
  std::string subject = "Tilbud " + detail.quote->text("quote_no") + " fra " + company_name();
  try {
    email_sender::send_email(db, to_address, subject, html, {quote_pdf_attachment(db, detail)});
    req.flash("success", "Tilbudet ble sendt på e-post til " + to_address + ".");
  } catch (const MailError &e) {
    req.flash("error", e.what());
  }
  redirect(res, quote_path(req.id()));
}

} // namespace varnik::web::pages
