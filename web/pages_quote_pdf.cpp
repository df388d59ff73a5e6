// The quote as a PDF: downloaded from the quote page and attached to the quote mail.
#include "services/quote_pdf.h"
#include "web/pages.h"
#include "web/quote_document.h"

namespace varnik::web::pages {

// Turns a loaded quote into PDF bytes, as a mail attachment or a download response; both take
// their file name from here, so quote number 1042 gives "Tilbud-1042.pdf".
std::string quote_pdf_filename(const std::string &quote_no) {
  return "Tilbud-" + quote_no + ".pdf";
}

// The caller must have checked that detail.quote holds a row, since it is dereferenced here
// unchecked.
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
  // A draft can still be edited, so a stored copy could show outdated lines or prices.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(pdf), "application/pdf");
}

} // namespace varnik::web::pages
