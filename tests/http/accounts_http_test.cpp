// Accounts an office can run without locking itself out: the last administrator stays, resets
// end old sessions and force a new password, the lockout holds under parallel attempts, and the
// data folder is private to its owner.
#include "services/setup.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_env.h"
#include "web/session.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

// Gives each test a fresh server, a direct database connection and a signed-in administrator.
// Members are initialised in the order they are declared, and the browser needs the server's port,
// so the server has to stay first.
class Accounts : public ::testing::Test {
protected:
  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t admin_id = create_account("admin", "Åse Admin", "passord123", "Administrator");
  Browser admin{server.port};

  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an
  // administrator who is not signed in.
  void SetUp() override { ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302); }

  // Reads the row anew on each call, so it shows what the last request stored. The id must exist,
  // because the result is dereferenced without a check.
  db::Row row(std::int64_t id) {
    return *db::query_one(*conn, "SELECT * FROM users WHERE id = ?", {id});
  }
  // Posts as the administrator; returns the flashes of the page the answer leads to.
  Flashes post(const std::string &path, const Fields &fields = {}) {
    // Suits only requests answered with a redirect. A page answered directly, such as the one that
    // shows a temporary password, has to be fetched with admin.post itself.
    auto a = admin.post(path, fields);
    EXPECT_EQ(a.status, 302) << path;
    return flashes(admin.follow(a).body);
  }
  // For example, path(7, "/unlock") gives "/users/7/unlock", and path(7) the account's own page.
  static std::string path(std::int64_t id, const std::string &tail = "") {
    return "/users/" + std::to_string(id) + tail;
  }
};

TEST_F(Accounts, TheLastActiveAdministratorCanNeitherBeSwitchedOffNorDemoted) {
  const std::string deactivate_refused =
      "Den siste aktive administratoren kan ikke deaktiveres. Gi en annen konto rollen "
      "Administrator først.";
  const std::string demote_refused =
      "Den siste aktive administratoren må beholde rollen Administrator. Gi en annen konto "
      "rollen Administrator først.";
  // Name and address are filled in properly, so the role is the only thing in this form that can
  // be refused.
  const Fields demote = {{"display_name", "Åse Admin"}, {"email", "a@x.no"}, {"role", "Bruker"}};
  // An inactive administrator does not count as one who can let the firm in.
  auto old = create_account("gammel", "Gammel Admin", "passord123", "Administrator");
  // Set straight in the database, so that an inactive administrator exists while the signed-in one
  // is still the only active one.
  db::execute(*conn, "UPDATE users SET active = 0 WHERE id = ?", {old});

  struct Case {
    const char *name;
    std::string path;
    Fields form;
    std::string message;
  } cases[] = {
      {"deactivate oneself", path(admin_id, "/deactivate"), {}, deactivate_refused},
      {"demote oneself", path(admin_id), demote, demote_refused},
  };
  // Both refusals run in the same session, and the row is read after each one: the message alone
  // would not show that nothing was stored.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.path, c.form), (Flashes{{"error", c.message}}));
    auto me = row(admin_id);
    EXPECT_EQ(me.integer("active"), 1);
    EXPECT_EQ(me.text("role"), "Administrator");
  }
  EXPECT_EQ(admin.get("/users").status, 200) << "still signed in as administrator";

  // With a second active administrator, the first may step down.
  auto kari = create_account("kari", "Kari", "passord123");
  // The spaces around the phone number are deliberate: the list of changes and the row below must
  // both show it trimmed.
  EXPECT_EQ(post(path(kari), {{"display_name", "Kari Nord"},
                              {"email", "k@x.no"},
                              {"phone", " 934 56 789 "},
                              {"role", "Administrator"}}),
            (Flashes{{"success", "Endringene er lagret."}}));
  EXPECT_EQ(post(path(admin_id), demote), (Flashes{{"success", "Endringene er lagret."}}));
  EXPECT_EQ(row(admin_id).text("role"), "Bruker");
  // The session from before the demotion is still in use, so the new role has to apply to the very
  // next request and not first at the next sign-in.
  EXPECT_EQ(admin.get("/users").status, 403);
  Browser boss{server.port};
  sign_in(boss, "kari", "passord123");
  // Kari is now the last one: the first administrator has become "Bruker" and "gammel" is
  // inactive. The rule follows whoever is left, not the account that was made first.
  EXPECT_EQ(flashes(boss.follow(boss.post(path(kari, "/deactivate"))).body),
            (Flashes{{"error", deactivate_refused}}));
  // The list of changes says who changed what.
  auto list = boss.get("/users");
  // One entry covers the whole form, with each changed field as old → new. An empty old value is
  // shown as «», as for the phone.
  EXPECT_TRUE(contains(list.body, "Endret navn «Kari» → «Kari Nord»; e-post «kari@example.no» → "
                                  "«k@x.no»; telefon «» → «934 56 789»; rolle «Bruker» → "
                                  "«Administrator»"));
  EXPECT_EQ(row(kari).text("phone"), "934 56 789");
  EXPECT_TRUE(contains(list.body, "rolle «Administrator» → «Bruker»"));
}

