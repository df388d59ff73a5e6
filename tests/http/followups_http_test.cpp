#include "services/calendar_events.h"
#include "storage/db.h"
#include "tests/support/html_form.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

class FollowUps : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(sign_in(ola, "ola", "passord123").status, 302);
    ASSERT_EQ(sign_in(kari, "kari", "passord123").status, 302);
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }

  std::int64_t add_customer(const std::string &name) {
    db::execute(*conn, "INSERT INTO customers (name, assigned_user_id) VALUES (?, ?)",
                {name, ola_id});
    return db::last_insert_id(*conn);
  }
  // A date relative to the database's local today.
  std::string day(int offset) {
    return db::query_one(*conn, "SELECT date('now', 'localtime', ?) AS d",
                         {std::to_string(offset) + " days"})
        ->text("d");
  }
  std::string intake(std::int64_t id) { return "/customers/" + std::to_string(id) + "/intake"; }
  std::string action(std::int64_t event_id, const std::string &what) {
    return "/oppfolging/" + std::to_string(event_id) + "/" + what;
  }
  db::Rows events() { return db::query(*conn, "SELECT * FROM calendar_events ORDER BY id"); }
  std::int64_t count(const std::string &table) {
    return db::query_one(*conn, "SELECT COUNT(*) AS n FROM " + table)->integer("n");
  }

  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t ola_id = create_account("ola", "Ola Selger", "passord123");
  std::int64_t kari_id = create_account("kari", "Kari Selger", "passord123");
  std::int64_t admin_id = create_account("admin", "Anne Admin", "passord123", "Administrator");
  Browser ola{server.port}, kari{server.port}, admin{server.port};
  std::int64_t customer = add_customer("Berit Kunde");
};

