/*
 * Tests the administrator's account pages: creating accounts, mailing the welcome message and
 * deactivating users. The fixture signs an administrator in, and the tests post forms through that
 * browser while reading the users table over a separate connection. Where mail matters, a local
 * SMTP peer is registered in the settings before the form is posted, and its received messages are
 * examined afterwards. Accepted and refused forms both redirect to the list page, so the flash
 * messages tell them apart.
 */
#include "services/email_sender.h"
#include "services/errors.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

// The padding and capitals are deliberate: user name, display name and e-mail are stored trimmed,
// and the user name in lower case, but the password keeps its outer spaces.
const Fields kKari = {{"username", " Kari.NORD "},
                      {"display_name", " Kari Nord "},
                      {"email", " kari@example.no "},
                      {"password", " hemmelig pass "}};

class UserPages : public ::testing::Test {
protected:
  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  // Created while the members are initialised, so the account exists before SetUp signs in. It is
  // also why user_count starts at 1.
  std::int64_t admin_id = create_account("admin", "Admin Sjef", "passord123", "Administrator");
  Browser admin{server.port};

  void SetUp() override { ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302); }

  std::int64_t user_count() {
    return db::query_one(*conn, "SELECT COUNT(*) AS n FROM users")->integer("n");
  }
  // Empty when there is no such account. Names are stored in lower case, so tests ask for
  // "kari.nord" whatever was posted.
  std::optional<db::Row> user(const std::string &username) {
    return db::query_one(*conn, "SELECT * FROM users WHERE username = ?", {username});
  }
  // Posts the new-account form; returns the flashes of the list page it leads to.
  Flashes create(const Fields &fields) {
    // Holds for refusals too: the redirect is the same and only the flashes differ.
    auto a = admin.post("/users/new", fields);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/users");
    return flashes(admin.follow(a).body);
  }
};

TEST_F(UserPages, NewAccountGetsAWelcomeMailWithAOneTimePassword) {
  SmtpPeer peer;
  // Must come before the form is posted, since the mail is sent as part of creating the account.
  use_smtp_peer(*conn, peer);
  db::set_setting(*conn, "company_name", "Fjordhus AS");

  EXPECT_EQ(create(kKari), (Flashes{{"success", "Selgerkonto opprettet."},
                                    {"success", "E-post med passord sendt til kari@example.no."}}));
  auto kari = user("kari.nord");
  // Stops the test before the pointer-style reads below if no row was stored.
  ASSERT_TRUE(kari);
  EXPECT_EQ(kari->text("display_name"), "Kari Nord");
  EXPECT_EQ(kari->text("email"), "kari@example.no");
  EXPECT_EQ(kari->text("role"), "Bruker") << "role defaults to Bruker when not posted";
  EXPECT_EQ(kari->integer("active"), 1);
  // The administrator chose this password, so the account is marked for a change at the first
  // sign-in.
  EXPECT_EQ(kari->integer("must_change_password"), 1);

  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"kari@example.no"});
  EXPECT_EQ(mails[0].subject, "Velkommen til Fjordhus AS");
  // The order of the parts matters below: index 0 is the plain text and index 1 the HTML.
  EXPECT_EQ(mails[0].tree, "multipart/alternative(text/plain,text/html)");
  EXPECT_TRUE(contains(mails[0].parts.at(0).body,
                       "Logg inn (http://127.0.0.1:" + std::to_string(server.port) + "/login)"));
  // A reference into mails, which therefore has to stay unchanged while html is in use.
  const std::string &html = mails[0].parts.at(1).body;
  EXPECT_TRUE(contains(html, ">kari.nord<"));
  EXPECT_TRUE(contains(html, "> hemmelig pass <")) << "the password exactly as typed";
  EXPECT_TRUE(
      contains(html, "href=\"http://127.0.0.1:" + std::to_string(server.port) + "/login\""));

  // The mailed password opens the account once; the new user must choose their own.
  Browser newcomer{server.port};
  // The outer spaces belong to the password at sign-in as well. The redirect goes to the password
  // change instead of the front page.
  EXPECT_EQ(sign_in(newcomer, "kari.nord", " hemmelig pass ").location(), "/bytt-passord");

  auto list = admin.get("/users");
  EXPECT_TRUE(contains(list.body, "Kari Nord"));
  EXPECT_TRUE(contains(list.body, "må velge et nytt passord første gang"));

  // The same name again, in other letters' case: refused, nothing stored, nothing mailed.
  EXPECT_EQ(create({{"username", "KARI.nord"},
                    {"display_name", "Kari To"},
                    {"email", "to@example.no"},
                    {"password", "passord123"}}),
            (Flashes{{"error", "Brukernavnet er allerede i bruk."}}));
  // The administrator and the first new account; the refused duplicate adds neither a row nor a
  // second mail.
  EXPECT_EQ(user_count(), 2);
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST_F(UserPages, RefusedInputStoresAndMailsNothing) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // The second case also has a password that is too short, yet only the e-mail is reported, so
  // that check comes first. An empty role is refused, unlike a role that is not posted, which
  // becomes Bruker.
  struct Case {
    const char *name;
    Fields form;
    const char *message;
  } cases[] = {
      {"every field empty", {}, "E-post må fylles ut."},
      {"blank e-mail before the rest",
       {{"username", "ola"}, {"display_name", "Ola"}, {"email", "   "}, {"password", "kort"}},
       "E-post må fylles ut."},
      {"no user name",
       {{"username", " "},
        {"display_name", "Ola"},
        {"email", "o@x.no"},
        {"password", "passord123"}},
       "Brukernavn og navn må fylles ut."},
      {"unknown role",
       {{"username", "ola"},
        {"display_name", "Ola"},
        {"email", "o@x.no"},
        {"password", "passord123"},
        {"role", "Sjef"}},
       "Ugyldig rolle."},
      {"empty role",
       {{"username", "ola"},
        {"display_name", "Ola"},
        {"email", "o@x.no"},
        {"password", "passord123"},
        {"role", ""}},
       "Ugyldig rolle."},
      {"seven characters",
       {{"username", "ola"}, {"display_name", "Ola"}, {"email", "o@x.no"}, {"password", "1234567"}},
       "Passordet må ha minst 8 tegn."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create(c.form), (Flashes{{"error", c.message}}));
  }
  EXPECT_EQ(user_count(), 1);
  // The peer is set up and ready to receive, so an empty list means that no mail was attempted and
  // not that mail was switched off.
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(UserPages, WithoutMailSettingsTheAccountIsMadeAndTheFailureShown) {
  std::string not_configured = test::not_configured_text(*conn);
  // An empty text would let the comparison below pass without showing any reason for the failure.
  ASSERT_FALSE(not_configured.empty());

  // A copy, so the shared form stays without a role for the other test that uses it.
  Fields boss = kKari;
  boss.emplace_back("role", "Administrator");
  EXPECT_EQ(create(boss),
            (Flashes{{"success", "Selgerkonto opprettet."},
                     {"error", "Kontoen ble opprettet, men e-posten kunne ikke sendes: " +
                                   not_configured}}));
  EXPECT_EQ(user("kari.nord")->text("role"), "Administrator");
  Browser newcomer{server.port};
  // The account is kept although the mail failed, and it works with the password the administrator
  // typed.
  EXPECT_EQ(sign_in(newcomer, "kari.nord", " hemmelig pass ").location(), "/bytt-passord");
}

