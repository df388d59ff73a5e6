/*
 * Drives the intake settings pages over HTTP as a signed-in administrator and checks both what the
 * pages show and what the tables hold. The fixture starts a server, signs a browser in and opens
 * its own database connection. A test posts a form, follows the redirect to read the flash
 * messages, and then compares rows read directly from the database. Refused and forbidden posts
 * are checked by dumping both text tables to a string before and after and expecting no
 * difference.
 */
#include "storage/db.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// Tests use the browser for requests as administrator and conn to look behind the pages; a test
// that needs another role makes its own Browser.
class TextSettings : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("admin", "Anne Admin", "passord123", "Administrator");
    // Created without a role argument, this is the account that SellersAreTurnedAway expects to be
    // refused with 403.
    create_account("selger", "Siri Selger", "passord123");
    // Signing in comes after the account exists. A fatal failure here makes GoogleTest skip the
    // test body, so no test runs as an anonymous visitor.
    ASSERT_EQ(sign_in(browser, "admin", "passord123").status, 302);
  }

  // post_and_read(path, fields): the redirect's target and the flashes shown there.
  Flashes post_and_read(const std::string &path, const Fields &fields) {
    // The flashes appear on the page the redirect leads to, not in the answer to the post, so the
    // redirect has to be followed before they can be read.
    auto answer = browser.post(path, fields);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location(), "/settings/intake");
    return flashes(browser.follow(answer).body);
  }
  // The key must name a stored group, since the result is dereferenced without a check.
  db::Row group(const std::string &key) {
    return *db::query_one(*conn, "SELECT * FROM intake_option_groups WHERE group_key = ?", {key});
  }
  // Flattens both tables into one string, one line per row. The fixed ordering makes two dumps of
  // unchanged tables equal, while an added row or an edited label, options text or body makes them
  // differ.
  std::string texts_dump() {
    std::string out;
    for (const auto &r : db::query(*conn, "SELECT * FROM intake_option_groups ORDER BY group_key"))
      out += r.text("group_key") + "|" + r.text("prompt_label") + "|" + r.text("options") + "\n";
    for (const auto &r : db::query(*conn, "SELECT * FROM quote_boilerplate ORDER BY group_key"))
      out += r.text("group_key") + "|" + r.text("body_text") + "\n";
    return out;
  }

  // Members are built in the order written: the browser needs the port of a server that is already
  // constructed. They are destroyed in reverse, so the server goes last.
  TestServer server;
  Browser browser{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
};

} // namespace

TEST_F(TextSettings, ThePageHasAFormPerGroupAndPerStandardText) {
  auto page = browser.get("/settings/intake");
  ASSERT_EQ(page.status, 200);
  // The first three keys are option groups and the last is a standard text.
  for (const char *key : {"concept_points", "plot_status", "completion", "hustype_standard"}) {
    SCOPED_TRACE(key);
    // The closing quote is part of the search, so a longer key that merely begins with this one
    // does not count as a match.
    EXPECT_NE(page.body.find(std::string(R"(name="group_key" value=")") + key + "\""),
              std::string::npos);
  }
  EXPECT_NE(page.body.find(R"(value="Hva fanget interessen deres?")"), std::string::npos);
  EXPECT_NE(page.body.find("Frakt er inkludert i prisen."), std::string::npos);
  EXPECT_NE(page.body.find(R"(action="/settings/boilerplate")"), std::string::npos);
}

