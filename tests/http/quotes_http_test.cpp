/*
 * Drives the quote pages of a running server over HTTP as a signed-in seller, then checks the
 * answers against the returned HTML, the redirects and what the services read back from the
 * database. The fixture starts the server, signs in and creates one customer; its helpers build a
 * posted form, submit it and hand back the new quote's id. Success shows as a redirect with a
 * message on the next page, refusal as status 200 with the form again. Because messages wait for
 * the next page and quote numbers count upwards, the order of requests within a test matters.
 * Tests that mail a quote first point the stored settings at a local SMTP peer.
 */
#include "services/customers.h"
#include "services/products.h"
#include "services/quote_boilerplate.h"
#include "services/quotes.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"

#include <array>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>

using namespace varnik;
using namespace varnik::test;
using Flashes = std::vector<std::pair<std::string, std::string>>;

namespace {

// The whole message is compared, so it must match the server's text letter for letter. It is
// expected only while no SMTP settings have been stored.
constexpr const char *kNotConfigured =
    "E-postutsending er ikke satt opp. Gå til Innstillinger og fyll ut SMTP-oppsett.";

// Fixture behind every test here. GoogleTest builds a new object for each test, so the sign-in and
// the customer are set up anew each time.
class QuotePages : public ::testing::Test {
protected:
  // The account has to exist before the sign-in, and a sign-in that works answers with a redirect.
  // The customer's name and address and the company name are what later tests look for on the
  // pages.
  void SetUp() override {
    create_account("selger", "Selger", "passord123");
    ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
    customer = customers::create_customer(*conn(), "Kari Nordmann", "900 00 000", "kari@example.no",
                                          "Fjellveien 1", "2600", "Lillehammer");
    db::set_setting(*conn(), "company_name", "Fjordhus Bygg");
  }

  // Each call opens a connection of its own. In an argument such as *conn() it lives until the end
  // of that full expression, so no reference to it may be kept beyond the statement.
  std::unique_ptr<db::Connection> conn() { return db::open_connection(); }

  // The price is passed on as text, so a test can store it in the notation a seller would type,
  // for example "125 000,50". Currency is left unset, and the editor then shows such a product in
  // NOK.
  std::int64_t product(const std::string &group, const std::string &model,
                       const std::string &price) {
    return products::create_product(
        *conn(), {.group_name = group, .model_name = model, .unit_price = price});
  }

