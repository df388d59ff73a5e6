// The seller's calendar address and a follow-up as a calendar file, read back with a strict
// parser of the test's own: every line ends in CRLF and is at most 75 octets, folds are undone,
// and TEXT values are unescaped.
#include "services/calendar_events.h"
#include "services/calendar_feed.h"
#include "services/crm_assignment.h"
#include "storage/db.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

// One content line after unfolding. Everything between the first semicolon and the first colon
// stays unsplit in params, so DTSTART;VALUE=DATE:20271231 gives the name DTSTART, the params
// VALUE=DATE and the value 20271231.
struct Property {
  std::string name, params, value;
};
using Component = std::vector<Property>;

// What parse() returns. Events keep the order of the stream, and each property keeps its order
// within its component, so a repeated name is still there to be found.
struct Calendar {
  Component head; // the VCALENDAR's own properties
  std::vector<Component> events;
};

// The value of the first property of that name, or "(none)".
std::string value_of(const Component &c, const std::string &name) {
  for (const auto &p : c)
    if (p.name == name) return p.value;
  // The marker lets a test tell a property that is absent from one that is present but empty.
  return "(none)";
}

// The event with that summary, or an empty one.
Component event_titled(const Calendar &cal, const std::string &summary) {
  for (const auto &e : cal.events)
    if (value_of(e, "SUMMARY") == summary) return e;
  // With no match, value_of() on the result gives "(none)", so a missing event shows up as a
  // failed comparison in the caller and not as a crash.
  return {};
}

// Undoes TEXT escaping in one pass from left to right, so an escaped backslash followed by the
// letter n gives a backslash and an n, not a line break. It is strict on purpose: a raw comma or
// semicolon throws, which is how a value that was never escaped is noticed.
std::string unescape(const std::string &v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      if (v[i] == ',' || v[i] == ';') throw std::runtime_error("unescaped , or ; in " + v);
      out += v[i];
      continue;
    }
    // The increment steps onto the escaped character, so the loop's own increment then continues
    // after the pair.
    if (++i == v.size()) throw std::runtime_error("a lone backslash ends " + v);
    char c = v[i];
    if (c == 'n' || c == 'N')
      out += '\n';
    else if (c == '\\' || c == ',' || c == ';')
      out += c;
    else
      throw std::runtime_error(std::string("unknown escape \\") + c);
  }
  return out;
}

// Parses an iCalendar stream; throws at the first thing RFC 5545 does not allow.
Calendar parse(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // First pass: cuts the text into physical lines and joins folded ones. The properties can be
  // read only after this, since a fold may fall anywhere in a line, even between a backslash and
  // the character it escapes.
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) throw std::runtime_error("the last line has no CRLF");
    std::string line = text.substr(pos, end - pos);
    // The search above stops only at a full CRLF pair, so a lone CR or LF ends up inside the line
    // and is caught here.
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
      throw std::runtime_error("bare LF or CR in: " + line);
    // Measured before unfolding and without the CRLF. size() counts bytes, as the limit does, so
    // "ø" counts as two.
    if (line.size() > 75) throw std::runtime_error("line over 75 octets: " + line);
    // Leading white space marks a continuation. A line of one space passes too: line[1] is then
    // the string's terminating null and nothing is appended. In UTF-8 every byte after a
    // character's first has the bits 10 on top; "ø" is C3 B8, so a continuation that starts with
    // B8 is refused.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (lines.empty()) throw std::runtime_error("folded first line");
      // A fold never splits a UTF-8 character.
      if ((static_cast<unsigned char>(line[1]) & 0xC0) == 0x80)
        throw std::runtime_error("fold inside a UTF-8 character: " + line);
      // Only the single folding character goes; a second space belongs to the value.
      lines.back() += line.substr(1);
    } else {
      lines.push_back(line);
    }
    pos = end + 2;
  }
  Calendar cal;
  // Where the next property goes; null until the first BEGIN. It points into cal, and adding an
  // event may move the earlier ones in memory, so it is set anew at every BEGIN and never kept
  // across one.
  Component *current = nullptr;
  int depth = 0;
  for (const auto &line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("no colon: " + line);
    std::string head = line.substr(0, colon), value = line.substr(colon + 1);
    auto semi = head.find(';');
    // Without a semicolon semi is npos, and substr(0, npos) is the whole head.
    Property p{head.substr(0, semi), semi == std::string::npos ? "" : head.substr(semi + 1), value};
    if (p.name == "BEGIN") {
      ++depth;
      if (value == "VEVENT")
        current = &cal.events.emplace_back();
      else if (value == "VCALENDAR")
        current = &cal.head;
      else
        throw std::runtime_error("unexpected component " + value);
      continue;
    }
    if (p.name == "END") {
      --depth;
      // After an event ends, properties belong to the calendar again. This suits events that lie
      // directly inside VCALENDAR.
      current = &cal.head;
      continue;
    }
    if (!current) throw std::runtime_error("property outside VCALENDAR: " + line);
    // Only these three are unescaped. Other values are kept as they stand, so a comma or semicolon
    // in them does not throw.
    if (p.name == "SUMMARY" || p.name == "DESCRIPTION" || p.name == "X-WR-CALNAME")
      p.value = unescape(p.value);
    current->push_back(p);
  }
  if (depth != 0) throw std::runtime_error("BEGIN and END do not pair");
  return cal;
}

