// Importing customers from a spreadsheet through the real server: files of every kind a firm
// brings (CSV in its forms, .xlsx) and the ones that cannot be read, the preview's duplicates
// and seller matching, the round trip with the export, and the sellers' notices over SMTP.
#include "common/platform.h"
#include "services/crm_assignment.h"
#include "services/customer_history.h"
#include "services/customers.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <xlsxwriter.h>

using namespace varnik;
using namespace varnik::test;
using Flashes = std::vector<std::pair<std::string, std::string>>;

namespace {

// Compared whole with the flash shown, so a change of wording in the server has to be made here
// too. It is expected when no cell of the first row is a known column name, as with a first row
// that is already a customer.
constexpr const char *kNoHeader =
    "Første rad i filen må være en overskrift som navngir kolonnene, for eksempel «navn», "
    "«telefon», «e-post», «adresse», «postnr» og «poststed». Fant ingen slike kolonnenavn.";
// Expected for two different failures: a real workbook cut in half, and plain text that only has
// the .xlsx name.
constexpr const char *kNotAWorkbook =
    "Filen kan ikke leses som en Excel-fil (.xlsx). Den kan være skadet eller bare delvis lastet "
    "opp: lagre den på nytt fra regnearket og prøv igjen.";

// A cell of a workbook written with libxlsxwriter.
struct Cell {
  // Text is the default, so `{}` in a sheet stands for an empty cell, which workbook() does not
  // write at all.
  enum Kind { text, number, formula_number, formula_text, boolean } kind = text;
  std::string value;       // the text, the number, or the formula
  // libxlsxwriter does not calculate formulas, so what a reader finds as the value is what is
  // given here: "=1000+155" has to come with "1155".
  std::string result = ""; // a formula's cached result
};
using Sheet = std::vector<std::vector<Cell>>;

// An .xlsx file with the rows on its first sheet (and a second sheet that must not be read).
// constant_memory: the texts inline in the sheet rather than shared.
std::string workbook(const Sheet &rows, bool constant_memory = false) {
  // The workbook exists on disk only inside this call. Callers get its bytes, and the folder is
  // removed before returning.
  auto dir = make_temp_dir("varnik-xlsx-");
  // The library opens its files with the narrow file functions: on Windows, under a user folder
  // named with æ, ø or å, only the folder's short name reaches it.
  std::string narrow_dir = platform::path_for_narrow_api(dir);
  std::string path = (std::filesystem::path(narrow_dir) / "kunder.xlsx").string();
  lxw_workbook_options options = {};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  // Temporary files of the library go to the same folder, so they are removed together with the
  // workbook.
  options.tmpdir = narrow_dir.data();
  lxw_workbook *book = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet *sheet = workbook_add_worksheet(book, "Kunder");
  // Cells are written row by row from the top. With constant_memory this order is required,
  // because the library flushes a row once a later one is begun and cannot return to it.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Cell &cell = rows[r][c];
      auto row = static_cast<lxw_row_t>(r);
      auto col = static_cast<lxw_col_t>(c);
      switch (cell.kind) {
      case Cell::text:
        if (!cell.value.empty()) worksheet_write_string(sheet, row, col, cell.value.c_str(), NULL);
        break;
      case Cell::number:
        // std::stod throws on text that is not a number, which fails the test instead of writing a
        // wrong cell.
        worksheet_write_number(sheet, row, col, std::stod(cell.value), NULL);
        break;
      case Cell::formula_number:
        worksheet_write_formula_num(sheet, row, col, cell.value.c_str(), NULL,
                                    std::stod(cell.result));
        break;
      case Cell::formula_text:
        worksheet_write_formula_str(sheet, row, col, cell.value.c_str(), NULL, cell.result.c_str());
        break;
      case Cell::boolean: worksheet_write_boolean(sheet, row, col, cell.value == "1", NULL); break;
      }
    }
  // This sheet has a valid header and a customer of its own, so reading it by mistake would leave
  // a customer that the first test looks for at its end.
  lxw_worksheet *other = workbook_add_worksheet(book, "Annet");
  worksheet_write_string(other, 0, 0, "navn", NULL);
  worksheet_write_string(other, 1, 0, "Skal ikke leses", NULL);
  // Closing is what writes the file and frees the book, so it has to come before the read below.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  // Binary mode keeps Windows from translating line endings inside the zip data.
  std::ifstream in(dir / "kunder.xlsx", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  remove_data_dir(dir);
  return bytes;
}

// Shorthands for the common cells. The number is also given as text, and workbook() converts it.
Cell t(std::string s) { return {Cell::text, std::move(s)}; }
Cell n(std::string s) { return {Cell::number, std::move(s)}; }

// Each test gets its own server with an administrator signed in. An import takes two requests:
// upload() posts the file and is redirected either to a numbered preview or back to the upload
// page, and confirm() posts to that preview and ends at the customer list. preview(), refused()
// and import() wrap these steps and check the redirect, so a test sees only a path or the flashes.
// Results are then read straight from the database, beside the server.
class CustomerImport : public ::testing::Test {
protected:
  // Two sellers share the display name Kari Nordmann on purpose: the name alone must not be enough
  // to pick one of them. The ASSERT keeps a test from running at all if the administrator is not
  // signed in.
  void SetUp() override {
    admin_id = create_account("admin", "Åse Admin", "passord123", "Administrator");
    ola = create_account("ola", "Ola Selger", "passord123");
    kari = create_account("kari", "Kari Nordmann", "passord123");
    kari2 = create_account("kari2", "Kari Nordmann", "passord123");
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }

