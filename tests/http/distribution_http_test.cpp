/*
 * Checks how an administrator hands customers out: registering one with a seller and a mail
 * recipient, giving it away from its card or from the unassigned list, one at a time or several at
 * once, and the overview by seller. Each step is judged in up to three places: the messages on the
 * page, the rows read through the fixture's own connection, and the mails caught by a local SMTP
 * peer. A test that expects mail must start the peer and set it up before it posts; without that,
 * mail counts as not configured. The last test tries the administrators' pages as a seller.
 */
#include "services/calendar_events.h"
#include "services/customers.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using varnik::test::contains;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// The contact fields have blanks around them to show trimming. The notes hold markup, so a page or
// mail that did not escape customer text would give itself away.
const Fields kBerit = {{"name", " Berit Hansen "},
                       {"phone", " 22 33 44 55 "},
                       {"email", " berit@example.no "},
                       {"address", " Storgata 1 "},
                       {"postal_code", " 0155 "},
                       {"city", " Oslo "},
                       {"notes", "Vil ha <b>hytte</b> på Øyer"}};

// An error message, though the customer is stored and assigned all the same: only the copy is
// missing.
const char *kNoCopy = "Fant ingen registrert e-post for den valgte mottakeren -- ingen kopi sendt.";

// Every match of the first group of re in body, in page order.
std::vector<std::string> all(const std::string &body, const std::string &pattern) {
  // Built anew on each call because the pattern varies. A pattern needs a group of its own:
  // without one, each match would give an empty string, and only their number would be right.
  std::regex re(pattern);
  std::vector<std::string> out;
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Works on a copy, so constants such as kBerit stay as they are and calls can be nested. The field
// is appended and does not replace one of the same name; a form that already has it would send
// both.
Fields with(Fields form, const std::string &name, const std::string &value) {
  form.emplace_back(name, value);
  return form;
}

// Declaration order is construction order: the server comes first, as the browser needs its port.
// There are three active accounts from the start, and tests that count the choices in a form rely
// on that number.
class Distribution : public ::testing::Test {
protected:
  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t admin_id = create_account("admin", "Admin Sjef", "passord123", "Administrator");
  std::int64_t kari = create_account("kari", "Kari Selger", "passord123");
  std::int64_t per = create_account("per", "Per Leder", "passord123");
  Browser admin{server.port};

  void SetUp() override { ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302); }

  std::int64_t customer_count() { return test::count_rows(*conn, "customers"); }
  // Goes by id and not by created_at, so it finds the row stored last even when add_customer has
  // given others another date.
  std::int64_t newest_customer() {
    return db::query_one(*conn, "SELECT MAX(id) AS id FROM customers")->integer("id");
  }
  // The id must exist, since the result is dereferenced unchecked. It reads the row as stored,
  // with no filter for archived or deleted customers.
  db::Row customer(std::int64_t id) {
    return *db::query_one(*conn, "SELECT * FROM customers WHERE id = ?", {id});
  }
  // The date is set afterwards because create_customer takes none. Customers made within one
  // second would otherwise have no certain order in a list sorted by newest first.
  std::int64_t add_customer(const std::string &name, const std::string &created_at) {
    auto id = customers::create_customer(*conn, name);
    db::execute(*conn, "UPDATE customers SET created_at = ? WHERE id = ?", {created_at, id});
    return id;
  }
  void deactivate(std::int64_t user_id) { user_auth::set_user_active(*conn, user_id, false); }
  std::string id_text(std::int64_t id) { return std::to_string(id); }
};

// The customer names on /unassigned, in page order.
std::vector<std::string> unassigned_names(const std::string &body) {
  // Matches only links that fill their whole cell, so links elsewhere on the page are not taken
  // for rows.
  return all(body, R"re(<td><a href="/customers/\d+">([^<]*)</a></td>)re");
}

