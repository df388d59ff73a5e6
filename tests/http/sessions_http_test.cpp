// Sessions end when they should: on sign-out (for every copy of the cookie), on deactivation
// for good, after 8 idle hours or 14 days, and with a restore; the signing key is never empty or
// short.
#include "common/encoding.h"
#include "common/files.h"
#include "common/platform.h"
#include "storage/db.h"
#include "tests/support/html_form.h"
#include "tests/support/http_client.h"
#include "web/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// take_backup and restore both send this phrase, so a backup made by one can be opened by the
// other.
const std::string kPassphrase = "lang nok frase 2026";

void sql(const std::string &statement) { db::open_connection()->exec(statement); }

// A cookie value with the payload signed under key, as the server signs its own.
std::string signed_cookie(const std::string &json, const std::string &key) {
  // The MAC covers the encoded text, not the raw JSON, so the payload has to be encoded before it
  // is signed.
  std::string payload = encoding::base64(json, true, false);
  unsigned char mac[EVP_MAX_MD_SIZE];
  // HMAC sets this to the number of bytes written: 32 for SHA-256, fewer than the buffer holds.
  // Only those bytes go into the cookie.
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(payload.data()), payload.size(), mac, &len);
  return payload + "." +
         encoding::base64(std::string(reinterpret_cast<char *>(mac), len), true, false);
}

// Members are built in the order they are declared: the server first, then the accounts, then the
// browser, whose initializer reads server.port. Moving server down would break that.
class Sessions : public ::testing::Test {
protected:
  TestServer server;
  std::int64_t admin_id = create_account("admin", "Åse Admin", "passord123", "Administrator");
  std::int64_t ola = create_account("ola", "Ola Selger", "passord123");
  Browser admin{server.port};

  // A fatal failure here makes gtest skip the test body, so no test runs with an administrator who
  // is not signed in.
  void SetUp() override { ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302); }
};

TEST_F(Sessions, SigningOutEndsEveryCopyOfTheCookie) {
  Browser laptop{server.port};
  ASSERT_EQ(sign_in(laptop, "ola", "passord123").status, 302);
  Browser copy{server.port};
  // With the same cookies, the second browser presents the very session that laptop opened, not
  // one of its own.
  copy.cookies = laptop.cookies;
  // Shows that the copy works before the sign-out; otherwise the redirect at the end would prove
  // nothing.
  ASSERT_EQ(copy.get("/").status, 200);
  auto out = laptop.post("/logout");
  EXPECT_EQ(out.location(), "/login");
  EXPECT_NE(out.header("Set-Cookie").find("HttpOnly"), std::string::npos);
  EXPECT_EQ(copy.get("/").location(), "/login?neste=/");
}

TEST_F(Sessions, DeactivationEndsSessionsForGoodAndReactivationStartsNone) {
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
  std::string id = std::to_string(ola);
  ASSERT_EQ(admin.post("/users/" + id + "/deactivate").status, 302);
  // The account is active again before the seller's next request. A check of the account's state
  // alone would let the old cookie through, so the session itself must have been ended.
  ASSERT_EQ(admin.post("/users/" + id + "/activate").status, 302);
  EXPECT_EQ(seller.get("/").location(), "/login?neste=/");
  // A new sign-in works, so the refusal above concerned the old session and not the account.
  EXPECT_EQ(sign_in(seller, "ola", "passord123").location(), "/");
  EXPECT_EQ(seller.get("/").status, 200);
}

