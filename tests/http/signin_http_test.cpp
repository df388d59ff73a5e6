/*
 * Walks through accounts and sessions over HTTP: creating the first administrator, signing in,
 * changing a password, return paths, locking after failed attempts, deactivation and the key that
 * signs sessions. Most tests post forms and read the redirect target or the flash messages, and
 * reach into the database where a state has to be checked or forced. The order of requests
 * matters, since cookies and failed attempts carry over from one to the next. The signing key
 * tests instead build their own servers after setting an environment variable.
 */
#include "common/platform.h"
#include "storage/db.h"
#include "tests/support/file_access.h"
#include "tests/support/http_client.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::test;

// No account is created here, because the first-administrator page is open only while the users
// table is empty. Tests that need accounts create them themselves.
class SignIn : public ::testing::Test {
protected:
  TestServer server;
  Browser browser{server.port};
  // Opens a fresh connection for each count; the temporary lives until the end of the full
  // expression, long enough for the query.
  std::int64_t count_users() {
    return db::query_one(*db::open_connection(), "SELECT COUNT(*) AS n FROM users")->integer("n");
  }
};

TEST_F(SignIn, FirstAdministratorThenSignInAndChangePassword) {
  auto shortpw = browser.post("/forste-admin",
                              {{"username", ""}, {"display_name", ""}, {"password", "1234567"}});
  // A refused form is answered with 200 and the page itself, so its flashes are read directly from
  // the body without following a redirect.
  EXPECT_EQ(shortpw.status, 200);
  // Names and e-mail are missing as well, yet only the password is reported, so its length is
  // checked first. decltype(flashes("")) merely names the list type that flashes returns.
  EXPECT_EQ(flashes(shortpw.body),
            (decltype(flashes("")){{"error", "Passordet må ha minst 8 tegn."}}));
  auto no_email = browser.post("/forste-admin", {{"username", "admin"},
                                                 {"display_name", "Åse Admin"},
                                                 {"email", " "},
                                                 {"password", "passord123"}});
  EXPECT_EQ(flashes(no_email.body), (decltype(flashes("")){{"error", "E-post må fylles ut."}}));
  auto names = browser.post("/forste-admin",
                            {{"username", " "}, {"email", "a@x.no"}, {"password", "passord123"}});
  EXPECT_EQ(flashes(names.body)[0].second, "Brukernavn og navn må fylles ut.");
  // None of the three refused posts may have stored an account.
  EXPECT_EQ(count_users(), 0);

  // The spaces and the capital letter are deliberate input: the row is looked up below as "admin",
  // trimmed and in lower case, and the e-mail is trimmed too.
  auto created = browser.post("/forste-admin", {{"username", " Admin "},
                                                {"display_name", "Åse Admin"},
                                                {"email", " ase@example.no "},
                                                {"password", "passord123"}});
  EXPECT_EQ(created.location(), "/login");
  auto login_page = browser.follow(created);
  EXPECT_EQ(flashes(login_page.body)[0].second, "Administratorkonto opprettet. Logg inn.");
  auto role = db::query_one(*db::open_connection(), "SELECT role, must_change_password, email "
                                                    "FROM users WHERE username = 'admin'");
  EXPECT_EQ(role->text("role"), "Administrator");
  // With the flag at zero, the sign-in below leads to the front page instead of the forced
  // password change.
  EXPECT_EQ(role->integer("must_change_password"), 0);
  EXPECT_EQ(role->text("email"), "ase@example.no");

  // With an account present the first-administrator page is closed, also for posts.
  EXPECT_EQ(browser
                .post("/forste-admin",
                      {{"username", "x"}, {"display_name", "X"}, {"password", "passord123"}})
                .location(),
            "/login");
  EXPECT_EQ(count_users(), 1);

  // The name typed at sign-in is matched without regard to case.
  EXPECT_EQ(sign_in(browser, "ADMIN", "passord123").location(), "/");
  // "kort" is also too short and the current password is missing, but the mismatch is what gets
  // reported, so it is checked before those.
  auto differ =
      browser.post("/bytt-passord", {{"password", "kort"}, {"password_confirm", "annet"}});
  EXPECT_EQ(flashes(differ.body)[0].second, "Passordene er ikke like.");
  // "kort123" has seven characters, one below the limit.
  auto too_short = browser.post("/bytt-passord", {{"current_password", "passord123"},
                                                  {"password", "kort123"},
                                                  {"password_confirm", "kort123"}});
  EXPECT_EQ(flashes(too_short.body)[0].second, "Passordet må ha minst 8 tegn.");
  auto changed = browser.post("/bytt-passord", {{"current_password", "passord123"},
                                                {"password", "nytt-passord"},
                                                {"password_confirm", "nytt-passord"}});
  EXPECT_EQ(changed.location(), "/");
  auto board = browser.follow(changed);
  EXPECT_EQ(board.status, 200);
  EXPECT_EQ(flashes(board.body)[0].second, "Passordet ble endret.");

  // Signing out takes a POST. A GET is refused with 405 and leaves the session alive, as the next
  // request shows.
  EXPECT_EQ(browser.get("/logout").status, 405);
  EXPECT_EQ(browser.get("/").status, 200);
  EXPECT_EQ(browser.post("/logout").location(), "/login");
  EXPECT_EQ(browser.get("/").status, 302);
}