// The follow-up titles of one part of a page, in page order.
std::vector<std::string> titles(const std::string &html) {
  static const std::regex title_re(R"re(<span class="followup-title">([^<]*)</span>)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), title_re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// "05.01.2027" for "2027-01-05".
std::string kortdato_of(const std::string &iso) {
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// The part of a page from `from` to `to` (or its end).
std::string between(const std::string &body, const std::string &from, const std::string &to) {
  auto a = body.find(from);
  if (a == std::string::npos) return "";
  auto b = body.find(to, a);
  return body.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

} // namespace

TEST_F(FollowUps, OnceMadeTheFollowUpIsTheTruthAboutTheNextContact) {
  const std::string saved = "Første kundesamtale ble lagret.";
  const std::string added = "Første kundesamtale ble lagret, og oppfølging lagt i kalenderen.";
  std::string card_path = "/customers/" + std::to_string(customer);
  // Made by hand for the same customer: the form never touches it.
  auto by_hand =
      calendar_events::add_follow_up(*conn, "Ring om tomten", day(2), "", customer, ola_id);
  auto form_date = [&] {
    return db::query_one(*conn, "SELECT next_contact_date FROM customer_intake_forms")
        ->text("next_contact_date");
  };
  // The form's follow-ups: "date" while open, "date done" once done, in the order made.
  auto from_form = [&] {
    std::vector<std::string> out;
    for (const auto &e : db::query(*conn, "SELECT event_date, done_at FROM calendar_events "
                                          "WHERE source = 'intake' ORDER BY id"))
      out.push_back(e.text("event_date") + (e.is_null("done_at") ? "" : " done"));
    return out;
  };
  auto open_id = [&] {
    return db::query_one(*conn, "SELECT id FROM calendar_events WHERE source = 'intake' "
                                "AND done_at IS NULL")
        ->integer("id");
  };
  // A save as the page posts it: the date shown when the page was opened and the date posted,
  // beside an answer that changes only when the test says so.
  std::string notes = "Vil ha hytte";
  auto save = [&](Browser &who, const std::string &shown, const std::string &posted) {
    auto page = who.follow(who.post(intake(customer), {{"next_contact_date_shown", shown},
                                                       {"next_contact_date", posted},
                                                       {"interest_notes", notes}}));
    return flashes(page.body).at(0).second;
  };
  std::string d1 = day(5), d2 = day(7), d3 = day(10), d4 = day(12), d5 = day(15);

  // A date typed on the form makes the follow-up; saving it unchanged makes nothing more.
  EXPECT_EQ(save(ola, "", d1), added);
  EXPECT_EQ(save(ola, d1, d1), saved);
  EXPECT_EQ(from_form(), (std::vector<std::string>{d1}));

  // Moved on its own: the form's date moves with it, and a save from a page opened before the
  // move (still showing the old date) leaves it there.
  ola.follow(ola.post(action(open_id(), "flytt"), {{"event_date", d2}, {"neste", "/"}}));
  EXPECT_EQ(form_date(), d2);
  notes = "Vil ha hytte ved sjøen";
  EXPECT_EQ(save(ola, d1, d1), saved);
  EXPECT_EQ(from_form(), (std::vector<std::string>{d2}));
  EXPECT_EQ(form_date(), d2);
  // The card's first conversation and its follow-ups say the same (the history tells the move).
  std::string card = ola.get(card_path).body;
  for (const auto &part : {between(card, "intake-heading", "quotes-heading"),
                           between(card, "customer-followups-heading", "card-files-heading")}) {
    EXPECT_NE(part.find(kortdato_of(d2)), std::string::npos);
    EXPECT_EQ(part.find(kortdato_of(d1)), std::string::npos) << "one next-contact date";
  }

  // Deleted: the form's date is cleared, and an unchanged save does not make it again.
  ola.follow(ola.post(action(open_id(), "slett"), {{"neste", "/"}}));
  EXPECT_EQ(form_date(), "");
  EXPECT_EQ(save(ola, d2, d2), saved);
  EXPECT_TRUE(from_form().empty());

  // Done stays done through unchanged saves; a date changed on the form makes a new one.
  EXPECT_EQ(save(ola, "", d3), added);
  ola.follow(ola.post(action(open_id(), "ferdig"), {{"neste", "/"}}));
  EXPECT_EQ(save(ola, d3, d3), saved);
  EXPECT_EQ(from_form(), (std::vector<std::string>{d3 + " done"}));
  EXPECT_EQ(save(ola, d3, d4), added);
  EXPECT_EQ(from_form(), (std::vector<std::string>{d3 + " done", d4}));

  // Another user changing the date moves the open one, which stays its user's: never two.
  EXPECT_EQ(save(kari, d4, d5), "Første kundesamtale ble lagret, og oppfølgingen ble flyttet til " +
                                    kortdato_of(d5) + ".");
  EXPECT_EQ(from_form(), (std::vector<std::string>{d3 + " done", d5}));
  EXPECT_EQ(calendar_events::find_event(*conn, open_id())->integer("assigned_user_id"), ola_id);

  // A date emptied on the form deletes the open follow-up.
  EXPECT_EQ(save(ola, d5, ""), "Første kundesamtale ble lagret, og oppfølgingen ble slettet.");
  EXPECT_EQ(from_form(), (std::vector<std::string>{d3 + " done"}));
  EXPECT_EQ(calendar_events::find_event(*conn, by_hand)->text("event_date"), day(2));

  // The history tells what happened to the follow-ups; saves that changed nothing are not in it.
  auto kinds = db::query(*conn, "SELECT kind, COUNT(*) AS n FROM customer_history GROUP BY kind");
  std::map<std::string, std::int64_t> counted;
  for (const auto &k : kinds) counted[k.text("kind")] = k.integer("n");
  EXPECT_EQ(counted["follow_up_moved"], 2);   // on its own, and by kari's date
  EXPECT_EQ(counted["follow_up_deleted"], 2); // on its own, and by the emptied date
  EXPECT_EQ(counted["follow_up_done"], 1);
  EXPECT_EQ(counted["intake_saved"], 6) << "9 saves, 3 of them changed nothing";
}

TEST_F(FollowUps, DeletingAFollowUpAsksFirst) {
  auto olas = calendar_events::add_follow_up(*conn, "Ring Berit", day(3), "", customer, ola_id);
  std::string card_path = "/customers/" + std::to_string(customer);
  // The move page's delete button leads to the question, which carries where to go back to.
  auto move_page =
      ola.get(action(olas, "flytt") + "?neste=%2Fcustomers%2F" + std::to_string(customer));
  EXPECT_NE(move_page.body.find("<form method=\"get\" action=\"" + action(olas, "slett") + "\""),
            std::string::npos);
  auto question =
      ola.get(action(olas, "slett") + "?neste=%2Fcustomers%2F" + std::to_string(customer));
  ASSERT_EQ(question.status, 200);
  EXPECT_NE(question.body.find("Vil du slette oppfølgingen <strong>Ring Berit</strong>"),
            std::string::npos);
  EXPECT_NE(question.body.find("<form method=\"post\" action=\"" + action(olas, "slett") + "\""),
            std::string::npos);
  EXPECT_NE(question.body.find("href=\"" + card_path + "\">Avbryt</a>"), std::string::npos);
  EXPECT_TRUE(calendar_events::find_event(*conn, olas)) << "asking deletes nothing";
  // Another seller's follow-up is not there to ask about.
  auto refused = kari.get(action(olas, "slett") + "?neste=%2F");
  EXPECT_EQ(refused.location(), "/");
  EXPECT_EQ(flashes(kari.follow(refused).body), (Flashes{{"error", "Oppfølgingen finnes ikke."}}));

  auto deleted = ola.post(action(olas, "slett"), {{"neste", card_path}});
  EXPECT_EQ(deleted.location(), card_path);
  EXPECT_EQ(flashes(ola.follow(deleted).body),
            (Flashes{{"success",
                      "Oppfølgingen «Ring Berit» (" + kortdato_of(day(3)) + ") ble slettet."}}));
  EXPECT_FALSE(calendar_events::find_event(*conn, olas));
}

TEST_F(FollowUps, CopiesLeftByEarlierSavesAreFoldedIntoOne) {
  // Saves before this program kept one follow-up each; the next save keeps only the newest.
  for (int i = 0; i < 3; ++i)
    db::execute(*conn,
                "INSERT INTO calendar_events (title, event_date, customer_id, assigned_user_id, "
                "source) VALUES ('Oppfølging: Berit Kunde', ?, ?, ?, 'intake')",
                {day(2), customer, ola_id});
  ola.post(intake(customer), {{"next_contact_date", day(2)}});
  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("id"), 3);
}

TEST_F(FollowUps, ADateThatIsNoCalendarDateIsRefusedAndNothingIsStored) {
  for (const char *bad : {"neste uke", "2030-13-45", "2027-02-29", "2026-4-1", "01.05.2027"}) {
    SCOPED_TRACE(bad);
    auto page = ola.post(intake(customer), {{"lead_source", "Messe på Lillestrøm"},
                                            {"plot_status", "Eier tomt"},
                                            {"next_contact_date", bad}});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(flashes(page.body),
              (Flashes{{"error", "Neste kontakt må være en gyldig dato (ÅÅÅÅ-MM-DD)."}}));
    // The form comes back as typed, the date in a text field so the browser keeps it.
    EXPECT_NE(page.body.find(R"(value="Messe på Lillestrøm")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(name="plot_status" value="Eier tomt" checked>)"),
              std::string::npos);
    EXPECT_NE(page.body.find(
                  std::string(
                      R"(type="text" id="f-next_contact_date" name="next_contact_date" value=")") +
                  bad + "\""),
              std::string::npos);

    auto by_hand = ola.post("/oppfolging", {{"event_date", bad}, {"title", "Ring Berit"}});
    ASSERT_EQ(by_hand.status, 200);
    EXPECT_EQ(flashes(by_hand.body),
              (Flashes{{"error", "Datoen må være en gyldig dato (ÅÅÅÅ-MM-DD)."}}));
    EXPECT_NE(by_hand.body.find(R"(value="Ring Berit")"), std::string::npos);

    auto on_card = ola.post("/customers/" + std::to_string(customer) + "/oppfolging",
                            {{"event_date", bad}, {"title", "Send prisliste"}});
    ASSERT_EQ(on_card.status, 200);
    EXPECT_NE(on_card.body.find(R"(value="Send prisliste")"), std::string::npos);
    EXPECT_NE(on_card.body.find("<h1>Berit Kunde</h1>"), std::string::npos);
  }
  EXPECT_EQ(count("customer_intake_forms"), 0);
  EXPECT_EQ(count("calendar_events"), 0);

  // A leap day is a date; so is a date long past.
  EXPECT_EQ(ola.post(intake(customer), {{"next_contact_date", "2028-02-29"}}).status, 302);
  EXPECT_EQ(ola.post("/oppfolging", {{"event_date", "2001-01-01"}, {"title", "Gammel"}}).status,
            302);
  EXPECT_EQ(count("calendar_events"), 2);
}

TEST_F(FollowUps, TheBoardShowsOverdueFirstThenTodayThenLater) {
  calendar_events::add_follow_up(*conn, "Senere", day(5), "", customer, ola_id);
  calendar_events::add_follow_up(*conn, "I dag", day(0), "", customer, ola_id);
  calendar_events::add_follow_up(*conn, "Tre dager sent", day(-3), "", customer, ola_id);
  calendar_events::add_follow_up(*conn, "En dag sent", day(-1), "", std::nullopt, ola_id);
  calendar_events::add_follow_up(*conn, "Karis gamle", day(-2), "", customer, kari_id);

  auto body = ola.get("/").body;
  EXPECT_EQ(titles(body),
            (std::vector<std::string>{"Tre dager sent", "En dag sent", "I dag", "Senere"}));
  std::string overdue = between(body, "Forfalt", "I dag</h3>");
  EXPECT_EQ(titles(overdue), (std::vector<std::string>{"Tre dager sent", "En dag sent"}));
  EXPECT_NE(overdue.find(R"(<span class="badge late">3 dager forsinket</span>)"),
            std::string::npos);
  EXPECT_NE(overdue.find(R"(<span class="badge late">1 dag forsinket</span>)"), std::string::npos);

  // Past ten overdue ones the board shows the oldest ten and links to all of them.
  for (int i = 0; i < 10; ++i)
    calendar_events::add_follow_up(*conn, "Sent " + std::to_string(i), day(-30 + i), "",
                                   std::nullopt, ola_id);
  body = ola.get("/").body;
  EXPECT_EQ(titles(between(body, "Forfalt", "I dag</h3>")).size(), 10u);
  EXPECT_NE(body.find(R"(<a href="/oppfolging">Se alle 12 forfalte oppfølginger</a>)"),
            std::string::npos);
}

TEST_F(FollowUps, DoneKeepsTheRowAndLeavesTheOpenLists) {
  auto late = calendar_events::add_follow_up(*conn, "Ring Berit", day(-2), "", customer, ola_id);
  auto soon = calendar_events::add_follow_up(*conn, "Send tilbud", day(1), "", customer, ola_id);

  auto done = ola.post(action(late, "ferdig"), {{"neste", "/"}});
  ASSERT_EQ(done.status, 302);
  EXPECT_EQ(done.location(), "/");
  auto row = calendar_events::find_event(*conn, late);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->is_null("done_at"));
  EXPECT_EQ(row->integer("done_by_user_id"), ola_id);
  EXPECT_EQ(titles(ola.get("/").body), (std::vector<std::string>{"Send tilbud"}));
  std::string card = ola.get("/customers/" + std::to_string(customer)).body;
  EXPECT_EQ(titles(between(card, "customer-followups-heading", "notes-heading")),
            (std::vector<std::string>{"Send tilbud"}));
  auto page = ola.get("/oppfolging").body;
  EXPECT_EQ(titles(between(page, "<div class=\"followup-groups\">", "done-heading")),
            (std::vector<std::string>{"Send tilbud"}));
  EXPECT_EQ(titles(between(page, "done-heading", "</section>")),
            (std::vector<std::string>{"Ring Berit"}));

  // Moved and deleted from the customer card, back to the card.
  std::string card_path = "/customers/" + std::to_string(customer);
  auto moved = ola.post(action(soon, "flytt"), {{"event_date", day(7)}, {"neste", card_path}});
  EXPECT_EQ(moved.location(), card_path);
  std::string seven = day(7);
  EXPECT_EQ(flashes(ola.follow(moved).body),
            (Flashes{{"success", "Oppfølgingen ble flyttet til " + seven.substr(8, 2) + "." +
                                     seven.substr(5, 2) + "." + seven.substr(0, 4) + "."}}));
  EXPECT_EQ(calendar_events::find_event(*conn, soon)->text("event_date"), day(7));
  auto refused = ola.follow(
      ola.post(action(soon, "flytt"), {{"event_date", "i morgen"}, {"neste", card_path}}));
  EXPECT_EQ(flashes(refused.body),
            (Flashes{{"error", "Datoen må være en gyldig dato (ÅÅÅÅ-MM-DD)."}}));
  EXPECT_EQ(calendar_events::find_event(*conn, soon)->text("event_date"), day(7));
  EXPECT_EQ(ola.post(action(soon, "slett"), {{"neste", card_path}}).location(), card_path);
  EXPECT_FALSE(calendar_events::find_event(*conn, soon));
}

TEST_F(FollowUps, FlyttEllerSlettOpensAPageOfItsOwnWithoutTheScript) {
  auto olas = calendar_events::add_follow_up(*conn, "Ring Berit", day(3), "", customer, ola_id);
  std::string card_path = "/customers/" + std::to_string(customer);
  // Each row links to the page and carries where its forms lead back to.
  std::string link = "/oppfolging/" + std::to_string(olas) + "/flytt?neste=%2Fcustomers%2F" +
                     std::to_string(customer);
  EXPECT_NE(ola.get(card_path).body.find("href=\"" + link + "\""), std::string::npos);
  auto page = ola.get(link);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"" + action(olas, "flytt") + "\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"" + action(olas, "slett") + "\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"neste\" value=\"" + card_path + "\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + day(3) + "\""), std::string::npos);
  // Another seller's follow-up, a done one or none at all: back with the same refusal as a post.
  calendar_events::mark_done(
      *conn, calendar_events::add_follow_up(*conn, "Ferdig", day(1), "", customer, ola_id), ola_id,
      false);
  auto done_id =
      db::query_one(*conn, "SELECT id FROM calendar_events WHERE title = 'Ferdig'")->integer("id");
  for (auto [who, id] :
       {std::pair{&kari, olas}, std::pair{&ola, done_id}, std::pair{&ola, std::int64_t{999999}}}) {
    auto refused = who->get("/oppfolging/" + std::to_string(id) + "/flytt?neste=%2F");
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.location(), "/");
    EXPECT_EQ(flashes(who->follow(refused).body),
              (Flashes{{"error", "Oppfølgingen finnes ikke."}}));
  }
}

