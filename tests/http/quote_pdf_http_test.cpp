// The quote's PDF as the quote page offers it, read back with pdftotext (poppler-utils).
#include "common/files.h"
#include "services/customers.h"
#include "services/letterhead.h"
#include "services/products.h"
#include "services/quote_boilerplate.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/pdf_text.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <cairo.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

// How many pictures the PDF holds (pdfimages -list: two heading lines, then one per picture).
int picture_count(const std::string &pdf) {
  // The pdfimages tool reads a file by path, so the PDF bytes go into a directory made for this
  // call and removed before returning.
  fs::path dir = make_temp_dir("varnik-pdf-");
  files::write_file(dir / "q.pdf", pdf);
  std::string command = "pdfimages -list " + (dir / "q.pdf").string();
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // pclose has waited for the command to end by now, so the file is no longer being read when it
  // goes.
  fs::remove_all(dir);
  // Each output line ends in a newline: a PDF without pictures gives 2 - 2 = 0, one with a logo 3
  // - 2 = 1. If the command can't start or prints nothing, the result is -2, which matches neither
  // count the test expects.
  return static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 2;
}

// Builds a PNG in memory with nothing drawn on it; only its being a valid picture of the given
// size matters to the caller.
std::string png(int width, int height) {
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  std::string out;
  // Cairo hands over the file in chunks. The lambda captures nothing, so that it converts to the
  // plain C callback, and reaches the string through the closure pointer passed last.
  cairo_surface_write_to_png_stream(
      s,
      [](void *c, const unsigned char *d, unsigned int n) {
        static_cast<std::string *>(c)->append(reinterpret_cast<const char *>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// Splits pdftotext output into pages. The tool ends every page with a form feed, the last one too,
// so "A\fB\f" gives "A" and "B". Text after the last form feed is dropped, and text without one
// gives an empty vector.
std::vector<std::string> pages_of(const std::string &text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(text.substr(start, ff - start));
  return pages;
}

// Compares bytes, so case, spacing and UTF-8 letters such as "Ø" must match exactly.
bool has(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

class QuotePdf : public ::testing::Test {
protected:
  void SetUp() override {
    auto db = db::open_connection();
    // The account must exist before the sign-in below. Its name, phone and e-mail are what the PDF
    // later shows for the seller.
    db::execute(*db,
                "UPDATE users SET email = 'ola@fjordhus.no', phone = '934 56 789' WHERE id = ?",
                {create_account("selger", "Ola Selgersen", "passord123")});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // session.
    ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
    customer = customers::create_customer(*db, "Kåre Ødegård", "900 00 000", "kare@example.no",
                                          "Fjellveien 1", "2600", "Lillehammer");
    db::set_setting(*db, "company_name", "Fjordhus Bygg AS");
    db::set_setting(*db, "letterhead_address", "Storgata 5\n2609 Lillehammer");
    db::set_setting(*db, "letterhead_org_no", "912 345 678");
    db::set_setting(*db, "letterhead_phone", "61 00 00 00");
    db::set_setting(*db, "letterhead_email", "post@fjordhus.no");
    db::set_setting(*db, "letterhead_bank_account", "1234.56.78903");
  }

  // Posts a quote with the rows (description, quantity, price, product id); returns its path.
  std::string create(const std::vector<std::array<std::string, 4>> &rows) {
    // These values come back in other shapes: the date 2026-03-01 is looked for as "01.03.2026",
    // and the note in both the PDF and the mail text.
    Fields f{{"customer_id", std::to_string(customer)},
             {"quote_date", "2026-03-01"},
             {"valid_until", "2026-03-31"},
             {"notes", "Levering uke 14."}};
    // The four lists are matched by position, so each row adds to all of them, even when its
    // product id is empty. Leaving out the empty one would shift the ids of later rows.
    for (const auto &r : rows) {
      f.emplace_back("description[]", r[0]);
      f.emplace_back("quantity[]", r[1]);
      f.emplace_back("unit_price[]", r[2]);
      f.emplace_back("product_id[]", r[3]);
    }
    auto a = seller.post("/quotes/new", f);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(a.status, 302) << a.body;
    seller.follow(a); // the flash is shown and gone
    return a.location();
  }

  // Must stay above seller: members are built in order of declaration, and seller's initialiser
  // reads the port.
  TestServer server;
  Browser seller{server.port};
  std::int64_t customer = 0;
};

} // namespace

TEST_F(QuotePdf, TheQuotePageOffersAPdfWithEverythingTheQuoteSays) {
  auto db = db::open_connection();
  quote_boilerplate::save_boilerplate(*db, "hustype_standard",
                                      "Prisen inkluderer frakt.\nTilbudet gjelder i 30 dager.");
  auto hytte = products::create_product(
      *db, {.group_name = "Hytte", .model_name = "Fjellro", .unit_price = "850000"});
  // The row's price differs from the product's 850000 on purpose: the PDF must show the 1 250
  // 000,00 typed in the quote.
  std::string path =
      create({{"Hytte Fjellro med båtnaust", "1", "1250000", std::to_string(hytte)}});
  EXPECT_TRUE(has(seller.get(path).body, "href=\"" + path + "/pdf\""));

  auto a = seller.get(path + "/pdf");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/pdf");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"Tilbud-T-2026-0001.pdf\"");
  std::string text = pdf_text(a.body);
  for (const char *expected : {"Fjordhus Bygg AS",
                               "Storgata 5",
                               "Org.nr. 912 345 678",
                               "Telefon 61 00 00 00",
                               "post@fjordhus.no",
                               "Tilbudsnummer: T-2026-0001",
                               "01.03.2026",
                               "31.03.2026",
                               "Kåre Ødegård",
                               "2600 Lillehammer",
                               "Hytte Fjellro med båtnaust",
                               "Fjellro",
                               "1 250 000,00 NOK",
                               "Totalt (NOK)",
                               "Levering uke 14.",
                               "Prisen inkluderer frakt.",
                               "Tilbudet gjelder i 30 dager.",
                               "Ola Selgersen",
                               "Telefon 934 56 789",
                               "ola@fjordhus.no",
                               "Aksept av tilbud",
                               "Sted",
                               "Dato",
                               "Underskrift",
                               "Kontonr. 1234.56.78903",
                               "Side 1 av 1"}) {
    SCOPED_TRACE(expected);
    EXPECT_TRUE(has(text, expected)) << text;
  }
  EXPECT_FALSE(has(text, "mva")) << "no tax is computed: the PDF says what the page says";

  // Counting before the logo is saved gives a baseline of 0, so the 1 below can only be the logo.
  // The same quote is fetched both times, which shows that the logo is taken in when the PDF is
  // requested.
  EXPECT_EQ(picture_count(a.body), 0);
  letterhead::save_logo(*db, png(400, 100));
  EXPECT_EQ(picture_count(seller.get(path + "/pdf").body), 1) << "the logo is printed";

  EXPECT_EQ(seller.get("/quotes/999/pdf").status, 404);
  // A new browser carries no session cookie, so it gets a redirect where the seller gets the PDF.
  Browser stranger{server.port};
  EXPECT_EQ(stranger.get(path + "/pdf").status, 302) << "signed in only";
}

TEST_F(QuotePdf, ALongQuoteGoesOnOverPagesWithTheTableHeadOnEach) {
  std::vector<std::array<std::string, 4>> rows;
  // The colon after the number keeps the search for "Linje 1:" from being met by "Linje 10:".
  for (int i = 1; i <= 60; ++i)
    rows.push_back(
        {"Linje " + std::to_string(i) + ": bjelkelag, gulvåser og isolasjon", "2", "1000", ""});
  std::string text = pdf_text(seller.get(create(rows) + "/pdf").body);
  auto pages = pages_of(text);
  // Fatal, because pages[1] is read below.
  ASSERT_GE(pages.size(), 3u) << text;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // The total comes from the pages counted in the text, so with three pages the first must say
    // "Side 1 av 3".
    std::string of = "Side " + std::to_string(i + 1) + " av " + std::to_string(pages.size());
    EXPECT_TRUE(has(pages[i], of));
    // A page may hold only what follows the table, such as the totals, and then needs no table
    // head.
    bool has_lines = has(pages[i], "Linje ");
    if (has_lines) {
      EXPECT_TRUE(has(pages[i], "Beskrivelse")) << "the table head on every page with lines";
    }
  }
  // The loop asks for a head only where it finds lines; this demands one on the second page
  // regardless.
  EXPECT_TRUE(has(pages[1], "Beskrivelse"));
  for (int i = 1; i <= 60; ++i) {
    EXPECT_TRUE(has(text, "Linje " + std::to_string(i) + ":")) << i;
  }
  // 60 rows of 2 at 1000 each make 120 000.
  EXPECT_TRUE(has(text, "120 000,00"));
}

namespace {

// The four forms of one quote as the customer and the seller see them.
struct QuoteForms {
  // The two PDF members hold extracted text, while page and mail_html hold raw HTML.
  std::string page, pdf, mail_text, mail_html, mail_pdf;
};

class SameQuoteEverywhere : public QuotePdf {
protected:
  void SetUp() override {
    QuotePdf::SetUp();
    auto db = db::open_connection();
    use_smtp_peer(*db, peer);
    // Saved before any quote is created, so it is the standard text the tests' quotes start with.
    quote_boilerplate::save_boilerplate(*db, "hustype_standard", "Frakt er inkludert.");
  }

  // The page, the PDF and both parts of a mail sent now (with the PDF it carries).
  QuoteForms forms(const std::string &path, const std::string &message = "") {
    // Each call really sends a mail, after fetching the page and PDF. The first call therefore
    // also turns the quote into a sent one, and a second call shows it as it stands after sending.
    QuoteForms f;
    f.page = seller.get(path).body;
    f.pdf = pdf_text(seller.get(path + "/pdf").body);
    auto a = seller.post(path + "/email", {{"to_email", "kare@example.no"}, {"message", message}});
    EXPECT_EQ(a.status, 302) << a.body;
    // The peer keeps earlier mails, and a test may call this twice, so the newest one is taken
    // from the back.
    auto mails = peer.messages();
    // Checked before the parts are indexed. On failure the mail members stay empty, so any text
    // expected in them is reported missing as well.
    if (mails.empty() || mails.back().parts.size() != 3) {
      ADD_FAILURE() << "no mail with text, HTML and PDF";
      return f;
    }
    f.mail_text = mails.back().parts[0].body;
    f.mail_html = mails.back().parts[1].body;
    f.mail_pdf = pdf_text(mails.back().parts[2].body);
    return f;
  }

  // Every form says each of the texts, and none says any of the others.
  void expect_everywhere(const QuoteForms &f, const std::vector<std::string> &said,
                         const std::vector<std::string> &unsaid = {}) {
    // The names decay to const char*, which gives all five pairs one type, as the braced list
    // needs.
    for (const auto &[name, body] :
         {std::pair{"page", f.page}, std::pair{"pdf", f.pdf}, std::pair{"mail text", f.mail_text},
          std::pair{"mail html", f.mail_html}, std::pair{"mail pdf", f.mail_pdf}}) {
      SCOPED_TRACE(name);
      for (const auto &text : said) EXPECT_TRUE(has(body, text)) << text << "\n" << body;
      for (const auto &text : unsaid) EXPECT_FALSE(has(body, text)) << text << "\n" << body;
    }
  }

  SmtpPeer peer;
};

} // namespace

TEST_F(SameQuoteEverywhere, ASentQuoteKeepsItsTextAndProductInEveryForm) {
  auto db = db::open_connection();
  auto hytte = products::create_product(
      *db, {.group_name = "Hytte", .model_name = "Fjellro", .size = "96", .unit_price = "850000"});
  std::string path = create({{"Fjellro 96", "1", "850 000", std::to_string(hytte)}});
  forms(path); // sent: from now on it is what the customer got

  // Everything the quote was built from changes here: the standard text and the product's group,
  // name and price. The sent quote must show none of it.
  quote_boilerplate::save_boilerplate(*db, "hustype_standard", "Ny standardtekst.");
  products::update_product(*db, hytte,
                           {.group_name = "Tilbehør", .model_name = "Lyngtun", .unit_price = "1"});
  expect_everywhere(forms(path),
                    {"Frakt er inkludert.", "Fjellro 96", "850 000,00 NOK", "Kåre Ødegård",
                     "2600 Lillehammer", "Totalt (NOK)"},
                    {"Ny standardtekst.", "Lyngtun", "mva"});
}

TEST_F(SameQuoteEverywhere, AEuroQuoteShowsEuroOnEveryLineAndTheSameTotal) {
  auto db = db::open_connection();
  auto kit = products::create_product(*db, {.group_name = "Byggesett-Hus",
                                            .model_name = "Fjellro",
                                            .unit_price = "144500.5",
                                            .currency = "EUR"});
  // The comma and the space are typed as a user would, while the product stores 144500.5. With a
  // single row of quantity 1, the line and the total are the same amount.
  std::string path = create({{"Fjellro", "1", "144 500,50", std::to_string(kit)}});
  expect_everywhere(forms(path), {"144 500,50 EUR", "Totalt (EUR)", "Frakt er inkludert."},
                    {"NOK", "mva"});
}

TEST_F(SameQuoteEverywhere, AHouseWithItsShingleAddOnIsOneHouse) {
  auto db = db::open_connection();
  auto house = products::create_product(*db, {.group_name = "Hus",
                                              .model_name = "Lyngtun",
                                              .unit_price = "2500000",
                                              .shingel_addon_price = "45000"});
  std::string id = std::to_string(house);
  // The suffix ":shingel" ties the second row to the house as its add-on. Both rows then count as
  // one house, which keeps the standard text, and the total is 2 500 000 + 45 000 = 2 545 000.
  std::string path = create({{"Lyngtun", "1", "2 500 000", id},
                             {"Shingeltillegg, Lyngtun", "1", "45 000", id + ":shingel"}});
  expect_everywhere(forms(path), {"Frakt er inkludert.", "2 545 000,00 NOK"});

  // Two houses are not one: no standard text.
  auto other = products::create_product(
      *db, {.group_name = "Hus", .model_name = "Fjellro", .unit_price = "2000000"});
  // Two different products this time: 2 500 000 + 2 000 000 = 4 500 000.
  std::string two =
      create({{"Lyngtun", "1", "2500000", id}, {"Fjellro", "1", "2000000", std::to_string(other)}});
  expect_everywhere(forms(two), {"4 500 000,00 NOK"}, {"Frakt er inkludert."});
}

TEST_F(SameQuoteEverywhere, TheMailTextKeepsLinesAndCellsAndGreetsOnce) {
  auto db = db::open_connection();
  auto kit = products::create_product(*db, {.group_name = "Byggesett-Hus",
                                            .model_name = "Fjellro",
                                            .size = "96",
                                            .delivery_form = "Byggesett",
                                            .unit_price = "850000"});
  std::string path = create({{"Fjellro 96 med båtnaust", "2", "850000", std::to_string(kit)}});

  std::string text = forms(path, "Hei Tove!\nTakk for sist.\nBjørn").mail_text;
  EXPECT_TRUE(text.starts_with("Hei Tove!\nTakk for sist.\nBjørn\n")) << text;
  // One table row becomes one line with " | " between cells: description with model, size and
  // delivery form in brackets, quantity, unit price, and 2 × 850 000 = 1 700 000.
  EXPECT_TRUE(has(text, "Fjellro 96 med båtnaust (Fjellro 96 - Byggesett) | 2 | 850 000,00 NOK | "
                        "1 700 000,00 NOK\n"))
      << text;
  EXPECT_TRUE(has(text, "Levering uke 14.\n"));
  EXPECT_FALSE(has(text, "hilsen")) << "the seller's message carries the greeting";

  // The same quote mailed without a message gets the default greeting, signed with the account's
  // name and the company name from the settings.
  std::string plain = forms(path).mail_text;
  EXPECT_TRUE(has(plain, "Med vennlig hilsen\nOla Selgersen\nFjordhus Bygg AS\n")) << plain;
}
