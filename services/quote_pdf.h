#pragma once
// A quote as a printable A4 PDF (cairo and pango): letterhead, customer, lines, totals with the
// VAT share, the standard text, the seller, and an acceptance line. Pure: it is given every
// text already formatted and returns the file's bytes.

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
  std::string product_note; // the product's name under the line; may be empty
  std::string quantity, unit_price, line_total;
};

struct Document {
  Letterhead letterhead;
  std::string quote_no, date_text, valid_text; // valid_text may be empty
  std::string customer_name;
  std::vector<std::string> customer_lines; // address and contact lines
  std::vector<Line> lines;
  std::string net_text, vat_text, total_text; // net + VAT = total
  std::string notes, standard_text;           // may be empty
  std::string seller_name, seller_phone, seller_email;
};

// render(document): the PDF. Long quotes go on over several pages, each with the table head
// again and "Side n av m" at its foot.
std::string render(const Document &document);

// vat_share(total): the VAT inside a price that includes 25 % VAT (total × 0.2).
double vat_share(double total);

} // namespace varnik::quote_pdf