TEST_F(Distribution, RegistrationWithSellerAndRecipientAssignsAndSendsTheNotice) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // The company's name is expected in the mail further down.
  db::set_setting(*conn, "company_name", "Fjordhus AS");

  auto form = admin.get("/customers/registrer");
  ASSERT_EQ(form.status, 200);
  // Only options with a number for a value are counted, so "Ingen kopi" and "selger" are left out
  // and the users appear once in each of the two lists.
  EXPECT_EQ(all(form.body, R"re(<option value="(\d+)")re").size(), 6u) << "3 users, 2 choices";

  // Behind a proxy the link in the mail follows the last forwarded scheme and host.
  auto posted =
      admin.post("/customers/registrer",
                 with(with(kBerit, "assign_to", id_text(kari)), "notify_to", id_text(per)),
                 {{"X-Forwarded-Proto", "http, https"},
                  {"X-Forwarded-Host", "intern.example, crm.fjordhus.no"}});
  ASSERT_EQ(posted.status, 302);
  std::int64_t id = newest_customer();
  EXPECT_EQ(posted.location(), "/customers/" + id_text(id));
  EXPECT_EQ(customer(id).integer("assigned_user_id"), kari);
  EXPECT_EQ(customer(id).text("name"), "Berit Hansen");

  auto card = admin.follow(posted);
  // The order matters too: stored, then assigned, then mailed. Each message stands for a step that
  // builds on the one before it.
  EXPECT_EQ(flashes(card.body), (Flashes{{"success", "Kunden ble registrert."},
                                         {"success", "Kunden ble tildelt."},
                                         {"success", "Kopi av kundeinfo sendt til Per Leder."}}));
  EXPECT_TRUE(contains(card.body, "Kari Selger"));

  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  // The copy goes to the chosen recipient alone; Kari, who was given the customer, is not mailed
  // as well.
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"per@example.no"});
  EXPECT_EQ(mails[0].subject, "Ny kunde: Berit Hansen");
  EXPECT_EQ(mails[0].tree, "multipart/alternative(text/plain,text/html)");
  // Fatal, because the parts are picked by index: the plain text first, then the HTML.
  ASSERT_EQ(mails[0].parts.size(), 2u);
  EXPECT_TRUE(contains(mails[0].parts[0].body, "Vil ha <b>hytte</b> på Øyer"))
      << "the text part reads the HTML's text";
  // The same note looks different here: what the text part shows as <b> must be &lt;b&gt; in the
  // HTML.
  const std::string &html = mails[0].parts[1].body;
  for (const char *shown :
       {"Berit Hansen", "22 33 44 55", "berit@example.no", "Storgata 1", "0155 Oslo",
        "Vil ha &lt;b&gt;hytte&lt;/b&gt; på Øyer", "Admin Sjef", "Fjordhus AS"})
    EXPECT_TRUE(contains(html, shown)) << shown;
  EXPECT_FALSE(contains(html, "<b>hytte")) << "customer text is escaped";
  // Each header had two values and the last one counts: "http, https" gives https, and of the two
  // hosts crm.fjordhus.no is used. The address the test itself connected to does not appear.
  EXPECT_TRUE(contains(html, "href=\"https://crm.fjordhus.no/customers/" + id_text(id) + "\""));
}

TEST_F(Distribution, TheNoticeStartsAtTheAssignedSellerAndCanBeSentElsewhereOrNowhere) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  auto form = admin.get("/customers/registrer").body;
  // The seller is the default for the copy, so an administrator who only picks a seller still
  // sends the notice.
  EXPECT_TRUE(
      contains(form, "<option value=\"selger\" selected>Selgeren kunden tildeles</option>"));
  EXPECT_TRUE(contains(form, "<option value=\"\">Ingen kopi</option>"));

  struct Case {
    // Plain pointers, so the strings behind them must live as long as the cases do; that is why
    // the ids are kept in k and p below.
    const char *name, *assign_to, *notify_to;
    std::vector<std::string> mailed_to;
    Flashes shown;
  };
  // The expected messages are built up step by step, each list being a copy of a shorter one with
  // one message more.
  const Flashes registered = {{"success", "Kunden ble registrert."}};
  Flashes given = registered;
  given.emplace_back("success", "Kunden ble tildelt.");
  Flashes to_kari = given;
  to_kari.emplace_back("success", "Kopi av kundeinfo sendt til Kari Selger.");
  Flashes to_per = given;
  to_per.emplace_back("success", "Kopi av kundeinfo sendt til Per Leder.");
  std::string k = id_text(kari), p = id_text(per);
  // The last case asks for a copy to the seller without naming one: nothing is mailed, and no
  // error is shown for it.
  const std::vector<Case> cases = {
      {"Til selgeren", k.c_str(), "selger", {"kari@example.no"}, to_kari},
      {"Til en annen", k.c_str(), p.c_str(), {"per@example.no"}, to_per},
      {"Ingen kopi", k.c_str(), "", {}, given},
      {"Ingen selger", "", "selger", {}, registered},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps its mails from case to case, so only those from this index on belong to the
    // current one.
    std::size_t before = peer.messages().size();
    auto posted =
        admin.post("/customers/registrer",
                   {{"name", c.name}, {"assign_to", c.assign_to}, {"notify_to", c.notify_to}});
    ASSERT_EQ(posted.status, 302);
    EXPECT_EQ(flashes(admin.follow(posted).body), c.shown);
    auto mails = peer.messages();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < mails.size(); ++i)
      sent.insert(sent.end(), mails[i].rcpt_tos.begin(), mails[i].rcpt_tos.end());
    EXPECT_EQ(sent, c.mailed_to);
  }
  // The assigned seller also finds the customer on the board.
  Browser kari_browser{server.port};
  ASSERT_EQ(sign_in(kari_browser, "kari", "passord123").status, 302);
  auto board = kari_browser.get("/").body;
  // The first three cases gave their customer to Kari and the fourth to nobody, hence 3.
  EXPECT_TRUE(contains(board, "Nye kunder til deg <span class=\"badge\">3</span>"));
  EXPECT_TRUE(contains(board, ">Til selgeren</a>"));
}

