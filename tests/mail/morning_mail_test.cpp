// The morning mail against a real SMTP server, with the clock the test gives: once a day at the
// set time, never twice after a restart, nothing on a day with nothing to tell, and a failed
// send tried again that morning and shown to administrators until a mail goes out.
#include "services/calendar_events.h"
#include "services/crm_assignment.h"
#include "services/morning_mail.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"
#include "web/pages.h"

#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::test;
using namespace std::chrono;

namespace {

// The moment a Norwegian clock shows "YYYY-MM-DD HH:MM" in winter (UTC+1).
system_clock::time_point winter(const std::string &at) {
  year_month_day ymd{year(std::stoi(at.substr(0, 4))),
                     month(static_cast<unsigned>(std::stoi(at.substr(5, 2)))),
                     day(static_cast<unsigned>(std::stoi(at.substr(8, 2))))};
  return sys_days(ymd) + hours(std::stoi(at.substr(11, 2))) + minutes(std::stoi(at.substr(14, 2))) -
         hours(1);
}

class MorningMail : public ::testing::Test {
protected:
  void SetUp() override {
    use_smtp_peer(*conn, *peer);
    db::execute(*conn, "UPDATE users SET email = ? WHERE id = ?", {"ola@example.no", ola_id});
    db::execute(*conn, "UPDATE users SET email = ? WHERE id = ?", {"kari@example.no", kari_id});
    ASSERT_EQ(sign_in(ola, "ola", "passord123").status, 302);
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }
  std::int64_t add_customer(const std::string &name) {
    db::execute(*conn, "INSERT INTO customers (name) VALUES (?)", {name});
    return db::last_insert_id(*conn);
  }
  void turn_on(Browser &who) {
    auto page = who.follow(who.post("/morgenpost", {{"morning_mail", "1"}}));
    ASSERT_EQ(flashes(page.body).at(0).first, "success") << page.body;
  }
  // One round of the scheduler at `at`, over a connection of its own as after a restart.
  void run_at(const std::string &at) {
    auto fresh = db::open_connection();
    morning_mail::run_due(*fresh, winter(at), web::pages::send_morning_mail);
  }
  std::vector<ReceivedMail> mails_to(const std::string &address) {
    std::vector<ReceivedMail> out;
    for (const auto &m : peer->messages())
      if (!m.rcpt_tos.empty() && m.rcpt_tos[0] == address) out.push_back(m);
    return out;
  }
  static std::string html_of(const ReceivedMail &m) {
    for (const auto &p : m.parts)
      if (p.content_type == "text/html") return p.body;
    return "";
  }

  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::unique_ptr<SmtpPeer> peer = std::make_unique<SmtpPeer>();
  std::int64_t ola_id = create_account("ola", "Ola Selger", "passord123");
  std::int64_t kari_id = create_account("kari", "Kari Selger", "passord123");
  std::int64_t admin_id = create_account("admin", "Anne Admin", "passord123", "Administrator");
  Browser ola{server.port}, admin{server.port};
};

} // namespace

TEST_F(MorningMail, SentOnceADayWithWhatIsDueAndTheCustomersGivenSince) {
  auto old = add_customer("Gammel Kunde");
  crm_assignment::assign_customer_to_seller(*conn, old, ola_id, admin_id);
  turn_on(ola);
  // Given after the mail was turned on: news.
  auto tove = add_customer("Tove Haugland");
  crm_assignment::assign_customer_to_seller(*conn, tove, ola_id, admin_id);
  calendar_events::add_follow_up(*conn, "Ring om tomten", "2031-02-07", "", tove, ola_id);
  calendar_events::add_follow_up(*conn, "Send tilbud", "2031-02-10", "", old, ola_id);
  calendar_events::add_follow_up(*conn, "Senere", "2031-02-12", "", old, ola_id);
  auto done = calendar_events::add_follow_up(*conn, "Gjort", "2031-02-08", "", old, ola_id);
  calendar_events::mark_done(*conn, done, ola_id, false);
  calendar_events::add_follow_up(*conn, "Karis", "2031-02-10", "", std::nullopt, kari_id);

  run_at("2031-02-10 06:59"); // before the default 07:00
  EXPECT_TRUE(peer->messages().empty());

  run_at("2031-02-10 07:00");
  auto mails = mails_to("ola@example.no");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Morgenpost 10.02.2031: 1 forfalt oppfølging, 1 i dag og 1 ny kunde");
  std::string html = html_of(mails[0]);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  for (const std::string &shown :
       {std::string("Ring om tomten"), std::string("Send tilbud"),
        "<a href=\"" + base + "/customers/" + std::to_string(tove) + "\"",
        "<a href=\"" + base + "/customers/" + std::to_string(old) + "\""})
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  for (const char *not_shown : {"Senere", "Gjort", "Karis"})
    EXPECT_EQ(html.find(not_shown), std::string::npos) << not_shown;
  // The customer given before the mail was turned on is no news.
  std::string news = html.substr(html.find("Nye kunder til deg"));
  EXPECT_NE(news.find("Tove Haugland"), std::string::npos);
  EXPECT_EQ(news.find("Gammel Kunde"), std::string::npos);
  // Kari has not turned it on.
  EXPECT_TRUE(mails_to("kari@example.no").empty());

  // Later that morning, and after a restart: nothing more.
  run_at("2031-02-10 07:20");
  run_at("2031-02-10 11:59");
  EXPECT_EQ(mails_to("ola@example.no").size(), 1u);

  // The next morning the overdue ones come again, the customer not.
  run_at("2031-02-11 07:01");
  mails = mails_to("ola@example.no");
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].subject, "Morgenpost 11.02.2031: 2 forfalte oppfølginger");
  EXPECT_EQ(html_of(mails[1]).find("Nye kunder til deg"), std::string::npos);
}