  // A table name cannot be a bound parameter, so it is joined into the SQL; callers pass literals.
  // COUNT gives one row even for an empty table, which is why the result is dereferenced straight
  // away.
  std::int64_t count(const char *table) {
    return db::query_one(*conn(), std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
  }

  // A form with the quote fields and the given line rows (description, quantity, price,
  // product id).
  Fields form(const std::vector<std::array<std::string, 4>> &rows,
              const std::string &date = "2025-03-01") {
    // customer_id must stay first: several tests change the customer by writing to element 0 of
    // the returned list.
    Fields f{{"customer_id", std::to_string(customer)},
             {"quote_date", date},
             {"valid_until", "2025-03-31"},
             {"notes", ""}};
    // Every row sends all four fields, blank ones too, so the nth value of each repeated name
    // belongs to the nth row. Leaving out a blank quantity would shift later quantities up to the
    // wrong line.
    for (const auto &r : rows) {
      f.emplace_back("product_id[]", r[3]);
      f.emplace_back("description[]", r[0]);
      f.emplace_back("quantity[]", r[1]);
      f.emplace_back("unit_price[]", r[2]);
    }
    return f;
  }

  // Tests append "/edit", "/email", "/status" or "/delete" to this path to reach a quote's
  // actions.
  std::string view_path(std::int64_t id) { return "/quotes/" + std::to_string(id); }

  // Posts a quote that must be created; returns its id.
  std::int64_t create(const Fields &fields) {
    // The checks here are EXPECT and ADD_FAILURE because the ASSERT macros cannot be used in a
    // function that returns a value. After a failed redirect the caller gets 0 and carries on.
    auto a = seller.post("/quotes/new", fields);
    EXPECT_EQ(a.status, 302) << a.body;
    static const std::regex re(R"(^/quotes/(\d+)$)");
    std::smatch m;
    // The match results point into this string, so it needs a name and must outlive them.
    std::string location = a.location();
    if (!std::regex_match(location, m, re)) {
      ADD_FAILURE() << "redirected to " << location;
      return 0;
    }
    // Following the redirect also uses up the success message. Otherwise it would turn up on the
    // next page opened, where tests compare the list of messages exactly.
    EXPECT_EQ(flashes(seller.follow(a).body).at(0).first, "success");
    return std::stoll(m[1].str());
  }

  // Must be declared before the browser, since members are initialised in declaration order and
  // the browser reads the server's port.
  TestServer server;
  Browser seller{server.port};
  std::int64_t customer = 0;
  // The smallest valid quote: one free-text line without a product, worth 1000 in total.
  const std::vector<std::array<std::string, 4>> one_row{{"Grunnarbeid", "1", "1000", ""}};
};

// Plain substring search, so a short text may match anywhere on the page. Where the place matters,
// callers include the surrounding markup, as in ">Utkast</span>".
bool has(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

TEST_F(QuotePages, CreatedQuoteIsListedAndShownAsADocumentWithItsTotal) {
  // The total is 2 × 100 + 1 × 50.5 = 250.50, shown as "250,50". The two rows also cover both ways
  // of naming no product, an empty id and "0".
  auto a = seller.post("/quotes/new",
                       form({{"Lyngtun 124", "2", "100", ""}, {"Frakt", "1", "50.5", "0"}}));
  ASSERT_EQ(a.status, 302);
  auto page = seller.follow(a);
  EXPECT_EQ(flashes(page.body), (Flashes{{"success", "Tilbud T-2025-0001 ble opprettet."}}));

  // The list and the quote's own page must agree on number, total, customer and date; the posted
  // 2025-03-01 is written as 01.03.2025.
  for (const auto &[name, body] :
       {std::pair{"list", seller.get("/quotes").body}, std::pair{"quote", page.body}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has(body, "T-2025-0001"));
    EXPECT_TRUE(has(body, "250,50"));
    EXPECT_TRUE(has(body, "Kari Nordmann"));
    EXPECT_TRUE(has(body, "01.03.2025"));
  }
  // These belong to the document alone: sender, address, validity date and the amount of each
  // line, 200,00 and 50,50.
  for (const char *text : {"Fjordhus Bygg", "Fjellveien 1", "2600 Lillehammer", "kari@example.no",
                           "31.03.2025", "200,00", "50,50", "data-print"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(has(page.body, text));
  }
  EXPECT_FALSE(has(page.body, "<script>"));

  auto missing = seller.get("/quotes/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Tilbudet finnes ikke.");
}

TEST_F(QuotePages, LineRowsAreReadByPosition) {
  auto hus = product("Hus", "Lyngtun", "2500000");
  // The second row has no description, yet its quantity 3 and price 999 must be dropped with it.
  // If only the description vanished, "Befaring" would get 3 and 999 instead of its own 2 and the
  // default 0.
  auto id = create(form({{"  Lyngtun  ", "", "", std::to_string(hus)},
                         {"", "3", "999", std::to_string(hus)},
                         {"Befaring", "2", "", "0"},
                         {"Tegninger", "", "1500", ""}}));
  auto q = quotes::get_quote(*conn(), id);
  // Has to stop the test on failure, because the loop below indexes three lines.
  ASSERT_EQ(q.lines.size(), 3u) << "the row without a description is dropped";
  struct Expected {
    const char *description;
    double quantity, price;
    // True when the stored line must have no product. The posted ids "0" and "" both end up as
    // null, while a real id is kept.
    bool free_text;
  } expected[] = {{"Lyngtun", 1, 0, false}, {"Befaring", 2, 0, true}, {"Tegninger", 1, 1500, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].description);
    EXPECT_EQ(q.lines[i].text("description"), expected[i].description);
    EXPECT_EQ(q.lines[i].real("quantity"), expected[i].quantity);
    EXPECT_EQ(q.lines[i].real("unit_price"), expected[i].price);
    EXPECT_EQ(q.lines[i].is_null("product_id"), expected[i].free_text);
  }

  // Shorter quantity and price lists give the defaults; absent valid_until and notes are none.
  auto a = seller.post("/quotes/new", {{"customer_id", std::to_string(customer)},
                                       {"quote_date", "2025-04-01"},
                                       {"description[]", "A"},
                                       {"description[]", "B"},
                                       {"quantity[]", "4"},
                                       {"unit_price[]", "10"}});
  ASSERT_EQ(a.status, 302);
  // The list comes newest first, so element 0 is the quote just posted. Other tests rely on the
  // same order.
  auto short_lists = quotes::get_quote(*conn(), quotes::list_quotes(*conn())[0].integer("id"));
  ASSERT_EQ(short_lists.lines.size(), 2u);
  // Line B has no second quantity or price to pair with, so it gets quantity 1 and price 0; the 4
  // and the 10 belong to line A.
  EXPECT_EQ(short_lists.lines[1].real("quantity"), 1);
  EXPECT_EQ(short_lists.lines[1].real("unit_price"), 0);
  EXPECT_TRUE(short_lists.quote->is_null("valid_until"));
  EXPECT_EQ(short_lists.quote->text("notes"), "");
}

TEST_F(QuotePages, RefusedFormsAreReportedInOrderAndUseNoNumber) {
  // Works on a copy of the form. All fields of that name are removed first, so a given value
  // replaces the old one and nullopt leaves the field out altogether.
  auto with = [&](Fields f, const std::string &name, std::optional<std::string> value) {
    std::erase_if(f, [&](const auto &p) { return p.first == name; });
    if (value) f.emplace_back(name, *value);
    return f;
  };
  auto bad_product = form({{"Hytte", "1", "1", "abc"}});
  // Several cases carry a second fault, and the expected message shows which check comes first.
  // The unreadable product id is reported ahead of the missing customer, the customer ahead of the
  // empty date, and the date ahead of the missing lines.
  struct Case {
    const char *name;
    Fields fields;
    std::string message; // a part of the flash
  } cases[] = {
      {"product id not a whole number, customer missing too",
       with(bad_product, "customer_id", std::nullopt), "abc"},
      {"customer missing", with(form(one_row, ""), "customer_id", std::nullopt), "Velg en kunde."},
      {"customer not a number", with(form(one_row), "customer_id", "kari"), "kari"},
      {"date missing", with(form({{"", "", "", ""}}), "quote_date", std::nullopt), "tilbudsdato"},
      {"no row with a description", form({{"", "2", "100", ""}, {"  ", "", "", "1"}}),
       "Tilbudet må ha minst én linje."},
      {"date does not read", form(one_row, "1. mars 2025"), "1. mars 2025"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = seller.post("/quotes/new", c.fields);
    EXPECT_EQ(a.status, 200);
    auto f = flashes(a.body);
    // One message only: checking stops at the first fault instead of collecting them all.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, "error");
    EXPECT_TRUE(has(f[0].second, c.message)) << f[0].second;
    EXPECT_TRUE(has(a.body, "name=\"description[]\"")) << "the form again";
  }
  EXPECT_EQ(count("quotes"), 0);

  // A quantity that is no number: the form again, nothing stored, the number gone for good.
  auto comma = seller.post("/quotes/new", form({{"Hytte", "1,5 stk", "100", ""}}));
  EXPECT_EQ(comma.status, 200);
  EXPECT_TRUE(has(flashes(comma.body).at(0).second, "1,5 stk"));
  // A customer that does not exist: the database refuses it, the request fails.
  auto unknown = form(one_row);
  // Only one customer has been created in this test, so an id 50 higher belongs to nobody. The
  // form itself reads well, and the refusal comes only when the quote is stored.
  unknown[0].second = std::to_string(customer + 50);
  EXPECT_EQ(seller.post("/quotes/new", unknown).status, 500);
  EXPECT_EQ(count("quotes"), 0);
  EXPECT_EQ(count("quote_lines"), 0);

  // The number is 0003 because the unreadable quantity and the unknown customer each used one up.
  // The six forms refused in the loop drew none, or the number would be higher.
  auto a = seller.post("/quotes/new", form(one_row));
  EXPECT_EQ(flashes(seller.follow(a).body),
            (Flashes{{"success", "Tilbud T-2025-0003 ble opprettet."}}));
}

TEST_F(QuotePages, NewQuotePageIsPrefilledFromTheAddress) {
  auto hytte = product("Hytte", "Fjellro", "850000");
  // Both are archived before the page is opened. The customer must not appear at all, while the
  // product may still be named by its id in the address.
  customers::archive_customer(*conn(), customers::create_customer(*conn(), "Arkivert Kunde"));
  products::archive_product(*conn(), hytte);

  auto page = seller.get("/quotes/new?customer_id=" + std::to_string(customer) +
                         "&product_id=" + std::to_string(hytte));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Valgt: <strong>Kari Nordmann</strong>"));
  EXPECT_TRUE(has(page.body, "name=\"customer_id\" value=\"" + std::to_string(customer) + "\""));
  EXPECT_FALSE(has(page.body, "Arkivert Kunde"));
  EXPECT_TRUE(has(page.body, "value=\"Fjellro\""));
  // A whole amount is written without decimals but with a space between thousands: 850000 becomes
  // "850 000".
  EXPECT_TRUE(has(page.body, "value=\"850 000\""));
  EXPECT_TRUE(has(page.body, "<option value=\"" + std::to_string(hytte) +
                                 "\" data-name=\"Fjellro\" "
                                 "data-price=\"850 000\" data-currency=\"NOK\" selected>"));
  EXPECT_TRUE(has(page.body, "value=\"" + quotes::today() + "\""));
  EXPECT_TRUE(has(page.body, "value=\"" + quotes::default_valid_until() + "\""));

  // An unknown id, ids that are not numbers and no query at all must each give the ordinary empty
  // editor, not an error page.
  for (const char *query : {"?product_id=999", "?product_id=abc&customer_id=x", ""}) {
    SCOPED_TRACE(query);
    auto plain = seller.get(std::string("/quotes/new") + query);
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(has(plain.body, " selected>")) << "nothing chosen in advance";
    EXPECT_FALSE(has(plain.body, "Valgt:"));
    EXPECT_FALSE(has(plain.body, "Fjellro")) << "archived products are offered only as prefill";
  }
}

// Prices and quantities reach the editor's fields as Norwegians type them (and read back the
// same), and the quote document in plain digits, never as an exponent.
TEST_F(QuotePages, NumbersAreWrittenAsTheyAreTypedInTheEditorAndOnTheQuote) {
  // The same typed text serves twice: as a product price, which the editor shows as field, and as
  // a line quantity, which the quote shows as quantity. So "1234.5" becomes "1 234,50" as money
  // but "1234,5" as a count.
  struct Case {
    const char *typed, *field, *quantity;
  } cases[] = {{"0.1", "0,10", "0,1"},
               {"1234.5", "1 234,50", "1234,5"},
               {"2500000", "2 500 000", "2500000"},
               {"125 000,50", "125 000,50", "125000,5"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    auto id = std::to_string(product("Hus", std::string("M") + c.typed, c.typed));
    auto editor = seller.get("/quotes/new?product_id=" + id).body;
    EXPECT_TRUE(has(editor, std::string("name=\"unit_price[]\" value=\"") + c.field + "\""));
    EXPECT_TRUE(has(editor, std::string("data-price=\"") + c.field + "\""));
    // Default formatting of a double keeps six significant digits and would turn 2500000 into
    // 2.5e+06, which this search would find.
    EXPECT_FALSE(has(editor, "e+"));
    EXPECT_FALSE(has(editor, "pattern=")) << "no browser pattern that answers in English";

    // Here the typed number is posted as the quantity, with a price of 1, so the quantity cell is
    // what carries it.
    auto quote = seller.get(view_path(create(form({{"Linje", c.typed, "1", ""}})))).body;
    EXPECT_TRUE(has(quote, std::string("<td class=\"num\">") + c.quantity + "</td>"));
    EXPECT_FALSE(has(quote, "e+"));
  }
}

// Money and quantities as typed in the quote editor: what it stores, or refuses in Norwegian. A
// line may be negative: a discount.
TEST_F(QuotePages, TheEditorReadsMoneyAsNorwegiansTypeIt) {
  // Accepted are a comma or a point as decimal mark, ordinary or non-breaking spaces between
  // thousands, and a minus sign. For "2,5" and "125 000,50" the total is 2.5 × 125000.50 =
  // 312501.25. Exponents, "inf", amounts above the limit and the mixed form "7,500.00" are
  // refused.
  struct Case {
    std::string quantity, price;
    std::optional<double> total; // no value: refused
  } cases[] = {{"1", "7 500,00", 7500},         {"2,5", "125 000,50", 312501.25},
               {"1", "125000.5", 125000.5},     {"1", "2\u00a0500\u00a0000,50", 2500000.5},
               {"1", "-5 000", -5000},          {"1", "1e300", std::nullopt},
               {"1e3", "1", std::nullopt},      {"1", "1 000 000 001", std::nullopt},
               {"1", "7,500.00", std::nullopt}, {"1", "inf", std::nullopt}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quantity + " × " + c.price);
    // Accepted cases stay stored as the loop goes on, so a refusal is measured against the count
    // just before it, not against zero.
    auto before = count("quotes");
    auto a = seller.post("/quotes/new", form({{"Linje", c.quantity, c.price, ""}}));
    if (!c.total) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(flashes(a.body).at(0).first, "error");
      EXPECT_EQ(count("quotes"), before);
      continue;
    }
    // The message after the check is evaluated only when the check fails. That matters because a
    // redirect's body need not hold any message, and at(0) throws on an empty list.
    ASSERT_EQ(a.status, 302) << flashes(a.body).at(0).second;
    // Fetches the next page only to use up the success message, so that a refused case later in
    // the loop finds its own error first.
    seller.follow(a);
    EXPECT_DOUBLE_EQ(quotes::list_quotes(*conn())[0].real("total"), *c.total);
  }
  // One above the highest amount allowed. The answer quotes the number as it was typed, spaces
  // included.
  auto huge = seller.post("/quotes/new", form({{"Linje", "1", "1 000 000 001", ""}}));
  EXPECT_EQ(flashes(huge.body),
            (Flashes{{"error", "«1 000 000 001» er for stort. Beløp og antall kan være høyst "
                               "1 000 000 000."}}));
}

TEST_F(QuotePages, AQuoteHasAtMostTwoHundredLinesOfTwoThousandCharacters) {
  // Exactly at both limits at once: 200 lines, the first of them 2000 characters long. This quote
  // must be accepted.
  std::vector<std::array<std::string, 4>> rows(200, {"Linje", "1", "10", ""});
  rows[0][0] = std::string(2000, 'a');
  auto id = create(form(rows));
  EXPECT_EQ(quotes::get_quote(*conn(), id).lines.size(), 200u);

  // One more line makes 201, and the message gives that count.
  rows.push_back({"Én til", "1", "10", ""});
  auto too_many = seller.post("/quotes/new", form(rows));
  EXPECT_EQ(too_many.status, 200);
  EXPECT_EQ(flashes(too_many.body),
            (Flashes{{"error", "Et tilbud kan ha høyst 200 linjer. Dette har 201."}}));

  auto too_long = seller.post("/quotes/new", form({{"Grunnarbeid", "1", "1", ""},
                                                   {std::string(2000, 'a') + "å", "1", "1", ""}}));
  EXPECT_EQ(
      flashes(too_long.body),
      (Flashes{{"error", "Teksten i linje 2 er for lang. En linje kan ha høyst 2 000 tegn."}}));
  // Only the quote at the limits was stored; neither refused form left anything behind.
  EXPECT_EQ(count("quotes"), 1);
  EXPECT_EQ(quotes::list_quotes(*conn())[0].text("quote_no"), "T-2025-0001")
      << "a refused quote draws no number";
}

TEST_F(QuotePages, StandardTextGoesWithASingleHouseTypeLineOnly) {
  quote_boilerplate::save_boilerplate(*conn(), "hustype_standard", "Frakt er inkludert.");
  auto hytte = std::to_string(product("Hytte", "Fjellro", "850000"));
  // Three quotes that differ only in their lines: the product alone, the product plus a free line,
  // and the same wording without a product id. Only the first gets the standard text, so the link
  // to the product decides, not the description.
  auto single = create(form({{"Fjellro", "1", "850000", hytte}}));
  auto with_free = create(form({{"Fjellro", "1", "850000", hytte}, {"Frakt", "1", "5000", ""}}));
  auto free_only = create(form({{"Fjellro", "1", "850000", ""}}));

  EXPECT_TRUE(has(seller.get(view_path(single)).body, "Frakt er inkludert."));
  EXPECT_FALSE(has(seller.get(view_path(with_free)).body, "Frakt er inkludert."));
  EXPECT_FALSE(has(seller.get(view_path(free_only)).body, "Frakt er inkludert."));

  // The quote keeps the text and the group it was made with.
  products::update_product(*conn(), std::stoll(hytte),
                           {.group_name = "Tilbehør", .model_name = "Fjellro"});
  quote_boilerplate::save_boilerplate(*conn(), "hustype_standard", "Ny tekst.");
  auto page = seller.get(view_path(single)).body;
  EXPECT_TRUE(has(page, "Frakt er inkludert."));
  EXPECT_FALSE(has(page, "Ny tekst."));
}

TEST_F(QuotePages, MailingChecksTheAddressAndTheSettingsThenSends) {
  quote_boilerplate::save_boilerplate(*conn(), "hustype_standard", "Frakt er inkludert.");
  auto hytte = std::to_string(product("Hytte", "Fjellro", "850000"));
  auto id = create(form({{"Fjellro", "1", "850000", hytte}}));
  std::string mail_path = view_path(id) + "/email";

  // A blank address is refused before the quote is looked up, also for a quote that does not
  // exist (whose page then answers 404 and leaves the message for the next page).
  for (const auto &path : {mail_path, std::string("/quotes/999/email")}) {
    SCOPED_TRACE(path);
    auto a = seller.post(path, {{"to_email", "   "}});
    EXPECT_EQ(a.status, 302);
    // Cuts off "/email", which is six characters, leaving the path of the quote's own page.
    EXPECT_EQ(a.location(), path.substr(0, path.size() - 6));
    EXPECT_EQ(flashes(seller.get(view_path(id)).body),
              (Flashes{{"error", "Skriv inn en e-postadresse."}}));
  }
  // With an address filled in, the quote is looked up, and only then does the missing one give a
  // 404.
  EXPECT_EQ(seller.post("/quotes/999/email", {{"to_email", "a@example.no"}}).status, 404);

  // A mail that does not go out changes nothing and gives the form back as it was typed.
  auto a = seller.post(mail_path, {{"to_email", "kunde@example.no"}, {"message", "Hei & takk"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(flashes(a.body), (Flashes{{"error", kNotConfigured}}));
  EXPECT_TRUE(has(a.body, "value=\"kunde@example.no\""));
  // The ampersand typed in the message comes back as an entity, so the field shows what the seller
  // wrote without it being read as markup.
  EXPECT_TRUE(has(a.body, ">Hei &amp; takk</textarea>"));
  EXPECT_EQ(quotes::get_quote(*conn(), id).quote->text("status"), "Utkast");
  EXPECT_TRUE(quotes::list_mailings(*conn(), id).empty());

  // The peer must stay alive for as long as the test mails, since the stored settings point to it
  // from here on.
  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  // The address is posted with spaces around it; both the recipient and the success message must
  // have it trimmed.
  a = seller.post(mail_path, {{"to_email", "  kunde@example.no "}, {"message", " Hei Kari!\n"}});
  EXPECT_EQ(a.location(), view_path(id));
  EXPECT_EQ(flashes(seller.follow(a).body),
            (Flashes{{"success", "Tilbudet ble sendt på e-post til kunde@example.no."}}));
  auto mails = peer.messages();
  // Everything below reads the first mail, so the test stops here if none or more than one
  // arrived.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"kunde@example.no"});
  EXPECT_EQ(mails[0].subject, "Tilbud T-2025-0001 fra Fjordhus Bygg");
  // The text and the HTML are two versions of the same content, with the PDF attached beside them.
  // The leaves give the part order used below: 0 is plain text, 1 is HTML and 2 is the PDF.
  EXPECT_EQ(mails[0].tree,
            "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)");
  ASSERT_EQ(mails[0].parts.size(), 3u);
  EXPECT_EQ(mails[0].parts[2].filename, "Tilbud-T-2025-0001.pdf");
  EXPECT_TRUE(mails[0].parts[2].body.starts_with("%PDF-")) << "the quote's PDF is attached";
  EXPECT_TRUE(has(mails[0].parts[0].body, "Hei Kari!")) << "a plain-text part beside the HTML";
  const std::string &html = mails[0].parts[1].body;
  for (const char *text : {"T-2025-0001", "Hei Kari!", "Fjellro", "850 000,00", "Kari Nordmann",
                           "01.03.2025", "Frakt er inkludert."}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(has(html, text));
  }
  auto q = quotes::get_quote(*conn(), id);
  // The status and the time of sending change only now; after the failed attempt above the quote
  // was still "Utkast".
  EXPECT_EQ(q.quote->text("status"), "Sendt");
  EXPECT_FALSE(q.quote->is_null("sent_at"));
  auto sent = quotes::list_mailings(*conn(), id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text("to_address"), "kunde@example.no");
  // The log holds the account's display name, "Selger", not the user name "selger".
  EXPECT_EQ(sent[0].text("sent_by_name"), "Selger");
  EXPECT_TRUE(has(seller.get(view_path(id)).body, "til kunde@example.no av Selger"));
}

TEST_F(QuotePages, FortyQuotesPostedAtOnceGetFortyConsecutiveNumbers) {
  // Five clients post at the same time, each on connections of its own: the server library
  // queues at most five connections that are not yet accepted.
  constexpr int kClients = 5, kEach = 8, kQuotes = kClients * kEach;
  // Sized before the threads start, so each post writes to a slot of its own and no lock is
  // needed. Client 2's third post, for example, writes slot 2 × 8 + 2 = 18.
  std::vector<int> statuses(kQuotes);
  std::vector<std::thread> threads;
  // Built once before the threads start; they share it and only read it.
  Fields fields = form(one_row, "2025-09-01");
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      // Each thread has its own copy, so no two threads use one browser object.
      Browser own = seller; // the same session
      for (int i = 0; i < kEach; ++i) {
        // An exception that left the thread function would end the whole test program. Caught
        // here, it is recorded as a failure, and the slot stays 0, which the check for 302 also
        // reports.
        try {
          statuses[c * kEach + i] = own.post("/quotes/new", fields).status;
        } catch (const std::exception &e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  // All threads must be done before the statuses and the database are read.
  for (auto &t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 302);

  // Sets make the order of arrival irrelevant but still reveal faults: a number given twice would
  // collapse into one and a skipped one would be missing, so either way the sets differ.
  std::set<std::string> numbers, expected;
  for (const auto &row : quotes::list_quotes(*conn())) numbers.insert(row.text("quote_no"));
  for (int i = 1; i <= kQuotes; ++i) {
    char buf[32];
    // The counter is padded to four digits, so 7 gives T-2025-0007.
    std::snprintf(buf, sizeof buf, "T-2025-%04d", i);
    expected.insert(buf);
  }
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(count("quote_lines"), kQuotes);
}

// ---- What a quote keeps, its status, its currency, editing and copying ----------------------

TEST_F(QuotePages, AQuoteShowsAndMailsWhatItSaidWhenItWasMade) {
  quote_boilerplate::save_boilerplate(*conn(), "hustype_standard", "Frakt er inkludert.");
  auto hytte = product("Hytte", "Fjellro", "850000");
  auto id = create(form({{"Fjellro hytte", "1", "850000", std::to_string(hytte)}}));

  // Everything the quote was built from is changed before it is mailed, so both the page and the
  // mail are produced at a time when the registers hold other data.
  customers::update_customer(*conn(), customer, "Kari Hansen", "111 11 111", "ny@example.no",
                             "Nyveien 9", "0150", "Oslo", "");
  products::update_product(*conn(), hytte, {.group_name = "Tilbehør", .model_name = "Omdøpt"});
  quote_boilerplate::save_boilerplate(*conn(), "hustype_standard", "Ny tekst.");

  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  seller.post(view_path(id) + "/email", {{"to_email", "kunde@example.no"}});
  ASSERT_EQ(peer.messages().size(), 1u);
  // The mail is checked through its plain-text part. Each text is looked for in both places: the
  // old data must be there and the new must not.
  for (const auto &[name, body] : {std::pair{"page", seller.get(view_path(id)).body},
                                   std::pair{"mail", peer.messages()[0].parts[0].body}}) {
    SCOPED_TRACE(name);
    for (const char *text :
         {"Kari Nordmann", "Fjellveien 1", "2600 Lillehammer", "Fjellro", "Frakt er inkludert."})
      EXPECT_TRUE(has(body, text)) << text;
    for (const char *text : {"Kari Hansen", "Nyveien", "Omdøpt", "Ny tekst."})
      EXPECT_FALSE(has(body, text)) << text;
  }
  EXPECT_TRUE(has(seller.get("/quotes").body, "Kari Nordmann"));
}

TEST_F(QuotePages, StatusGoesFromDraftToSentToAcceptedOrLost) {
  // Two quotes are needed because the test ends with one lost and one accepted.
  auto first = create(form(one_row));
  auto second = create(form({{"Tomt", "1", "500", ""}}));
  EXPECT_TRUE(has(seller.get(view_path(first)).body, ">Utkast</span>"));
  auto list = seller.get("/quotes").body;
  EXPECT_TRUE(has(list, ">Utkast</span>"));
  EXPECT_FALSE(has(list, ">Sendt</span>")) << "nothing has been mailed";

  // A draft cannot be decided.
  auto early = seller.post(view_path(first) + "/status", {{"status", "Akseptert"}});
  EXPECT_EQ(flashes(seller.follow(early).body).at(0).first, "error");

  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  // Mailing is what moves a quote to "Sendt", the state from which the cases below can be decided.
  for (auto id : {first, second})
    seller.post(view_path(id) + "/email", {{"to_email", "kunde@example.no"}});
  EXPECT_EQ(quotes::get_quote(*conn(), first).quote->text("status"), "Sendt");

  // The cases run in order on shared quotes. The first three must leave the first quote at
  // "Sendt", or the fourth could not mark it as lost. "Sendt" itself is refused as a posted
  // status, even though the quote already has it.
  struct Case {
    const char *name;
    std::int64_t id;
    Fields fields;
    const char *flash_kind, *status;
  } cases[] = {
      {"unknown status", first, {{"status", "Sendt"}}, "error", "Sendt"},
      {"lost without a reason",
       first,
       {{"status", "Tapt"}, {"lost_reason", "  "}},
       "error",
       "Sendt"},
      {"bad date", first, {{"status", "Akseptert"}, {"decided_at", "i går"}}, "error", "Sendt"},
      {"lost with a reason",
       first,
       {{"status", "Tapt"}, {"lost_reason", "For dyrt"}, {"decided_at", "2025-04-02"}},
       "success",
       "Tapt"},
      {"accepted",
       second,
       {{"status", "Akseptert"}, {"decided_at", "2025-04-03"}},
       "success",
       "Akseptert"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = seller.post(view_path(c.id) + "/status", c.fields);
    EXPECT_EQ(a.location(), view_path(c.id));
    // The last message is taken because those from the two mailings were never shown and may come
    // before it on the first page opened.
    EXPECT_EQ(flashes(seller.follow(a).body).back().first, c.flash_kind);
    EXPECT_EQ(quotes::get_quote(*conn(), c.id).quote->text("status"), c.status);
  }
  auto lost = quotes::get_quote(*conn(), first).quote;
  EXPECT_EQ(lost->text("decided_at"), "2025-04-02");
  EXPECT_EQ(lost->text("lost_reason"), "For dyrt");
  EXPECT_TRUE(has(seller.get(view_path(first)).body, "Grunn: For dyrt"));
  // The form also lacks a reason, yet the answer is 404, so the quote is looked up before the form
  // is judged.
  EXPECT_EQ(seller.post("/quotes/999/status", {{"status", "Tapt"}}).status, 404);

  // The customer's history tells each verdict once, the refused attempts not at all.
  auto card = seller.get("/customers/" + std::to_string(customer)).body;
  std::string lost_no = lost->text("quote_no");
  std::string won_no = quotes::get_quote(*conn(), second).quote->text("quote_no");
  EXPECT_TRUE(has(card, "Tilbud " + lost_no + " tapt. Grunn: For dyrt")) << card;
  EXPECT_TRUE(has(card, "Tilbud " + won_no + " akseptert"));
  // Six verdicts were posted for existing quotes and four of them refused, so just two entries may
  // exist.
  auto verdicts = db::query_one(*conn(), "SELECT COUNT(*) AS n FROM customer_history WHERE kind IN "
                                         "('quote_accepted', 'quote_lost')");
  EXPECT_EQ(verdicts->integer("n"), 2);
}

TEST_F(QuotePages, ListFiltersByStatusAndSellerAndShowsTotals) {
  create_account("annen", "Annen Selger", "passord123");
  Browser other{server.port};
  ASSERT_EQ(sign_in(other, "annen", "passord123").status, 302);
  // Totals by number: 0001 is 2 × 100 = 200, 0002 is 50.50 and 0003, made by the other seller, is
  // 1000. Together they give the 1 250,50 expected for the unfiltered list.
  auto mine = create(form({{"A", "2", "100", ""}}));
  create(form({{"B", "1", "50.5", ""}}));
  auto a = other.post("/quotes/new", form({{"C", "1", "1000", ""}}));
  ASSERT_EQ(a.status, 302);
  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  // Only the first quote is mailed, so the two statuses filter different rows.
  seller.post(view_path(mine) + "/email", {{"to_email", "kunde@example.no"}});
  auto other_id =
      db::query_one(*conn(), "SELECT id FROM users WHERE username = 'annen'")->integer("id");

  // Numbers are expected newest first. An empty totals text means the totals are not checked. A
  // status or seller the server cannot read counts as no filter, so the last case shows all three
  // quotes.
  struct Case {
    std::string query;
    std::vector<std::string> shown;
    std::string totals;
  } cases[] = {
      {"",
       {"T-2025-0003", "T-2025-0002", "T-2025-0001"},
       "3 tilbud</strong>, til sammen "
       "<span class=\"quotes-total\">1 250,50 NOK"},
      {"?status=Sendt",
       {"T-2025-0001"},
       "1 tilbud</strong>, til sammen "
       "<span class=\"quotes-total\">200,00 NOK"},
      {"?status=Utkast&seller=" + std::to_string(other_id),
       {"T-2025-0003"},
       "<span class=\"quotes-total\">1 000,00 NOK"},
      {"?status=Akseptert", {}, ""},
      {"?status=tull&seller=x", {"T-2025-0003", "T-2025-0002", "T-2025-0001"}, "3 tilbud"},
  };
  // Matches a number only as the text of a link, which gives the rows in page order and skips
  // numbers mentioned elsewhere.
  static const std::regex number_re(R"(>(T-\d{4}-\d{4})</a>)");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    auto page = seller.get("/quotes" + c.query);
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> shown;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), number_re), end; it != end;
         ++it)
      shown.push_back((*it)[1]);
    EXPECT_EQ(shown, c.shown);
    if (!c.totals.empty()) {
      EXPECT_TRUE(has(page.body, c.totals));
    }
    if (c.shown.empty()) {
      EXPECT_TRUE(has(page.body, "Ingen tilbud passer til filteret."));
    }
  }
  EXPECT_TRUE(has(seller.get("/quotes").body, "Annen Selger"));
}

TEST_F(QuotePages, ALongListComesInPagesWithTheTotalsOfAll) {
  // One connection serves all the inserts below instead of a new one for each.
  auto db = conn();
  auto seller_id =
      db::query_one(*db, "SELECT id FROM users WHERE username = 'selger'")->integer("id");
  // Quotes are created through the service, without a request for each. 101 is one more than a
  // page holds, so the second page has a single row.
  for (int i = 0; i < 101; ++i)
    quotes::create_quote(*db, customer, "2025-02-01", std::nullopt, std::nullopt,
                         {{.description = "Frakt", .quantity = "1", .unit_price = "10"}},
                         seller_id);
  static const std::regex number_re(R"(>(T-\d{4}-\d{4})</a>)");
  auto numbers = [&](const std::string &body) {
    std::vector<std::string> shown;
    for (std::sregex_iterator it(body.begin(), body.end(), number_re), end; it != end; ++it)
      shown.push_back((*it)[1]);
    return shown;
  };
  auto first = seller.get("/quotes?status=Utkast");
  // The first page holds the newest hundred, 0101 down to 0002, which leaves 0001 for the second.
  EXPECT_EQ(numbers(first.body).size(), 100u);
  EXPECT_EQ(numbers(first.body).front(), "T-2025-0101");
  // The sum covers both pages: 101 × 10 = 1010. Adding up only the visible rows would give 1
  // 000,00.
  EXPECT_TRUE(has(first.body, "101 tilbud</strong>, til sammen "
                              "<span class=\"quotes-total\">1 010,00 NOK"));
  // The link to the next page must carry the filter along, or page two would list quotes of every
  // status.
  EXPECT_TRUE(has(first.body, "href=\"/quotes?status=Utkast&amp;side=2\""));
  auto second = seller.get("/quotes?status=Utkast&side=2");
  EXPECT_EQ(numbers(second.body), (std::vector<std::string>{"T-2025-0001"}));
  EXPECT_TRUE(has(second.body, "101 tilbud</strong>"));
}

TEST_F(QuotePages, AQuoteHasOneCurrencyAndShowsIt) {
  auto eur = products::create_product(
      *conn(),
      {.group_name = "Hus", .model_name = "Eurohus", .unit_price = "100000", .currency = "EUR"});
  auto nok = product("Hus", "Lyngtun", "2500000");

  // A product in another currency is refused before a number is drawn, and the form comes
  // back with every line typed.
  auto refused = seller.post("/quotes/new", form({{"Eurohus", "1", "100000", std::to_string(eur)},
                                                  {"Lyngtun", "1", "2500000", std::to_string(nok)},
                                                  {"Frakt", "2", "", ""}}));
  EXPECT_EQ(refused.status, 200);
  auto f = flashes(refused.body);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].second, "Linje 2 (Lyngtun) har pris i NOK, men tilbudet er i EUR. Et tilbud har "
                         "bare én valuta; lag et eget tilbud for linjer i NOK.");
  for (const char *typed : {"value=\"Eurohus\"", "value=\"Lyngtun\"", "value=\"Frakt\"",
                            "value=\"2\"", "value=\"2500000\""})
    EXPECT_TRUE(has(refused.body, typed)) << typed;
  EXPECT_TRUE(has(refused.body, "name=\"customer_id\" value=\"" + std::to_string(customer) + "\""));
  EXPECT_EQ(count("quotes"), 0);

  // The free line takes the quote's currency: its 500 is shown in EUR and counted in the total of
  // 100 500,00.
  auto id =
      create(form({{"Eurohus", "1", "100000", std::to_string(eur)}, {"Frakt", "1", "500", ""}}));
  EXPECT_EQ(quotes::get_quote(*conn(), id).quote->text("currency"), "EUR");
  EXPECT_EQ(quotes::get_quote(*conn(), id).quote->text("quote_no"), "T-2025-0001");
  auto page = seller.get(view_path(id)).body;
  for (const char *text : {"100 000,00 EUR", "500,00 EUR", "100 500,00 EUR", "Totalt (EUR)"})
    EXPECT_TRUE(has(page, text)) << text;
  EXPECT_TRUE(has(seller.get("/quotes").body, "100 500,00 EUR"));
}

TEST_F(QuotePages, ADraftIsEditedOrDeletedAndASentQuoteOnlyCopied) {
  auto id = create(form(one_row));
  std::string edit = view_path(id) + "/edit";
  auto form_page = seller.get(edit);
  ASSERT_EQ(form_page.status, 200);
  EXPECT_TRUE(has(form_page.body, "value=\"Grunnarbeid\""));
  EXPECT_TRUE(has(form_page.body, "Lagre utkastet"));

  // An edit replaces the lines as a whole, giving 2 × 1500 + 99 = 3099. The later steps use this
  // total to tell whether the quote was touched.
  auto a = seller.post(
      edit, form({{"Grunnarbeid", "2", "1500", ""}, {"Frakt", "1", "99", ""}}, "2025-05-01"));
  EXPECT_EQ(a.location(), view_path(id));
  auto q = quotes::get_quote(*conn(), id);
  EXPECT_EQ(q.quote->text("quote_no"), "T-2025-0001") << "the number stays";
  EXPECT_EQ(q.quote->text("quote_date"), "2025-05-01");
  EXPECT_EQ(q.lines.size(), 2u);
  EXPECT_EQ(q.total, 3099);

  // A refused edit keeps the stored quote and shows what was typed.
  auto refused = seller.post(edit, form({{"Grunnarbeid", "to", "1500", ""}}));
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has(refused.body, "value=\"to\""));
  EXPECT_EQ(quotes::get_quote(*conn(), id).total, 3099);

  // Once mailed it is never changed in place.
  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  seller.post(view_path(id) + "/email", {{"to_email", "kunde@example.no"}});
  EXPECT_EQ(seller.get(edit).location(), view_path(id));
  // Had this edit been taken, the total would be 1; the check for 3099 below shows that neither it
  // nor the deletion had any effect.
  seller.post(edit, form({{"Endret", "1", "1", ""}}));
  auto del = seller.post(view_path(id) + "/delete");
  // The last message belongs to the deletion; earlier ones from the mailing and the refused edit
  // may still be waiting before it.
  EXPECT_EQ(flashes(seller.follow(del).body).back().first, "error");
  EXPECT_EQ(quotes::get_quote(*conn(), id).total, 3099);
  EXPECT_FALSE(has(seller.get(view_path(id)).body, "/edit\""));

  // A copy is a new draft, for another customer if the seller chooses.
  auto other = customers::create_customer(*conn(), "Ola Nordmann");
  auto copy_page = seller.get("/quotes/new?copy_from=" + std::to_string(id));
  EXPECT_TRUE(has(copy_page.body, "value=\"Frakt\""));
  EXPECT_TRUE(has(copy_page.body, "kopiert fra tilbud T-2025-0001"));
  auto copy_form = form({{"Grunnarbeid", "2", "1500", ""}, {"Frakt", "1", "99", ""}});
  copy_form[0].second = std::to_string(other);
  // Posted to the same address the copy was opened from, with copy_from still in it. The customer
  // in the form wins over the one on the copied quote.
  auto copied = seller.post("/quotes/new?copy_from=" + std::to_string(id), copy_form);
  ASSERT_EQ(copied.status, 302);
  // Copies the row out of the temporary list, so its id can still be used after the quote is
  // deleted.
  auto copy = quotes::list_quotes(*conn())[0];
  EXPECT_EQ(copy.text("quote_no"), "T-2025-0002");
  EXPECT_EQ(copy.text("status"), "Utkast");
  EXPECT_EQ(copy.text("customer_name"), "Ola Nordmann");

  // A deleted draft leaves its number unused for good.
  auto gone = seller.post(view_path(copy.integer("id")) + "/delete");
  EXPECT_EQ(gone.location(), "/quotes");
  EXPECT_EQ(seller.get(view_path(copy.integer("id"))).status, 404);
  // The new quote gets 0003, although 0002 no longer exists.
  create(form(one_row));
  EXPECT_EQ(quotes::list_quotes(*conn())[0].text("quote_no"), "T-2025-0003");
  EXPECT_EQ(seller.post("/quotes/999/delete").status, 404);
  EXPECT_EQ(seller.get("/quotes/999/edit").status, 404);
}

TEST_F(QuotePages, ValidityFollowsTheQuoteDateUnlessChangedByHand) {
  // Posts a quote dated 2025-06-10 along with the validity date the page had proposed, and returns
  // what was stored. Equal dates mean the seller left the proposal alone, so validity is worked
  // out from the quote date. Any other value, an empty one included, is kept as typed.
  auto with_auto = [&](const std::string &valid, const std::string &proposed) {
    auto f = form(one_row, "2025-06-10");
    // Overwrites the field the form already has; appending would send valid_until twice.
    for (auto &[name, value] : f)
      if (name == "valid_until") value = valid;
    f.emplace_back("valid_until_auto", proposed);
    return quotes::get_quote(*conn(), create(f)).quote->text("valid_until");
  };
  EXPECT_EQ(with_auto("2025-03-31", "2025-03-31"), "2025-07-10") << "left as proposed";
  EXPECT_EQ(with_auto("2025-08-01", "2025-03-31"), "2025-08-01") << "changed by hand";
  EXPECT_EQ(with_auto("", "2025-03-31"), "") << "emptied by hand";
}

TEST_F(QuotePages, TheEditorOffersAShingleAddOnAsALineOfItsOwn) {
  auto hus = products::create_product(*conn(), {.group_name = "Hus",
                                                .model_name = "Lyngtun",
                                                .unit_price = "2500000",
                                                .shingel_addon_price = "45000"});
  // The add-on is chosen by the house's id plus a suffix, so product 7 gives the options "7" and
  // "7:shingel".
  std::string house = std::to_string(hus), addon = house + ":shingel";
  auto page = seller.get("/quotes/new").body;
  EXPECT_TRUE(has(page, "<option value=\"" + house + "\" data-name=\"Lyngtun\""));
  EXPECT_TRUE(has(page, "<option value=\"" + addon +
                            "\" data-name=\"Shingeltillegg, Lyngtun\" data-price=\"45 000\""));
  auto id = create(
      form({{"Lyngtun", "1", "2500000", house}, {"Shingeltillegg, Lyngtun", "1", "45000", addon}}));
  auto q = quotes::get_quote(*conn(), id);
  // House and add-on are priced as two lines: 2500000 + 45000 = 2545000.
  EXPECT_EQ(q.total, 2545000);
  // Both lines are stored with the same product id, so that id alone cannot tell them apart when
  // the quote is opened for editing.
  EXPECT_EQ(q.lines[1].integer("product_id"), hus);

  // Under "Endre" each line shows its own choice: the house, then the add-on.
  auto editor = seller.get(view_path(id) + "/edit").body;
  EXPECT_TRUE(has(editor, "<option value=\"" + house +
                              "\" data-name=\"Lyngtun\" data-price=\"2 500 000\" "
                              "data-currency=\"NOK\" selected>"));
  EXPECT_TRUE(has(editor, "<option value=\"" + addon +
                              "\" data-name=\"Shingeltillegg, Lyngtun\" data-price=\"45 000\" "
                              "data-currency=\"NOK\" selected>"));
  EXPECT_TRUE(has(editor, "name=\"unit_price[]\" value=\"45 000\""));
}

// Without the page script, a product chosen in a row is filled in by a round trip to the
// server, and the customer is found by a search the server runs; nothing is saved on the way.
TEST_F(QuotePages, WithoutScriptTheServerFillsLinesAndFindsTheCustomer) {
  auto hus = products::create_product(*conn(), {.group_name = "Hus",
                                                .model_name = "Lyngtun",
                                                .unit_price = "2500000",
                                                .shingel_addon_price = "45000"});
  // Three customers with the same name, the middle one in another town, so the name alone cannot
  // tell them apart.
  for (int i = 0; i < 3; ++i)
    customers::create_customer(*conn(), "Bente Aasen", "", "", "", "",
                               i == 1 ? "Hamar" : "Lillehammer");
  std::string house = std::to_string(hus);
  // Both rows have a product but no price. The first lacks a description too and should get the
  // product's name, while the second has its own text and should get only the add-on's price.
  Fields f = form({{"", "", "", house}, {"Egen tekst", "", "", house + ":shingel"}});
  // This field turns the post into a request to fill in the lines, so the answer is the editor
  // again and no quote is stored.
  f.emplace_back("fill_lines", "1");
  auto filled = seller.post("/quotes/new", f);
  ASSERT_EQ(filled.status, 200);
  EXPECT_TRUE(has(filled.body, "name=\"description[]\" value=\"Lyngtun\""));
  EXPECT_TRUE(has(filled.body, "value=\"2 500 000\""));
  EXPECT_TRUE(has(filled.body, "name=\"description[]\" value=\"Egen tekst\""))
      << "the seller's own text stays";
  EXPECT_TRUE(has(filled.body, "value=\"45 000\""));
  EXPECT_EQ(count("quotes"), 0);

  Fields search = form(one_row);
  // The search is posted as if no customer had been chosen yet; a form with customer_id would not
  // show that.
  std::erase_if(search, [](const auto &p) { return p.first == "customer_id"; });
  search.emplace_back("customer_q", "aasen");
  search.emplace_back("find_customer", "1");
  auto found = seller.post("/quotes/new", search);
  ASSERT_EQ(found.status, 200);
  // The delimiter "re" is needed because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string too early.
  static const std::regex choice(R"re(<input type="radio" name="customer_id" value="(\d+)")re");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(found.body.begin(), found.body.end(), choice), end; it != end; ++it)
    ids.push_back((*it)[1]);
  EXPECT_EQ(ids.size(), 3u) << "the three namesakes, told apart by their place";
  EXPECT_TRUE(has(found.body, "Hamar"));
  EXPECT_TRUE(has(found.body, "value=\"Grunnarbeid\"")) << "the lines typed so far stay";
  EXPECT_EQ(count("quotes"), 0);

