/*
 * Exercises the account functions of user_auth against the connection from db::get_db(), checking
 * both what they return and what the users row holds afterwards. The account tests first create
 * users through create_user, then act on them and read the row again, so a failure shows whether
 * the answer or the stored state is wrong. Refused input is expected as a ValidationError and a
 * locked account as an AccountLockedError, while a failed sign-in is just an empty result. The
 * hash tests and the choice_names test work on values in memory and store no user.
 */
#include "services/errors.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "tests/support/test_env.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using varnik::test::DataDirTest;

// Both helpers match on the stored spelling of the user name. Since create_user trims and
// lower-cases it, the tests look up "ola" even where they signed in as " OLA ".
class UserAuth : public DataDirTest {
protected:
  db::Connection &conn() { return db::get_db(); }
  // The user must exist, because the query's result is dereferenced unchecked. The row is a
  // snapshot: after another call to user_auth it has to be fetched again to see the change.
  db::Row row(const std::string &username) {
    return *db::query_one(conn(), "SELECT * FROM users WHERE username = ?", {username});
  }
  // Moves the lock end to a moment relative to now, as the clock would.
  void set_lock(const std::string &username, const std::string &iso) {
    // The time is stored exactly as given, so a test can choose both a moment long past and the
    // form it is written in, with or without a fraction.
    db::execute(conn(), "UPDATE users SET locked_until = ? WHERE username = ?", {iso, username});
  }
};