TEST_F(Accounts, ResetForcesANewPasswordAndEndsEveryOldSession) {
  auto ola = create_account("ola", "Ola Selger", "passord123");
  // Two browsers hold two separate sessions of the same account, so the test can tell whether a
  // reset ends all of them or just one.
  Browser laptop{server.port}, phone{server.port};
  sign_in(laptop, "ola", "passord123");
  sign_in(phone, "ola", "passord123");
  ASSERT_EQ(laptop.get("/").status, 200);

  // No mail settings: the new password is shown to the administrator this once.
  auto reset = admin.post(path(ola, "/reset-password"));
  // The password comes in the answer itself, not after a redirect, hence 200 and no use of the
  // post helper.
  ASSERT_EQ(reset.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reset.body, m, std::regex("class=\"shown-password\">([^<]+)<")));
  // Copied out as a string of its own, since the match only points into reset.body.
  std::string temporary = m[1];
  EXPECT_EQ(temporary.size(), 12u);
  EXPECT_FALSE(contains(admin.get("/users").body, temporary)) << "shown once only";
  // The list tells that a reset took place, while the line above makes sure that the password is
  // not part of it.
  EXPECT_TRUE(contains(admin.get("/users").body, "Tilbakestilte passordet"));

  // The page that was asked for travels along in "neste", so the sign-in can lead back to it.
  EXPECT_EQ(laptop.get("/").location(), "/login?neste=/") << "old sessions end";
  EXPECT_EQ(phone.get("/customers").location(), "/login?neste=/customers");
  // A refused sign-in shows the form again with 200; one that succeeds answers with a redirect.
  EXPECT_EQ(sign_in(laptop, "ola", "passord123").status, 200) << "old password refused";

  // Until the password is changed every page leads to the change page.
  EXPECT_EQ(sign_in(laptop, "ola", temporary).location(), "/bytt-passord");
  // "/login" is among them because a person who is already signed in must not get round the change
  // that way either.
  for (const char *page : {"/", "/customers", "/quotes", "/login"})
    EXPECT_EQ(laptop.get(page).location(), "/bytt-passord") << page;
  // The change page offers nothing that would lead back to it: no menu, only signing out.
  auto change_page = laptop.get("/bytt-passord");
  EXPECT_EQ(change_page.status, 200);
  for (const char *link :
       {"href=\"/\"", "href=\"/customers\"", "href=\"/bytt-passord\"", "class=\"mainnav"})
    EXPECT_FALSE(contains(change_page.body, link)) << link;
  EXPECT_TRUE(contains(change_page.body, "action=\"/logout\""));
  EXPECT_TRUE(contains(change_page.body, "Velg et eget passord før du går videre."));

  // Each case breaks one rule and keeps the others: first the repetition differs, then the current
  // password is wrong, then the new one has 4 characters where 8 are needed. The pointers from
  // temporary.c_str() stay valid because temporary is not changed while the cases are in use.
  struct Case {
    const char *current, *password, *confirm, *message;
  } refused[] = {
      {temporary.c_str(), "nytt-passord", "annet-passord", "Passordene er ikke like."},
      {"feil-passord", "nytt-passord", "nytt-passord", "Nåværende passord er feil."},
      {temporary.c_str(), "kort", "kort", "Passordet må ha minst 8 tegn."},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.message);
    auto a = laptop.post("/bytt-passord", {{"current_password", c.current},
                                           {"password", c.password},
                                           {"password_confirm", c.confirm}});
    // These refusals stand in the answer's own body, so the page is read without following a
    // redirect.
    EXPECT_EQ(flashes(a.body), (Flashes{{"error", c.message}}));
  }
  // Three refused attempts must leave the duty to change the password in place.
  EXPECT_EQ(row(ola).integer("must_change_password"), 1);

  // A second session with the temporary password, then the change: only the changing one lives.
  sign_in(phone, "ola", temporary);
  auto changed = laptop.post("/bytt-passord", {{"current_password", temporary},
                                               {"password", "eget passord"},
                                               {"password_confirm", "eget passord"}});
  EXPECT_EQ(changed.location(), "/");
  EXPECT_EQ(flashes(laptop.follow(changed).body), (Flashes{{"success", "Passordet ble endret."}}));
  auto customers = laptop.get("/customers");
  EXPECT_EQ(customers.status, 200);
  EXPECT_TRUE(contains(customers.body, "class=\"mainnav")) << "the menu is back";
  // A redirect here means that the phone's session is gone, although it was opened with a password
  // that was right at the time.
  EXPECT_EQ(phone.get("/customers").status, 302);
  EXPECT_EQ(row(ola).integer("must_change_password"), 0);
}