  // A search needs neither lines nor a date; with no match the page says so and repeats the search
  // text.
  auto none = seller.post("/quotes/new", {{"customer_q", "finnesikke"}, {"find_customer", "1"}});
  EXPECT_TRUE(has(none.body, "Ingen kunder passer til «finnesikke»."));

  // The type-ahead reads the same matches.
  auto json = seller.get("/customers/finn?q=aasen");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  // Counts one opening brace for each customer found, so the answer must be a flat list of objects
  // without a wrapping or nested one.
  EXPECT_EQ(std::count(json.body.begin(), json.body.end(), '{'), 3) << json.body;
  EXPECT_TRUE(has(json.body, "\"name\":\"Bente Aasen\""));
}

// "Nytt tilbud", "Kopier" and "Endre" all open the editor; none of them lists the register.
TEST_F(QuotePages, TheEditorDoesNotListEveryCustomer) {
  auto c = conn();
  for (int i = 0; i < 1000; ++i)
    customers::create_customer(*c, "Kunde nummer " + std::to_string(i), "", "", "", "", "");
  auto draft = create(form({{"Grunnarbeid", "1", "1000", ""}}));
  for (const auto &path :
       {std::string("/quotes/new"), "/quotes/new?copy_from=" + std::to_string(draft),
        view_path(draft) + "/edit"}) {
    SCOPED_TRACE(path);
    auto page = seller.get(path);
    EXPECT_EQ(page.status, 200);
    // A new quote starts without lines, so only the copy and the edit page must show the draft's
    // line.
    EXPECT_TRUE(has(page.body, "Grunnarbeid") || path == "/quotes/new");
    EXPECT_FALSE(has(page.body, "Kunde nummer"));
    // The limit does not depend on how many customers exist. At 100,000 bytes, a thousand
    // customers would leave only 100 bytes each for all their markup.
    EXPECT_LT(page.body.size(), 100'000u);
  }
}

TEST_F(QuotePages, TheOverviewShowsEachSellersSentQuotes) {
  // The fourth argument gives the account its role; the sellers' accounts are created without one.
  create_account("admin", "Admin", "passord123", "Administrator");
  Browser admin{server.port};
  ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  SmtpPeer peer;
  use_smtp_peer(*conn(), peer);
  auto a = create(form({{"A", "1", "1000", ""}}));
  auto b = create(form({{"B", "1", "2500", ""}}));
  // Stays a draft. Its 99999 would stand out in the sum if quotes that were never sent were
  // counted.
  create(form({{"Utkast", "1", "99999", ""}}));
  for (auto id : {a, b}) seller.post(view_path(id) + "/email", {{"to_email", "k@example.no"}});
  // An accepted quote still counts among those sent, so the row below keeps 2 quotes and gains 1
  // accepted.
  seller.post(view_path(a) + "/status", {{"status", "Akseptert"}});
  auto page = admin.get("/oversikt").body;
  // Reads one table row in order: seller, quotes sent, their sum 1000 + 2500 = 3 500,00, and the
  // number accepted. Whitespace between the cells may vary, but the cells must follow one another.
  std::regex row(
      R"(<td>Selger</td>\s*<td class="num">2</td>\s*<td class="num">3 500,00 NOK</td>\s*<td class="num">1</td>)");
  EXPECT_TRUE(std::regex_search(page, row)) << page;
}

} // namespace