  // Each call opens a connection. In `*conn()` it lives to the end of the full expression, so a
  // test that needs it for several statements keeps the pointer in a variable.
  std::unique_ptr<db::Connection> conn() { return db::open_connection(); }

  // Uploads a file; the answer leads to its preview, or back to the upload page.
  Answer upload(const std::string &content, const std::string &filename) {
    // Accepted and refused files both answer 302, and only the location tells them apart. The
    // content type is the same generic one for every file sent here, so it says nothing about the
    // format.
    auto a = admin.post_multipart("/customers/import",
                                  {{"import_file", content, filename, "application/octet-stream"}});
    EXPECT_EQ(a.status, 302) << a.body;
    return a;
  }

  // Returns the preview's path, such as /customers/import/7, to which tests add /confirm,
  // /choices, /cancel or a page number. The pattern has to match the whole location, so the plain
  // /customers/import of a refusal fails here.
  std::string preview(const std::string &content, const std::string &filename = "kunder.csv") {
    auto a = upload(content, filename);
    static const std::regex path(R"(/customers/import/\d+)");
    // The streamed part is evaluated only on failure, so a passing upload does not visit the
    // preview page.
    EXPECT_TRUE(std::regex_match(a.location(), path))
        << a.location() << " " << flashes(admin.follow(a).body).size();
    return a.location();
  }

  // An upload refused before any preview: the flashes on the upload page.
  Flashes refused(const std::string &content, const std::string &filename) {
    auto a = upload(content, filename);
    EXPECT_EQ(a.location(), "/customers/import");
    return flashes(admin.follow(a).body);
  }

  // Confirms a preview with the fields posted (the preview form's choices); the flashes of the
  // customer list it leads to.
  Flashes confirm(const std::string &path, const Fields &fields = {}) {
    // Without fields the server falls back on the choices saved with the preview, or on its
    // defaults. This helper expects success: a confirmation that is meant to be refused is posted
    // directly by the test, since it does not lead to /customers.
    auto a = admin.post(path + "/confirm", fields);
    EXPECT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(a.location(), "/customers");
    return flashes(admin.follow(a).body);
  }

  // Both steps in one call, for tests that do not look at the preview.
  Flashes import(const std::string &content, const std::string &filename = "kunder.csv",
                 const Fields &fields = {}) {
    return confirm(preview(content, filename), fields);
  }

  // Names are not unique in the table, so use this only for a name the test stores once.
  std::optional<db::Row> customer(const std::string &name) {
    return db::query_one(*conn(), "SELECT * FROM customers WHERE name = ?", {name});
  }
  std::int64_t count(const std::string &table) { return count_rows(*conn(), table); }

  // Every customer and history entry as text, to see that nothing changed.
  std::string register_dump() {
    // Takes every column of the customers but only three of the history, in id order so that two
    // dumps can be compared as strings. An added history entry shows up as a difference even when
    // the customer itself is the same.
    std::string out;
    for (const char *sql : {"SELECT * FROM customers ORDER BY id",
                            "SELECT customer_id, kind, detail FROM customer_history ORDER BY id"})
      for (const auto &row : db::query(*conn(), sql)) {
        for (std::size_t i = 0; i < row.size(); ++i) out += row.text(row.name(i)) + "|";
        out += "\n";
      }
    return out;
  }

  // Has to stay above the browser: members are initialised in the order they are declared, and the
  // browser needs the server's port.
  TestServer server;
  Browser admin{server.port};
  std::int64_t admin_id = 0, ola = 0, kari = 0, kari2 = 0;
};

} // namespace

