/*
 * Checks calendar events and follow-ups against a fresh database: what is accepted and refused,
 * which events the upcoming, overdue, done and paged lists hold, and in what order. Most list
 * tests take their dates from the database's own today, so they do not go stale as time passes.
 * Events are added through the service and read back through its lists or directly from the table.
 * The last test also inspects SQLite's query plans to see that pages come from an index.
 */
#include "services/calendar_events.h"
#include "services/customers.h"
#include "services/errors.h"
#include "tests/support/expect.h"
#include "tests/support/statement_log.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;

namespace {

class CalendarEvents : public test::DataDirTest {
protected:
  // This is the thread's shared connection, which the base tear-down closes, so the fixture needs
  // no clean-up of its own.
  db::Connection &conn() { return db::get_db(); }

  // Events refer to real user rows, so tests make them here; the 'x' only fills the password
  // column, as nobody logs in.
  std::int64_t user(const std::string &name) {
    db::execute(conn(),
                "INSERT INTO users (username, display_name, password_hash) VALUES (?, ?, 'x')",
                {name, name});
    return db::last_insert_id(conn());
  }

  // A date relative to the database's local today, such as "+3 days".
  std::string day(const std::string &offset) {
    // Without 'localtime', SQLite's date('now') gives the UTC day, which near midnight can differ
    // from the local one.
    return db::query_one(conn(), "SELECT date('now', 'localtime', ?) AS d", {offset})->text("d");
  }

  std::vector<std::string> titles(const db::Rows &rows) {
    std::vector<std::string> out;
    for (const auto &r : rows) out.push_back(r.text("title"));
    return out;
  }
};

TEST_F(CalendarEvents, AddTrimsAndKeepsTheDateAsGiven) {
  // Month 13 and day 40 show that add_event does not check the date; is_calendar_date is a
  // separate call. Values left out are stored as NULL.
  auto id = calendar_events::add_event(conn(), "  Ring kunden ", "2031-13-40", "  notat  ");
  auto row = db::query_one(conn(), "SELECT * FROM calendar_events WHERE id = ?", {id});
  EXPECT_EQ(row->text("title"), "Ring kunden");
  EXPECT_EQ(row->text("event_date"), "2031-13-40");
  EXPECT_EQ(row->text("notes"), "notat");
  EXPECT_TRUE(row->is_null("customer_id"));
  EXPECT_TRUE(row->is_null("assigned_user_id"));
  EXPECT_TRUE(row->is_null("start_time"));
}

// A title of blanks counts as empty. When title and date are both missing, the message about the
// title wins.
TEST_F(CalendarEvents, RefusesBlankTitleBeforeMissingDate) {
  struct Case {
    std::string title, date, message;
  } cases[] = {
      {"   ", "2030-01-01", "Tittel må fylles ut."},
      {"", "", "Tittel må fylles ut."},
      {"Ring", "", "Dato må fylles ut."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title + "|" + c.date);
    EXPECT_THROW_MSG(calendar_events::add_event(conn(), c.title, c.date), ValidationError,
                     c.message);
  }
  EXPECT_EQ(test::count_rows(conn(), "calendar_events"), 0);
}

TEST_F(CalendarEvents, UnknownUserOrCustomerIsRefusedByTheDatabase) {
  // The fifth argument is the customer and the sixth the user. Neither 999 exists, so the insert
  // itself must fail; which exception it throws is left open.
  EXPECT_THROW(calendar_events::add_event(conn(), "Ring", "2030-01-01", "", 999), std::exception);
  EXPECT_THROW(calendar_events::add_event(conn(), "Ring", "2030-01-01", "", std::nullopt, 999),
               std::exception);
  EXPECT_EQ(test::count_rows(conn(), "calendar_events"), 0);
}

// Today's events count as upcoming and yesterday's do not. The event a year away is added first,
// so insertion order cannot pass for date order.
TEST_F(CalendarEvents, UpcomingFromTodayNearestFirstForOneUser) {
  auto ola = user("ola");
  auto kari = user("kari");
  calendar_events::add_event(conn(), "om et år", day("+1 year"), "", std::nullopt, ola);
  calendar_events::add_event(conn(), "i går", day("-1 day"), "", std::nullopt, ola);
  calendar_events::add_event(conn(), "i dag", day("+0 days"), "", std::nullopt, ola);
  calendar_events::add_event(conn(), "i morgen", day("+1 day"), "", std::nullopt, ola);
  calendar_events::add_event(conn(), "karis", day("+2 days"), "", std::nullopt, kari);
  calendar_events::add_event(conn(), "ingens", day("+3 days"));

  EXPECT_EQ(titles(calendar_events::upcoming_events(conn(), ola)),
            (std::vector<std::string>{"i dag", "i morgen", "om et år"}));
  EXPECT_EQ(titles(calendar_events::upcoming_events(conn(), kari)),
            (std::vector<std::string>{"karis"}));
  // Without a user: everyone's, also events that belong to nobody.
  EXPECT_EQ(titles(calendar_events::upcoming_events(conn())),
            (std::vector<std::string>{"i dag", "i morgen", "karis", "ingens", "om et år"}));
}

TEST_F(CalendarEvents, LimitKeepsTheEarliest) {
  auto ola = user("ola");
  // Added latest first, so only the ordering can put them right.
  for (int i = 12; i >= 1; --i)
    calendar_events::add_event(conn(), "E" + std::to_string(i),
                               day("+" + std::to_string(i) + " days"), "", std::nullopt, ola);
  // Of twelve events the limit drops E11 and E12. Limiting before sorting would keep E12 to E3
  // instead.
  auto rows = calendar_events::upcoming_events(conn(), ola, 10);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front().text("title"), "E1");
  EXPECT_EQ(rows.back().text("title"), "E10");
}