TEST_F(Distribution, GivingACustomerToAnotherSellerGivesTheOpenFollowUpsAlongAndTellsTheSeller) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // Asks SQLite for the local date, so the days move with the clock and the follow-ups do not fall
  // into the past as time goes by. day(3) passes "3 days" as the modifier.
  auto day = [&](int offset) {
    return db::query_one(*conn, "SELECT date('now', 'localtime', ?) AS d",
                         {std::to_string(offset) + " days"})
        ->text("d");
  };
  // From the card and from the list of unassigned customers: the same hand-over.
  struct Case {
    const char *via;
    bool unassigned;
  };
  // In the first round the customer goes from Kari to Per, in the second from nobody to Per. The
  // outcome must be the same.
  for (const auto &c : {Case{"card", false}, Case{"unassigned", true}}) {
    SCOPED_TRACE(c.via);
    std::size_t mailed_before = peer.messages().size();
    auto id = customers::create_customer(*conn, std::string("Tove ") + c.via);
    // Kari had it (or nobody did, with an administrator's follow-up on it).
    std::int64_t before = c.unassigned ? admin_id : kari;
    if (!c.unassigned)
      db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {kari, id});
    // Two follow-ups stay open and a third is marked as done, so a hand-over that moved or counted
    // them all would say 3 instead of 2.
    auto open1 = calendar_events::add_follow_up(*conn, "Ring", day(3), "", id, before);
    auto open2 = calendar_events::add_follow_up(*conn, "Send pris", day(8), "", id, before);
    auto done = calendar_events::add_follow_up(*conn, "Befaring", day(1), "", id, before);
    calendar_events::mark_done(*conn, done, before, false);

    // Each way has its own address, but both take the seller in the same field.
    std::string path = c.unassigned ? "/unassigned/" + id_text(id) + "/assign"
                                    : "/customers/" + id_text(id) + "/selger";
    auto posted = admin.post(path, {{"seller_id", id_text(per)}});
    ASSERT_EQ(posted.status, 302);
    EXPECT_EQ(flashes(admin.follow(posted).body),
              (Flashes{{"success", "Kunden ble tildelt."},
                       {"success", "De 2 åpne oppfølgingene fulgte med til Per Leder."},
                       {"success", "Per Leder har fått beskjed på e-post."}}));
    // Checked in the calendar itself, since the message alone would not show that the follow-ups
    // were really moved.
    for (auto event : {open1, open2})
      EXPECT_EQ(calendar_events::find_event(*conn, event)->integer("assigned_user_id"), per);
    EXPECT_EQ(calendar_events::find_event(*conn, done)->integer("assigned_user_id"), before)
        << "what was done stays with who did it";

    auto mails = peer.messages();
    // The peer is shared by both rounds, so the count is compared with the one from the start of
    // this round.
    ASSERT_EQ(mails.size(), mailed_before + 1);
    const auto &mail = mails.back();
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"per@example.no"});
    EXPECT_EQ(mail.subject, std::string("Ny kunde til deg: Tove ") + c.via);
    ASSERT_EQ(mail.parts.size(), 2u);
    EXPECT_TRUE(contains(mail.parts[1].body, "Admin Sjef har gitt deg kunden, og 2 åpne "
                                             "oppfølginger fulgte med."));

    // Given to the same seller again: nothing more to tell.
    posted = admin.post(path, {{"seller_id", id_text(per)}});
    // The customer already is Per's and no follow-up changes hands, so neither the message about
    // them nor the one about the mail may return.
    EXPECT_EQ(flashes(admin.follow(posted).body), (Flashes{{"success", "Kunden ble tildelt."}}));
    EXPECT_EQ(peer.messages().size(), mailed_before + 1);
  }
  // The new seller sees them among their own, with the buttons to finish them.
  Browser per_browser{server.port};
  ASSERT_EQ(sign_in(per_browser, "per", "passord123").status, 302);
  auto board = per_browser.get("/").body;
  EXPECT_TRUE(contains(board, ">Tove card</a>"));
  EXPECT_TRUE(contains(board, ">Tove unassigned</a>"));
  // One "Ring" from each of the two customers. The pattern wants the whole title, so "Befaring"
  // could not match by its ending.
  EXPECT_EQ(all(board, R"re(<span class="followup-title">(Ring)</span>)re").size(), 2u);
  EXPECT_TRUE(contains(board, "/ferdig"));
}

TEST_F(Distribution, WithoutMailSetUpTheHandOverIsToldOnTheBoardAlone) {
  auto id = customers::create_customer(*conn, "Tove Haugland");
  // No mail server has been set up here, and that alone is no error: the messages do not mention
  // mail.
  auto posted = admin.post("/customers/" + id_text(id) + "/selger", {{"seller_id", id_text(kari)}});
  EXPECT_EQ(flashes(admin.follow(posted).body), (Flashes{{"success", "Kunden ble tildelt."}}));
  // A mail that fails says so; the hand-over stays.
  db::set_setting(*conn, "smtp_host", "127.0.0.1");
  db::set_setting(*conn, "smtp_port", "1");
  db::set_setting(*conn, "smtp_username", "crm@example.no");
  // The settings now name a port on this machine where no mail server is expected to answer, so
  // the sending is tried and fails.
  posted = admin.post("/customers/" + id_text(id) + "/selger", {{"seller_id", id_text(per)}});
  auto shown = flashes(admin.follow(posted).body);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].first, "error");
  // Only the beginning is compared, because the rest is the text of the mail error and depends on
  // the system.
  EXPECT_TRUE(shown[1].second.starts_with("Kunden ble tildelt, men e-posten til Per Leder kunne "
                                          "ikke sendes: "));
  // The failed mail must not undo the hand-over that was stored before it.
  EXPECT_EQ(customer(id).integer("assigned_user_id"), per);
}

