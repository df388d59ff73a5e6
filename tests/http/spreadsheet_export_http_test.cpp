// The .xlsx exports, opened back with a reader of the format other programs use (Python's
// openpyxl): every cell's type and value as a spreadsheet sees them.
#include "services/customers.h"
#include "services/products.h"
#include "services/xlsx_writer.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

// The first sheet of workbook bytes as openpyxl reads it: its name and, per row, each cell as
// [type, value] ("s" text, "n" number, null for an empty cell).
struct Sheet {
  // Also carries the error: if the workbook could not be read, it holds "(unreadable: ...)" with
  // the program's output, so a failed name comparison shows the cause.
  std::string name;
  // Indexed as rows[row][column] from zero, with the headings in row 0.
  nlohmann::json rows;
};

// Writes the bytes to a temporary file, lets a short Python script print the first sheet as JSON
// and parses that output. The process id in the file name keeps test programs running side by side
// apart.
Sheet read_back(const std::string &bytes) {
  fs::path file =
      fs::temp_directory_path() / ("varnik-xlsx-test-" + std::to_string(::getpid()) + ".xlsx");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  // The script stands inside double quotes for the shell and therefore uses single quotes for its
  // own strings. Error output is joined to standard output, so a traceback ends up in the text
  // returned.
  std::string cmd = "/usr/bin/python3 -c \"import json,sys,openpyxl\n"
                    "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                    "rows=[[None if c.value is None else [c.data_type,c.value] for c in r]"
                    " for r in ws.iter_rows()]\n"
                    "print(json.dumps({'name':ws.title,'rows':rows}))\" '" +
                    file.string() + "' 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  fs::remove(file);
  // With exceptions turned off, invalid JSON gives a discarded value, which the next line turns
  // into a readable failure.
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded()) return {"(unreadable: " + out + ")", {}};
  return {json["name"], json["rows"]};
}

// The library makes an array of this list, because its elements are not themselves key and value
// pairs.
nlohmann::json text(const std::string &s) { return {"s", s}; }
// JSON numbers are compared by value, so an integer 12000 from the sheet equals 12000.0 here.
nlohmann::json number(double d) { return {"n", d}; }

class SpreadsheetExport : public ::testing::Test {
protected:
  TestServer server;
  Browser admin{server.port};
  Browser seller{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();

  void SetUp() override {
    create_account("admin", "Anne Admin", "passord123", "Administrator");
    create_account("ola", "Ola Selger", "passord123");
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
    ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
  }
};

TEST_F(SpreadsheetExport, CustomersComeAsTextCellsThatKeepTheirZerosAndOnlyToAdministrators) {
  EXPECT_EQ(seller.get("/customers/export.xlsx").status, 403);
  auto aase =
      customers::create_customer(*conn, "Åse Ødegård", "004722334455", "ase@example.no",
                                 "Bærvegen 2", "0155", "Oslo", "=HYPERLINK(\"x\")\nandre linje");
  // Archived customers stay in the export and are marked "ja" in column 10; the customer marked as
  // deleted below is left out.
  auto arkiv = customers::create_customer(*conn, "Arkivert", "", "", "", "0001");
  customers::archive_customer(*conn, arkiv);
  auto gone = customers::create_customer(*conn, "Borte");
  db::execute(*conn, "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {gone});
  // More than one batch, so the keyset paging is crossed.
  conn->exec("BEGIN");
  for (int i = 0; i < customers::EXPORT_BATCH + 3; ++i)
    customers::create_customer(*conn, "Kunde " + std::to_string(i));
  // One transaction around the loop avoids a separate commit for each of the many inserts.
  conn->exec("COMMIT");

  auto file = admin.get("/customers/export.xlsx");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), xlsx_writer::MEDIA_TYPE);
  EXPECT_TRUE(contains(file.header("Content-Disposition"), "kunder.xlsx"));
  auto sheet = read_back(file.body);
  EXPECT_EQ(sheet.name, "Kunder");
  // The loop adds EXPORT_BATCH + 3 rows; the other 3 are the heading and the two named customers.
  // With a batch of 100 that would be 106 rows, and the deleted customer would make it 107.
  ASSERT_EQ(sheet.rows.size(), static_cast<std::size_t>(customers::EXPORT_BATCH + 3 + 3));
  EXPECT_EQ(sheet.rows[0][1], text("Navn"));
  EXPECT_EQ(sheet.rows[0][5], text("Postnummer"));
  auto &first = sheet.rows[1];
  EXPECT_EQ(first[0], number(static_cast<double>(aase)));
  EXPECT_EQ(first[1], text("Åse Ødegård"));
  EXPECT_EQ(first[2], text("004722334455")) << "a phone number stays text, zeros and all";
  EXPECT_EQ(first[5], text("0155"));
  // openpyxl gives a formula the type "f", so the expected "s" proves that the leading equals sign
  // was stored as text.
  EXPECT_EQ(first[7], text("=HYPERLINK(\"x\")\nandre linje")) << "shown, never a formula";
  EXPECT_EQ(first[10], text("nei"));
  EXPECT_EQ(sheet.rows[2][5], text("0001"));
  EXPECT_EQ(sheet.rows[2][2], nullptr) << "an empty field is an empty cell";
  EXPECT_EQ(sheet.rows[2][10], text("ja"));
  // The loop's last index is EXPORT_BATCH + 2, so finding it in the last row shows that the order
  // holds past the first batch.
  EXPECT_EQ(sheet.rows.back()[1], text("Kunde " + std::to_string(customers::EXPORT_BATCH + 2)));
}

TEST_F(SpreadsheetExport, TheCatalogueHasPricesAsNumbersAndAnEmptyOneStaysEmpty) {
  EXPECT_EQ(seller.get("/products/export.xlsx").status, 403);
  products::create_product(*conn, {.group_name = "Hytter",
                                   .model_name = "Fjellbu",
                                   .size = "45 m²",
                                   .delivery_form = "Byggesett",
                                   .unit_price = "1 234 567,50",
                                   .currency = "EUR",
                                   .shingel_addon_price = "12 000"});
  // Has no prices at all, to show what an unset price looks like in the sheet.
  products::create_product(*conn, {.group_name = "Hus", .model_name = "Ærlig"});

  auto file = admin.get("/products/export.xlsx");
  ASSERT_EQ(file.status, 200);
  auto sheet = read_back(file.body);
  EXPECT_EQ(sheet.name, "Produkter");
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.rows[0][2], text("Størrelse"));
  // The catalogue's order, as on its page.
  auto &cabin = sheet.rows[1];
  EXPECT_EQ(cabin[1], text("Fjellbu"));
  EXPECT_EQ(cabin[2], text("45 m²"));
  // The price was entered as "1 234 567,50": the spaces group thousands and the comma is the
  // decimal sign, so the cell must hold the number 1234567.5.
  EXPECT_EQ(cabin[4], number(1234567.5));
  EXPECT_EQ(cabin[5], text("EUR"));
  EXPECT_EQ(cabin[6], number(12000));
  // "Hytter" comes before "Hus" here, so the sheet is not sorted alphabetically by group.
  EXPECT_EQ(sheet.rows[2][1], text("Ærlig"));
  // A missing price is an empty cell and not zero, which would read as a real price.
  EXPECT_EQ(sheet.rows[2][6], nullptr);
}

} // namespace