TEST_F(FollowUps, OnlyItsOwnUserOrAnAdministratorChangesAFollowUp) {
  auto olas = calendar_events::add_follow_up(*conn, "Olas", day(1), "", customer, ola_id);
  for (const char *what : {"ferdig", "flytt", "slett"}) {
    SCOPED_TRACE(what);
    auto answer = kari.follow(kari.post(action(olas, what), {{"event_date", day(4)}}));
    EXPECT_EQ(flashes(answer.body), (Flashes{{"error", "Oppfølgingen finnes ikke."}}));
  }
  auto row = calendar_events::find_event(*conn, olas);
  EXPECT_TRUE(row->is_null("done_at"));
  EXPECT_EQ(row->text("event_date"), day(1));
  // Another user's follow-up on the card is shown without its buttons.
  std::string card = kari.get("/customers/" + std::to_string(customer)).body;
  EXPECT_EQ(titles(card), (std::vector<std::string>{"Olas"}));
  EXPECT_EQ(card.find(action(olas, "ferdig")), std::string::npos);

  EXPECT_EQ(admin.post(action(olas, "ferdig"), {{"neste", "/oppfolging"}}).location(),
            "/oppfolging");
  row = calendar_events::find_event(*conn, olas);
  EXPECT_EQ(row->integer("done_by_user_id"), admin_id);
  auto page = ola.get("/oppfolging").body;
  EXPECT_NE(page.find("av Anne Admin"), std::string::npos);
  // An unsafe return address goes to the board instead.
  auto other = calendar_events::add_follow_up(*conn, "Olas andre", day(1), "", customer, ola_id);
  EXPECT_EQ(ola.post(action(other, "ferdig"), {{"neste", "//example.com"}}).location(), "/");
}

