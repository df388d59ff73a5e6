// Quotes: the list, the new-quote editor, the quote as a document, and sending it by e-mail.
#include "common/numbers.h"
#include "common/text.h"
#include "services/customers.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/number_input.h"
#include "services/products.h"
#include "services/quote_boilerplate.h"
#include "services/quotes.h"
#include "web/customer_picker.h"
#include "web/filters.h"
#include "web/pager.h"
#include "web/pages.h"
#include "web/quote_document.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <algorithm>
#include <map>
#include <set>

namespace varnik::web::pages {
namespace {

constexpr const char *kQuoteNotFound = "Tilbudet finnes ikke.";
constexpr const char *kNoAddress = "Skriv inn en e-postadresse.";
constexpr const char *kNoCustomer = "Velg en kunde.";
constexpr const char *kNoQuoteDate = "Fyll inn tilbudsdato.";
// Empty line rows the editor offers besides a prefilled one; the page script adds more.
constexpr int kBlankRows = 3;

std::string quote_path(std::int64_t id) { return "/quotes/" + std::to_string(id); }

// A stored amount as the editor's fields show it, the way they read it back: "125 000,50".
std::string amount_input(double value) { return number_input::input_text(value); }
std::string quantity_input(double value) { return number_input::input_text(value, false); }

// ---- The list ----------------------------------------------------------------------------

// The badge style of a status: a draft is muted, a lost quote stands out.
std::string status_class(const std::string &status) {
  if (status == quotes::DRAFT) return "off";
  if (status == quotes::ACCEPTED) return "ok";
  if (status == quotes::LOST) return "warn";
  return "";
}

// ---- The editor (a new quote, a copy, a draft) -------------------------------------------

// What the new-quote page was opened with: ?customer_id= and ?product_id=, each a whole number,
// or ?copy_from= naming the quote whose lines a new draft starts with.
struct Prefill {
  std::optional<std::int64_t> customer_id;
  std::optional<db::Row> product;
  std::optional<std::int64_t> copy_from;
};

std::optional<std::int64_t> query_id(Request &req, const char *name) {
  try {
    if (!req.has_query(name)) return std::nullopt;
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
  if (product_id && *product_id != 0) p.product = products::get_product(db, *product_id);
  p.copy_from = query_id(req, "copy_from");
  return p;
}

// The form posts back to the address it came from, so a refused form opens with the same
// customer and product chosen.
std::string form_action(const Prefill &p) {
  std::vector<std::string> parts;
  if (p.customer_id) parts.push_back("customer_id=" + std::to_string(*p.customer_id));
  if (p.product) parts.push_back("product_id=" + std::to_string(p.product->integer("id")));
  if (p.copy_from) parts.push_back("copy_from=" + std::to_string(*p.copy_from));
  std::string action = "/quotes/new";
  for (std::size_t i = 0; i < parts.size(); ++i) action += (i == 0 ? "?" : "&") + parts[i];
  return action;
}

// The catalogue as a row's product choice offers it: one option group per product group (in
// code point order), the catalogue's own order inside each. Products a row names that the
// catalogue no longer lists (archived ones) are offered too.
struct ProductGroup {
  std::string name;
  db::Rows products;
};

std::vector<ProductGroup> product_groups(const db::Rows &products, const db::Rows &extra) {
  std::map<std::string, db::Rows> by_group;
  std::set<std::int64_t> listed;
  for (const auto &p : products) {
    by_group[p.text("group_name")].push_back(p);
    listed.insert(p.integer("id"));
  }
  for (const auto &p : extra)
    if (listed.insert(p.integer("id")).second) by_group[p.text("group_name")].push_back(p);
  std::vector<ProductGroup> groups;
  for (auto &[name, rows] : by_group) groups.push_back({name, std::move(rows)});
  return groups;
}

std::string with_currency(const db::Row &product, const char *column) {
  std::string currency = product.text("currency").empty() ? "NOK" : product.text("currency");
  return nok(product.real(column)) + " " + currency;
}

// The value of a product's option, and of its add-on's: "12" and "12:shingel".
constexpr std::string_view kAddonSuffix = ":shingel";

std::string option_value(std::int64_t product_id, bool addon) {
  return std::to_string(product_id) + (addon ? std::string(kAddonSuffix) : "");
}

// A product's options: the product itself and, for a product with a shingle add-on, the add-on
// as a line of its own (the same product, its own value, text and price).
View product_choice(const std::vector<ProductGroup> &groups, std::int64_t selected,
                    bool selected_addon) {
  View list = View::list();
  for (const auto &g : groups) {
    View options = View::list();
    for (const auto &p : g.products) {
      std::int64_t id = p.integer("id");
      auto option = [&](bool addon, const std::string &name, const char *price) {
        options.push(View{{"value", option_value(id, addon)},
                          {"name", name},
                          {"price", amount_input(p.real(price))},
                          {"price_text", with_currency(p, price)},
                          {"currency", p.text("currency")},
                          {"is_archived", p.integer("archived") == 1},
                          {"is_addon", addon},
                          {"selected", id == selected && addon == selected_addon}});
      };
      option(false, p.text("name"), "unit_price");
      if (!p.is_null("shingel_addon_price"))
        option(true, quotes::SHINGEL_ADDON_PREFIX + p.text("name"), "shingel_addon_price");
    }
    list.push(View{{"group", g.name}, {"options", options}});
  }
  return list;
}

// One row of the editor as it was typed or stored.
struct EditorRow {
  std::string description, quantity, unit_price;
  std::int64_t product_id = 0;
  bool addon = false;
};

// A posted product choice: "12" or "12:shingel"; no value for none or an unreadable one.
struct ProductChoice {
  std::int64_t id = 0;
  bool addon = false;
};
ProductChoice read_choice(std::string value) {
  ProductChoice c;
  if (value.ends_with(kAddonSuffix)) {
    c.addon = true;
    value.resize(value.size() - kAddonSuffix.size());
  }
  try {
    if (!text::trim(value).empty()) c.id = number_input::read_whole_number(value, "produkt-ID");
  } catch (const ValidationError &) {
    c.id = 0;
  }
  return c;
}

View line_row(int number, const std::vector<ProductGroup> &groups, const EditorRow &r) {
  View row{{"number", number}};
  row.set("description", r.description);
  row.set("quantity", r.quantity);
  row.set("unit_price", r.unit_price);
  row.set("product_groups", product_choice(groups, r.product_id, r.addon));
  return row;
}

EditorRow product_row(const db::Row &product) {
  return {product.text("name"), "1", amount_input(product.real("unit_price")),
          product.integer("id")};
}

std::vector<EditorRow> stored_rows(const db::Rows &lines) {
  std::vector<EditorRow> rows;
  for (const auto &l : lines)
    rows.push_back({l.text("description"), quantity_input(l.real("quantity")),
                    amount_input(l.real("unit_price")), l.integer("product_id"),
                    l.text("product_name").starts_with(quotes::SHINGEL_ADDON_PREFIX)});
  return rows;
}

// Every row the seller typed something in, so a refused form comes back as it was sent.
std::vector<EditorRow> posted_rows(Request &req) {
  auto descriptions = req.fields("description[]");
  auto quantities = req.fields("quantity[]");
  auto prices = req.fields("unit_price[]");
  auto product_ids = req.fields("product_id[]");
  std::size_t n =
      std::max({descriptions.size(), quantities.size(), prices.size(), product_ids.size()});
  auto at = [](const std::vector<std::string> &list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
  };
  std::vector<EditorRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    auto choice = read_choice(at(product_ids, i));
    EditorRow r{at(descriptions, i), at(quantities, i), at(prices, i), choice.id, choice.addon};
    bool typed = !text::trim(r.description).empty() || !text::trim(r.quantity).empty() ||
                 !text::trim(r.unit_price).empty() || r.product_id != 0;
    if (typed) rows.push_back(std::move(r));
  }
  return rows;
}

// A text the editor itself fills in: a product's name or its add-on's.
bool is_catalogue_name(db::Connection &db, const std::string &text) {
  return db::query_one(db, "SELECT 1 FROM products WHERE name = ?1 OR ?2 || name = ?1 LIMIT 1",
                       {text, quotes::SHINGEL_ADDON_PREFIX})
      .has_value();
}

// A row's product choice filled in on the server, for a browser without the page script: the
// product's (or add-on's) name and price where the row has none of its own or still shows
// another product's, and quantity 1 where it is empty.
void fill_from_products(db::Connection &db, std::vector<EditorRow> &rows) {
  for (auto &r : rows) {
    if (r.product_id == 0) continue;
    auto product = products::get_product(db, r.product_id);
    if (!product) continue;
    std::string name = (r.addon ? quotes::SHINGEL_ADDON_PREFIX : "") + product->text("name");
    double price = product->real(r.addon ? "shingel_addon_price" : "unit_price");
    bool filled_before = text::trim(r.description).empty() || is_catalogue_name(db, r.description);
    if (filled_before) {
      r.description = name;
      r.unit_price = amount_input(price);
    } else if (text::trim(r.unit_price).empty()) {
      r.unit_price = amount_input(price);
    }
    if (text::trim(r.quantity).empty()) r.quantity = "1";
  }
}

// What the editor shows: the head fields and the rows, and where the form goes.
struct Editor {
  std::string title = "Nytt tilbud";
  std::string submit = "Opprett tilbud";
  std::string action = "/quotes/new";
  std::string cancel = "/quotes";
  std::optional<std::int64_t> customer_id{};
  std::string quote_date = quotes::today();
  std::string valid_until = quotes::default_valid_until();
  // The validity the page proposed: while the seller leaves it, it follows the quote date.
  std::string valid_until_auto = quotes::default_valid_until();
  std::string notes{};
  std::vector<EditorRow> rows{};
  std::string hint{};
  std::optional<db::Row> prefill_product{};
};

// The form's head fields as sent, for showing a refused form again.
void take_posted(Request &req, Editor &e) {
  auto customer = numbers::parse_decimal(req.field("customer_id"));
  e.customer_id =
      customer ? std::optional<std::int64_t>(static_cast<std::int64_t>(*customer)) : std::nullopt;
  e.quote_date = req.field("quote_date");
  e.valid_until = req.field("valid_until");
  e.valid_until_auto = req.field("valid_until_auto");
  e.notes = req.field("notes");
  e.rows = posted_rows(req);
}

void render_editor(Request &req, Response &res, db::Connection &db, const Editor &e) {
  auto catalogue = products::list_products(db);
  db::Rows named;
  if (e.prefill_product) named.push_back(*e.prefill_product);
  for (const auto &r : e.rows)
    if (r.product_id != 0)
      if (auto p = products::get_product(db, r.product_id)) named.push_back(*p);
  auto groups = product_groups(catalogue, named);

  View rows = View::list();
  int number = 0;
  for (const auto &r : e.rows) rows.push(line_row(++number, groups, r));
  for (int i = 0; i < kBlankRows; ++i) rows.push(line_row(++number, groups, EditorRow{}));

  View vars{{"page_title", e.title}};
  vars.set("picker", customer_picker(db, req, "customer_id", e.customer_id));
  vars.set("has_customers", customers::count_customers(db, {}) > 0);
  vars.set("products", View::list(catalogue));
  vars.set("today", e.quote_date);
  vars.set("valid_until", e.valid_until);
  vars.set("valid_until_auto", e.valid_until_auto);
  vars.set("notes", e.notes);
  vars.set("prefill_customer_id",
           e.customer_id ? View(std::to_string(*e.customer_id)) : View(false));
  vars.set("prefill_product", e.prefill_product ? View(*e.prefill_product) : View(false));
  vars.set("hint", e.hint.empty() ? View(false) : View(e.hint));
  vars.set("line_rows", std::move(rows));
  vars.set("form_action", e.action);
  vars.set("title", e.title);
  vars.set("submit_label", e.submit);
  vars.set("cancel_path", e.cancel);
  render(req, res, "quote_new.html", std::move(vars));
}

// A post that asks the page for something instead of saving: the customer search, or the lines
// filled from their products (both for a browser without the page script).
bool is_round_trip(Request &req) { return picker_searched(req) || req.has_field("fill_lines"); }

void show_round_trip(Request &req, Response &res, db::Connection &db, Editor &editor) {
  take_posted(req, editor);
  if (req.has_field("fill_lines")) fill_from_products(db, editor.rows);
  render_editor(req, res, db, editor);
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
    if (description.empty()) continue;
    quotes::LineEntry line{.description = description};
    line.quantity = i < quantities.size() ? quantities[i] : "";
    line.unit_price = i < prices.size() ? prices[i] : "";
    if (i < product_ids.size() && !product_ids[i].empty()) {
      std::string value = product_ids[i];
      line.shingel_addon = value.ends_with(kAddonSuffix);
      if (line.shingel_addon) value.resize(value.size() - kAddonSuffix.size());
      line.product_id = number_input::read_whole_number(value, "produkt-ID");
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::int64_t posted_customer_id(Request &req) {
  std::string value = req.field("customer_id");
  if (text::trim(value).empty()) throw ValidationError(kNoCustomer);
  return number_input::read_whole_number(value, "kunde-ID");
}

// The head fields of a posted quote, checked in the order the form is read.
struct PostedQuote {
  std::vector<quotes::LineEntry> lines;
  std::int64_t customer_id = 0;
  std::string quote_date;
  std::optional<std::string> valid_until;
};

// A validity the seller left as the page proposed it follows the quote date; one changed by
// hand is kept as sent.
std::optional<std::string> posted_valid_until(Request &req, const std::string &quote_date) {
  if (!req.has_field("valid_until")) return std::nullopt;
  std::string sent = req.field("valid_until");
  if (!req.has_field("valid_until_auto") || sent != req.field("valid_until_auto")) return sent;
  try {
    return quotes::default_valid_until(quote_date);
  } catch (const ValidationError &) {
    return sent; // the quote date is refused on its own
  }
}

PostedQuote read_posted_quote(Request &req) {
  PostedQuote q;
  q.lines = posted_lines(req);
  q.customer_id = posted_customer_id(req);
  if (!req.has_field("quote_date")) throw ValidationError(kNoQuoteDate);
  q.quote_date = req.field("quote_date");
  q.valid_until = posted_valid_until(req, q.quote_date);
  return q;
}

// ---- The quote as a document -------------------------------------------------------------

// What quote_view.html and quote_email.html both show: the quote row with the document's texts
// inside it, so every text comes from the one document the PDF is made of too.
View document_vars(const quotes::QuoteDetail &detail, const quote_pdf::Document &document) {
  View quote(*detail.quote);
  quote.set("path", quote_path(detail.quote->integer("id")));
  quote.set("customer_path", customer_path(detail.quote->integer("customer_id")));
  View texts = document_view(document);
  for (const auto &[name, value] : texts.fields()) quote.set(name, value);
  View vars{{"page_title", "Tilbud " + detail.quote->text("quote_no")}};
  vars.set("quote", quote);
  vars.set("company_name", document.letterhead.company_name);
  return vars;
}

// "2026-12-15 10:02:33" as "15.12.2026 kl. 10.02".
std::string time_text(const std::string &stamp) {
  if (stamp.size() < 16) return kortdato(stamp);
  return kortdato(stamp.substr(0, 10)) + " kl. " + stamp.substr(11, 2) + "." + stamp.substr(14, 2);
}

// Where the quote stands: its status, its mailings, the verdict, and what can be done with it.
void status_vars(db::Connection &db, const db::Row &quote, View &vars) {
  std::string status = quote.text("status");
  bool draft = status == quotes::DRAFT;
  vars.set("is_draft", draft);
  vars.set("can_decide", !draft);
  vars.set("is_accepted", status == quotes::ACCEPTED);
  vars.set("is_lost", status == quotes::LOST);
  View mailings = View::list();
  for (const auto &m : quotes::list_mailings(db, quote.integer("id"))) {
    std::string who = m.text("sent_by_name");
    mailings.push(View{{"text", "Sendt " + time_text(m.text("sent_at")) + " til " +
                                    m.text("to_address") + (who.empty() ? "" : " av " + who)}});
  }
  vars.set("has_mailings", !mailings.items().empty());
  vars.set("mailings", mailings);
  vars.set("decided_text",
           quote.is_null("decided_at") ? View(false) : View(kortdato(quote.text("decided_at"))));
  vars.set("lost_reason", quote.text("lost_reason"));
  vars.set("today", quotes::today());
}

struct MailForm {
  std::string to_email, message;
};

void render_quote(Request &req, Response &res, db::Connection &db,
                  const quotes::QuoteDetail &detail, const std::optional<MailForm> &typed = {}) {
  View vars = document_vars(detail, quote_document(db, detail));
  std::string path = quote_path(detail.quote->integer("id"));
  vars.set("mail_action", path + "/email");
  status_vars(db, *detail.quote, vars);
  // A refused mail comes back with what the seller typed; otherwise the customer's address.
  vars.set("mail_to", typed ? typed->to_email : detail.quote->text("customer_email"));
  vars.set("mail_message", typed ? typed->message : "");
  render(req, res, "quote_view.html", std::move(vars));
}

// ---- The list -----------------------------------------------------------------------------

std::optional<std::string> status_filter(Request &req) {
  std::string status = req.query("status");
  for (const auto &s : quotes::STATUSES)
    if (s == status) return status;
  return std::nullopt;
}

View status_options(const std::optional<std::string> &selected) {
  View list = View::list();
  for (const auto &s : quotes::STATUSES)
    list.push(View{{"name", s}, {"selected", selected && *selected == s}});
  return list;
}

View seller_options(db::Connection &db, std::optional<std::int64_t> selected) {
  View list = View::list();
  for (const auto &u : db::query(db, "SELECT DISTINCT u.id, u.display_name FROM users u "
                                     "JOIN quotes q ON q.created_by_user_id = u.id "
                                     "ORDER BY u.display_name"))
    list.push(View{{"id", std::to_string(u.integer("id"))},
                   {"name", u.text("display_name")},
                   {"selected", selected && *selected == u.integer("id")}});
  return list;
}

} // namespace

std::string quote_status_class(const std::string &status) { return status_class(status); }

void quotes_list(Request &req, Response &res) {
  auto &db = db::get_db();
  quotes::ListFilter filter{.status = status_filter(req), .seller_id = query_id(req, "seller")};
  templates::RowTemplate rows("quotes_row.html",
                              {"path", "quote_no", "customer_name", "seller_name", "date_text",
                               "valid_text", "status", "status_class", "total_text"});
  quotes::ListTotals totals = quotes::list_totals(db, filter);
  PageSpan page = fit(requested_page(req), totals.count);
  quotes::list_quotes_page(db, filter, page.offset(), page.size, [&](db::Row &q) {
    std::string status = q.text("status");
    rows.add_row({quote_path(q.integer("id")), q.text("quote_no"), q.text("customer_name"),
                  q.text("seller_name"), kortdato(q.text("quote_date")),
                  kortdato(q.text("valid_until")), status, status_class(status),
                  nok(q.real("total")) + " " + q.text("currency")});
  });
  View total_items = View::list();
  for (const auto &[currency, sum] : totals.by_currency)
    total_items.push(View{{"text", nok(sum) + " " + currency}});

  std::int64_t count = totals.count;
  View vars{{"page_title", "Tilbud"}};
  vars.set("quote_rows", block_mark(0));
  vars.set("has_rows", count > 0);
  vars.set("is_filtered", filter.status.has_value() || filter.seller_id.has_value());
  vars.set("count_text", count == 1 ? std::string("1 tilbud") : std::to_string(count) + " tilbud");
  vars.set("totals", total_items);
  vars.set("statuses", status_options(filter.status));
  vars.set("sellers", seller_options(db, filter.seller_id));
  std::string seller = filter.seller_id ? std::to_string(*filter.seller_id) : "";
  vars.set("pager", pager_view(page, count, "/quotes",
                               {{"status", filter.status.value_or("")}, {"seller", seller}}));
  render(req, res, "quotes.html", std::move(vars), {rows.take_html()});
}

void quote_new(Request &req, Response &res) {
  auto &db = db::get_db();
  Prefill prefill = read_prefill(db, req);
  Editor editor;
  editor.action = form_action(prefill);
  editor.customer_id = prefill.customer_id;
  editor.prefill_product = prefill.product;
  if (req.http.method == "POST") {
    if (is_round_trip(req)) return show_round_trip(req, res, db, editor);
    try {
      auto q = read_posted_quote(req);
      auto created = quotes::create_quote(db, q.customer_id, q.quote_date, q.valid_until,
                                          req.field("notes"), q.lines, req.user_id());
      req.flash("success", "Tilbud " + created.quote_no + " ble opprettet.");
      return redirect(res, quote_path(created.id));
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
      take_posted(req, editor); // the form again, as it was sent
      return render_editor(req, res, db, editor);
    }
  }
  if (prefill.copy_from) {
    auto source = quotes::get_quote(db, *prefill.copy_from);
    if (source.quote) {
      editor.rows = stored_rows(source.lines);
      editor.notes = source.quote->text("notes");
      if (!editor.customer_id) editor.customer_id = source.quote->integer("customer_id");
      editor.hint = "Linjene er kopiert fra tilbud " + source.quote->text("quote_no") +
                    ". Velg kunde og lagre for å lage et nytt utkast.";
    }
  }
  if (prefill.product) editor.rows.insert(editor.rows.begin(), product_row(*prefill.product));
  render_editor(req, res, db, editor);
}

void quote_edit(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, kQuoteNotFound);
  std::string path = quote_path(req.id());
  if (detail.quote->text("status") != quotes::DRAFT) {
    req.flash("error", "Tilbudet er sendt og kan ikke endres. Lag en kopi for å endre det.");
    return redirect(res, path);
  }
  Editor editor{.title = "Endre tilbud " + detail.quote->text("quote_no"),
                .submit = "Lagre utkastet",
                .action = path + "/edit",
                .cancel = path};
  if (req.http.method == "POST") {
    if (is_round_trip(req)) return show_round_trip(req, res, db, editor);
    try {
      auto q = read_posted_quote(req);
      quotes::update_quote(db, req.id(), q.customer_id, q.quote_date, q.valid_until,
                           req.field("notes"), q.lines);
      req.flash("success", "Tilbud " + detail.quote->text("quote_no") + " ble lagret.");
      return redirect(res, path);
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
      take_posted(req, editor);
      return render_editor(req, res, db, editor);
    }
  }
  const auto &q = *detail.quote;
  editor.customer_id = q.integer("customer_id");
  editor.quote_date = q.text("quote_date");
  editor.valid_until = q.text("valid_until");
  // A validity still 30 days after the quote date keeps following it.
  try {
    editor.valid_until_auto = quotes::default_valid_until(q.text("quote_date"));
  } catch (const ValidationError &) {
    editor.valid_until_auto.clear();
  }
  editor.notes = q.text("notes");
  editor.rows = stored_rows(detail.lines);
  render_editor(req, res, db, editor);
}

void quote_delete(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, kQuoteNotFound);
  try {
    quotes::delete_quote(db, req.id());
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return redirect(res, quote_path(req.id()));
  }
  req.flash("success", "Utkastet " + detail.quote->text("quote_no") +
                           " ble slettet. Nummeret brukes ikke igjen.");
  redirect(res, "/quotes");
}

void quote_status(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, kQuoteNotFound);
  std::string status = req.field("status");
  std::string date = text::trim(req.field("decided_at"));
  try {
    quotes::decide_quote(db, req.id(), status, date.empty() ? quotes::today() : date,
                         req.field("lost_reason"), req.user_id());
    req.flash("success", "Tilbud " + detail.quote->text("quote_no") + " er markert som " +
                             (status == quotes::ACCEPTED ? "akseptert." : "tapt."));
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, quote_path(req.id()));
}