// The cases run in turn against one server, and the customers pile up. Each readable case
// therefore needs a name, phone and e-mail of its own, or the preview would report a duplicate
// instead of one new customer.
TEST_F(CustomerImport, EveryKindOfFileIsReadOrRefusedWithItsReason) {
  // One customer per readable file, with what the import must have stored.
  struct Case {
    const char *what;
    std::string filename;
    std::string content;
    // Also decides which half of the loop a case goes through: nullptr means the file is
    // previewed, confirmed and compared with the stored customer.
    const char *error; // the refusal, or nullptr
    // Only the columns listed are compared, and refused files leave this empty.
    std::vector<std::pair<const char *, std::string>> stored{};
  };
  // Each Norwegian letter is one byte here, and such a byte followed by a plain letter is not
  // valid UTF-8, so the reader has to recognise another encoding. The character after a \x escape
  // must not be a hex digit, or it would be taken into the escape. The file also has the name in
  // two columns, joined to "Æse Løvås", and an extra column Kilde that ends up in the notes with
  // its heading in front.
  std::string cp1252 = "Fornavn;Etternavn;Adresse;Poststed;Kilde\r\n"
                       "\xC6se;L\xF8v\xE5s;Fjellvegen 2;\xC5lesund;Messe p\xE5 \xD8yer\r\n";
  // Some results are less obvious than the files. Of two phone columns the first fills the phone
  // and the second goes to the notes as "Telefon: 22 00 00 00". A numeric phone cell must come out
  // as the digits 22334466. A formula gives its cached result, while text that merely starts with
  // "=" is kept as it is.
  Case cases[] = {
      {"semicolon with byte-order mark",
       "kunder.csv",
       "\xEF\xBB\xBFNavn;Telefon;E-post;Adresse;Postnr;Poststed;Notater;Fødselsdag\r\n"
       "Berit Hansen; +47 22 33 44 55 ;berit@example.no;Storgata 1;0155;Oslo;\"Vil ha hytte; "
       "helst i fjellet\";1970\r\n",
       nullptr,
       {{"phone", "+47 22 33 44 55"},
        {"email", "berit@example.no"},
        {"postal_code", "0155"},
        {"notes", "Vil ha hytte; helst i fjellet"}}},
      {"comma, other names for the columns and a second phone",
       "kunder.csv",
       "NAVN,Mobil,Telefon,epost,Postnummer,Sted\n\"Berg, Per\",900 11 222,22 00 00 00,"
       "per@example.no,5003,Bergen\n",
       nullptr,
       {{"name", "Berg, Per"},
        {"phone", "900 11 222"},
        {"city", "Bergen"},
        {"notes", "Telefon: 22 00 00 00"}}},
      {"Windows-1252 with æ, ø and å",
       "kunder.csv",
       cp1252,
       nullptr,
       {{"name", "Æse Løvås"}, {"city", "Ålesund"}, {"notes", "Kilde: Messe på Øyer"}}},
      {"a cell that would be a formula in a spreadsheet stays text",
       "kunder.csv",
       "navn,notater\nTore Tekst,=HYPERLINK(\"http://example.com\")\n",
       nullptr,
       {{"notes", "=HYPERLINK(\"http://example.com\")"}}},
      {"xlsx with shared texts, a number, a boolean and formulas",
       "kunder.xlsx",
       workbook({{t("Navn"), t("Telefon"), t("Postnr"), t("Notater"), t("Poststed"), t("Aktiv")},
                 {{Cell::formula_text, "=\"Guro \"&\"Lie\"", "Guro Lie"},
                  n("22334466"),
                  {Cell::formula_number, "=1000+155", "1155"},
                  t("=SUM(A1:A2)"),
                  {},
                  {Cell::boolean, "1"}}}),
       nullptr,
       {{"phone", "22334466"}, {"postal_code", "1155"}, {"notes", "=SUM(A1:A2)"}}},
      {"xlsx with inline texts and a column left empty",
       "kunder.xlsx",
       workbook({{t("navn"), t(""), t("e-post")}, {t("Inger Inline"), t(""), t("i@example.no")}},
                true),
       nullptr,
       {{"email", "i@example.no"}}},
      {"missing header row", "kunder.csv", "Kari Nordmann;22334455;kari@example.no\n", kNoHeader},
      {"no name column", "kunder.csv", "telefon;e-post\n22334455;k@example.no\n",
       "Filen har ingen kolonne for navnet. Kall den «navn», eller del navnet i «fornavn» og "
       "«etternavn»."},
      {"empty file", "kunder.csv", "", "Filen er tom."},
      {"byte-order mark and blank lines alone", "kunder.csv", "\xEF\xBB\xBF\r\n\r\n",
       "Filen er tom."},
      {"header alone", "kunder.csv", "navn;telefon\r\n;\r\n",
       "Filen har ingen rader under overskriften."},
      {"cut-off xlsx upload", "kunder.xlsx", "", kNotAWorkbook},
      {"xlsx name on a text file", "kunder.xlsx", "navn\nKari\n", kNotAWorkbook},
      {"old binary Excel file", "kunder.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8),
       "Eldre Excel-filer (.xls) kan ikke leses. Åpne filen i regnearket og lagre den som "
       "Excel-arbeidsbok (.xlsx) eller CSV."},
  };
  // The cut-off upload: a whole workbook's first half.
  std::string whole = workbook({{t("navn")}, {t("Kari")}});
  // The index is the position of the cut-off case in the table above, so adding or moving a case
  // before it means changing the number. A zip file keeps its directory at the end, which the
  // first half therefore lacks.
  cases[11].content = whole.substr(0, whole.size() / 2);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, because earlier cases have stored customers.
    auto before = count("customers");
    if (c.error) {
      EXPECT_EQ(refused(c.content, c.filename), (Flashes{{"error", c.error}}));
      EXPECT_EQ(count("customers"), before);
      // Zero holds for refusals in any position, since a confirmed import also removes its
      // preview.
      EXPECT_EQ(count("customer_import_previews"), 0);
      continue;
    }
    auto path = preview(c.content, c.filename);
    auto page = admin.get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "1 ny kunde")) << page.body;
    EXPECT_EQ(count("customers"), before) << "nothing is stored before the import is confirmed";
    EXPECT_EQ(confirm(path),
              (Flashes{{"success", "1 kunde ble importert fra " + c.filename + "."}}));
    // The newest id is the customer just imported, whatever name the file gave it.
    auto stored = db::query_one(*conn(), "SELECT * FROM customers ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(stored);
    for (const auto &[column, value] : c.stored) EXPECT_EQ(stored->text(column), value) << column;
    // None of the readable files has a seller column, so the customer stays unassigned, and the
    // history below holds the import entry alone.
    EXPECT_TRUE(stored->is_null("assigned_user_id"));
    auto history = customer_history::list(*conn(), stored->integer("id"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text("kind"), customer_history::kImported);
    EXPECT_EQ(history[0].text("detail"), c.filename);
    EXPECT_TRUE(contains(admin.get("/customers/" + stored->text("id")).body,
                         "Importert fra " + c.filename));
  }
  EXPECT_FALSE(customer("Skal ikke leses")) << "only the first sheet is read";

  // What the preview says besides the rows.
  auto page = admin.get(preview(cp1252 + "Kari;Li;;;\r\n")).body;
  EXPECT_TRUE(contains(page, "id=\"import-encoding\""));
  // Unknown columns are named in file order and with the file's own letter case, so the user can
  // see what is left out.
  auto semicolons = admin.get(preview("navn;fødselsdag;Hobby\nKari;1970;Ski\n")).body;
  EXPECT_TRUE(contains(semicolons, "Kolonner som ikke blir importert: «fødselsdag», «Hobby»."));
  // What the file says is shown as text, wherever the preview shows it.
  auto marked =
      admin.get(preview("navn;selger;<i>kol</i>\n<script>x()</script>;<b>Bo</b>;y\n")).body;
  // The three pieces of markup come from different places: a customer name, a seller and a column
  // heading.
  for (const char *raw : {"<script>x()", "<b>Bo</b>", "<i>kol</i>"})
    EXPECT_FALSE(contains(marked, raw)) << raw;
  // The escaped form has to be present too, which shows that the text is displayed and not simply
  // dropped.
  EXPECT_TRUE(contains(marked, "Fant ingen aktiv selger «&lt;b&gt;Bo&lt;/b&gt;»"));
}