TEST_F(FollowUps, ThePageGroupsByPeriodAndAnAdministratorPicksTheSeller) {
  // Periods relative to today's weekday: this week's Sunday is the last day of "week".
  std::string sunday =
      db::query_one(*conn, "SELECT date('now', 'localtime', 'weekday 0') AS d")->text("d");
  calendar_events::add_follow_up(*conn, "Neste måned", day(40), "", std::nullopt, ola_id);
  calendar_events::add_follow_up(*conn, "I dag", day(0), "", customer, ola_id);
  calendar_events::add_follow_up(*conn, "Sent", day(-4), "notat om tomten", customer, ola_id);
  if (sunday != day(0))
    calendar_events::add_follow_up(*conn, "Søndag", sunday, "", std::nullopt, ola_id);
  calendar_events::add_follow_up(*conn, "Karis", day(1), "", std::nullopt, kari_id);

  auto page = ola.get("/oppfolging");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(titles(between(page.body, "group-overdue", "</section>")),
            (std::vector<std::string>{"Sent"}));
  EXPECT_NE(between(page.body, "group-overdue", "</section>").find("notat om tomten"),
            std::string::npos);
  EXPECT_EQ(titles(between(page.body, "group-today", "</section>")),
            (std::vector<std::string>{"I dag"}));
  if (sunday != day(0)) {
    EXPECT_EQ(titles(between(page.body, "group-week", "</section>")),
              (std::vector<std::string>{"Søndag"}));
  }
  EXPECT_EQ(titles(between(page.body, "group-later", "</section>")),
            (std::vector<std::string>{"Neste måned"}));
  EXPECT_EQ(page.body.find("Karis"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<a href="/oppfolging" aria-current="page">Oppfølging</a>)"),
            std::string::npos);
  // A seller cannot look at another's list.
  EXPECT_EQ(ola.get("/oppfolging?selger=" + std::to_string(kari_id)).body.find("Karis"),
            std::string::npos);

  auto karis = admin.get("/oppfolging?selger=" + std::to_string(kari_id)).body;
  EXPECT_EQ(titles(between(karis, "followup-groups", "done-heading")),
            (std::vector<std::string>{"Karis"}));
  auto all = admin.get("/oppfolging?selger=alle").body;
  EXPECT_EQ(titles(between(all, "followup-groups", "done-heading")).size(),
            sunday != day(0) ? 5u : 4u);
  EXPECT_NE(all.find(R"(<span class="followup-user">Kari Selger</span>)"), std::string::npos);
}