TEST_F(Distribution, NothingChosenOnlyRegistersAndTheCustomerWaitsOnTheUnassignedList) {
  // Missing, empty, zero or unreadable choices all mean "none".
  const std::vector<Fields> none = {
      {{"name", "Ingen felt"}},
      {{"name", "Tomme"}, {"assign_to", ""}, {"notify_to", ""}},
      {{"name", "Null"}, {"assign_to", "0"}, {"notify_to", "0"}},
      {{"name", "Tull"}, {"assign_to", "abc"}, {"notify_to", "-" + id_text(per)}},
  };
  // The last form puts a minus before Per's real id: it must be dropped as unreadable and not be
  // taken for Per.
  for (const auto &fields : none) {
    SCOPED_TRACE(fields[0].second);
    auto posted = admin.post("/customers/registrer", fields);
    ASSERT_EQ(posted.status, 302);
    EXPECT_TRUE(customer(newest_customer()).is_null("assigned_user_id"));
    // None of the forms may give an error either: having chosen nothing is allowed.
    EXPECT_EQ(flashes(admin.follow(posted).body), (Flashes{{"success", "Kunden ble registrert."}}));
  }
  auto list = admin.get("/unassigned");
  for (const auto &fields : none)
    EXPECT_TRUE(contains(list.body, ">" + fields[0].second + "</a>")) << fields[0].second;
}

TEST_F(Distribution, BlankNameStoresNothingAndKeepsWhatWasTyped) {
  // A seller is chosen as well, to see that the choice comes back in the form and not only the
  // typed text.
  auto page = admin.post("/customers/registrer",
                         {{"name", "   "}, {"phone", "99 88 77 66"}, {"assign_to", id_text(kari)}});
  // The form comes back in the answer itself, so its messages are read without following a
  // redirect.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(flashes(page.body), (Flashes{{"error", "Navn må fylles ut."}}));
  EXPECT_EQ(customer_count(), 0);
  EXPECT_TRUE(contains(page.body, "value=\"99 88 77 66\""));
  EXPECT_TRUE(contains(page.body, "<option value=\"" + id_text(kari) + "\" selected>"));
}

TEST_F(Distribution, RecipientWithoutAddressGetsNoCopyAndTheRestStays) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  // The account stays active and keeps its id; only the address is missing.
  db::execute(*conn, "UPDATE users SET email = '' WHERE id = ?", {per});
  auto gone = create_account("borte", "Borte", "passord123");
  deactivate(gone);
  // Three reasons for having nobody to mail: no address, a deactivated account and an id that no
  // user has. They share one message, and the seller's assignment goes through each time.
  for (std::int64_t recipient : {per, gone, std::int64_t{9999}}) {
    SCOPED_TRACE(recipient);
    auto posted = admin.post(
        "/customers/registrer",
        {{"name", "Kunde"}, {"assign_to", id_text(kari)}, {"notify_to", id_text(recipient)}});
    ASSERT_EQ(posted.status, 302);
    EXPECT_EQ(customer(newest_customer()).integer("assigned_user_id"), kari);
    EXPECT_EQ(flashes(admin.follow(posted).body), (Flashes{{"success", "Kunden ble registrert."},
                                                           {"success", "Kunden ble tildelt."},
                                                           {"error", kNoCopy}}));
  }
  // Checked after the loop, so it covers all three posts.
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(Distribution, FailedNoticeKeepsCustomerAndAssignmentAndQuotesTheMailError) {
  // The expected text is fetched from the program through a helper and not repeated here, so the
  // test does not depend on its wording. It must not be empty, or the comparison below would prove
  // nothing.
  std::string not_configured = test::not_configured_text(*conn);
  ASSERT_FALSE(not_configured.empty());
  const std::string prefix = "Kunden ble registrert, men kopien kunne ikke sendes: ";

  auto posted = admin.post(
      "/customers/registrer",
      {{"name", "Uten e-post"}, {"assign_to", id_text(kari)}, {"notify_to", id_text(per)}});
  ASSERT_EQ(posted.status, 302);
  EXPECT_EQ(customer(newest_customer()).integer("assigned_user_id"), kari);
  // The mail fails last, after the two steps before it are stored and have had their messages.
  EXPECT_EQ(flashes(admin.follow(posted).body), (Flashes{{"success", "Kunden ble registrert."},
                                                         {"success", "Kunden ble tildelt."},
                                                         {"error", prefix + not_configured}}));

  // A server that is not there: the send error's own text.
  db::set_setting(*conn, "smtp_host", "127.0.0.1");
  db::set_setting(*conn, "smtp_port", "1");
  db::set_setting(*conn, "smtp_username", "crm@example.no");
  // No seller this time, so there are only two messages and the error is the second.
  posted =
      admin.post("/customers/registrer", {{"name", "Feil server"}, {"notify_to", id_text(per)}});
  ASSERT_EQ(posted.status, 302);
  auto shown = flashes(admin.follow(posted).body);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].first, "error");
  EXPECT_TRUE(shown[1].second.starts_with(prefix)) << shown[1].second;
  // Something must follow the fixed beginning: a message that gave no cause would be of no help to
  // the reader.
  EXPECT_GT(shown[1].second.size(), prefix.size());
}