TEST_F(MorningMail, NothingOnADayWithNothingToTellAndNothingWhenTurnedOff) {
  turn_on(ola);
  run_at("2031-02-10 07:05");
  EXPECT_TRUE(peer->messages().empty());
  // A follow-up made later that day waits for the next morning.
  calendar_events::add_follow_up(*conn, "Ring", "2031-02-10", "", std::nullopt, ola_id);
  run_at("2031-02-10 07:30");
  EXPECT_TRUE(peer->messages().empty());
  ASSERT_EQ(ola.post("/morgenpost", {}).status, 302);
  run_at("2031-02-11 07:05");
  EXPECT_TRUE(peer->messages().empty());
}

TEST_F(MorningMail, TheAdministratorsTimeCounts) {
  turn_on(ola);
  calendar_events::add_follow_up(*conn, "Ring", "2031-02-10", "", std::nullopt, ola_id);
  auto page = admin.follow(admin.post("/settings", {{"morning_mail_time", "25:00"}}));
  EXPECT_EQ(flashes(page.body).at(0).second,
            "Tidspunktet for morgenposten må være et klokkeslett, for eksempel 07:00.");
  admin.post("/settings", {{"morning_mail_time", "8.30"}});
  use_smtp_peer(*conn, *peer); // the short form above emptied the mail settings
  EXPECT_NE(admin.get("/settings").body.find("value=\"08:30\""), std::string::npos);
  run_at("2031-02-10 08:29");
  EXPECT_TRUE(peer->messages().empty());
  // The sending window: five hours from the set time.
  run_at("2031-02-10 13:30");
  EXPECT_TRUE(peer->messages().empty());
  run_at("2031-02-10 13:29");
  EXPECT_EQ(peer->messages().size(), 1u);
}

TEST_F(MorningMail, AFailedSendIsTriedAgainThatMorningAndShownToAdministrators) {
  turn_on(ola);
  calendar_events::add_follow_up(*conn, "Ring Tove", "2031-02-10", "", std::nullopt, ola_id);
  peer.reset(); // the mail server is down
  run_at("2031-02-10 07:00");
  auto board = admin.get("/");
  EXPECT_NE(board.body.find("Morgenposten til Ola Selger kunne ikke sendes (siste forsøk "
                            "10.02.2031 kl. 07:00)"),
            std::string::npos);
  EXPECT_EQ(ola.get("/").body.find("Morgenposten til"), std::string::npos) << "admins only";

  peer = std::make_unique<SmtpPeer>();
  use_smtp_peer(*conn, *peer);
  run_at("2031-02-10 07:14"); // waits a quarter of an hour
  EXPECT_TRUE(peer->messages().empty());
  run_at("2031-02-10 07:15");
  ASSERT_EQ(peer->messages().size(), 1u);
  EXPECT_EQ(admin.get("/").body.find("Morgenposten til"), std::string::npos);
  run_at("2031-02-10 07:45");
  EXPECT_EQ(peer->messages().size(), 1u);
}

TEST(OsloTime, WinterAndSummerTimeWhateverTheMachinesZone) {
  struct Case {
    sys_seconds utc;
    const char *date;
    int minutes;
  } cases[] = {
      {sys_days(2027y / January / 15) + 6h, "2027-01-15", 7 * 60},
      {sys_days(2027y / July / 1) + 5h, "2027-07-01", 7 * 60},
      {sys_days(2027y / March / 28) + 59min, "2027-03-28", 1 * 60 + 59},
      {sys_days(2027y / March / 28) + 1h, "2027-03-28", 3 * 60},
      {sys_days(2027y / October / 31) + 59min, "2027-10-31", 2 * 60 + 59},
      {sys_days(2027y / October / 31) + 1h, "2027-10-31", 2 * 60},
      {sys_days(2026y / December / 31) + 23h + 30min, "2027-01-01", 30},
  };
  for (const auto &c : cases) {
    auto t = morning_mail::oslo_time(c.utc);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.minutes, c.minutes) << c.date;
  }
}