TEST_F(Sessions, AnIdleOrOldSessionEndsAndTheSignInPageSaysWhy) {
  // The aging text goes into the SET clause of an UPDATE. The two ending cases move the time back
  // by exactly the limit, 8 * 3600 = 28800 or 14 * 86400 = 1209600 seconds, so reaching the limit
  // is enough.
  struct Case {
    const char *name;
    const char *aging; // applied to the seller's open sessions
    int status;
    // Null for a session that must go on; the message checks are then skipped.
    const char *message;
  } cases[] = {
      {"used 7 hours ago", "last_used_at = last_used_at - 7 * 3600", 200, nullptr},
      {"unused for 8 hours", "last_used_at = last_used_at - 8 * 3600", 302,
       "Du ble logget ut fordi programmet ikke var i bruk på 8 timer. Logg inn igjen."},
      {"in use, started 14 days ago", "started_at = started_at - 14 * 86400", 302,
       "Du ble logget ut fordi en innlogging varer i høyst 14 dager. Logg inn igjen."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own sign-in, since the case before may have ended its session. One left
    // open by an earlier case is aged along with the new one, but only this browser is checked.
    Browser seller{server.port};
    ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
    sql("UPDATE sessions SET " + std::string(c.aging) +
        " WHERE ended_at IS NULL AND user_id = " + std::to_string(ola));
    auto a = seller.get("/customers");
    EXPECT_EQ(a.status, c.status);
    if (!c.message) continue;
    EXPECT_EQ(a.location(), "/login?neste=/customers");
    // The reason appears on the sign-in page that the redirect leads to, so the redirect has to be
    // followed first.
    EXPECT_EQ(flashes(seller.follow(a).body), (Flashes{{"error", c.message}}));
    EXPECT_EQ(seller.get("/").status, 302) << "stays ended";
  }
  // The updates were limited to the seller's user_id, so the administrator's session kept its
  // times.
  EXPECT_EQ(admin.get("/").status, 200) << "other accounts' sessions go on";
}

TEST_F(Sessions, TheForcedChangeRefusesTheMailedPasswordAsTheNewOne) {
  // Sets the flag straight in the database, so the password is still the known one when the
  // sign-in follows.
  sql("UPDATE users SET must_change_password = 1 WHERE id = " + std::to_string(ola));
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "ola", "passord123").location(), "/bytt-passord");
  auto same = seller.post("/bytt-passord", {{"current_password", "passord123"},
                                            {"password", "passord123"},
                                            {"password_confirm", "passord123"}});
  // A refusal shows the form again with status 200; an accepted change answers with a redirect.
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(flashes(same.body),
            (Flashes{{"error", "Det nye passordet må være et annet enn det du har nå."}}));
  // The refused attempt must leave the flag set, so other pages still lead back to the change.
  EXPECT_EQ(seller.get("/").location(), "/bytt-passord");
  // The old password still counts as the current one, because the refused post changed nothing. A
  // different new one lifts the block, and the redirect goes to the front page.
  EXPECT_EQ(seller
                .post("/bytt-passord", {{"current_password", "passord123"},
                                        {"password", "eget passord"},
                                        {"password_confirm", "eget passord"}})
                .location(),
            "/");
}

TEST(SessionKey, AnEmptyShortOrUnreadableKeyFileIsReplacedNeverUsed) {
  // Done before the server starts, so that the key comes from the file this test overwrites and
  // not from the environment.
  platform::set_environment("VARNIK_CRM_SECRET", nullptr);
  TestServer server;
  create_account("admin", "Åse Admin", "passord123", "Administrator");
  Browser admin{server.port};
  ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  // The token of a live session of the administrator's, to forge cookies with.
  std::string token = web::session::decode(admin.cookies["varnik_session"])->token;
  // With an empty token the forged cookies would be refused for naming no session, and the
  // signature would go untested.
  ASSERT_FALSE(token.empty());
  fs::path key_file = server.dir / ".varnik_crm_session.key";
  // Each text is used twice: as the content of the key file and as the key the forger signs with.
  // The short one is 16 bytes, or 32 hex digits, half the required length; the last has the right
  // length of 64 but no hex digits, so a length check alone would accept it.
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {{"empty", ""},
               {"short", encoding::hex(encoding::random_bytes(16))},
               {"not hexadecimal", std::string(64, 'z')}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    files::write_file(key_file, c.text);
    // Reads the file again in the running process, so the bad content is met without a new server.
    web::session::init_signing_key();
    std::string key = *files::read_file(key_file);
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(encoding::from_hex(key));
    // The key in use must be the one on disk, or the next start would sign with another key.
    EXPECT_EQ(web::session::signing_key(), key);
    Browser forger{server.port};
    // The token is a real one, so the signature is what has to give the forgery away.
    forger.cookies["varnik_session"] = signed_cookie("{\"sid\":\"" + token + "\"}", c.text);
    EXPECT_EQ(forger.get("/users").status, 302);
  }
  // A good key stays as it is.
  std::string good = *files::read_file(key_file);
  // The last case left a valid key in the file; a second call must keep it, since a new key would
  // invalidate the cookies already signed.
  web::session::init_signing_key();
  EXPECT_EQ(*files::read_file(key_file), good);
}

TEST(SessionKey, ACookieThatNamesAUserInsteadOfASessionSignsNobodyIn) {
  TestServer server;
  auto id = create_account("admin", "Åse Admin", "passord123", "Administrator");
  Browser b{server.port};
  // Signed with the server's real key, so the signature holds and the refusal must come from the
  // payload, which has no sid.
  b.cookies["varnik_session"] = signed_cookie("{\"user_id\":" + std::to_string(id) + ",\"gen\":0}",
                                              web::session::signing_key());
  EXPECT_EQ(b.get("/users").location(), "/login?neste=/users");
}

