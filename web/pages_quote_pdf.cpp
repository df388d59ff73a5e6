// The quote as a PDF: downloaded from the quote page and attached to the quote mail.
#include "common/text.h"
#include "services/letterhead.h"
#include "services/quote_boilerplate.h"
#include "services/quote_pdf.h"
#include "web/filters.h"
#include "web/pages.h"

#include <charconv>

namespace varnik::web::pages {
namespace {

// A quantity the Norwegian way: the shortest text that reads back the same, decimal comma.
std::string quantity_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return text::replace_all(std::string(buf, end), ".", ",");
}

std::vector<std::string> customer_lines(const db::Row &quote) {
  std::vector<std::string> out;
  auto add = [&](const std::string &line) {
    if (!text::trim(line).empty()) out.push_back(text::trim(line));
  };
  add(quote.text("customer_address"));
  add(quote.text("customer_postal_code") + " " + quote.text("customer_city"));
  if (!quote.text("customer_phone").empty()) add("Telefon " + quote.text("customer_phone"));
  if (!quote.text("customer_email").empty()) add("E-post " + quote.text("customer_email"));
  return out;
}

quote_pdf::Line pdf_line(const db::Row &line) {
  quote_pdf::Line l;
  l.description = line.text("description");
  // The product is named under the line only where the line's own text does not say it.
  if (!line.is_null("product_name") && line.text("product_name") != l.description)
    l.product_note = line.text("product_name");
  l.quantity = quantity_text(line.real("quantity"));
  l.unit_price = nok(line.real("unit_price"));
  l.line_total = nok(line.real("line_total"));
  return l;
}

// The seller is the user who made the quote.
void add_seller(db::Connection &db, const db::Row &quote, quote_pdf::Document &d) {
  auto seller = db::query_one(db, "SELECT display_name, email, phone FROM users WHERE id = ?",
                              {quote.integer("created_by_user_id")});
  if (!seller) return;
  d.seller_name = seller->text("display_name");
  d.seller_phone = seller->text("phone");
  d.seller_email = seller->text("email");
}

} // namespace

quote_pdf::Document quote_document(db::Connection &db, const quotes::QuoteDetail &detail) {
  const db::Row &q = *detail.quote;
  quote_pdf::Document d;
  d.letterhead = letterhead::read(db);
  d.quote_no = q.text("quote_no");
  d.date_text = kortdato(q.text("quote_date"));
  if (!q.is_null("valid_until")) d.valid_text = kortdato(q.text("valid_until"));
  d.customer_name = q.text("customer_name");
  d.customer_lines = customer_lines(q);
  for (const auto &line : detail.lines) d.lines.push_back(pdf_line(line));
  double vat = quote_pdf::vat_share(detail.total);
  d.net_text = nok(detail.total - vat);
  d.vat_text = nok(vat);
  d.total_text = nok(detail.total);
  d.notes = q.text("notes");
  if (quotes::is_hustype_quote(detail.lines))
    d.standard_text = quote_boilerplate::get_boilerplate(db);
  add_seller(db, q, d);
  return d;
}

std::string quote_pdf_filename(const std::string &quote_no) {
  return "Tilbud-" + quote_no + ".pdf";
}

mime::Attachment quote_pdf_attachment(db::Connection &db, const quotes::QuoteDetail &detail) {
  return {quote_pdf_filename(detail.quote->text("quote_no")), "application/pdf",
          quote_pdf::render(quote_document(db, detail))};
}

void quote_pdf(Request &req, Response &res) {
  auto &db = db::get_db();
  auto detail = quotes::get_quote(db, req.id());
  if (!detail.quote) return text_answer(res, 404, "Tilbudet finnes ikke.");
  std::string pdf = quote_pdf::render(quote_document(db, detail));
  res.set_header("Content-Disposition", "attachment; filename=\"" +
                                            quote_pdf_filename(detail.quote->text("quote_no")) +
                                            "\"");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(pdf), "application/pdf");
}

} // namespace varnik::web::pages