// One key in common is enough for a match: the phone without regard to spaces and country code,
// the e-mail without regard to letter case, or the name together with the postal code. Names may
// differ when another key matches, as "Berit H." does from "Berit Hansen".
TEST_F(CustomerImport, DuplicatesOfTheRegisterAndOfEarlierRowsAreSkippedOrUpdatedAsChosen) {
  auto db = conn();
  // The old note is there so that the update can be seen to replace it.
  auto berit = customers::create_customer(*db, "Berit Hansen", "22 33 44 55", "", "", "", "",
                                          "Gammelt notat");
  auto ola_c = customers::create_customer(*db, "Ola Ås", "", "ola@example.no");
  auto per = customers::create_customer(*db, "Per Øvre", "", "", "Gata 1", "0155", "Oslo");
  customers::archive_customer(*db, per); // archived customers are still in the register
  // The numbers are those of the spreadsheet, with the header as row 1. The preview and the fields
  // valg_2, valg_3 and so on use the same numbering.
  std::string file = "navn;telefon;e-post;postnr;poststed;notater\n"
                     "Berit H.;+47 22334455;;;;Nytt notat\n" // 2: phone of Berit
                     "Ola Aas;;OLA@Example.no;;Bergen;\n"    // 3: e-mail of Ola
                     "per øvre;;;0155;;\n"                   // 4: name and postal code of Per
                     "Nina Ny;99 88 77 66;;;;\n"             // 5: new
                     "Nina Nyhus;0047 99887766;;;;\n"        // 6: row 5's phone
                     "Berit Hansen;;;;;\n"                   // 7: new: a name alone matches nothing
                     "Berit Hansen;;;;;\n";                  // 8: nor does it repeat row 7
  auto path = preview(file);
  auto page = admin.get(path).body;
  // The seven rows divide as follows: 5, 7 and 8 are new, 2, 3 and 4 resemble registered
  // customers, and 6 resembles row 5.
  for (const char *line : {"3 nye kunder", "3 rader ligner kunder som er registrert",
                           "1 rad ligner en rad lenger opp i filen", "0 rader med feil"})
    EXPECT_TRUE(contains(page, line)) << line;
  EXPECT_TRUE(contains(page, "Ligner <a href=\"/customers/" + std::to_string(berit) +
                                 "\">Berit Hansen</a>."));
  EXPECT_TRUE(contains(page, "Samme kunde som rad 5."));
  // The form attribute ties the field to a form with that id, so a browser sends it even when it
  // stands outside the form element.
  EXPECT_TRUE(contains(page, "name=\"valg_2\" form=\"import-choices\""));

  // The choices are kept with the file while the preview is paged and looked over.
  auto a = admin.post(path + "/choices", {{"seller_mode", "ingen"},
                                          {"duplicates", "hopp_over"},
                                          {"valg_2", "oppdater"},
                                          {"valg_3", "oppdater"},
                                          {"valg_6", "ny"}});
  EXPECT_EQ(a.location(), path);
  EXPECT_EQ(flashes(admin.follow(a).body),
            (Flashes{{"success", "Valgene er lagret. Ingenting er importert ennå."}}));
  EXPECT_TRUE(contains(admin.get(path).body, "<option value=\"oppdater\" selected>"));

  // Setting up the customers may have left entries of its own, so only the difference is compared.
  auto before_history = count("customer_history");
  // No fields are posted, so these numbers come from the saved choices: rows 5, 6, 7 and 8 are
  // created, 2 and 3 are updated, and 4 is skipped.
  EXPECT_EQ(confirm(path), (Flashes{{"success", "4 kunder ble importert fra kunder.csv."},
                                    {"success", "2 registrerte kunder ble oppdatert."},
                                    {"success", "1 rad som ligner kunder som finnes, ble hoppet "
                                                "over."}}));
  auto b = customers::get_customer(*conn(), berit);
  EXPECT_EQ(b->text("name"), "Berit H.");
  // Stored as the file writes it. Spaces and country code are disregarded only when comparing.
  EXPECT_EQ(b->text("phone"), "+47 22334455");
  EXPECT_EQ(b->text("notes"), "Nytt notat") << "the file's non-empty fields win";
  auto o = customers::get_customer(*conn(), ola_c);
  EXPECT_EQ(o->text("email"), "OLA@Example.no");
  EXPECT_EQ(o->text("city"), "Bergen");
  EXPECT_EQ(customers::get_customer(*conn(), per)->text("name"), "Per Øvre") << "skipped";
  EXPECT_TRUE(customer("Nina Ny"));
  EXPECT_TRUE(customer("Nina Nyhus")) << "registered as its own customer, as chosen";
  // Both are from the file, rows 7 and 8. The customer registered under that name earlier is now
  // called "Berit H.".
  EXPECT_EQ(
      db::query_one(*conn(), "SELECT count(*) AS n FROM customers WHERE name = ?", {"Berit Hansen"})
          ->integer("n"),
      2);
  // One entry for each customer created or updated.
  EXPECT_EQ(count("customer_history") - before_history, 6);

  // The import is gone once confirmed: a second confirmation, a stale id and another
  // administrator's import are refused plainly.
  EXPECT_EQ(count("customer_import_previews"), 0);
  // The saved choices have to go together with the preview they belong to.
  EXPECT_EQ(count("customer_import_choices"), 0);
  for (const auto &stale : {path, std::string("/customers/import/999")}) {
    auto again = admin.post(stale + "/confirm", {});
    EXPECT_EQ(again.location(), "/customers/import");
    EXPECT_EQ(flashes(admin.follow(again).body),
              (Flashes{{"error", "Importen finnes ikke lenger. Last opp filen på nytt."}}));
  }
  // A preview belongs to the administrator who uploaded it. Another one can neither confirm, open
  // nor cancel it, and is sent to the upload page each time.
  auto others = preview("navn\nKari\n");
  create_account("admin2", "Annen Admin", "passord123", "Administrator");
  Browser admin2{server.port};
  ASSERT_EQ(sign_in(admin2, "admin2", "passord123").status, 302);
  EXPECT_EQ(admin2.post(others + "/confirm").location(), "/customers/import");
  EXPECT_EQ(admin2.get(others).location(), "/customers/import");
  EXPECT_EQ(admin2.post(others + "/cancel").location(), "/customers/import");
  // That the owner can still cancel shows that the other administrator's attempts left the import
  // in place.
  auto cancelled = admin.post(others + "/cancel");
  EXPECT_EQ(flashes(admin.follow(cancelled).body),
            (Flashes{{"success", "Importen ble avbrutt. Ingenting ble lagret."}}));
  EXPECT_FALSE(customer("Kari"));

  // Sellers cannot import.
  Browser seller{server.port};
  // Both the page and the upload itself must answer 403; leaving the link out of the seller's
  // customer list is not enough.
  ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
  EXPECT_EQ(seller.get("/customers/import").status, 403);
  EXPECT_EQ(
      seller
          .post_multipart("/customers/import", {{"import_file", "navn\nX\n", "k.csv", "text/csv"}})
          .status,
      403);
  EXPECT_FALSE(contains(seller.get("/customers").body, "/customers/import"));
  EXPECT_TRUE(contains(admin.get("/customers").body, "href=\"/customers/import\""));
}