TEST_F(Distribution, SellerDeactivatedBeforePostingLeavesTheCustomerUnassigned) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  ASSERT_EQ(admin.get("/customers/registrer").status, 200);
  // Deactivated after the form was opened, as when an administrator has it open for a while. The
  // post then names a seller who was still a choice when the page was drawn.
  deactivate(kari);

  Fields fields = with(with(kBerit, "assign_to", id_text(kari)), "notify_to", id_text(per));
  auto page = admin.post("/customers/registrer", fields);
  EXPECT_EQ(page.status, 200);
  // Two steps with different outcomes: the customer is stored before the seller is refused, so a
  // success and an error stand together. The answer is a page and not a redirect.
  EXPECT_EQ(flashes(page.body),
            (Flashes{{"success", "Kunden ble registrert."}, {"error", "Selgeren finnes ikke."}}));
  std::int64_t first = newest_customer();
  EXPECT_TRUE(customer(first).is_null("assigned_user_id"));
  EXPECT_TRUE(peer.messages().empty()) << "no notice after a refused seller";
  EXPECT_TRUE(contains(page.body, "href=\"/customers/" + id_text(first) + "\""));
  // The customer is already stored, so a form still filled in would invite a second registration.
  EXPECT_FALSE(contains(page.body, "value=\"Berit Hansen\"")) << "the form starts over";
  EXPECT_FALSE(contains(page.body, "<option value=\"" + id_text(kari) + "\""));

  // Posting the same customer again asks first; confirmed, a second one is registered.
  auto asked = admin.post("/customers/registrer", fields);
  EXPECT_TRUE(contains(asked.body, "Finnes kunden fra før?"));
  EXPECT_EQ(customer_count(), 1);
  // Kari is still deactivated, so this one too is stored without her. The count shows only that
  // the confirmation was accepted.
  admin.post("/customers/registrer", with(fields, "confirm_duplicate", "1"));
  EXPECT_EQ(customer_count(), 2);
}

TEST_F(Distribution, RegisteringALikelyDuplicateKeepsEverythingChosenUntilConfirmed) {
  // Stored with the country code and without blanks. It must still be recognized as the " 22 33 44
  // 55 " in the form.
  auto first = customers::create_customer(*conn, "Berit Hansen", "+4722334455");
  Fields fields = with(with(kBerit, "assign_to", id_text(kari)), "notify_to", id_text(per));
  auto asked = admin.post("/customers/registrer", fields);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(customer_count(), 1);
  // The question is part of the page and not a message: nothing has been stored or refused yet.
  EXPECT_TRUE(flashes(asked.body).empty());
  EXPECT_TRUE(contains(asked.body, "href=\"/customers/" + id_text(first) + "\""));
  // The blanks around the name are still there, since trimming belongs to storing and the form
  // gives back what was sent.
  EXPECT_TRUE(contains(asked.body, "value=\" Berit Hansen \"")) << "as typed";
  EXPECT_TRUE(contains(asked.body, "<option value=\"" + id_text(kari) + "\" selected>"));
  EXPECT_TRUE(contains(asked.body, "<option value=\"" + id_text(per) + "\" selected>"));

  // The seller chosen before the question must still count after it, so the same choices are sent
  // again with the confirmation.
  auto done = admin.post("/customers/registrer", with(fields, "confirm_duplicate", "1"));
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(customer(newest_customer()).integer("assigned_user_id"), kari);
}

TEST_F(Distribution, SellersWhoShareADisplayNameAreToldApartByUserName) {
  auto kari2 = create_account("kari2", "Kari Selger", "passord123");
  // Gives the list of unassigned customers a row to show.
  add_customer("Ola", "2024-01-01 08:00:00");
  // The three pages each offer a choice of seller, and the rule for shared names must hold on all
  // of them.
  for (const std::string page : {"/unassigned", "/customers/registrer", "/oppfolging"}) {
    SCOPED_TRACE(page);
    auto body = admin.get(page).body;
    EXPECT_TRUE(contains(body, ">Kari Selger (kari)</option>"));
    EXPECT_TRUE(contains(body, ">Kari Selger (kari2)</option>"));
    EXPECT_TRUE(contains(body, ">Per Leder</option>")) << "a name of its own stays plain";
  }
  // Only active users count: with one of them gone, the other's name is plain again.
  deactivate(kari2);
  // The user name is added only while it is needed, so the choice depends on who is active when
  // the page is drawn.
  EXPECT_TRUE(contains(admin.get("/unassigned").body, ">Kari Selger</option>"));
}

