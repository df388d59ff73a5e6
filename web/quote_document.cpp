/*
 * Turns a stored quote into finished Norwegian text once, then lays that text out twice.
 * quote_document reads the quote's row and lines, adds the letterhead and the seller from the
 * database, and fills a quote_pdf::Document with strings. document_view and document_text work
 * from that Document alone, so neither reads the database or formats a number, and a change of
 * format made in quote_document reaches both. An empty validity date, notes or standard text means
 * that part is absent, and each output handles the gap in its own way.
 */
#include "web/quote_document.h"

#include "common/numbers.h"
#include "common/text.h"
#include "services/letterhead.h"
#include "web/filters.h"

namespace varnik::web::pages {
namespace {

// A quantity the Norwegian way: the shortest text that reads back the same, decimal comma.
std::string quantity_text(double value) {
  return text::replace_all(numbers::plain_decimal(value), ".", ",");
}

std::string money(double value, const std::string &currency) { return nok(value) + " " + currency; }

// The street comes first, then postal code and city joined on one line. The loop takes each text
// by value because the elements of an initializer list are const and the trimmed text is written
// back. With neither postal code nor city the joined text is a lone space, which trims to nothing
// and is skipped.
std::vector<std::string> address_lines(const db::Row &quote) {
  std::vector<std::string> out;
  for (std::string line : {quote.text("customer_address"),
                           quote.text("customer_postal_code") + " " + quote.text("customer_city")})
    if (!(line = text::trim(line)).empty()) out.push_back(line);
  return out;
}

std::vector<std::string> contact_lines(const db::Row &quote) {
  std::vector<std::string> out;
  if (!quote.text("customer_phone").empty())
    out.push_back("Telefon: " + quote.text("customer_phone"));
  if (!quote.text("customer_email").empty())
    out.push_back("E-post: " + quote.text("customer_email"));
  return out;
}

// The caller passes a currency that is already settled, since it is appended to both amounts as it
// stands. The line total is the stored figure, not quantity times unit price worked out again.
quote_pdf::Line document_line(const db::Row &line, const std::string &currency) {
  quote_pdf::Line l;
  l.description = line.text("description");
  // The product is named under the line only where the line's own text does not say it.
  if (!line.is_null("product_name") && line.text("product_name") != l.description)
    l.product_note = line.text("product_name");
  l.quantity = quantity_text(line.real("quantity"));
  l.unit_price = money(line.real("unit_price"), currency);
  l.line_total = money(line.real("line_total"), currency);
  return l;
}

// The seller is the user who made the quote.
void add_seller(db::Connection &db, const db::Row &quote, quote_pdf::Document &d) {
  auto seller = db::query_one(db, "SELECT display_name, email, phone FROM users WHERE id = ?",
                              {quote.integer("created_by_user_id")});
  // Without a matching user the seller fields stay empty, and closing then signs with the company
  // name alone.
  if (!seller) return;
  d.seller_name = seller->text("display_name");
  d.seller_phone = seller->text("phone");
  d.seller_email = seller->text("email");
}

View items(const std::vector<std::string> &texts) {
  View list = View::list();
  for (const auto &t : texts) list.push(View{{"text", t}});
  return list;
}

// Blank lines are kept and a '\r' before the break is dropped: "a\r\n\r\nb" gives "a", "" and "b".
// An empty text gives one empty line, not an empty list, and a text ending in a newline gives a
// last empty line.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // On the last line end equals text.size(), so start lands one past it and the loop stops.
    start = end + 1;
  }
  return lines;
}

// The closing of a mail without a message of the seller's own.
std::vector<std::string> closing(const quote_pdf::Document &d) {
  std::vector<std::string> lines = {"Med vennlig hilsen"};
  for (const auto &l : {d.seller_name, d.letterhead.company_name})
    if (!l.empty()) lines.push_back(l);
  return lines;
}

} // namespace

View text_lines(const std::string &text) { return items(split_lines(text)); }