TEST_F(FollowUps, MadeByHandOnThePageAndOnTheCard) {
  auto made = ola.post("/oppfolging", {{"event_date", day(2)},
                                       {"title", "  Ring Berit  "},
                                       {"notes", "om tomten"},
                                       {"customer_id", std::to_string(customer)}});
  ASSERT_EQ(made.status, 302);
  EXPECT_EQ(flashes(ola.follow(made).body), (Flashes{{"success", "Oppfølgingen ble lagt til."}}));
  auto card_path = "/customers/" + std::to_string(customer);
  auto on_card =
      ola.post(card_path + "/oppfolging", {{"event_date", day(1)}, {"title", "Befaring"}});
  EXPECT_EQ(on_card.location(), card_path);
  auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("title"), "Ring Berit");
  EXPECT_EQ(rows[0].text("notes"), "om tomten");
  EXPECT_EQ(rows[0].integer("customer_id"), customer);
  EXPECT_EQ(rows[0].integer("assigned_user_id"), ola_id);
  EXPECT_EQ(rows[1].integer("customer_id"), customer);
  EXPECT_EQ(rows[1].text("source"), "");
  EXPECT_EQ(titles(between(ola.get(card_path).body, "customer-followups-heading", "notes-heading")),
            (std::vector<std::string>{"Befaring", "Ring Berit"}));

  // A blank title, or a customer that is not there: refused, nothing stored.
  auto blank = ola.post("/oppfolging", {{"event_date", day(2)}, {"title", " "}});
  EXPECT_EQ(flashes(blank.body), (Flashes{{"error", "Tittel må fylles ut."}}));
  auto gone =
      ola.post("/oppfolging", {{"event_date", day(2)}, {"title", "x"}, {"customer_id", "99999"}});
  EXPECT_EQ(flashes(gone.body), (Flashes{{"error", "Kunden finnes ikke."}}));
  EXPECT_EQ(
      ola.post("/customers/99999/oppfolging", {{"event_date", day(2)}, {"title", "x"}}).status,
      404);
  EXPECT_EQ(events().size(), 2u);
}

