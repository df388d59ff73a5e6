#pragma once
// The quote as a document: the one source of the quote page, its PDF and both parts of its mail.
// Everything is read from the quote as stored (its customer block, lines, currency and standard
// text), so a quote reads the same wherever it is shown and a re-sent mail sends what the first
// one did.

#include "services/quote_pdf.h"
#include "services/quotes.h"
#include "web/view.h"

#include <string>

namespace varnik::web::pages {

// quote_document(db, detail): the quote's texts, formatted once.
quote_pdf::Document quote_document(db::Connection &db, const quotes::QuoteDetail &detail);

// document_view(document): the texts as the page and the mail's HTML part show them: the
// head fields (to set inside the quote), lines, total_label and total_text, and the standard
// text (has_standard_text, boilerplate_text). Texts of several lines come as {text} lists too.
View document_view(const quote_pdf::Document &document);

// document_text(document, message): the mail's plain-text part: the seller's message with its
// line breaks, the quote with its table cells apart, and a closing greeting only when the seller
// wrote no message of their own (which carries their greeting).
std::string document_text(const quote_pdf::Document &document, const std::string &message);

// text_lines(text): the lines of a text as {text} items, for a template that writes one line
// per <br> (an HTML mail keeps its line breaks even where its style sheet is ignored).
View text_lines(const std::string &text);

} // namespace varnik::web::pages