TEST_F(Distribution, UnassignedListsNewestFirstAndAssigningTakesTheCustomerOff) {
  // The oldest is created first, so an order by id from the lowest would come out the wrong way
  // round and be noticed.
  add_customer("Gammel", "2024-01-01 08:00:00");
  auto mid = add_customer("Midt", "2024-02-01 08:00:00");
  add_customer("Ny", "2024-03-01 08:00:00");
  deactivate(per);

  auto list = admin.get("/unassigned");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(unassigned_names(list.body), (std::vector<std::string>{"Ny", "Midt", "Gammel"}));
  EXPECT_TRUE(contains(list.body, ">Kari Selger</option>"));
  EXPECT_FALSE(contains(list.body, ">Per Leder</option>")) << "deactivated users are no choice";

  // Sends the form, checks that it leads back to the list, and returns that page. The checks are
  // not fatal because a fatal one can only stand in a function that returns nothing.
  auto assign = [&](std::int64_t customer_id, const Fields &fields) {
    auto a = admin.post("/unassigned/" + id_text(customer_id) + "/assign", fields);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/unassigned");
    return admin.follow(a);
  };

  // No seller chosen: nothing happens and nothing is said.
  for (const Fields &none : {Fields{}, Fields{{"seller_id", ""}}, Fields{{"seller_id", "0"}}}) {
    // A missing, empty or zero seller is a click without a choice. It changes nothing and shows no
    // error.
    auto page = assign(mid, none);
    EXPECT_TRUE(flashes(page.body).empty());
    EXPECT_TRUE(customer(mid).is_null("assigned_user_id"));
  }
  // Per exists but is deactivated, and gets the same answer as a seller who does not exist.
  auto page = assign(mid, {{"seller_id", id_text(per)}});
  EXPECT_EQ(flashes(page.body), (Flashes{{"error", "Selgeren finnes ikke."}}));
  EXPECT_TRUE(customer(mid).is_null("assigned_user_id"));

  page = assign(mid, {{"seller_id", id_text(kari)}});
  EXPECT_EQ(flashes(page.body), (Flashes{{"success", "Kunden ble tildelt."}}));
  EXPECT_EQ(customer(mid).integer("assigned_user_id"), kari);
  // The assigned customer is gone from the list and the other two keep their order.
  EXPECT_EQ(unassigned_names(page.body), (std::vector<std::string>{"Ny", "Gammel"}));

  // An id with no customer does not claim success.
  page = assign(9999, {{"seller_id", id_text(kari)}});
  // An update for an unknown id changes no row and raises no error in SQL, so success has to be
  // judged by whether a customer was found.
  EXPECT_EQ(flashes(page.body), (Flashes{{"error", "Kunden finnes ikke."}}));
  EXPECT_FALSE(db::query_one(*conn, "SELECT 1 FROM customers WHERE id = 9999"));
  EXPECT_EQ(unassigned_names(page.body), (std::vector<std::string>{"Ny", "Gammel"}));
}