TEST_F(Accounts, AResetPasswordGoesByMailWhenMailIsSetUp) {
  SmtpPeer peer;
  // With a mail server set up, the reset answers with a redirect instead of the page that shows
  // the password.
  use_smtp_peer(*conn, peer);
  auto ola = create_account("ola", "Ola Selger", "passord123");
  auto a = admin.post(path(ola, "/reset-password"));
  ASSERT_EQ(a.status, 302);
  // The message names the recipient only. Comparing the whole list also rules out a second message
  // with the password in it.
  EXPECT_EQ(flashes(admin.follow(a).body),
            (Flashes{{"success", "Nytt passord er sendt til ola@example.no."}}));
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"ola@example.no"});
  std::smatch m;
  // The mail's parts are its text and then its HTML.
  const std::string &html = mails[0].parts.at(1).body;
  ASSERT_TRUE(
      std::regex_search(html, m, std::regex("font-family:monospace\">([A-Za-z0-9_-]{12})<")));
  Browser b{server.port};
  // Signing in with the password taken from the mail proves that the one sent is the one stored,
  // and that it too must be changed at once.
  EXPECT_EQ(sign_in(b, "ola", m[1].str()).location(), "/bytt-passord");
}

TEST_F(Accounts, FortyWrongPasswordsAtOnceLeaveTheAccountLocked) {
  auto ola = create_account("ola", "Ola", "passord123");
  std::vector<std::thread> threads;
  // Atomic because the request threads count in it at the same time.
  std::atomic<int> answered{0};
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&] {
      // Forty hashes at once on a small machine take longer than a browser's usual wait.
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(std::chrono::minutes(5));
      auto r = client.Post("/login", urlencode({{"username", "ola"}, {"password", "feil-passord"}}),
                           "application/x-www-form-urlencoded");
      // The result is empty when no answer came, so it is tested before the status is read. Just
      // real answers with the sign-in form count.
      if (r && r->status == 200) ++answered;
    });
  // All threads must have ended before the counter is read, and before the locals they hold by
  // reference go out of scope.
  for (auto &t : threads) t.join();
  EXPECT_EQ(answered, 40);

  auto locked = row(ola);
  ASSERT_FALSE(locked.is_null("locked_until"));
  Browser b{server.port};
  // The right password is used on purpose: the lock must hold against that too, and the answer
  // must say why.
  auto a = sign_in(b, "ola", "passord123");
  auto shown = flashes(a.body);
  ASSERT_EQ(shown.size(), 1u);
  // The time of day depends on when the test runs, so the pattern asks for its form and not its
  // value.
  EXPECT_TRUE(std::regex_match(shown[0].second,
                               std::regex("Kontoen er midlertidig låst etter for mange feilede "
                                          "forsøk\\. Den åpnes igjen kl\\. \\d\\d:\\d\\d\\.")))
      << shown[0].second;

  // The administrator opens it again, and the right password signs in.
  EXPECT_EQ(post(path(ola, "/unlock")), (Flashes{{"success", "Kontoen er låst opp."}}));
  EXPECT_EQ(sign_in(b, "ola", "passord123").location(), "/");
}