// Turns the database's date form into the one calendar files use: 2027-12-31 becomes 20271231.
std::string compact(const std::string &date) {
  return std::regex_replace(date, std::regex("-"), "");
}

// Members are built in the order they are declared: the server first, then the connection and the
// accounts, then the browsers, which need the server's port. All accounts therefore exist when
// SetUp() signs them in. Tests write through conn and read the result back through the server.
class CalendarFeed : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(sign_in(ola, "ola", "passord123").status, 302);
    ASSERT_EQ(sign_in(kari, "kari", "passord123").status, 302);
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }
  std::int64_t add_customer(const std::string &name, const std::string &phone,
                            std::int64_t seller) {
    db::execute(*conn, "INSERT INTO customers (name, phone, assigned_user_id) VALUES (?, ?, ?)",
                {name, phone, seller});
    return db::last_insert_id(*conn);
  }
  // The date that many days from today in local time, worked out by the database: day(-4) passes
  // the modifier "-4 days".
  std::string day(int offset) {
    return db::query_one(*conn, "SELECT date('now', 'localtime', ?) AS d",
                         {std::to_string(offset) + " days"})
        ->text("d");
  }
  // Makes a new address on the user's own page and reads it from the page.
  std::string new_address(Browser &who) {
    auto page = who.post("/kalender/ny-adresse");
    EXPECT_EQ(page.status, 200);
    std::smatch m;
    // The pattern insists on the full address with the test server's host, but captures only the
    // path, which is what Browser::get() is given.
    std::regex re(
        R"re(id="calendar-url" type="text" value="http://127\.0\.0\.1:\d+(/kalender/[A-Za-z0-9_-]+\.ics)")re");
    if (!std::regex_search(page.body, m, re)) {
      ADD_FAILURE() << "no address on the page";
      return "";
    }
    return m[1].str();
  }
  std::string card(std::int64_t id, const std::string &origin = "") {
    return (origin.empty() ? "http://127.0.0.1:" + std::to_string(server.port) : origin) +
           "/customers/" + std::to_string(id);
  }

  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t ola_id = create_account("ola", "Ola Selger", "passord123");
  std::int64_t kari_id = create_account("kari", "Kari Selger", "passord123");
  std::int64_t admin_id = create_account("admin", "Anne Admin", "passord123", "Administrator");
  Browser ola{server.port}, kari{server.port}, admin{server.port};
  Browser calendar_program{server.port}; // no cookie, ever
};

} // namespace