TEST_F(SignIn, ReturnPathIsFollowedOnlyWhenLocal) {
  create_account("ola", "Ola", "passord123");
  struct Case {
    // A target is kept only if it starts with a single slash. "//x" and "/\x" also begin with one,
    // but browsers read them as the address of another host, so they fall back to "/" like a full
    // URL, a relative path or an empty value.
    std::string neste, target;
  } cases[] = {{"/customers/3", "/customers/3"},
               {"//x", "/"},
               {"/\\x", "/"},
               {"http://x", "/"},
               {"customers", "/"},
               {"", "/"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.neste);
    // A new browser for each case, so that no session from the previous sign-in is carried along.
    Browser b{server.port};
    auto a = b.post("/login?neste=" + c.neste,
                    {{"username", " Ola "}, {"password", "passord123"}, {"neste", c.neste}});
    EXPECT_EQ(a.location(), c.target);
  }
}

TEST_F(SignIn, MustChangePasswordWinsOverTheReturnPath) {
  create_account("ola", "Ola", "passord123");
  // No WHERE clause is needed, as this test has created just one account.
  db::execute(*db::open_connection(), "UPDATE users SET must_change_password = 1");
  auto a = browser.post(
      "/login", {{"username", "ola"}, {"password", "passord123"}, {"neste", "/customers/3"}});
  EXPECT_EQ(a.location(), "/bytt-passord");
}

TEST_F(SignIn, WrongPasswordsThenLockKeepsTheFormEmpty) {
  create_account("ola", "Ola", "passord123");
  // Five failures get the ordinary message and keep the return path, with %2F decoded to a slash.
  // The sixth attempt has the right password and is still refused, so the lock is checked
  // regardless of the password.
  for (int i = 0; i < 5; ++i) {
    auto a = browser.post("/login?neste=%2Fquotes", {{"username", "ola"}, {"password", "feil"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(flashes(a.body)[0].second, "Feil brukernavn eller passord.");
    EXPECT_NE(a.body.find("name=\"neste\" value=\"/quotes\""), std::string::npos);
  }
  auto locked =
      browser.post("/login?neste=%2Fquotes", {{"username", "ola"}, {"password", "passord123"}});
  // rfind with position 0 is a test for a prefix; the message goes on with a clock time that the
  // test cannot know.
  EXPECT_EQ(
      flashes(locked.body)[0].second.rfind(
          "Kontoen er midlertidig låst etter for mange feilede forsøk. Den åpnes igjen kl. ", 0),
      0u);
  EXPECT_NE(locked.body.find("name=\"neste\" value=\"\""), std::string::npos);
  // Either no session cookie was set, or the one present does not open the front page.
  EXPECT_TRUE(browser.cookies.find("varnik_session") == browser.cookies.end() ||
              browser.get("/").status == 302);
}

TEST_F(SignIn, DeactivatedAccountsSessionStopsCounting) {
  auto id = create_account("ola", "Ola", "passord123");
  create_account("kari", "Kari", "passord123");
  sign_in(browser, "ola", "passord123");
  EXPECT_EQ(browser.get("/").status, 200);
  // The row is changed behind the server's back, so the existing session has to be checked against
  // the account on the next request.
  db::execute(*db::open_connection(), "UPDATE users SET active = 0 WHERE id = ?", {id});
  EXPECT_EQ(browser.get("/").location(), "/login?neste=/");
}

TEST(SigningKey, ChangedSecretSignsEveryoneOut) {
  // Set before the server is constructed, so the key is in place whenever the server reads it.
  platform::set_environment("VARNIK_CRM_SECRET", "first-secret");
  std::map<std::string, std::string> cookies;
  {
    TestServer server;
    create_account("ola", "Ola", "passord123");
    Browser b{server.port};
    sign_in(b, "ola", "passord123");
    EXPECT_EQ(b.get("/").status, 200);
    // Copied out, because both the browser and its server are destroyed at the end of this block.
    cookies = b.cookies;
  }
  platform::set_environment("VARNIK_CRM_SECRET", "second-secret");
  {
    TestServer server;
    // The same user name exists on the second server too, so a missing account does not explain
    // the redirect below.
    create_account("ola", "Ola", "passord123");
    Browser b{server.port};
    b.cookies = cookies;
    EXPECT_EQ(b.get("/").status, 302);
  }
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // run afterwards.
  platform::set_environment("VARNIK_CRM_SECRET", nullptr);
}

TEST(SigningKey, FallbackKeyIsKeptInTheDataFolderPrivately) {
  platform::set_environment("VARNIK_CRM_SECRET", nullptr);
  TestServer server;
  auto key = server.dir / ".varnik_crm_session.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  // The helper's result may be empty, and then the permissions are not judged. When there is a
  // value, it still has to be dereferenced to get the answer.
  if (auto only = owner_only(key)) EXPECT_TRUE(*only);
}