TEST_F(Accounts, OneAddressBehindTheProxyCannotTryAccountAfterAccount) {
  create_account("ola", "Ola", "passord123");
  auto from = [&](const std::string &address, const std::string &user, const std::string &pass) {
    Browser b{server.port};
    return b.post("/login", {{"username", user}, {"password", pass}},
                  {{"X-Forwarded-For", "192.0.2.1, " + address}});
  };
  // The names gjest0 to gjest19 belong to no account and differ each time, so no account lock can
  // be what stops the next attempt.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(from("10.0.0.9", "gjest" + std::to_string(i), "feil-passord").status, 200);
  // The right password from that address waits; the account itself is not locked by it.
  auto held = from("10.0.0.9", "ola", "passord123");
  EXPECT_EQ(held.status, 200);
  auto shown = flashes(held.body);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(std::regex_match(shown[0].second,
                               std::regex("For mange mislykkede innlogginger fra denne adressen\\. "
                                          "Prøv igjen kl\\. \\d\\d:\\d\\d\\.")))
      << shown[0].second;
  // The same account gets in from another address, which shows that the hold lies on the address
  // and not on the account.
  EXPECT_EQ(from("10.0.0.8", "ola", "passord123").location(), "/");
  Browser here{server.port};
  // This request carries no X-Forwarded-For, so it is judged by the connection's own address.
  EXPECT_EQ(sign_in(here, "ola", "passord123").location(), "/") << "this machine is not held";
}

TEST_F(Accounts, AnAddressStaysBlockedThroughSignInsUntilAnAdministratorLiftsIt) {
  create_account("ola", "Ola", "passord123");
  // Nine accounts spread the guesses thinly enough that none is locked. Of 19 guesses konto0 gets
  // three (i = 0, 9 and 18) and the others two each, while an account is locked after five.
  for (int i = 0; i < 9; ++i) create_account("konto" + std::to_string(i), "Konto", "passord123");
  auto from = [&](const std::string &user, const std::string &pass) {
    Browser b{server.port};
    return b.post("/login", {{"username", user}, {"password", pass}},
                  {{"X-Forwarded-For", "10.0.0.7"}});
  };
  // 19 guesses over nine accounts, then a sign-in to one's own: the guesses still count.
  for (int i = 0; i < 19; ++i)
    ASSERT_EQ(from("konto" + std::to_string(i % 9), "feil-passord").status, 200);
  // Succeeds because 19 failures are still one short of the limit. A sign-in that cleared the
  // count would let an address go on guessing for ever by using its own account in between.
  EXPECT_EQ(from("ola", "passord123").location(), "/");
  // The twentieth failure from this address, and just the fourth for konto0, so what follows is
  // the address being held and not an account.
  EXPECT_EQ(from("konto0", "feil-passord").status, 200);
  auto held = from("ola", "passord123");
  EXPECT_EQ(held.status, 200);
  ASSERT_EQ(flashes(held.body).size(), 1u);
  EXPECT_TRUE(contains(flashes(held.body)[0].second, "For mange mislykkede innlogginger"));

  // The administrator sees the address and lifts the block.
  auto users = admin.get("/users");
  // The address stands in a form field, which is what the button for lifting the block sends back.
  EXPECT_TRUE(contains(users.body, "value=\"10.0.0.7\""));
  EXPECT_TRUE(contains(users.body, ">Opphev<"));
  EXPECT_EQ(post("/users/unblock-address", {{"address", "10.0.0.7"}}),
            (Flashes{{"success", "Sperren for 10.0.0.7 er opphevet."}}));
  auto after = admin.get("/users").body;
  // (Other tests' addresses may still be listed: the throttle lives as long as the process.)
  EXPECT_FALSE(contains(after, "value=\"10.0.0.7\""));
  EXPECT_TRUE(contains(after, "Opphevet sperren for adressen 10.0.0.7")) << "listed as a change";
  // The same attempt that was held a moment ago now gets through, so the block is gone and not
  // merely hidden from the list.
  EXPECT_EQ(from("ola", "passord123").location(), "/");
}