TEST_F(UserAuth, CreateUserTrimsLowerCasesAndChecksInOrder) {
  // The outer blanks go but the one inside the user name stays, and the capital Æ must become æ,
  // which lower-casing of ASCII alone would not do. The display name keeps its capitals.
  user_auth::create_user(conn(), "  ÆRLIG Ola ", " Ola Nordmann ", std::string("passord123"),
                         "Bruker", std::string(" ola@example.no "));
  auto r = row("ærlig ola");
  EXPECT_EQ(r.text("display_name"), "Ola Nordmann");
  EXPECT_EQ(r.text("email"), "ola@example.no");
  EXPECT_EQ(r.integer("must_change_password"), 0);
  EXPECT_EQ(r.integer("active"), 1);

  // Several cases break more than one rule, and the message tells which check came first. The
  // first has blank names, an unknown role and a short password, and must complain of the names;
  // the second has names, so the role is next. "1234567" is one character short of the 8 required.
  // An empty string counts as a typed password that is too short, unlike std::nullopt, which asks
  // for a generated one.
  struct Case {
    std::string username, display, role;
    std::optional<std::string> password;
    std::string message;
  } cases[] = {
      {" ", "", "Nope", std::string("kort"), "Brukernavn og navn må fylles ut."},
      {"kari", "Kari", "Nope", std::string("kort"), "Ugyldig rolle."},
      {"kari", "Kari", "administrator", std::string("passord123"), "Ugyldig rolle."},
      {"kari", "Kari", "Bruker", std::string("1234567"), "Passordet må ha minst 8 tegn."},
      {"kari", "Kari", "Bruker", std::string(""), "Passordet må ha minst 8 tegn."},
  };
  for (const auto &c : cases) {
    // The role is part of the trace because two cases share the same message.
    SCOPED_TRACE(c.message + " " + c.role);
    // The exception is caught by hand since its text is compared too. ADD_FAILURE is reached only
    // when create_user accepts the input.
    try {
      user_auth::create_user(conn(), c.username, c.display, c.password, c.role);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // One look after the loop covers all the "kari" cases: a refused call must not leave a row
  // behind.
  EXPECT_FALSE(db::query_one(conn(), "SELECT 1 FROM users WHERE username = 'kari'"));
}

TEST_F(UserAuth, GeneratedPasswordMustBeChanged) {
  // With no password given, create_user makes one and returns it in plain text, which the caller
  // needs in order to hand it to the user.
  auto generated = user_auth::create_user(conn(), "kari", "Kari", std::nullopt);
  ASSERT_TRUE(generated);
  EXPECT_TRUE(std::regex_match(*generated, std::regex("[A-Za-z0-9_-]{12}")));
  EXPECT_EQ(row("kari").integer("must_change_password"), 1);
  // The returned text has to be the one that was hashed and stored. The demand for a new password
  // does not stop the sign-in itself.
  EXPECT_TRUE(user_auth::authenticate(conn(), "kari", *generated));
}

TEST_F(UserAuth, ATypedPasswordCanBeMarkedForChangeAndATakenNameIsRefusedInAnyCase) {
  user_auth::create_user(conn(), "Ærlig", "Ærlig", std::string("passord123"), "Bruker",
                         std::nullopt, true);
  // The last argument sets the mark although the password was typed; in the first test, where it
  // is left out, the mark is 0.
  EXPECT_EQ(row("ærlig").integer("must_change_password"), 1);
  // Trimmed and lower-cased, each of these becomes "ærlig", the name already stored.
  for (const char *taken : {"ærlig", " ÆRLIG ", "ÆrLiG"}) {
    SCOPED_TRACE(taken);
    try {
      user_auth::create_user(conn(), taken, "Andre", std::string("passord123"));
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError &e) {
      EXPECT_STREQ(e.what(), "Brukernavnet er allerede i bruk.");
    }
  }
  // The index folds ASCII letters itself, also for a row stored before names were lower-cased.
  db::execute(conn(), "UPDATE users SET username = 'OLA' WHERE username = 'ærlig'");
  // Here the lower-cased "ola" differs from the stored "OLA", so the refusal rests on the index,
  // and it must still reach the caller as a ValidationError.
  EXPECT_THROW(user_auth::create_user(conn(), "ola", "Ola", std::string("passord123")),
               ValidationError);
  // The only row is the first one, since renamed; none of the refused calls added another.
  EXPECT_EQ(db::query_one(conn(), "SELECT COUNT(*) AS n FROM users")->integer("n"), 1);
}

TEST_F(UserAuth, HashFormatAndCharacterCounting) {
  std::string hash = user_auth::_hash_password("æøåæøåæø");
  EXPECT_TRUE(
      std::regex_match(hash, std::regex(R"(pbkdf2_sha256\$250000\$[0-9a-f]{32}\$[0-9a-f]{64})")));
  // 13 characters for the scheme, 6 for the count, 32 for the salt, 64 for the key and 3 dollar
  // signs make 118. The test below cuts the hash at fixed positions that rest on these lengths.
  EXPECT_EQ(hash.size(), 118u);
  EXPECT_TRUE(user_auth::_check_password(hash, "æøåæøåæø"));
  // A blank at the end makes another password, so the check must not trim what was typed.
  EXPECT_FALSE(user_auth::_check_password(hash, "æøåæøåæø "));
  // A stored text that cannot be used gives false and no exception: empty, without fields, of
  // another scheme, with a count that is no number or is zero, or with a salt that is not hex.
  for (std::string bad : {"", "x", "md5$1$00$00", "pbkdf2_sha256$abc$00$00",
                          "pbkdf2_sha256$0$00$00", "pbkdf2_sha256$1$zz$00"})
    EXPECT_FALSE(user_auth::_check_password(bad, "")) << bad;
}

TEST_F(UserAuth, StoredHashVerifiesWithAnIndependentPbkdf2AndOtherCounts) {
  // Python's hashlib derives the same key from the stored salt and count.
  std::string hash = user_auth::_hash_password("hemmelig passord");
  // The scheme and the count with their dollar signs fill 13 + 1 + 6 + 1 = 21 characters, so the
  // salt starts at 21 and ends before 53. After one more dollar sign the key runs from 54 to the
  // end.
  std::string salt = hash.substr(21, 32), key = hash.substr(54);
  std::string cmd = "/usr/bin/python3 -c \"import hashlib,sys;print(hashlib.pbkdf2_hmac('sha256', "
                    "'hemmelig passord'.encode(), bytes.fromhex('" +
                    salt + "'), 250000).hex())\"";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[128] = {};
  // popen starts a shell and succeeds even when Python is missing; that shows only here, as no
  // line to read.
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  pclose(p);
  // Python ends its line with a newline, so just the 64 hex digits of the 32-byte key are
  // compared.
  EXPECT_EQ(std::string(buf).substr(0, 64), key);

  // A hash written with 1000 iterations verifies with that count.
  cmd = "/usr/bin/python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha256', b'passord123', "
        "bytes.fromhex('00112233445566778899aabbccddeeff'), 1000).hex())\"";
  p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  pclose(p);
  std::string other =
      "pbkdf2_sha256$1000$00112233445566778899aabbccddeeff$" + std::string(buf).substr(0, 64);
  // The count must be taken from the stored text: deriving with 250000 iterations would give
  // another key, and older or differently made hashes would stop working.
  EXPECT_TRUE(user_auth::_check_password(other, "passord123"));
  EXPECT_FALSE(user_auth::_check_password(other, "passord124"));
}

TEST_F(UserAuth, LockoutFollowsTheStateTable) {
  user_auth::create_user(conn(), "ola", "Ola", std::string("riktig-passord"));
  // Four failures, then the right password: signed in, count cleared.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(user_auth::authenticate(conn(), "ola", "feil"));
  // Four is one short of the limit, so the account is still open for the right password.
  EXPECT_EQ(row("ola").integer("failed_login_attempts"), 4);
  EXPECT_TRUE(user_auth::authenticate(conn(), " OLA ", "riktig-passord"));
  EXPECT_EQ(row("ola").integer("failed_login_attempts"), 0);
  EXPECT_FALSE(row("ola").is_null("last_login_at"));

  // Five failures lock; the fifth is still an ordinary wrong password.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(user_auth::authenticate(conn(), "ola", "feil"));
  // The fifth failure sets the lock and puts the count back to 0, so counting starts afresh once
  // the lock is over.
  auto locked = row("ola");
  EXPECT_EQ(locked.integer("failed_login_attempts"), 0);
  EXPECT_TRUE(std::regex_match(locked.text("locked_until"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // While the lock lasts, even the right password throws, and the password makes no difference to
  // the answer.
  EXPECT_THROW(user_auth::authenticate(conn(), "ola", "riktig-passord"), AccountLockedError);
  EXPECT_THROW(user_auth::authenticate(conn(), "ola", "feil"), AccountLockedError);
  // Attempts during the lock are not counted, so they do not build up towards the next one.
  EXPECT_EQ(row("ola").integer("failed_login_attempts"), 0);

  // After the lock has run out, one wrong password counts 1 and clears the lock.
  set_lock("ola", "2000-01-01T00:00:00+00:00");
  EXPECT_FALSE(user_auth::authenticate(conn(), "ola", "feil"));
  EXPECT_EQ(row("ola").integer("failed_login_attempts"), 1);
  EXPECT_TRUE(row("ola").is_null("locked_until"));
  // Stored times may come with or without a fraction, as the pattern above allows, so an expired
  // lock must be understood in both forms.
  set_lock("ola", "2000-01-01T00:00:00.500000+00:00");
  EXPECT_TRUE(user_auth::authenticate(conn(), "ola", "riktig-passord"));
  EXPECT_TRUE(row("ola").is_null("locked_until"));
}

TEST_F(UserAuth, InactiveAccountLooksLikeNoAccountAndIsUntouched) {
  user_auth::create_user(conn(), "ola", "Ola", std::string("riktig-passord"));
  auto id = row("ola").integer("id");
  user_auth::set_user_active(conn(), id, false);
  // Right or wrong, the password gives the same empty result as the unknown name at the end of
  // this test, and the row keeps no trace of the attempts.
  EXPECT_FALSE(user_auth::authenticate(conn(), "ola", "riktig-passord"));
  EXPECT_FALSE(user_auth::authenticate(conn(), "ola", "feil"));
  EXPECT_EQ(row("ola").integer("failed_login_attempts"), 0);
  EXPECT_TRUE(row("ola").is_null("last_login_at"));
  EXPECT_FALSE(user_auth::authenticate(conn(), "nobody", "x"));
}

TEST_F(UserAuth, ChangePasswordAndListUsers) {
  user_auth::create_user(conn(), "ola", "Ola", std::string("gammelt-passord"));
  user_auth::create_user(conn(), "bo", "Åse", std::string("passord123"));
  user_auth::create_user(conn(), "zed", "Zed", std::string("passord123"));
  auto id = row("ola").integer("id");
  // A change follows the same minimum length as a new account.
  EXPECT_THROW(user_auth::change_password(conn(), id, "kort"), ValidationError);
  user_auth::change_password(conn(), id, "nytt-passord", true);
  EXPECT_EQ(row("ola").integer("must_change_password"), 1);
  EXPECT_TRUE(user_auth::authenticate(conn(), "ola", "nytt-passord"));
  user_auth::set_user_active(conn(), row("zed").integer("id"), false);
  // Zed is deactivated but still listed, after the active users. By display name alone Zed would
  // come before Åse, and by user name "bo" would come first.
  auto users = user_auth::list_users(conn());
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].text("display_name"), "Ola");
  EXPECT_EQ(users[1].text("display_name"), "Åse");
  EXPECT_EQ(users[2].text("display_name"), "Zed");
  // The listed rows leave out the password hash and the lock time, so code that shows the list
  // never holds them.
  EXPECT_FALSE(users[0].has("password_hash"));
  EXPECT_FALSE(users[0].has("locked_until"));
}

TEST_F(UserAuth, ChoiceNamesAddTheUserNameOnlyWhereDisplayNamesMeet) {
  // Builds rows with just the two columns that choice_names needs, so no database is involved.
  auto users = [](std::vector<std::pair<std::string, std::string>> rows) {
    db::Rows out;
    for (auto &[username, display] : rows) {
      db::Row r;
      r.set("username", username);
      r.set("display_name", display);
      out.push_back(std::move(r));
    }
    return out;
  };
  // Names meet regardless of case, also for Ø, and then both get their user name added. "Ola"
  // stands alone and stays as it is. The order and each name's own spelling are kept.
  EXPECT_EQ(user_auth::choice_names(users({{"kari", "Kari Nordmann"},
                                           {"ola", "Ola"},
                                           {"kari2", "kari nordmann"},
                                           {"oyvind", "Øyvind"},
                                           {"oyvind2", "ØYVIND"}})),
            (std::vector<std::string>{"Kari Nordmann (kari)", "Ola", "kari nordmann (kari2)",
                                      "Øyvind (oyvind)", "ØYVIND (oyvind2)"}));
  EXPECT_TRUE(user_auth::choice_names({}).empty());
}
