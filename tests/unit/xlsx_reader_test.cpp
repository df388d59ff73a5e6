// The .xlsx reader on workbooks written part by part here, so that each case holds exactly the
// XML it is about: what a cell of each kind reads as, which sheet is the first, and the files
// that must be refused (a damaged zip, XML that does not parse, a zip bomb).
#include "services/errors.h"
#include "services/xlsx_reader.h"
#include "tests/support/expect.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <memory>

using namespace varnik;
using Rows = std::vector<std::pair<int, std::vector<std::string>>>;

namespace {

// The name is the part's full path inside the zip, without a leading slash.
struct Part {
  std::string name;
  std::string content;
};

// A zip file of the parts, deflated as spreadsheets write them.
std::string zip(const std::vector<Part> &parts) {
  // Declared before the archive, which writes into it through a pointer, so that it outlives the
  // archive.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_set_format_zip(a.get());
  // Turns off the padding of the last block; otherwise libarchive may fill it up with zero bytes
  // after the end of the zip.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive *, void *client, const void *buffer, size_t n) -> la_ssize_t {
        // The lambda captures nothing, as libarchive takes a plain function pointer, so the string
        // arrives through the client pointer. Returning n reports that every byte was taken.
        static_cast<std::string *>(client)->append(static_cast<const char *>(buffer), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto &part : parts) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    &archive_entry_free);
    archive_entry_set_pathname(e.get(), part.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The size has to be known before the header is written, because libarchive accepts no more
    // data for an entry than its header declares.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(part.content.size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), part.content.data(), part.content.size());
  }
  // Closing writes the zip's directory of entries into out. It must happen before the return: left
  // to the deleter, it would come too late for the returned string.
  archive_write_close(a.get());
  return out;
}

// The namespace declarations are kept as attributes, ready to be put into an element's start tag.
const std::string kMain = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
const std::string kRel =
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A workbook whose sheets are listed in this order, each with its relationship and part.
std::vector<Part> book(const std::vector<std::pair<std::string, std::string>> &sheets,
                       const std::string &shared = "") {
  std::string list, rels;
  std::vector<Part> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The relationship ids start at 7 while the sheet ids start at 1, so a reader that mixes up
    // the two finds no part. The first sheet gets sheetId 1 and rId7.
    std::string id = "rId" + std::to_string(i + 7);
    list += "<sheet name=\"Ark" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i + 1) +
            "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "worksheet\" Target=\"" +
            sheets[i].first + "\"/>";
  }
  parts.push_back({"[Content_Types].xml", "<Types/>"});
  parts.push_back({"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + kMain + " " + kRel +
                                          "><sheets>" + list + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                   "relationships\">" +
                       rels + "</Relationships>"});
  // Without shared strings the part is left out altogether, so the workbooks that pass none also
  // check that a reader manages without it.
  if (!shared.empty())
    parts.push_back({"xl/sharedStrings.xml", "<sst " + kMain + ">" + shared + "</sst>"});
  for (const auto &[target, data] : sheets) {
    // A target is relative to xl/ unless it starts with a slash, when it counts from the root of
    // the zip. "worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml", and
    // "/xl/worksheets/sheet1.xml" just loses its slash.
    std::string name = target.front() == '/' ? target.substr(1) : "xl/" + target;
    parts.push_back(
        {name, "<worksheet " + kMain + "><sheetData>" + data + "</sheetData></worksheet>"});
  }
  return parts;
}

// Turns the reader's rows into pairs that EXPECT_EQ can compare whole. Exceptions from the reader
// pass through.
Rows read(const std::string &bytes) {
  Rows out;
  for (auto &row : xlsx_reader::first_sheet(bytes)) out.emplace_back(row.number, row.cells);
  return out;
}

} // namespace