TEST_F(CustomerImport, SellersAreFoundByUserNameOrDisplayNameOrOneIsChosenForAll) {
  auto gone = create_account("gammel", "Gammel Selger", "passord123");
  // Deactivated before the upload, so row G names an account that exists but cannot be given
  // customers.
  user_auth::set_user_active(*conn(), gone, false);
  std::string file = "navn,selger\n"
                     "A,ola\n"                  // user name
                     "B,ola selger\n"           // display name, any letter case
                     "C,KARI2\n"                // user name of one of two Kari Nordmann
                     "D,Kari Nordmann (kari)\n" // as the choices of sellers write it
                     "E,Kari Nordmann\n"        // two sellers have that name
                     "F,Ukjent Person\n"        // nobody
                     "G,gammel\n"               // deactivated
                     "H,\n";                    // none written
  auto path = preview(file);
  auto page = admin.get(path).body;
  EXPECT_TRUE(contains(page, "value=\"fil\" checked"));
  // These are E, F and G: an ambiguous name, an unknown one and a deactivated account. H, with
  // nothing written, is not counted.
  EXPECT_TRUE(contains(page, "3 rader har en selger som ikke finnes"));
  EXPECT_TRUE(contains(page, "Flere selgere heter «Kari Nordmann»; skriv brukernavnet i stedet."));
  EXPECT_TRUE(contains(page, "Fant ingen aktiv selger «Ukjent Person»; kunden blir ufordelt."));
  EXPECT_TRUE(contains(page, "<td>Kari Nordmann (kari2)</td>")) << "equal names told apart";
  // No seller mode is posted, so the one preselected on the page applies, which is to follow the
  // file.
  confirm(path);
  // A seller that cannot be found costs the row its assignment and not its import: E to H are
  // stored without a seller.
  std::map<std::string, std::optional<std::int64_t>> expected = {
      {"A", ola},          {"B", ola},          {"C", kari2},        {"D", kari},
      {"E", std::nullopt}, {"F", std::nullopt}, {"G", std::nullopt}, {"H", std::nullopt}};
  for (const auto &[name, seller] : expected) {
    SCOPED_TRACE(name);
    auto c = customer(name);
    ASSERT_TRUE(c);
    if (seller)
      EXPECT_EQ(c->integer("assigned_user_id"), *seller);
    else
      EXPECT_TRUE(c->is_null("assigned_user_id"));
  }
  // The seller's history says who got the customer, and the seller's board shows it as new.
  auto history = customer_history::list(*conn(), customer("A")->integer("id"));
  ASSERT_EQ(history.size(), 2u);
  // The order counts: the assignment is expected first in the list and the import second.
  EXPECT_EQ(history[0].text("kind") + history[1].text("kind"),
            std::string(customer_history::kAssigned) + customer_history::kImported);

  // One seller for all, whatever the column says; and unassigned.
  auto one = preview("navn,selger\nI,ola\nJ,\n");
  // Choosing one seller without saying which leads back to the same preview. The import is kept,
  // so the same path can be confirmed just below.
  auto refused = admin.post(one + "/confirm", {{"seller_mode", "en"}, {"seller_id", ""}});
  EXPECT_EQ(refused.location(), one);
  EXPECT_EQ(flashes(admin.follow(refused).body),
            (Flashes{{"error", "Velg selgeren som skal få de nye kundene."}}));
  confirm(one, {{"seller_mode", "en"}, {"seller_id", std::to_string(kari)}});
  // The file said ola for this row; the seller chosen for all takes precedence.
  EXPECT_EQ(customer("I")->integer("assigned_user_id"), kari);
  EXPECT_EQ(customer("J")->integer("assigned_user_id"), kari);
  confirm(preview("navn,selger\nK,ola\n"), {{"seller_mode", "ingen"}});
  EXPECT_TRUE(customer("K")->is_null("assigned_user_id"));

  // A seller chosen for all who is deactivated before the confirmation: nothing is stored and
  // the file waits.
  auto late = preview("navn\nL\n");
  // Following the redirect shows the flash about the saved choices here, so that the list compared
  // below holds only the error.
  admin.follow(
      admin.post(late + "/choices", {{"seller_mode", "en"}, {"seller_id", std::to_string(ola)}}));
  // The choice was valid when it was saved, so the seller has to be checked again at confirmation.
  user_auth::set_user_active(*conn(), ola, false);
  auto a = admin.post(late + "/confirm");
  EXPECT_EQ(a.location(), late);
  EXPECT_EQ(flashes(admin.follow(a).body), (Flashes{{"error", "Selgeren finnes ikke."}}));
  EXPECT_FALSE(customer("L"));
  // The other previews of this test were confirmed and removed, so the one left is the file that
  // waits.
  EXPECT_EQ(count("customer_import_previews"), 1);
}

