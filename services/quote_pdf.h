#pragma once
// A quote as a printable A4 PDF (cairo and pango): letterhead, customer, lines, the total, the
// standard text, the seller, and an acceptance line. Pure: it is given every text already
// formatted and returns the file's bytes. The same Document feeds the quote page and both parts
// of the quote mail, so every form of a quote says the same.

#include <string>
#include <vector>

namespace varnik::quote_pdf {

struct Letterhead {
  std::string company_name;
  std::string address; // one or more lines
  std::string org_no, phone, email, bank_account;
  std::string logo_png; // PNG bytes; empty for no logo
};

struct Line {
  std::string description;
  std::string product_note;           // the product's name under the line; may be empty
  std::string quantity;               // "2,5"
  std::string unit_price, line_total; // "850 000,00 EUR": with the quote's currency
};

struct Document {
  Letterhead letterhead;
  std::string quote_no, date_text, valid_text; // valid_text may be empty
  std::string customer_name;
  std::vector<std::string> address_lines; // street, postal code and place
  std::vector<std::string> contact_lines; // "Telefon: …", "E-post: …"
  std::vector<Line> lines;
  std::string total_label, total_text; // "Totalt (EUR)", "144 500,50 EUR"
  std::string notes, standard_text;    // may be empty
  std::string seller_name, seller_phone, seller_email;
};

// render(document): the PDF. Long quotes go on over several pages, each with the table head
// again and "Side n av m" at its foot.
std::string render(const Document &document);

} // namespace varnik::quote_pdf