TEST(XlsxReader, EveryKindOfCellReadsAsTheSpreadsheetShowsIt) {
  // Index 0 is plain text. Index 1 is split into runs that are joined, with the phonetic guide in
  // rPh left out. Index 2 keeps its outer blanks and has its entity decoded.
  std::string shared = "<si><t>Navn</t></si>"
                       "<si><r><t>Kari </t></r><r><rPr><b/></rPr><t>Nordmann</t></r>"
                       "<rPh><t>カリ</t></rPh></si>"
                       "<si><t xml:space=\"preserve\"> Ærlig &amp; Ø </t></si>";
  // Row 1 skips B1, which must read as an empty cell. In row 2 the cell without a reference
  // follows A2 and is therefore B2, and C2 is missing. Formulas give their stored result, booleans
  // the Norwegian words, and the number keeps the spelling it has in the file. Row 5 names AB5
  // before B5, so a cell's place comes from its reference and not from its order.
  std::string first =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>Tredje"
      "</t></is></c></row>"
      "<row r=\"2\" spans=\"1:3\"><c r=\"A2\" t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
      "<c r=\"D2\"><f>1+1</f><v>2</v></c><c r=\"E2\" t=\"str\"><f>A2&amp;\"!\"</f><v>Kari "
      "Nordmann!</v></c><c r=\"F2\" t=\"b\"><v>1</v></c><c r=\"G2\" t=\"b\"><v>0</v></c>"
      "<c r=\"H2\" t=\"e\"><v>#N/A</v></c><c r=\"I2\"><v>4.7E+10</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" s=\"1\"/></row>" // styled, no value: not a row
      "<row r=\"5\"><c r=\"AB5\" t=\"inlineStr\"><is><r><t>A</t></r><r><t>B</t></r></is></c>"
      "<c r=\"B5\" t=\"s\"><v>99</v></c></row>";
  // The first sheet listed is read, whatever its part is called.
  auto bytes = zip(book({{"worksheets/sheet2.xml", first},
                         {"/xl/worksheets/sheet1.xml", "<row><c><v>1</v></c></row>"}},
                        shared));
  // AB is column 1 * 26 + 2 = 28, hence index 27 in a row of 28 cells. B5 points to shared string
  // 99, which does not exist, and so reads as empty.
  std::vector<std::string> fifth(28);
  fifth[27] = "AB";
  EXPECT_EQ(read(bytes), (Rows{{1, {"Navn", "", "Tredje"}},
                               {2,
                                {"Kari Nordmann", " Ærlig & Ø ", "", "2", "Kari Nordmann!", "SANN",
                                 "USANN", "#N/A", "4.7E+10"}},
                               {5, fifth}}));
  // Rows without numbers follow the one before.
  EXPECT_EQ(
      read(zip(book({{"worksheets/a.xml", "<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>"
                                          "<row><c><v>2</v></c><c><v>3</v></c></row>"}}))),
      (Rows{{1, {"x"}}, {2, {"2", "3"}}}));
}

TEST(XlsxReader, FilesThatAreNoReadableWorkbookAreRefusedWithTheirReason) {
  const std::string not_a_workbook =
      "Filen kan ikke leses som en Excel-fil (.xlsx). Den kan være skadet eller bare delvis lastet "
      "opp: lagre den på nytt fra regnearket og prøv igjen.";
  // A small workbook that is whole, to be cut off in the cases below. A zip has its directory at
  // the end, so any cut loses it.
  auto good = zip(book({{"worksheets/sheet1.xml", "<row><c><v>1</v></c></row>"}}));
  // A deflated part that unpacks to far more than the limit, from a small file.
  std::string bomb_sheet = "<worksheet " + kMain + "><sheetData>" +
                           std::string(xlsx_reader::MAX_UNPACKED_BYTES + 1024, ' ') +
                           "</sheetData></worksheet>";
  // There is no workbook part here either, yet the refusal must be about the size.
  auto bomb = zip({{"xl/worksheets/sheet1.xml", bomb_sheet}});
  // The unpacked sheet takes over 100 MB, so its memory is given up before the cases run; clear
  // alone would keep the capacity.
  bomb_sheet.clear();
  bomb_sheet.shrink_to_fit();
  // Shows that the file itself is small, so a limit on the size of the upload alone would not
  // catch it.
  EXPECT_LT(bomb.size(), 1024u * 1024u);
  // XFD is column 24 * 676 + 6 * 26 + 4 = 16384. With the empty cells before it filled in, 300
  // such rows come to 4,915,200 cells, though the file holds only 300 values.
  std::string wide = "<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>";
  std::string wide_rows;
  for (int i = 0; i < 300; ++i) wide_rows += wide;

  // An empty message means that any ValidationError will do. That is used for the entity
  // expansion, where a is 10 letters and each later entity is ten of the one before, so h stands
  // for 100,000,000 characters from a very short part.
  struct Case {
    const char *what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"cut off in the middle", good.substr(0, good.size() / 2), not_a_workbook},
      {"cut off early", good.substr(0, 40), not_a_workbook},
      {"zip signature, then nothing", std::string("PK\x03\x04", 4) + std::string(200, 'x'),
       not_a_workbook},
      {"zip bomb", bomb,
       "Excel-filen pakker seg ut til mer enn 100 MB og blir ikke lest. Lagre arket som CSV, eller "
       "del det i flere filer."},
      {"no sheet", zip({{"xl/styles.xml", "<styleSheet/>"}}),
       "Excel-filen har ikke noe regneark å lese."},
      {"broken XML", zip(book({{"worksheets/sheet1.xml", "<row><c><v>1</v></row>"}})),
       "Excel-filen kan ikke leses: delen xl/worksheets/sheet1.xml er ikke gyldig XML (linje 1: "
       "mismatched tag)."},
      {"entity expansion",
       zip({{"xl/worksheets/sheet1.xml",
             "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
             "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
             "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
             "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
             "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
             "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g "
             "\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
             "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><worksheet><sheetData><row>"
             "<c t=\"inlineStr\"><is><t>&h;</t></is></c></row></sheetData>"
             "</worksheet>"}}),
       ""},
      {"cells far to the right in many rows", zip(book({{"worksheets/sheet1.xml", wide_rows}})),
       "Regnearket har for mange celler til å importeres. Del det i flere filer."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Only the refusal matters, so the result is dropped. An exception of another type is not
      // caught here and fails the test.
      xlsx_reader::first_sheet(c.bytes);
      ADD_FAILURE() << "read";
    } catch (const ValidationError &e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}
