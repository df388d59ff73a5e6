#pragma once
// Reading the first sheet of an .xlsx workbook as rows of text, for imports. The workbook is a
// zip file (opened with libarchive) of XML parts (read with expat): xl/workbook.xml names the
// sheets in order, xl/_rels/workbook.xml.rels where each one lies, xl/sharedStrings.xml holds the
// texts the cells refer to. What a cell gives:
// - a shared or an inline text: the text (rich text runs joined, phonetic hints left out);
// - a number: the number as the file writes it ("22334455", "2500000.5"); no number format is
//   applied, so a date formatted as a date reads as its serial number;
// - a boolean: "SANN" or "USANN", as a Norwegian spreadsheet shows it;
// - a formula: the value last calculated and stored with it; a formula is never evaluated;
// - an error value: its text ("#N/A").
// Cells a row leaves out are empty. Nothing of the styles, the other sheets or anything else of
// the file is read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::xlsx_reader {

// How much XML a workbook may unpack to, all the parts read together. A small zip file can
// unpack to gigabytes; reading stops there.
inline constexpr std::size_t MAX_UNPACKED_BYTES = 100 * 1024 * 1024;
// How many cells the rows may hold together, counting the empty ones before a row's last cell.
inline constexpr std::size_t MAX_CELLS = 4 * 1024 * 1024;

// The refusal of bytes that are no readable workbook (first_sheet's, and an import's for a file
// named .xlsx that is not a zip file).
inline constexpr const char *kNotAWorkbook =
    "Filen kan ikke leses som en Excel-fil (.xlsx). Den kan være skadet eller bare delvis lastet "
    "opp: lagre den på nytt fra regnearket og prøv igjen.";

struct SheetRow {
  int number = 0;                 // the row's number in the sheet, 1 for the first
  std::vector<std::string> cells; // from column A, up to the row's last cell with a value
};

// looks_like_xlsx(bytes): true when bytes begin as a zip file does (as every .xlsx file does).
bool looks_like_xlsx(std::string_view bytes);

// first_sheet(bytes, max_unpacked): the rows of the first sheet that hold a value, in order.
// Raises ValidationError with a Norwegian message when the bytes are no readable workbook (a
// damaged or cut-off zip file, XML that does not parse, no sheet) or unpack to more than
// max_unpacked bytes.
std::vector<SheetRow> first_sheet(std::string_view bytes,
                                  std::size_t max_unpacked = MAX_UNPACKED_BYTES);

} // namespace varnik::xlsx_reader