TEST_F(CustomerImport, ALongFileIsPreviewedAPageAtATimeAndStoredWhole) {
  // Its phone number returns with a country code in the last row of the file, the only duplicate
  // there.
  auto registered = customers::create_customer(*conn(), "Registrert", "400 00 000");
  std::string file = "navn;telefon;selger\n";
  // Kunde i stands in row i + 1, so these fill rows 2 to 450. Odd numbers go to ola and even ones
  // to kari2, and the phones are all different so that no row resembles another.
  for (int i = 1; i <= 449; ++i)
    file += "Kunde " + std::to_string(i) + ";" + std::to_string(50000000 + i) + ";" +
            (i % 2 ? "ola" : "kari2") + "\n";
  file += "Registrert igjen;+47 400 00 000;ola\n"; // row 451, the last
  auto path = preview(file);
  static const std::regex row_number(
      R"re(<tr class="import-[a-z]+">\s*<td class="num">(\d+)</td>)re");
  // Collects the row numbers in the order the page shows them, which is not the order of the file.
  auto numbers = [&](const std::string &body) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), row_number), end; it != end; ++it)
      out.push_back((*it)[1].str());
    return out;
  };
  auto first = numbers(admin.get(path).body);
  // The file has 450 rows, shown as pages of 200, 200 and 50.
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0], "451") << "what needs a look comes first";
  // After the duplicate the rest follow in file order. Page one thus holds 451 and rows 2 to 200,
  // page two rows 201 to 400, and page three rows 401 to 450.
  EXPECT_EQ(first[1], "2");
  auto last = numbers(admin.get(path + "?side=3").body);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.back(), "450");

  auto history_before = count("customer_history");
  EXPECT_EQ(confirm(path),
            (Flashes{{"success", "449 kunder ble importert fra kunder.csv."},
                     {"success", "1 rad som ligner kunder som finnes, ble hoppet over."}}));
  for (int i : {1, 2, 100, 101, 449}) {
    SCOPED_TRACE(i);
    auto c = customer("Kunde " + std::to_string(i));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text("phone"), std::to_string(50000000 + i));
    EXPECT_EQ(c->integer("assigned_user_id"), i % 2 ? ola : kari2);
    EXPECT_GT(c->integer("id"), registered);
  }
  // Each new customer gets two entries, one for the import and one for the assignment, 898 in all.
  // The skipped row gets none.
  EXPECT_EQ(count("customer_history") - history_before, 2 * 449);
  // A customer made afterwards takes the next id.
  auto next = customers::create_customer(*conn(), "Etterpå");
  // This also holds the import to file order: the last new row must have the highest id.
  EXPECT_EQ(next, customer("Kunde 449")->integer("id") + 1);
}