TEST_F(CalendarFeed, OpenFollowUpsComeBackAsAllDayEventsAndTheRestAreGone) {
  struct Case {
    std::string customer, phone, title, notes;
    int offset;
    const char *then; // "", "done", "deleted", or "moved" (to three days later)
    bool shown;
  };
  // Together with its title this makes a SUMMARY well over 75 octets, with many two-byte letters
  // and a semicolon, so folding and escaping are tested on the same line.
  const std::string long_name = "Åse Ærøy-Østbø, Ødegård & Sønner; Bøkkerverkstedet på Ålgård";
  // Berit's date has passed and must still be shown. Her notes hold a semicolon and a line break.
  // The backslash in Øystein's notes stands before a t, so if it were sent unescaped, parse()
  // would throw on an unknown escape.
  const std::vector<Case> cases = {
      {"Tove Haugland", "+47 900 11 222", "Ring om tomten", "", 0, "", true},
      {"Berit Ås", "22 33 44 55", "Send tilbud", "Sa: \"ring; i mai\"\nOK, sier hun", -4, "", true},
      {"Øystein, Lie; Co", "", "Befaring", "C:\\tegninger", 2, "moved", true},
      {long_name, "", "Følg opp tilbudet om hytte på fjellet med ekstra bod og carport", "", 9, "",
       true},
      {"Ferdig Fredriksen", "", "Ferdig", "", 1, "done", false},
      {"Slettet Sletten", "", "Slettes", "", 1, "deleted", false},
  };
  struct Expected {
    std::int64_t id, customer;
    std::string date;
  };
  // Summaries must differ between the cases, or one entry would overwrite another and the count
  // below would be wrong.
  std::map<std::string, Expected> expected; // by summary
  for (const auto &c : cases) {
    auto customer = add_customer(c.customer, c.phone, ola_id);
    auto id =
        calendar_events::add_follow_up(*conn, c.title, day(c.offset), c.notes, customer, ola_id);
    std::string path = "/oppfolging/" + std::to_string(id) + "/";
    std::string then = c.then, date = day(c.offset);
    if (then == "done") {
      ASSERT_EQ(ola.post(path + "ferdig", {{"neste", "/"}}).status, 302);
    }
    if (then == "deleted") {
      ASSERT_EQ(ola.post(path + "slett", {{"neste", "/"}}).status, 302);
    }
    if (then == "moved") {
      // The event is expected on the new date only: Øystein's goes from day(2) to day(5).
      date = day(c.offset + 3);
      ASSERT_EQ(ola.post(path + "flytt", {{"event_date", date}, {"neste", "/"}}).status, 302);
    }
    if (c.shown) expected[c.customer + " – " + c.title] = {id, customer, date};
  }
  // Kari's follow-up, and one of Ola's without a customer.
  calendar_events::add_follow_up(*conn, "Karis egen", day(0), "", std::nullopt, kari_id);
  calendar_events::add_follow_up(*conn, "Bestill katalog", day(1), "", std::nullopt, ola_id);

  std::string address = new_address(ola);
  auto answer = calendar_program.get(address);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/calendar; charset=utf-8");
  Calendar cal;
  ASSERT_NO_THROW(cal = parse(answer.body)) << answer.body;
  EXPECT_EQ(value_of(cal.head, "VERSION"), "2.0");
  EXPECT_NE(value_of(cal.head, "PRODID"), "(none)");
  // Four cases are shown, and the one without a customer makes five. A done, deleted or foreign
  // follow-up in the feed would raise the count.
  ASSERT_EQ(cal.events.size(), expected.size() + 1) << answer.body;

  for (const auto &e : cal.events) {
    std::string summary = value_of(e, "SUMMARY");
    SCOPED_TRACE(summary);
    // Without a customer the summary is the title alone, and with no phone, card or notes there is
    // no description at all.
    if (summary == "Bestill katalog") {
      EXPECT_EQ(value_of(e, "DESCRIPTION"), "(none)");
      continue;
    }
    // This has to come before the lookup, since operator[] on a map would quietly insert an empty
    // entry for an unknown summary.
    ASSERT_TRUE(expected.count(summary));
    auto [id, customer, date] = expected[summary];
    EXPECT_EQ(value_of(e, "UID"), "followup-" + std::to_string(id) + "@127.0.0.1");
    EXPECT_TRUE(std::regex_match(value_of(e, "DTSTAMP"), std::regex(R"(\d{8}T\d{6}Z)")));
    for (const auto &p : e) {
      if (p.name == "DTSTART" || p.name == "DTEND") {
        EXPECT_EQ(p.params, "VALUE=DATE") << p.name;
      }
    }
    // DTEND is the first day after the event, so an all-day event on one day ends on the next
    // date. The database adds the day and so handles the turn of a month or year.
    EXPECT_EQ(value_of(e, "DTSTART"), compact(date));
    auto next = db::query_one(*conn, "SELECT date(?, '+1 day') AS d", {date})->text("d");
    EXPECT_EQ(value_of(e, "DTEND"), compact(next));
    std::string description = value_of(e, "DESCRIPTION");
    EXPECT_NE(description.find("Kundekort: " + card(customer)), std::string::npos) << description;
  }
  // Phone and notes come through the escaping whole.
  const std::string berit = "Berit Ås – Send tilbud";
  EXPECT_EQ(value_of(event_titled(cal, berit), "DESCRIPTION"),
            "Telefon: 22 33 44 55\nKundekort: " + card(expected[berit].customer) +
                "\nNotat: Sa: \"ring; i mai\"\nOK, sier hun");

  // A refresh gives the same events the same UIDs; a follow-up done since is gone.
  std::int64_t tove = expected["Tove Haugland – Ring om tomten"].id;
  ASSERT_EQ(ola.post("/oppfolging/" + std::to_string(tove) + "/ferdig", {{"neste", "/"}}).status,
            302);
  // The same address is read again without being renewed, so the feed must reflect the follow-ups
  // as they are at each request.
  Calendar after = parse(calendar_program.get(address).body);
  EXPECT_EQ(after.events.size(), cal.events.size() - 1);
  EXPECT_EQ(value_of(event_titled(after, berit), "UID"),
            "followup-" + std::to_string(expected[berit].id) + "@127.0.0.1");
  for (const auto &e : after.events)
    EXPECT_NE(value_of(e, "UID"), "followup-" + std::to_string(tove) + "@127.0.0.1");
}