// Events keep showing the customer's name after the customer is archived or marked deleted, and an
// event without a customer stays in the list with a NULL name.
TEST_F(CalendarEvents, CustomerNameWhateverTheCustomersState) {
  auto ola = user("ola");
  auto archived = customers::create_customer(conn(), "Arkivert AS");
  customers::archive_customer(conn(), archived);
  auto deleted = customers::create_customer(conn(), "Slettet AS");
  db::execute(conn(), "UPDATE customers SET deleted_at = '2024-01-01' WHERE id = ?", {deleted});
  calendar_events::add_event(conn(), "a", day("+1 day"), "", archived, ola);
  calendar_events::add_event(conn(), "b", day("+2 days"), "", deleted, ola);
  calendar_events::add_event(conn(), "c", day("+3 days"), "", std::nullopt, ola);

  auto rows = calendar_events::upcoming_events(conn(), ola);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("customer_name"), "Arkivert AS");
  EXPECT_EQ(rows[1].text("customer_name"), "Slettet AS");
  EXPECT_TRUE(rows[2].is_null("customer_name"));
  EXPECT_EQ(rows[0].integer("customer_id"), archived);
}

} // namespace

TEST(CalendarDate, OnlyDatesThatExistInIsoForm) {
  // The leap day is valid in 2028 and in 2000, which is divisible by 400, but not in 1900 or 2027.
  // Year 0001 is the lowest accepted here, and 0000 is refused. Digits must be plain ASCII and
  // zero-padded, with nothing after them.
  for (const char *good : {"2027-01-01", "2028-02-29", "2000-02-29", "2030-12-31", "0001-01-01"})
    EXPECT_TRUE(calendar_events::is_calendar_date(good)) << good;
  for (const char *bad : {"", "neste uke", "2030-13-45", "2027-02-29", "1900-02-29", "2031-04-31",
                          "2030-00-10", "2030-01-00", "0000-01-01", "2026-4-1", "01.05.2027",
                          "2027-05-01 ", "2027/05/01", "２０２７-05-01"})
    EXPECT_FALSE(calendar_events::is_calendar_date(bad)) << bad;
}