// Both export formats are read back twice, first skipping the duplicates and then updating them,
// and the register must be the same text after each.
TEST_F(CustomerImport, TheExportReadBackChangesNothing) {
  auto db = conn();
  // The values are ones easily damaged on the way: a plus sign first in the phone, a leading zero
  // in the postal code, and a note that starts with "=" and has a line break.
  auto a = customers::create_customer(*db, "Anne Ås", "+47 22 33 44 55", "anne@example.no",
                                      "Gata 1", "0155", "Oslo", "=ikke en formel\n- en liste");
  // A name alone matches nothing in an ordinary file, yet these two rows must also be recognised
  // as registered when the export is read back.
  customers::create_customer(*db, "Bare Navn");
  customers::create_customer(*db, "Bare Navn"); // two of one name, nothing else: both kept apart
  auto c = customers::create_customer(*db, "Carl Zero", "0047 900 00 000", "", "", "0001");
  crm_assignment::assign_customer_to_seller(*db, a, kari2, admin_id);
  customers::archive_customer(*db, c, admin_id);
  // Taken after the assignment and the archiving, since an import that lost either would have to
  // show up as a difference.
  std::string before = register_dump();

  auto csv = admin.get("/customers/export");
  auto xlsx = admin.get("/customers/export.xlsx");
  ASSERT_EQ(csv.status, 200);
  ASSERT_EQ(xlsx.status, 200);
  for (const auto &[file, name] : {std::pair{csv.body, "kunder.csv"}, {xlsx.body, "kunder.xlsx"}}) {
    SCOPED_TRACE(name);
    auto path = preview(file, name);
    auto page = admin.get(path).body;
    EXPECT_TRUE(contains(page, "0 nye kunder"));
    EXPECT_TRUE(contains(page, "4 rader ligner kunder som er registrert"));
    // The headings are quoted as the file writes them, and either letter case is accepted.
    EXPECT_TRUE(contains(page, "Kolonner som ikke blir importert: «registrert», «arkivert»") ||
                contains(page, "Kolonner som ikke blir importert: «Registrert», «Arkivert»"));
    EXPECT_EQ(confirm(path),
              (Flashes{{"success", "4 rader som ligner kunder som finnes, ble hoppet over."}}));
    EXPECT_EQ(register_dump(), before);
    // Updating every customer with its own fields changes nothing either, and notes nothing.
    EXPECT_EQ(
        import(file, name, {{"duplicates", "oppdater"}}),
        (Flashes{{"success", "4 kunder valgt for oppdatering hadde allerede det filen sier."}}));
    EXPECT_EQ(register_dump(), before);
  }
}