TEST_F(TextSettings, OptionsAreStoredAsTypedAndOfferedWithoutBlanks) {
  // The input mixes outer spaces, a blank line in the middle and CRLF line ends, so that each kind
  // of clean-up can be told apart below.
  EXPECT_EQ(post_and_read("/settings/intake", {{"group_key", "plot_status"},
                                               {"prompt_label", "  Har kunden tomt?  "},
                                               {"options", "  Ja \r\n \r\nNei\r\n  "}}),
            (Flashes{{"success", "Teksten ble lagret."}}));
  EXPECT_EQ(group("plot_status").text("prompt_label"), "Har kunden tomt?");
  // Only the ends of the whole text are trimmed and CRLF becomes LF. The space after "Ja" and the
  // blank middle line therefore survive in storage.
  EXPECT_EQ(group("plot_status").text("options"), "Ja \n \nNei");

  db::execute(*conn, "INSERT INTO customers (name) VALUES ('Kari')");
  // The new id is read on the same connection that made the insert.
  auto form = browser.get("/customers/" + std::to_string(db::last_insert_id(*conn)) + "/intake");
  EXPECT_NE(form.body.find("<legend>Har kunden tomt?</legend>"), std::string::npos);
  EXPECT_NE(form.body.find(R"(name="plot_status" value="Ja">)"), std::string::npos);
  EXPECT_NE(form.body.find(R"(name="plot_status" value="Nei">)"), std::string::npos);
  // Cleaning each line is left to the customer form: "Ja " is offered as "Ja", and the stored line
  // holding one space gives no choice. This search would catch that blank choice, the next one an
  // untrimmed "Ja ".
  EXPECT_EQ(form.body.find(R"(name="plot_status" value=" )"), std::string::npos);
  EXPECT_EQ(form.body.find(R"(name="plot_status" value="Ja ")"), std::string::npos);

  // An empty options text leaves the group without choices.
  post_and_read("/settings/intake",
                {{"group_key", "plot_status"}, {"prompt_label", "Tomt"}, {"options", ""}});
  // Empty options are accepted, while a blank label is refused in RefusalsChangeAndCreateNothing.
  EXPECT_EQ(group("plot_status").text("options"), "");
}

// Options are written one per line, so a comma belongs to its option, and a choice of several
// such options is kept whole.
TEST_F(TextSettings, AnOptionMayHoldAComma) {
  post_and_read("/settings/intake", {{"group_key", "budget_range"},
                                     {"prompt_label", "Budsjett"},
                                     {"options", "Under 2,5 mill\r\n2,5–4 mill\r\nOver 4 mill"}});
  post_and_read("/settings/intake", {{"group_key", "needs"},
                                     {"prompt_label", "Behov"},
                                     {"options", "Tegninger, egne\r\nHjelp, design"}});
  auto page = browser.get("/settings/intake").body;
  EXPECT_NE(page.find(R"(<span class="badge">Under 2,5 mill</span>)"), std::string::npos);
  EXPECT_NE(page.find("Skriv ett svaralternativ per linje"), std::string::npos);

  db::execute(*conn, "INSERT INTO customers (name) VALUES ('Kari')");
  std::string path = "/customers/" + std::to_string(db::last_insert_id(*conn)) + "/intake";
  auto form = browser.get(path).body;
  for (const char *choice :
       {R"(name="budget_range" value="Under 2,5 mill")",
        R"(name="budget_range" value="2,5–4 mill")", R"(name="needs" value="Tegninger, egne")"}) {
    SCOPED_TRACE(choice);
    EXPECT_NE(form.find(choice), std::string::npos);
  }
  // Splitting at commas would have cut "Under 2,5 mill" into "Under 2" and "5 mill".
  EXPECT_EQ(form.find(R"(value="Under 2")"), std::string::npos);

  // Saved and shown again, the chosen options stay whole and chosen.
  static const std::regex version(R"re(name="form_version" value="([^"]*)")re");
  std::smatch m;
  // The post below sends back the version value found in the form. The match must succeed first,
  // or m[1] would hold nothing.
  ASSERT_TRUE(std::regex_search(form, m, version));
  // A field with several choices is sent as one repeated "needs" entry per choice, whereas
  // budget_range is sent once.
  auto saved = browser.post(path, {{"form_version", m[1]},
                                   {"budget_range", "Under 2,5 mill"},
                                   {"needs", "Tegninger, egne"},
                                   {"needs", "Hjelp, design"}});
  EXPECT_EQ(saved.status, 302) << saved.body;
  // The page text may be replaced only now, because m holds iterators into the old string and m[1]
  // is last used in the post above.
  form = browser.get(path).body;
  for (const char *checked :
       {R"(value="Under 2,5 mill" checked)", R"(value="Tegninger, egne" checked)",
        R"(value="Hjelp, design" checked)"}) {
    SCOPED_TRACE(checked);
    EXPECT_NE(form.find(checked), std::string::npos);
  }
}

TEST_F(TextSettings, RefusalsChangeAndCreateNothing) {
  std::string before = texts_dump();
  // A missing prompt_label gets the same message as one of three spaces, and a missing group_key
  // the same as an unknown key.
  struct Case {
    const char *path;
    Fields fields;
    const char *message;
  } cases[] = {
      {"/settings/intake",
       {{"group_key", "plot_status"}, {"prompt_label", "   "}, {"options", "A,B"}},
       "Tekst må fylles ut."},
      {"/settings/intake", {{"group_key", "plot_status"}}, "Tekst må fylles ut."},
      {"/settings/intake",
       {{"group_key", "ny_gruppe"}, {"prompt_label", "Ny"}, {"options", "A"}},
       "Ukjent gruppe."},
      {"/settings/boilerplate",
       {{"group_key", "ny_tekst"}, {"body_text", "Tekst"}},
       "Ukjent tekstblokk."},
      {"/settings/boilerplate", {{"body_text", "Tekst"}}, "Ukjent tekstblokk."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // The whole list is compared, so a success message beside the error would fail too.
    EXPECT_EQ(post_and_read(c.path, c.fields), (Flashes{{"error", c.message}}));
  }
  // One comparison after the loop covers all the cases together; it does not tell which of them
  // changed something.
  EXPECT_EQ(texts_dump(), before);
}

TEST_F(TextSettings, AStandardTextCanBeEmptied) {
  // Whitespace and a line break alone are trimmed to an empty text, which is stored and reported
  // as a success.
  EXPECT_EQ(post_and_read("/settings/boilerplate",
                          {{"group_key", "hustype_standard"}, {"body_text", " \n "}}),
            (Flashes{{"success", "Standardteksten ble lagret."}}));
  EXPECT_EQ(db::query_one(*conn, "SELECT body_text FROM quote_boilerplate")->text("body_text"), "");
}

TEST_F(TextSettings, SellersAreTurnedAway) {
  // A separate browser keeps its own cookies, so the administrator's session in the fixture plays
  // no part.
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
  std::string before = texts_dump();
  EXPECT_EQ(seller.get("/settings/intake").status, 403);
  // The group exists and the label is filled in, so the refusal comes from the role and not from
  // the input.
  EXPECT_EQ(seller
                .post("/settings/intake",
                      {{"group_key", "plot_status"}, {"prompt_label", "Endret"}, {"options", "A"}})
                .status,
            403);
  EXPECT_EQ(
      seller.post("/settings/boilerplate", {{"group_key", "hustype_standard"}, {"body_text", ""}})
          .status,
      403);
  EXPECT_EQ(texts_dump(), before);
}