TEST_F(CalendarFeed, ThroughTheTeamServersProxyLinksAndUidsCarryItsName) {
  auto customer = add_customer("Tove Haugland", "", ola_id);
  auto id = calendar_events::add_follow_up(*conn, "Ring", day(0), "", customer, ola_id);
  std::string address = new_address(ola);
  // The headers a proxy adds. Scheme and host must come from them, in the UID as well as in the
  // link; the request itself still goes to 127.0.0.1.
  auto answer = calendar_program.get(address, {{"X-Forwarded-Proto", "https"},
                                               {"X-Forwarded-Host", "crm.firma.no"},
                                               {"X-Forwarded-For", "10.0.0.7"}});
  ASSERT_EQ(answer.status, 200);
  auto cal = parse(answer.body);
  ASSERT_EQ(cal.events.size(), 1u);
  EXPECT_EQ(value_of(cal.events[0], "UID"), "followup-" + std::to_string(id) + "@crm.firma.no");
  // The customer has no phone and the follow-up no notes, so the card link is the only line.
  EXPECT_EQ(value_of(cal.events[0], "DESCRIPTION"),
            "Kundekort: " + card(customer, "https://crm.firma.no"));
}

TEST_F(CalendarFeed, ANewAddressEndsTheOldOneAndAWrongOneSaysNothing) {
  add_customer("Tove Haugland", "", ola_id);
  std::string old_address = new_address(ola);
  EXPECT_EQ(calendar_program.get(old_address).status, 200);
  // The address is shown once; the page afterwards only says there is one.
  auto page = ola.get("/bytt-passord");
  EXPECT_EQ(page.body.find(old_address), std::string::npos);
  EXPECT_EQ(page.body.find("calendar-url"), std::string::npos);
  EXPECT_NE(page.body.find("Du har en kalenderadresse."), std::string::npos);

  std::string new_one = new_address(ola);
  ASSERT_NE(new_one, old_address);
  EXPECT_EQ(calendar_program.get(new_one).status, 200);
  std::string kari_address = new_address(kari);
  EXPECT_NE(calendar_program.get(kari_address).body.find("Kari Selger"), std::string::npos);

  // "/kalender/" is 10 characters and ".ics" is 4: from "/kalender/abc.ics", 17 long, this takes 3
  // characters from position 10, "abc".
  std::string token = new_one.substr(10, new_one.size() - 14);
  std::string flipped = token;
  // Picks a letter that is sure to differ from the first one and is still allowed in an address.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // The replaced address, then the current token with one character changed, one missing and one
  // added, then two made-up ones. Each must look like a page that does not exist.
  for (const std::string &wrong : std::vector<std::string>{
           old_address, "/kalender/" + flipped + ".ics", "/kalender/" + token.substr(1) + ".ics",
           "/kalender/" + token + "A.ics", std::string("/kalender/0.ics"),
           "/kalender/" + std::string(43, 'A') + ".ics"}) {
    SCOPED_TRACE(wrong);
    auto answer = calendar_program.get(wrong);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, ola.get("/finnes-ikke").body); // any unknown page's answer
    EXPECT_EQ(answer.body.find("Ola"), std::string::npos);
  }
  // The token opens the feed and nothing else: no page, and no session for the next request.
  auto board = calendar_program.get("/");
  EXPECT_EQ(board.status, 302);
  EXPECT_TRUE(calendar_program.cookies.empty() || board.location().starts_with("/login"));
  // A deactivated user's address stops working.
  ASSERT_EQ(admin.post("/users/" + std::to_string(kari_id) + "/deactivate").status, 302);
  // This address gave Kari's feed earlier in the test, so the 404 comes from the deactivation.
  EXPECT_EQ(calendar_program.get(kari_address).status, 404);
  // Only the hash is stored.
  auto stored =
      db::query_one(*conn, "SELECT calendar_token_hash FROM users WHERE id = ?", {ola_id});
  EXPECT_EQ(stored->text("calendar_token_hash").find(token), std::string::npos);
  // The length also rules out an empty column, in which the token would not be found either.
  EXPECT_EQ(stored->text("calendar_token_hash").size(), 64u);
}