// Uploads the backup and confirms the restore on the page that shows what it holds.
Answer restore(Browser &b, const std::string &bytes) {
  auto shown =
      b.post_multipart("/settings/sikkerhetskopi/gjenopprett",
                       {{"backup_file", bytes, "kopi.varnikbackup", "application/octet-stream"},
                        {"passphrase", kPassphrase, "", ""}});
  // An upload that is refused has no confirmation form, so its answer goes back to the caller,
  // whose check of the location then fails.
  if (shown.status != 200) return shown;
  return b.post("/settings/sikkerhetskopi/bekreft", form_fields(shown.body, "restore-confirm"));
}

std::string take_backup(Browser &admin) {
  auto a = admin.post("/settings/sikkerhetskopi/last-ned",
                      {{"passphrase", kPassphrase}, {"passphrase_repeat", kPassphrase}});
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(a.status, 200);
  return a.body;
}

TEST(RestoredSessions, ACookieFromAnotherInstallationOpensNothing) {
  platform::set_environment("VARNIK_CRM_SECRET", nullptr);
  // Another office, where account 2 is an administrator and the session key file is empty.
  std::string other_office;
  {
    // This block ends the first server before the second one starts; only the backup's bytes are
    // carried over.
    TestServer server;
    create_account("sjef", "Sara Sjef", "passord123", "Administrator");
    create_account("per", "Per Admin", "passord123", "Administrator");
    Browser per{server.port};
    ASSERT_EQ(sign_in(per, "per", "passord123").status, 302);
    // Emptied after the sign-in but before the backup is taken, so the backup is made with the key
    // file in that state.
    files::write_file(server.dir / ".varnik_crm_session.key", "");
    other_office = take_backup(per);
  }
  TestServer server;
  create_account("sjef", "Sara Sjef", "passord123", "Administrator");
  // Ola must have the same account number here as Per has in the backup, or a mix-up between the
  // two could not show.
  ASSERT_EQ(create_account("ola", "Ola Selger", "passord123"), 2);
  Browser admin{server.port}, seller{server.port};
  ASSERT_EQ(sign_in(admin, "sjef", "passord123").status, 302);
  ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
  ASSERT_EQ(restore(admin, other_office).location(), "/login");

  // The cookie dates from before the restore, when account 2 was a seller. It must not open the
  // administrator's page now that account 2 is Per.
  EXPECT_EQ(seller.get("/users").location(), "/login?neste=/users");
  std::string key = *files::read_file(server.dir / ".varnik_crm_session.key");
  EXPECT_EQ(key.size(), 64u) << "a new key, not the backup's empty one";
  EXPECT_EQ(web::session::signing_key(), key);
  EXPECT_EQ(sign_in(seller, "per", "passord123").location(), "/");
  // Per does reach the page after a proper sign-in, so the refusal above was about the session and
  // not the account's rights.
  EXPECT_EQ(seller.get("/users").status, 200);
}

TEST(RestoredSessions, ASessionEndedAfterTheBackupStaysEnded) {
  TestServer server;
  create_account("sjef", "Sara Sjef", "passord123", "Administrator");
  create_account("ola", "Ola Selger", "passord123");
  Browser admin{server.port}, laptop{server.port}, phone{server.port};
  ASSERT_EQ(sign_in(admin, "sjef", "passord123").status, 302);
  ASSERT_EQ(sign_in(laptop, "ola", "passord123").status, 302);
  ASSERT_EQ(sign_in(phone, "ola", "passord123").status, 302);
  // Taken while both of Ola's sessions are open, so bringing back the session table unchanged
  // would revive them.
  std::string backup = take_backup(admin);

  auto phone_cookies = phone.cookies; // the phone forgets them when it is turned away
  // The phone was lost: a new password ends its session.
  ASSERT_EQ(laptop
                .post("/bytt-passord", {{"current_password", "passord123"},
                                        {"password", "nytt passord"},
                                        {"password_confirm", "nytt passord"}})
                .location(),
            "/");
  // The phone must be shut out before the restore, or the check afterwards would not show that an
  // ended session stays ended.
  ASSERT_EQ(phone.get("/").status, 302);
  ASSERT_EQ(restore(admin, backup).location(), "/login");
  phone.cookies = phone_cookies;
  EXPECT_EQ(phone.get("/").location(), "/login?neste=/");
  EXPECT_EQ(laptop.get("/").location(), "/login?neste=/");
  // No session rows survive the restore, neither the backup's nor those opened before it.
  EXPECT_EQ(db::open_connection()->execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 0);
}

} // namespace