TEST_F(UserPages, DeactivationLocksTheAccountOut) {
  auto ola = create_account("ola", "Ola Selger", "passord123");
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);

  // Returns the redirect without following it, so the caller decides. The last call leaves it
  // unfollowed, as the administrator's own session has ended by then.
  auto deactivate = [&](std::int64_t id) {
    auto a = admin.post("/users/" + std::to_string(id) + "/deactivate");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/users");
    return a;
  };
  auto list = admin.follow(deactivate(ola));
  EXPECT_EQ(flashes(list.body), (Flashes{{"success", "Kontoen ble deaktivert."}}));
  EXPECT_EQ(user("ola")->integer("active"), 0);
  EXPECT_TRUE(contains(list.body, "Deaktivert"));
  // A deactivated account stays in the list but no longer has a form for deactivating it.
  EXPECT_FALSE(contains(list.body, "action=\"/users/" + std::to_string(ola) + "/deactivate\""));
  EXPECT_EQ(seller.get("/").status, 302) << "the open session no longer counts";
  // A successful sign-in answers 302, so 200 means the form was shown again.
  EXPECT_EQ(sign_in(seller, "ola", "passord123").status, 200) << "sign-in refused";

  // An id without an account gives the same success message as a real one.
  EXPECT_EQ(flashes(admin.follow(deactivate(9999)).body),
            (Flashes{{"success", "Kontoen ble deaktivert."}}));

  // With another administrator left, administrators may switch off their own account; the next
  // request is signed out.
  create_account("sjef2", "Annen Sjef", "passord123", "Administrator");
  deactivate(admin_id);
  auto next = admin.get("/users");
  EXPECT_EQ(next.status, 302);
  // The page asked for is passed along in the redirect, so signing in can lead back to it.
  EXPECT_EQ(next.location(), "/login?neste=/users");
}

} // namespace