TEST_F(CalendarFeed, OneFollowUpAsACalendarFileForItsOwnerOrAnAdministrator) {
  auto customer = add_customer("Tove Haugland", "+47 900 11 222", ola_id);
  // The last day of a year, so that DTEND has to cross into 2028, and a comma in the title, which
  // must survive the escaping.
  auto id =
      calendar_events::add_follow_up(*conn, "Ring, om tomten", "2027-12-31", "", customer, ola_id);
  std::string path = "/oppfolging/" + std::to_string(id) + "/kalender.ics";
  // The row offers it.
  EXPECT_NE(ola.get("/oppfolging").body.find("href=\"" + path + "\""), std::string::npos);
  for (Browser *who : {&ola, &admin}) {
    auto answer = who->get(path);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Disposition"),
              "attachment; filename=\"kalender-" + std::to_string(id) + ".ics\"");
    auto cal = parse(answer.body);
    ASSERT_EQ(cal.events.size(), 1u);
    EXPECT_EQ(value_of(cal.events[0], "SUMMARY"), "Tove Haugland – Ring, om tomten");
    EXPECT_EQ(value_of(cal.events[0], "DTSTART"), "20271231");
    EXPECT_EQ(value_of(cal.events[0], "DTEND"), "20280101");
  }
  // Another seller gets the same status as for a follow-up that does not exist, as in the last
  // check below.
  EXPECT_EQ(kari.get(path).status, 404);
  EXPECT_EQ(calendar_program.get(path).status, 302); // to the sign-in page
  EXPECT_EQ(ola.get("/oppfolging/999999/kalender.ics").status, 404);
}

// Folding backs up to the start of a UTF-8 character whatever the text before it shifts the
// 75-octet boundary by; unfolded, the line is whole again.
TEST(CalendarText, FoldsNeverSplitACharacter) {
  std::string letters;
  // Characters of two, three and four bytes, 9 in each round and 540 in all, so the line is folded
  // several times.
  for (int i = 0; i < 60; ++i) letters += "ø€😀";
  // The longest character has four bytes, so shifts of 0 to 3 move the boundary through each
  // position inside it.
  for (int shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::string line = "SUMMARY:" + std::string(shift, 'a') + letters;
    std::string folded = calendar_feed::fold(line);
    Calendar cal;
    // fold() is expected to end its result with a CRLF of its own, since END follows it directly.
    ASSERT_NO_THROW(cal = parse("BEGIN:VCALENDAR\r\n" + folded + "END:VCALENDAR\r\n"));
    EXPECT_EQ("SUMMARY:" + value_of(cal.head, "SUMMARY"), line);
  }
  // CRLF and a bare LF each become one escaped line break, and the backslash is doubled without
  // touching the escapes added for the other characters.
  EXPECT_EQ(calendar_feed::escape_text("a\\b;c,d\r\ne\nf"), "a\\\\b\\;c\\,d\\ne\\nf");
}