// Several customers ticked on the list and given to one seller in one submit: the seller gets one
// mail that lists them all, and the list page names them.
TEST_F(Distribution, SeveralTickedCustomersGoToOneSellerWithOneMailListingThem) {
  SmtpPeer peer;
  use_smtp_peer(*conn, peer);
  auto ola = add_customer("Ola Ås", "2024-01-01 08:00:00");
  auto tove = add_customer("Tove Ørn", "2024-01-02 08:00:00");
  auto siri = add_customer("Siri Berg", "2024-01-03 08:00:00");
  auto left = add_customer("Blir igjen", "2024-01-04 08:00:00");
  // Placed on one of the three customers and owned by the administrator, so exactly one follow-up
  // is expected to move. The date is far ahead, so it does not fall into the past.
  auto follow_up = calendar_events::add_follow_up(*conn, "Ring", "2099-01-01", "", tove, admin_id);

  // The check boxes belong to the one form above the table, so no script is needed.
  auto list = admin.get("/unassigned").body;
  EXPECT_TRUE(
      contains(list, "<form method=\"post\" action=\"/unassigned/assign\" id=\"bulk-assign\""));
  // The group catches the attribute that ties a box to the form by its id, since the box itself
  // stands outside it. There is one for each of the four customers.
  EXPECT_EQ(all(list, R"re(name="customer_id" value="\d+" (form="bulk-assign"))re").size(), 4u);

  // Refusals change nothing.
  struct Refused {
    Fields fields;
    const char *message;
  } refused[] = {
      {{{"seller_id", id_text(kari)}}, "Kryss av for kundene som skal tildeles."},
      {{{"customer_id", id_text(ola)}}, "Velg en selger."},
      {{{"customer_id", id_text(ola)}, {"seller_id", "9999"}}, "Selgeren finnes ikke."},
  };
  // The first form lacks the customers, the second the seller, and the third names a seller who
  // does not exist. Each has a message of its own, so the administrator can see what is missing.
  for (const auto &r : refused) {
    SCOPED_TRACE(r.message);
    auto a = admin.post("/unassigned/assign", r.fields);
    EXPECT_EQ(a.location(), "/unassigned");
    EXPECT_EQ(flashes(admin.follow(a).body), (Flashes{{"error", r.message}}));
  }
  EXPECT_TRUE(customer(ola).is_null("assigned_user_id"));

  // Ola is sent twice and must count once: the message below says 3 customers, not 4. The page
  // number goes along so that the answer can lead back to page 2.
  auto a = admin.post("/unassigned/assign", {{"customer_id", id_text(ola)},
                                             {"customer_id", id_text(tove)},
                                             {"customer_id", id_text(siri)},
                                             {"customer_id", id_text(ola)},
                                             {"seller_id", id_text(kari)},
                                             {"side", "2"}});
  EXPECT_EQ(a.location(), "/unassigned?side=2");
  auto page = admin.follow(a);
  // The names stand in the order they were sent, with the repeated one at its first place. The
  // list itself shows the newest first and would start with Siri.
  EXPECT_EQ(
      flashes(page.body),
      (Flashes{{"success", "3 kunder ble tildelt Kari Selger: Ola Ås, Tove Ørn og Siri Berg."},
               {"success", "Den åpne oppfølgingen fulgte med til Kari Selger."},
               {"success", "Kari Selger har fått beskjed på e-post."}}));
  for (auto id : {ola, tove, siri}) EXPECT_EQ(customer(id).integer("assigned_user_id"), kari);
  EXPECT_TRUE(customer(left).is_null("assigned_user_id"));
  EXPECT_EQ(calendar_events::find_event(*conn, follow_up)->integer("assigned_user_id"), kari);
  // Only the customer that was not ticked is left.
  EXPECT_EQ(unassigned_names(admin.get("/unassigned").body),
            std::vector<std::string>{"Blir igjen"});

  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"kari@example.no"});
  EXPECT_EQ(mails[0].subject, "3 nye kunder til deg");
  // One mail for the whole submit, not one for each customer. at() throws if the HTML part is
  // missing.
  const std::string &html = mails[0].parts.at(1).body;
  EXPECT_TRUE(
      contains(html, "Admin Sjef har gitt deg 3 kunder, og én åpen oppfølging fulgte med."));
  for (const char *name : {"Ola Ås", "Tove Ørn", "Siri Berg"}) EXPECT_TRUE(contains(html, name));
  EXPECT_FALSE(contains(html, "Blir igjen"));
  EXPECT_TRUE(contains(html, "/customers/" + id_text(tove) + "\""));

  // Given again to the same seller: nothing new to tell her.
  a = admin.post("/unassigned/assign",
                 {{"customer_id", id_text(ola)}, {"seller_id", id_text(kari)}});
  // The wording follows the number: "1 kunde" here and "3 kunder" above.
  EXPECT_EQ(flashes(admin.follow(a).body),
            (Flashes{{"success", "1 kunde ble tildelt Kari Selger: Ola Ås."}}));
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST_F(Distribution, LongListsComeInPagesAndAssigningStaysOnThePage) {
  // 120 unassigned customers (Kunde 000 the newest) and 30 more of Kari's.
  for (int i = 0; i < 150; ++i) {
    char name[16], created[32];
    std::snprintf(name, sizeof name, "Kunde %03d", i);
    // Each customer is one second older than the one before it: number 0 gets 08:59:59, number 1
    // gets 08:59:58 and number 61 gets 08:58:58. Newest first is therefore the order of the
    // numbers.
    std::snprintf(created, sizeof created, "2024-01-01 08:%02d:%02d", 59 - i / 60, 59 - i % 60);
    auto id = add_customer(name, created);
    // Numbers 120 to 149 go to Kari, so the unassigned list ends at Kunde 119.
    if (i >= 120)
      db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {kari, id});
  }
  auto third = admin.get("/unassigned?side=3");
  auto names = unassigned_names(third.body);
  // The list shows fifty to a page: the first two pages take 000 to 099, and the third has the
  // last 20 of the 120.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "Kunde 100");
  EXPECT_TRUE(contains(third.body, "120 kunder uten selger"));
  EXPECT_TRUE(contains(third.body, "<input type=\"hidden\" name=\"side\" value=\"3\">"));
  auto id =
      db::query_one(*conn, "SELECT id FROM customers WHERE name = 'Kunde 100'")->integer("id");
  // The page number is sent along as the form's hidden field would do, and comes back in the
  // redirect.
  auto a = admin.post("/unassigned/" + id_text(id) + "/assign",
                      {{"seller_id", id_text(kari)}, {"side", "3"}});
  EXPECT_EQ(a.location(), "/unassigned?side=3");
  // One fewer than before, with no customer moving in from another page, as this is the last one.
  EXPECT_EQ(unassigned_names(admin.follow(a).body).size(), 19u);

  // The overview: a hundred rows a page, every group in the index with all its customers and a
  // link to the page it starts on; a group that goes on from the page before says so.
  auto first = admin.get("/oversikt");
  // Kari now has 31 customers and 119 are unassigned, still 150 in all. The first page holds her
  // 31 and then 69 unassigned ones.
  EXPECT_TRUE(contains(first.body, "Viser 1–100 av 150"));
  EXPECT_TRUE(contains(first.body, "href=\"#selger-" + id_text(kari) + "\""));
  EXPECT_TRUE(contains(first.body, "href=\"#ufordelt\""));
  auto next = admin.get("/oversikt?side=2");
  // Seen from page 2, her group starts on another page, so the link needs the page's path before
  // the anchor. On page 1 the anchor alone was enough.
  EXPECT_TRUE(contains(next.body, "href=\"/oversikt#selger-" + id_text(kari) + "\""));
  EXPECT_TRUE(contains(next.body, "Ufordelt <span class=\"muted\">(fortsatt)</span>"));
  // The number is for the whole group, though only 50 of its customers are on this page.
  EXPECT_TRUE(contains(next.body, "119 kunder"));
}