quote_pdf::Document quote_document(db::Connection &db, const quotes::QuoteDetail &detail) {
  // detail.quote must hold a row here; it is dereferenced without a test.
  const db::Row &q = *detail.quote;
  std::string currency = q.text("currency").empty() ? "NOK" : q.text("currency");
  quote_pdf::Document d;
  d.letterhead = letterhead::read(db);
  d.quote_no = q.text("quote_no");
  d.date_text = kortdato(q.text("quote_date"));
  // Left empty for a quote without an end date, which both outputs read as no date to show.
  if (!q.is_null("valid_until")) d.valid_text = kortdato(q.text("valid_until"));
  d.customer_name = q.text("customer_name");
  d.address_lines = address_lines(q);
  d.contact_lines = contact_lines(q);
  for (const auto &line : detail.lines) d.lines.push_back(document_line(line, currency));
  d.total_label = "Totalt (" + currency + ")";
  // The total is taken from detail; nothing is summed from the formatted lines.
  d.total_text = money(detail.total, currency);
  d.notes = q.text("notes");
  // The standard text stored with the quote: what it said when it was made.
  if (quotes::is_hustype_quote(detail.lines)) d.standard_text = q.text("boilerplate_text");
  add_seller(db, q, d);
  return d;
}

View document_view(const quote_pdf::Document &d) {
  View v;
  v.set("company_name", d.letterhead.company_name);
  v.set("date_text", d.date_text);
  v.set("valid_text", d.valid_text.empty() ? View(false) : View(d.valid_text));
  v.set("customer_name", d.customer_name);
  v.set("address_lines", items(d.address_lines));
  v.set("has_contact_lines", !d.contact_lines.empty());
  v.set("contact_lines", items(d.contact_lines));
  View lines = View::list();
  for (const auto &l : d.lines)
    lines.push(View{{"description", l.description},
                    {"product_note", l.product_note.empty() ? View(false) : View(l.product_note)},
                    {"quantity_text", l.quantity},
                    {"price_text", l.unit_price},
                    {"line_total_text", l.line_total}});
  v.set("lines", lines);
  v.set("total_label", d.total_label);
  v.set("total_text", d.total_text);
  v.set("has_notes", !d.notes.empty());
  v.set("notes", d.notes);
  // Empty notes still give one empty item here, so has_notes, not the length of this list, tells
  // whether there is anything to show. The same holds for standard_lines and has_standard_text.
  v.set("notes_lines", text_lines(d.notes));
  v.set("has_standard_text", !d.standard_text.empty());
  v.set("boilerplate_text", d.standard_text);
  v.set("standard_lines", text_lines(d.standard_text));
  v.set("closing_lines", items(closing(d)));
  return v;
}

std::string document_text(const quote_pdf::Document &d, const std::string &message) {
  std::vector<std::string> out;
  // Puts a blank line before the block unless it is the first output, and drops empty strings
  // inside it, so callers can pass "" for an absent line. Text whose own blank lines matter must
  // be pushed to out directly.
  auto paragraph = [&](const std::vector<std::string> &lines) {
    if (!out.empty()) out.emplace_back();
    for (const auto &l : lines)
      if (!l.empty()) out.push_back(l);
  };
  if (!message.empty()) {
    out = split_lines(message);
    out.emplace_back();
  }
  out.push_back(d.letterhead.company_name);
  out.push_back("Tilbud " + d.quote_no);
  paragraph(
      {"Tilbudsdato: " + d.date_text, d.valid_text.empty() ? "" : "Gyldig til: " + d.valid_text});
  // The label keeps this line non-empty, so it is printed even when the customer name is empty.
  std::vector<std::string> customer = {"Kunde: " + d.customer_name};
  customer.insert(customer.end(), d.address_lines.begin(), d.address_lines.end());
  customer.insert(customer.end(), d.contact_lines.begin(), d.contact_lines.end());
  paragraph(customer);
  std::vector<std::string> table = {"Beskrivelse | Antall | Enhetspris | Sum"};
  for (const auto &l : d.lines) {
    // A product note goes in parentheses after the description, so that each quote line stays one
    // row with four cells.
    std::string description =
        l.product_note.empty() ? l.description : l.description + " (" + l.product_note + ")";
    table.push_back(description + " | " + l.quantity + " | " + l.unit_price + " | " + l.line_total);
  }
  table.push_back(d.total_label + ": " + d.total_text);
  paragraph(table);
  if (!d.notes.empty()) {
    paragraph({"Merknader"});
    // Pushed one by one instead of through paragraph, which would drop the blank lines between the
    // paragraphs of the notes.
    for (const auto &l : split_lines(d.notes)) out.push_back(l);
  }
  if (!d.standard_text.empty()) {
    paragraph({"Betingelser"});
    for (const auto &l : split_lines(d.standard_text)) out.push_back(l);
  }
  if (message.empty()) paragraph(closing(d));
  std::string text;
  // Each line gets its newline, the last one too, so the text ends with a line break.
  for (const auto &l : out) text += l + "\n";
  return text;
}

} // namespace varnik::web::pages