// The open follow-ups come a hundred to a page, overdue first and oldest first, and each
// period's count is that of the whole list, on whichever page its rows fall.
TEST_F(FollowUps, TheOpenFollowUpsArePagedOverdueFirstWithTheCountsOfTheWholeList) {
  // 120 overdue, 3 today and 10 later (a week ahead and more: never in "the rest of the week").
  for (int i = 0; i < 120; ++i)
    calendar_events::add_follow_up(*conn, "Forfalt " + std::to_string(i), day(-120 + i), "",
                                   std::nullopt, ola_id);
  for (int i = 0; i < 3; ++i)
    calendar_events::add_follow_up(*conn, "I dag " + std::to_string(i), day(0), "", std::nullopt,
                                   ola_id);
  for (int i = 0; i < 10; ++i)
    calendar_events::add_follow_up(*conn, "Senere " + std::to_string(i), day(20 - i), "",
                                   std::nullopt, ola_id);
  calendar_events::add_follow_up(*conn, "Karis", day(-200), "", std::nullopt, kari_id);

  auto badge = [](const std::string &page, const std::string &key) {
    static const std::regex re(R"re(<span class="badge[^"]*">(\d+)</span>)re");
    std::smatch m;
    std::string head = between(page, "id=\"group-" + key + "\"", "</h2>");
    return std::regex_search(head, m, re) ? m[1].str() : "no group";
  };
  auto first = ola.get("/oppfolging").body;
  auto shown = titles(between(first, "followup-groups", "done-heading"));
  ASSERT_EQ(shown.size(), 100u);
  EXPECT_EQ(shown.front(), "Forfalt 0");
  EXPECT_EQ(shown.back(), "Forfalt 99");
  EXPECT_EQ(badge(first, "overdue"), "120");
  EXPECT_EQ(badge(first, "later"), "no group") << "no later one on the first page";
  EXPECT_NE(first.find("Viser 1–100 av 133"), std::string::npos);
  // Each period links to the page where it begins.
  EXPECT_NE(
      first.find(
          R"(<a href="/oppfolging#group-overdue">Forfalt</a> <span class="badge late">120</span>)"),
      std::string::npos);
  EXPECT_NE(
      first.find(
          R"(<a href="/oppfolging?side=2#group-today">I dag</a> <span class="badge">3</span>)"),
      std::string::npos);
  EXPECT_NE(
      first.find(
          R"(<a href="/oppfolging?side=2#group-later">Senere</a> <span class="badge">10</span>)"),
      std::string::npos);

  auto second = ola.get("/oppfolging?side=2").body;
  shown = titles(between(second, "followup-groups", "done-heading"));
  ASSERT_EQ(shown.size(), 33u);
  EXPECT_EQ(shown[0], "Forfalt 100");
  EXPECT_EQ(shown[20], "I dag 0");
  EXPECT_EQ(shown[23], "Senere 9") << "later ones by date";
  EXPECT_EQ(badge(second, "overdue"), "120");
  EXPECT_EQ(badge(second, "today"), "3");
  EXPECT_EQ(badge(second, "later"), "10");
  EXPECT_NE(second.find("Viser 101–133 av 133"), std::string::npos);
  // An action on a row of the second page comes back to it.
  EXPECT_NE(second.find(R"(name="neste" value="/oppfolging?side=2")"), std::string::npos);
  // A page past the end shows the last one.
  EXPECT_EQ(titles(between(ola.get("/oppfolging?side=9").body, "followup-groups", "done-heading")),
            shown);

  // Everyone's list keeps its choice of seller from page to page.
  auto everyone = admin.get("/oppfolging?selger=alle&side=2").body;
  EXPECT_NE(everyone.find("Viser 101–134 av 134"), std::string::npos);
  EXPECT_NE(everyone.find(R"(href="/oppfolging?selger=alle")"), std::string::npos);
  EXPECT_EQ(badge(everyone, "overdue"), "121");
}

// The new follow-up's customer is found by a search, also without the page script: the search
// button posts the form back with the matches (place and phone tell namesakes apart), what was
// typed stays, nothing is saved; the chosen match is then posted with the form.
TEST_F(FollowUps, TheCustomerIsChosenBySearchWithoutScript) {
  db::execute(*conn,
              "UPDATE customers SET postal_code = '2317', city = 'Hamar', phone = "
              "'915 00 001' WHERE id = ?",
              {customer});
  auto namesake = add_customer("Berit Kunde");
  db::execute(*conn, "UPDATE customers SET city = 'Hamar', phone = '915 00 002' WHERE id = ?",
              {namesake});
  for (int i = 0; i < 50; ++i) add_customer("Annen Kunde " + std::to_string(i));

  auto page = ola.get("/oppfolging").body;
  EXPECT_EQ(page.find("Annen Kunde"), std::string::npos) << "no customer is listed up front";
  Fields fields = form_fields(page, "new-followup");
  auto set = [&](const std::string &name, const std::string &value) {
    std::erase_if(fields, [&](const auto &f) { return f.first == name; });
    fields.emplace_back(name, value);
  };
  set("event_date", day(3));
  set("title", "Ring om tomten");
  set("customer_q", "berit");
  auto found = ola.post("/oppfolging", [&] {
    Fields searched = fields;
    searched.emplace_back("find_customer", "1");
    return searched;
  }());
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(count("calendar_events"), 0);
  static const std::regex choice(R"re(<input type="radio" name="customer_id" value="(\d*)")re");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(found.body.begin(), found.body.end(), choice), end; it != end; ++it)
    ids.push_back((*it)[1]);
  EXPECT_EQ(ids, (std::vector<std::string>{"", std::to_string(customer), std::to_string(namesake)}))
      << "\"Ingen kunde\" first, then the two namesakes";
  EXPECT_NE(found.body.find("915 00 001"), std::string::npos);
  EXPECT_NE(found.body.find("915 00 002"), std::string::npos);
  EXPECT_NE(found.body.find(R"(value="Ring om tomten")"), std::string::npos);
  // The type-ahead's matches tell them apart the same way.
  auto typed = ola.get("/customers/finn?q=berit").body;
  EXPECT_NE(typed.find(R"("phone":"915 00 001","place":"2317 Hamar")"), std::string::npos) << typed;

  fields = form_fields(found.body, "new-followup");
  set("customer_id", std::to_string(namesake));
  auto made = ola.post("/oppfolging", fields);
  ASSERT_EQ(made.status, 302) << made.body;
  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("customer_id"), namesake);
  EXPECT_EQ(rows[0].text("title"), "Ring om tomten");
  EXPECT_EQ(rows[0].text("event_date"), day(3));
}