TEST_F(Accounts, TheListShowsALockedAccountAndOffersToUnlockOnlyThat) {
  auto ola = create_account("ola", "Ola", "passord123");
  auto kari = create_account("kari", "Kari", "passord123");
  // Five failures lock the account. A new browser each time shows that they are counted on the
  // account and not in a session.
  for (int i = 0; i < 5; ++i) {
    Browser b{server.port};
    sign_in(b, "ola", "feil-passord");
  }
  auto page = admin.get("/users").body;
  // The date is optional in the pattern, so the page may give the time alone or with a date before
  // it.
  EXPECT_TRUE(std::regex_search(
      page, std::regex("Låst til (\\d\\d\\.\\d\\d\\.\\d{4} )?kl\\. \\d\\d:\\d\\d")));
  EXPECT_TRUE(contains(page, "action=\"" + path(ola, "/unlock") + "\""));
  EXPECT_FALSE(contains(page, "action=\"" + path(kari, "/unlock") + "\""));
  // The account's own page follows the same rule as the list: unlocking is offered only where
  // there is a lock.
  EXPECT_FALSE(contains(admin.get(path(kari)).body, "/unlock"));
  EXPECT_TRUE(contains(admin.get(path(ola)).body, "/unlock"));
}

TEST_F(Accounts, AnAdministratorEditsAndReactivatesAccounts) {
  auto ola = create_account("ola", "Ola", "passord123");
  EXPECT_EQ(admin.get(path(ola)).status, 200);
  // A name of nothing but a space counts as empty.
  EXPECT_EQ(post(path(ola), {{"display_name", " "}, {"email", "o@x.no"}, {"role", "Bruker"}}),
            (Flashes{{"error", "Navn må fylles ut."}}));
  EXPECT_EQ(post(path(ola), {{"display_name", "Ola"}, {"email", "o@x.no"}, {"role", "Sjef"}}),
            (Flashes{{"error", "Ugyldig rolle."}}));
  EXPECT_EQ(post(path(ola, "/deactivate")), (Flashes{{"success", "Kontoen ble deaktivert."}}));
  EXPECT_EQ(post(path(ola, "/activate")), (Flashes{{"success", "Kontoen er aktivert igjen."}}));
  Browser b{server.port};
  EXPECT_EQ(sign_in(b, "ola", "passord123").location(), "/");
  // No account has this id. The helper expects a redirect, so an unknown account is answered with
  // a message and not with an error page.
  EXPECT_EQ(post(path(9999, "/unlock")), (Flashes{{"error", "Fant ikke kontoen."}}));

  Browser seller{server.port};
  sign_in(seller, "ola", "passord123");
  // An ordinary user is refused even for the user's own account, since resetting belongs to
  // administrators.
  EXPECT_EQ(seller.post(path(ola, "/reset-password")).status, 403);
}