TEST_F(Distribution, OverviewShowsOneGroupPerSellerEvenWhenNamesAreShared) {
  auto twin = create_account("kari2", "Kari Selger", "passord123");
  // A customer given without a seller keeps an empty assigned_user_id and belongs in the last
  // group, "Ufordelt".
  auto give = [&](const std::string &name, std::optional<std::int64_t> seller,
                  const std::string &notes = "") {
    auto id = customers::create_customer(*conn, name, "", "", "", "", "", notes);
    if (seller)
      db::execute(*conn, "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {*seller, id});
    return id;
  };
  // The line breaks and repeated blanks must come out as single blanks in the overview, as "Ringes
  // etter jul".
  auto anna = give("Anna", kari, "Ringes\n\netter   jul");
  give("Berit", twin);
  // 205 characters, longer than the preview. The word at the end shows whether the text was really
  // cut: 140 letters and an ellipsis are expected.
  give("Cecilie", kari, std::string(200, 'x') + "SLUTT");
  give("Ola", std::nullopt);
  give("Dora", per);
  customers::archive_customer(*conn, give("Arkivert", kari));
  // Done after Dora was given to him. His group must stay in the overview, or his customers would
  // be found nowhere in it.
  deactivate(per);
  // Only Anna gets an intake form. Its date is stored as 2024-03-05 and expected on the page as
  // 05.03.2024.
  db::execute(*conn,
              "INSERT INTO customer_intake_forms (customer_id, conversation_date) VALUES (?, ?)",
              {anna, "2024-03-05"});

  auto page = admin.get("/oversikt");
  ASSERT_EQ(page.status, 200);
  // Two sellers of one name are told apart by their user names.
  EXPECT_EQ(all(page.body, R"re(<h2 id="(?:selger-\d+|ufordelt)-title">([^<]*)</h2>)re"),
            (std::vector<std::string>{"Kari Selger (kari)", "Kari Selger (kari2)", "Per Leder",
                                      "Ufordelt"}));
  // Customers follow the order of the groups and then their names: Anna and Cecilie are Kari's,
  // Berit the other Kari's, Dora Per's, and Ola has no seller.
  EXPECT_EQ(all(page.body, R"re(<td class="oversikt-name"><a href="/customers/\d+">([^<]*)</a>)re"),
            (std::vector<std::string>{"Anna", "Cecilie", "Berit", "Dora", "Ola"}));
  EXPECT_TRUE(contains(page.body, "href=\"/customers/" + id_text(anna) + "\">Anna</a>"));
  EXPECT_TRUE(contains(page.body, "Ringes etter jul"));
  EXPECT_TRUE(contains(page.body, "05.03.2024"));
  EXPECT_EQ(all(page.body, R"re(<td class="oversikt-date">(\d\d\.\d\d\.\d{4})</td>)re").size(), 1u)
      << "customers without intake row have no date";
  EXPECT_TRUE(contains(page.body, std::string(140, 'x') + "…"));
  EXPECT_FALSE(contains(page.body, "SLUTT")) << "notes are a preview";
  EXPECT_FALSE(contains(page.body, "Arkivert"));
}

TEST_F(Distribution, SellersGetTheForbiddenPageEverywhereAndChangeNothing) {
  // A second browser, so that the administrator's session stays open for the check at the end.
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "kari", "passord123").status, 302);
  auto c = add_customer("Ola", "2024-01-01 08:00:00");
  // The posts carry complete and valid fields, so the seller's role is the only thing left to
  // refuse them for. With a field missing, a page could turn them down for another reason and hide
  // an open door.
  struct Case {
    const char *method;
    std::string path;
    Fields fields;
  } cases[] = {
      {"GET", "/customers/registrer", {}},
      {"POST", "/customers/registrer", {{"name", "Kapret"}, {"assign_to", id_text(kari)}}},
      {"GET", "/unassigned", {}},
      {"POST", "/unassigned/" + id_text(c) + "/assign", {{"seller_id", id_text(kari)}}},
      {"POST", "/unassigned/assign", {{"customer_id", id_text(c)}, {"seller_id", id_text(kari)}}},
      {"GET", "/oversikt", {}},
      {"GET", "/users", {}},
      {"POST",
       "/users/new",
       {{"username", "kapret"},
        {"display_name", "K"},
        {"email", "k@example.no"},
        {"password", "passord123"}}},
      {"POST", "/users/" + id_text(admin_id) + "/deactivate", {}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto a = std::string(k.method) == "GET" ? seller.get(k.path) : seller.post(k.path, k.fields);
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(contains(a.body, "Krever administrator"));
  }
  // Only the customer made at the start is there, so the refused registration stored nothing
  // before it was turned away.
  EXPECT_EQ(customer_count(), 1);
  EXPECT_TRUE(customer(c).is_null("assigned_user_id"));
  EXPECT_FALSE(db::query_one(*conn, "SELECT 1 FROM users WHERE username = 'kapret'"));
  // The last case tried to deactivate this very administrator; the session still working shows
  // that it had no effect.
  EXPECT_EQ(admin.get("/oversikt").status, 200) << "the administrator is still active";
}

} // namespace
