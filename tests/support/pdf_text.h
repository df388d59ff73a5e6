#pragma once
// Reading a PDF back as text, as the customer's viewer shows it.

#include <string>

namespace varnik::test {

// pdf_text(pdf): pdftotext's reading of the file (poppler-utils, -layout), its pages separated
// by form feeds. A failure of pdftotext fails the test.
std::string pdf_text(const std::string &pdf);

} // namespace varnik::test
