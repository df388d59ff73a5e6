#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

// The value attribute of the input with this id, as the page shows it (HTML-escaped).
std::string input_value(const std::string &page, const std::string &id) {
  std::regex re("<input[^>]*id=\"" + id + "\"[^>]*value=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(page, m, re) ? m[1].str() : "(no such input)";
}

bool tls_box_ticked(const std::string &page) {
  return std::regex_search(page, std::regex("<input[^>]*id=\"smtp_use_tls\"[^>]*checked"));
}

bool warns_of_clear_text(const std::string &page) {
  return page.find("settings-warning") != std::string::npos;
}

std::optional<std::string> setting(const std::string &key) {
  return db::get_setting(*db::open_connection(), key);
}

const Fields kFullForm = {{"company_name", "  Fjordhus Ærlig AS "},
                          {"smtp_host", " smtp.example.no "},
                          {"smtp_port", " 2525 "},
                          {"smtp_username", " crm@example.no "},
                          {"smtp_password", "  hemmelig passord  "},
                          {"smtp_use_tls", "1"},
                          {"smtp_from_name", " Salg "}};

} // namespace

class SettingsPage : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("admin", "Admin", "passord123", "Administrator");
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }
  TestServer server;
  Browser admin{server.port};
};

TEST_F(SettingsPage, OnlyAdministratorsGetIn) {
  create_account("selger", "Selger", "passord123");
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
  EXPECT_EQ(seller.get("/settings").status, 403);
  EXPECT_EQ(seller.post("/settings", {{"company_name", "Kapret"}}).status, 403);
  EXPECT_FALSE(setting("company_name").value_or("").starts_with("Kapret"));
  EXPECT_EQ(admin.get("/settings").status, 200);
}

TEST_F(SettingsPage, FreshInstallShowsDefaultsAndWarnsOfClearText) {
  auto page = admin.get("/settings");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(input_value(page.body, "company_name"), "") << "not the fallback company name";
  EXPECT_EQ(input_value(page.body, "smtp_port"), "587");
  EXPECT_EQ(input_value(page.body, "smtp_host"), "");
  EXPECT_EQ(input_value(page.body, "smtp_password"), "");
  EXPECT_FALSE(tls_box_ticked(page.body));
  EXPECT_TRUE(warns_of_clear_text(page.body));
  // The page's own empty company_name does not empty the header around it.
  EXPECT_NE(page.body.find("<a class=\"brand\" href=\"/\">Varnik CRM</a>"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Innstillinger – Varnik CRM</title>"), std::string::npos);
}

TEST_F(SettingsPage, SavingStoresTrimmedValuesAndTheUntrimmedPasswordEncrypted) {
  auto saved = admin.post("/settings", kFullForm);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/settings");

  EXPECT_EQ(setting("company_name"), "Fjordhus Ærlig AS");
  EXPECT_EQ(setting("smtp_host"), "smtp.example.no");
  EXPECT_EQ(setting("smtp_port"), "2525");
  EXPECT_EQ(setting("smtp_username"), "crm@example.no");
  EXPECT_EQ(setting("smtp_use_tls"), "1");
  EXPECT_EQ(setting("smtp_from_name"), "Salg");
  std::string token = setting("smtp_password_encrypted").value_or("");
  EXPECT_EQ(token.find("hemmelig"), std::string::npos);
  EXPECT_EQ(secrets_store::decrypt_secret(token), "  hemmelig passord  ");

  auto page = admin.follow(saved);
  EXPECT_EQ(flashes(page.body), (std::vector<std::pair<std::string, std::string>>{
                                    {"success", "Innstillingene ble lagret."}}));
  EXPECT_EQ(input_value(page.body, "company_name"), "Fjordhus Ærlig AS");
  EXPECT_EQ(input_value(page.body, "smtp_port"), "2525");
  EXPECT_EQ(input_value(page.body, "smtp_from_name"), "Salg");
  EXPECT_TRUE(tls_box_ticked(page.body));
  EXPECT_FALSE(warns_of_clear_text(page.body));
  EXPECT_EQ(page.body.find("hemmelig"), std::string::npos);
  EXPECT_EQ(page.body.find(token.substr(0, 20)), std::string::npos);
  EXPECT_TRUE(flashes(admin.get("/settings").body).empty()) << "the message is shown once";
}

TEST_F(SettingsPage, EmptyPasswordKeepsTheStoredOne) {
  admin.post("/settings", kFullForm);
  std::string token = *setting("smtp_password_encrypted");
  Fields without_password = kFullForm;
  without_password[4].second = "";
  admin.post("/settings", without_password);
  EXPECT_EQ(setting("smtp_password_encrypted"), token);
}

TEST_F(SettingsPage, MissingAndEmptyFields) {
  admin.post("/settings", kFullForm);
  struct Case {
    const char *name;
    Fields form;
    const char *port, *tls, *shown_port;
    bool warns;
  } cases[] = {
      {"port sent empty, box not ticked", {{"smtp_port", ""}}, "", "0", "587", true},
      {"port missing from the post", {}, "587", "0", "587", true},
      {"box with another value",
       {{"smtp_use_tls", "on"}, {"smtp_port", "25"}},
       "25",
       "0",
       "25",
       true},
      {"port 465 without the box", {{"smtp_port", "465"}}, "465", "0", "465", false},
      {"not a number is stored as typed",
       {{"smtp_port", "abc"}, {"smtp_use_tls", "1"}},
       "abc",
       "1",
       "abc",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admin.post("/settings", c.form).status, 302);
    EXPECT_EQ(setting("smtp_port"), c.port);
    EXPECT_EQ(setting("smtp_use_tls"), c.tls);
    EXPECT_EQ(setting("company_name"), "");
    EXPECT_EQ(setting("smtp_host"), "");
    EXPECT_TRUE(setting("smtp_password_encrypted")) << "never cleared by this page";
    auto page = admin.get("/settings");
    EXPECT_EQ(input_value(page.body, "smtp_port"), c.shown_port);
    EXPECT_EQ(input_value(page.body, "company_name"), "");
    EXPECT_EQ(warns_of_clear_text(page.body), c.warns);
  }
}