TEST_F(CalendarEvents, DoneFollowUpsLeaveTheOpenListsAndKeepWhoAndWhen) {
  auto ola = user("ola");
  auto id = calendar_events::add_follow_up(conn(), "Ring", day("+1 day"), "", std::nullopt, ola);
  calendar_events::add_follow_up(conn(), "Sent", day("-2 days"), "", std::nullopt, ola);
  EXPECT_EQ(calendar_events::count_overdue(conn(), ola), 1);
  auto late = calendar_events::overdue_events(conn(), ola, 10);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].integer("days_late"), 2);
  calendar_events::mark_done(conn(), id, ola, false);
  // "Sent" is still open but lies two days back, so it belongs to the overdue list and not to this
  // one.
  EXPECT_TRUE(calendar_events::upcoming_events(conn(), ola).empty());
  auto done = calendar_events::recently_done(conn(), ola, 5);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].integer("done_by_user_id"), ola);
  EXPECT_FALSE(done[0].is_null("done_at"));
}

// The follow-up page's rows a page at a time, overdue first and then by date, for one seller and
// for everyone; each page read in date order from an index of the open follow-ups, never by
// sorting all of them.
TEST_F(CalendarEvents, OpenFollowUpsComeAPageAtATimeInDateOrderFromAnIndex) {
  auto ola = user("ola");
  auto kari = user("kari");
  calendar_events::add_follow_up(conn(), "Ola senere", day("+9 days"), "", std::nullopt, ola);
  calendar_events::add_follow_up(conn(), "Ola forfalt", day("-3 days"), "", std::nullopt, ola);
  calendar_events::add_follow_up(conn(), "Kari i dag", day("+0 days"), "", std::nullopt, kari);
  calendar_events::add_follow_up(conn(), "Ola i dag", day("+0 days"), "", std::nullopt, ola);
  auto done = calendar_events::add_follow_up(conn(), "Ferdig", day("-9 days"), "", {}, ola);
  calendar_events::mark_done(conn(), done, ola, false);

  // Watching starts after the rows are in place, so the log holds the page queries and not the
  // inserts.
  test::StatementLog log(conn());
  EXPECT_EQ(titles(calendar_events::open_events_page(conn(), ola, 0, 2)),
            (std::vector<std::string>{"Ola forfalt", "Ola i dag"}));
  // The numbers are offset and limit. Ola has three open follow-ups, so skipping two leaves one;
  // the finished one is not counted.
  EXPECT_EQ(titles(calendar_events::open_events_page(conn(), ola, 2, 2)),
            (std::vector<std::string>{"Ola senere"}));
  // User 0 means everyone. Offset 1 skips "Ola forfalt", and the limit of 2 stops before "Ola
  // senere".
  auto everyone = calendar_events::open_events_page(conn(), 0, 1, 2);
  EXPECT_EQ(titles(everyone), (std::vector<std::string>{"Kari i dag", "Ola i dag"}));
  EXPECT_EQ(everyone[0].text("period"), "today");
  EXPECT_EQ(everyone[0].text("user_name"), "kari");

  auto plans = log.plan_lines("calendar_events");
  // Without any lines the loop below would pass without checking anything.
  ASSERT_FALSE(plans.empty());
  for (const auto &line : plans) {
    SCOPED_TRACE(line);
    // SQLite reports a TEMP B-TREE when it has to sort rows itself, which would mean reading all
    // open follow-ups to show one page.
    EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos);
    // Only scans and searches that begin this way must name the index; the logged statements and
    // lookups in other tables are let through.
    if (line.starts_with("SCAN e") || line.starts_with("SEARCH e"))
      EXPECT_NE(line.find("USING INDEX idx_calendar_events_open"), std::string::npos);
  }
}