// The first administrator of an older data folder has no e-mail address: her own page says so
// instead of naming an empty address, and takes changes with the address still empty.
TEST_F(Accounts, AnAccountWithoutAnEmailAddressCanStillBeEdited) {
  db::execute(*conn, "UPDATE users SET email = '' WHERE id = ?", {admin_id});
  std::string page = admin.get(path(admin_id)).body;
  // This is what the sentence about sending a password would look like with an empty address put
  // into it.
  EXPECT_FALSE(contains(page, "sendes til ."));
  EXPECT_TRUE(contains(page, "Kontoen har ingen e-postadresse"));
  // A "required" on the field would make the browser hold back the form while the address is
  // empty. The [^>]* keeps the search within one tag.
  EXPECT_FALSE(std::regex_search(page, std::regex("<input[^>]*name=\"email\"[^>]*required")));
  EXPECT_EQ(post(path(admin_id), {{"display_name", "Åse Admin"},
                                  {"email", ""},
                                  {"phone", "912 34 567"},
                                  {"role", "Administrator"}}),
            (Flashes{{"success", "Endringene er lagret."}}));
  EXPECT_EQ(row(admin_id).text("phone"), "912 34 567");

  // The spaces around the address must be gone from the stored row checked below.
  EXPECT_EQ(post(path(admin_id), {{"display_name", "Åse Admin"},
                                  {"email", " ase@example.no "},
                                  {"role", "Administrator"}}),
            (Flashes{{"success", "Endringene er lagret."}}));
  EXPECT_EQ(row(admin_id).text("email"), "ase@example.no");
  EXPECT_TRUE(
      contains(admin.get(path(admin_id)).body, "Et nytt passord sendes til ase@example.no."));
}

// Every permission bit of group and others on the data folder and everything in it.
std::vector<std::string> shared_entries(const fs::path &dir) {
  std::vector<std::string> out;
  auto check = [&](const fs::path &p) {
    // Reports each path whose mode is not exactly 0700 for a folder or 0600 for a file. A file
    // with 0644 is listed, but so is one with 0400: too narrow is also a difference.
    auto perms = fs::status(p).permissions();
    auto want =
        fs::is_directory(p) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    if ((perms & fs::perms::mask) != want) out.push_back(p.string());
  };
  // The recursive iterator gives what is in the folder but not the folder itself, so that is
  // checked on its own.
  check(dir);
  for (const auto &e : fs::recursive_directory_iterator(dir)) check(e.path());
  return out;
}

// Does the data folder's part of a program start and then closes the database, so a test can start
// several times in one process. The folder has to be chosen first, because the calls after it take
// no path.
void start_in(const fs::path &dir) {
  db::use_data_dir(dir);
  setup::init_data();
  web::session::init_signing_key();
  secrets_store::get_or_create_key();
  db::close_db();
}

TEST(DataFolder, IsPrivateWhenNewAndTightenedAtStartWhenLoosened) {
  ::unsetenv("VARNIK_CRM_SECRET");
  fs::path parent = make_temp_dir();
  // Neither "ny" nor "data" exists yet, so the start has to make both levels.
  fs::path dir = parent / "ny" / "data";
  start_in(dir);
  // SQLite's -wal file can hold rows that have not reached the database file yet, so it has to be
  // as private as the database.
  for (const char *name :
       {"varnik_crm.db", "varnik_crm.db-wal", "varnik_crm.db-shm", ".varnik_crm_session.key"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // Compared with an empty list instead of only asking for empty, so a failure prints the paths
  // that are open to others.
  EXPECT_EQ(shared_entries(dir), std::vector<std::string>{});

  // Loosened by hand or by an earlier version, with a customer file in a subfolder.
  fs::create_directories(dir / "uploads" / "customer" / "1");
  { std::ofstream(dir / "uploads" / "customer" / "1" / "fil.bin") << "x"; }
  ::umask(022);
  // The folders keep the owner's read and search bits, so the walk can go on while it changes
  // them.
  for (const auto &e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), fs::is_directory(e.path()) ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(dir, fs::perms(0755));
  // Without this the last check would prove nothing if the loosening had had no effect.
  ASSERT_FALSE(shared_entries(dir).empty());
  start_in(dir);
  // The file three folders down must be tightened as well, not just what the program itself puts
  // at the top.
  EXPECT_EQ(shared_entries(dir), std::vector<std::string>{});
  fs::remove_all(parent);
}

} // namespace