TEST_F(CustomerImport, EachSellerGetsOneMailListingTheirNewCustomers) {
  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  // Derives each address from the user name, so that the mails can be looked up by seller below.
  db::execute(*conn(), "UPDATE users SET email = username || '@example.no'");
  // ola is named once by user name and once by display name. Both rows must end up in the same
  // mail, and the row without a seller must cause none.
  auto flashes = import("navn;telefon;postnr;poststed;selger\n"
                        "Siri Berg;900 00 001;0155;Oslo;ola\n"
                        "Tove Ørn;900 00 002;;;Ola Selger\n"
                        "Eva Li;900 00 003;;;kari\n"
                        "Ufordelt Kunde;900 00 004;;;\n");
  EXPECT_EQ(flashes, (Flashes{{"success", "4 kunder ble importert fra kunder.csv."},
                              {"success", "Ola Selger har fått beskjed på e-post."},
                              {"success", "Kari Nordmann har fått beskjed på e-post."}}))
      << "one flash per seller, in id order";
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 2u);
  // Holds pointers into mails, which therefore has to stay alive and unchanged while the map is
  // used. Going by address also makes the order in which the mails arrived irrelevant.
  std::map<std::string, const ReceivedMail *> by_address;
  for (const auto &m : mails) by_address[m.rcpt_tos.at(0)] = &m;
  const auto &to_ola = *by_address.at("ola@example.no");
  EXPECT_EQ(to_ola.subject, "2 nye kunder til deg");
  const std::string &html = to_ola.parts.at(1).body;
  EXPECT_TRUE(contains(html, "Åse Admin har gitt deg 2 kunder."));
  for (const char *name : {"Siri Berg", "Tove Ørn", "0155 Oslo"}) EXPECT_TRUE(contains(html, name));
  // A seller's mail must not list customers given to somebody else.
  EXPECT_FALSE(contains(html, "Eva Li"));
  EXPECT_EQ(by_address.at("kari@example.no")->subject, "1 ny kunde til deg");

  // Without mail set up the customers are imported all the same, and nobody is told by mail.
  db::set_setting(*conn(), "smtp_host", "");
  // No flash about mail is expected either, although the customer does have a seller.
  EXPECT_EQ(import("navn;selger\nPer Post;ola\n"),
            (Flashes{{"success", "1 kunde ble importert fra kunder.csv."}}));
  // Still the two mails from the first import.
  EXPECT_EQ(peer.messages().size(), 2u);
}