void quote_view(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, kQuoteNotFound);
  render_quote(req, res, db, detail);
}

void quote_send_email(Request &req, Response &res) {
  std::string to_address = text::trim(req.field("to_email"));
  if (to_address.empty()) {
    req.flash("error", kNoAddress);
    return redirect(res, quote_path(req.id()));
  }
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, kQuoteNotFound);

  // The page, the PDF and both parts of the mail are made from this one document.
  quote_pdf::Document document = quote_document(db, detail);
  View vars = document_vars(detail, document);
  std::string message = text::trim(req.field("message"));
  vars.set("message_lines", text_lines(message));
  vars.set("has_message", !message.empty());
  std::string html = render_mail(req, "quote_email.html", vars);
  std::string subject =
      "Tilbud " + detail.quote->text("quote_no") + " fra " + document.letterhead.company_name;
  mime::Attachment pdf{quote_pdf_filename(detail.quote->text("quote_no")), "application/pdf",
                       quote_pdf::render(document)};
  try {
    email_sender::send_email(db, to_address, subject, html, {pdf},
                             document_text(document, message));
  } catch (const MailError &e) {
    // Nothing is recorded, and the form comes back with what the seller typed.
    req.flash("error", e.what());
    return render_quote(req, res, db, detail, MailForm{to_address, req.field("message")});
  }
  quotes::record_mailing(db, req.id(), to_address, req.user_id());
  req.flash("success", "Tilbudet ble sendt på e-post til " + to_address + ".");
  redirect(res, quote_path(req.id()));
}

} // namespace varnik::web::pages
