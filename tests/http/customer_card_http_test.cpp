/*
 * Tests the customer card, the archive and the change of seller over HTTP, with an administrator
 * and two sellers signed in to a running test server. The tests act mainly by posting forms, then
 * read the returned HTML with regular expressions and check the stored rows through a database
 * connection of their own. History entries arise as side effects of those actions, so the order of
 * the posts decides the lists the tests expect. Customers usually come from olas_customer(), which
 * goes through the administrator's page and so leaves the first two entries behind.
 */
#include "services/customers.h"
#include "services/products.h"
#include "services/quotes.h"
#include "services/user_auth.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using varnik::test::contains;
using namespace varnik::test;

namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// Every match of the first group of pattern in body, in page order.
std::vector<std::string> all(const std::string &body, const std::string &pattern) {
  std::regex re(pattern);
  std::vector<std::string> out;
  // The iterator refers to both body and re without copying them, so the regex has to be a named
  // variable that outlives the loop.
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The card's history, newest first, each entry as "what (by whom)".
std::vector<std::string> history(const std::string &card) {
  // The second span is optional, so an entry with no person attached is still found. "Arkivert"
  // followed by "av Ola Selger" comes back as "Arkivert (Ola Selger)".
  std::regex re(
      R"re(<span class="history-text">([^<]*)</span>(?: <span class="muted">av ([^<]*)</span>)?)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(card.begin(), card.end(), re), end; it != end; ++it)
    out.push_back((*it)[1].str() + ((*it)[2].matched ? " (" + (*it)[2].str() + ")" : ""));
  return out;
}

// The declaration order matters: the accounts need the running server's database, and the browsers
// need its port. The initialisers finish before SetUp() runs, so the accounts are there to sign in
// to.
class CustomerCard : public ::testing::Test {
protected:
  TestServer server;
  std::unique_ptr<db::Connection> conn = db::open_connection();
  std::int64_t admin_id = create_account("admin", "Admin Sjef", "passord123", "Administrator");
  std::int64_t ola = create_account("ola", "Ola Selger", "passord123");
  std::int64_t per = create_account("per", "Per Annen", "passord123");
  Browser admin{server.port}, seller{server.port}, other{server.port};

  void SetUp() override {
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
    ASSERT_EQ(sign_in(seller, "ola", "passord123").status, 302);
    ASSERT_EQ(sign_in(other, "per", "passord123").status, 302);
  }

  // rest carries its own leading slash: path(7, "/files") gives "/customers/7/files".
  std::string path(std::int64_t id, const std::string &rest = "") {
    return "/customers/" + std::to_string(id) + rest;
  }
  // The highest id in the table, which is the row just made only if nothing else has been added
  // since. Call it straight after the post that creates the row. The table name is joined into the
  // SQL because a name cannot be a bound parameter.
  std::int64_t newest(const std::string &table) {
    return db::query_one(*conn, "SELECT MAX(id) AS id FROM " + table)->integer("id");
  }
  bool archived(std::int64_t id) {
    return customers::get_customer(*conn, id)->integer("archived") == 1;
  }
  // A customer registered by the administrator and given to Ola.
  std::int64_t olas_customer(const std::string &name) {
    // Registering through the page and not through the service gives the history its "Registrert"
    // and "Tildelt" entries, and makes Ola the seller who may archive the customer.
    auto registered =
        admin.post("/customers/registrer", {{"name", name}, {"assign_to", std::to_string(ola)}});
    // An ASSERT would not compile here, since it returns without a value from a function that must
    // return an id.
    EXPECT_EQ(registered.status, 302);
    return newest("customers");
  }
};

TEST_F(CustomerCard, ShowsEverythingThatHappenedNewestFirst) {
  auto id = olas_customer("Berit Hansen");
  // next_step is posted twice, as ticked boxes with one name are. Both answers must be kept, and
  // the card shows them as "Send tilbud, Befaring".
  auto intake = seller.post(path(id, "/intake"), {{"conversation_date", "2026-12-01"},
                                                  {"lead_source", "Messe"},
                                                  {"budget_range", "2-4 mill"},
                                                  {"assessment", "Varm lead"},
                                                  {"next_step", "Send tilbud"},
                                                  {"next_step", "Befaring"}});
  ASSERT_EQ(intake.status, 302);

  auto product = products::create_product(
      *conn, {.group_name = "Hytte", .model_name = "Fjellro", .unit_price = "1250000"});
  auto made = seller.post("/quotes/new", {{"customer_id", std::to_string(id)},
                                          {"quote_date", "2026-12-02"},
                                          {"product_id[]", std::to_string(product)},
                                          {"description[]", "Fjellro"},
                                          {"quantity[]", "1"},
                                          {"unit_price[]", "1250000"}});
  ASSERT_EQ(made.status, 302);
  auto quote_id = newest("quotes");
  // The number is given out when the quote is made, so it is read back and not written into the
  // expected texts.
  auto quote_no = quotes::get_quote(*conn, quote_id).quote->text("quote_no");
  // Recorded directly, so that the quote counts as sent without a mail server.
  quotes::record_mailing(*conn, quote_id, "berit@example.no", ola);

  ASSERT_EQ(seller
                .post_multipart(path(id, "/files"),
                                {{"file", "%PDF-1.4 tegning", "tegning.pdf", "application/pdf"}})
                .status,
            302);
  // Must be read before the second upload; after it, newest() would give kart.pdf and the wrong
  // file would be deleted.
  auto file = newest("attachments");
  ASSERT_EQ(seller
                .post_multipart(path(id, "/files"),
                                {{"file", "%PDF-1.4 kart", "kart.pdf", "application/pdf"}})
                .status,
            302);
  ASSERT_EQ(seller.post(path(id, "/files/" + std::to_string(file) + "/delete")).status, 302);

  ASSERT_EQ(
      seller.post(path(id, "/oppfolging"), {{"event_date", "2026-12-20"}, {"title", "Ring Berit"}})
          .status,
      302);
  auto follow_up = newest("calendar_events");
  ASSERT_EQ(seller.post("/oppfolging/" + std::to_string(follow_up) + "/ferdig").status, 302);
  ASSERT_EQ(seller.post(path(id, "/arkiver")).status, 302);
  ASSERT_EQ(seller.post(path(id, "/gjenopprett")).status, 302);

  auto card = seller.get(path(id));
  ASSERT_EQ(card.status, 200);
  // The actions above in reverse. Registering with a seller gives two entries, the assignment
  // being the newer. The removed file keeps the entry for its upload as well as the one for its
  // removal.
  EXPECT_EQ(history(card.body), (std::vector<std::string>{
                                    "Hentet tilbake fra arkivet (Ola Selger)",
                                    "Arkivert (Ola Selger)",
                                    "Oppfølging utført: Ring Berit (Ola Selger)",
                                    "Fil fjernet: tegning.pdf (Ola Selger)",
                                    "Fil lagt til: kart.pdf (Ola Selger)",
                                    "Fil lagt til: tegning.pdf (Ola Selger)",
                                    "Tilbud " + quote_no + " sendt (Ola Selger)",
                                    "Tilbud " + quote_no + " laget (Ola Selger)",
                                    "Første kundesamtale lagret (Ola Selger)",
                                    "Tildelt Ola Selger (Admin Sjef)",
                                    "Registrert (Admin Sjef)",
                                }));

  // The other sections: the conversation's key answers, the quote, the remaining file.
  EXPECT_EQ(all(card.body, R"re(<dt>[^<]*</dt><dd>([^<]*)</dd>)re"),
            (std::vector<std::string>{"01.12.2026", "Messe", "2-4 mill", "Varm lead",
                                      "Send tilbud, Befaring"}));
  EXPECT_TRUE(contains(card.body, "<a href=\"/quotes/" + std::to_string(quote_id) + "\">" +
                                      quote_no + "</a>"));
  EXPECT_TRUE(contains(card.body, "1 250 000,00 NOK"));
  EXPECT_TRUE(contains(card.body, ">Sendt</span>"));
  EXPECT_TRUE(contains(card.body, ">kart.pdf</a>"));
  EXPECT_FALSE(contains(card.body, ">tegning.pdf</a>"));
  EXPECT_TRUE(contains(card.body, "href=\"/quotes/new?customer_id=" + std::to_string(id) + "\""));
  EXPECT_TRUE(contains(card.body, "Ingen åpne oppfølginger for kunden.")); // it is done
}

TEST_F(CustomerCard, ArchivingHidesFromListsAndSearchUntilRestored) {
  auto id = olas_customer("Berit Hansen");
  // Asks as the administrator, since the archive list is refused to a seller. The closing quote in
  // the search keeps customer 1 from matching a link to customer 10.
  auto listed = [&](const std::string &page) {
    return contains(admin.get(page).body, "href=\"" + path(id) + "\"");
  };
  auto a = seller.post(path(id, "/arkiver"));
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(a.location(), path(id));
  // The message is shown on the page the redirect leads to, so the redirect has to be followed
  // before flashes() can find it.
  auto card = seller.follow(a);
  EXPECT_EQ(flashes(card.body), (Flashes{{"success", "Kunden ble arkivert."}}));
  EXPECT_TRUE(contains(card.body, "Kunden er arkivert"));
  EXPECT_TRUE(contains(card.body, "action=\"" + path(id, "/gjenopprett") + "\""));
  EXPECT_TRUE(archived(id));
  // The customer must be in exactly one place: gone from the list and the search while in the
  // archive, and the other way round after the restore below.
  EXPECT_FALSE(listed("/customers"));
  EXPECT_FALSE(listed("/customers?q=Berit"));
  EXPECT_TRUE(listed("/customers/arkiv"));

  // The administrator restores what the seller archived, so the right does not depend on who did
  // it.
  auto r = admin.post(path(id, "/gjenopprett"));
  EXPECT_EQ(flashes(admin.follow(r).body),
            (Flashes{{"success", "Kunden er hentet tilbake fra arkivet."}}));
  EXPECT_FALSE(archived(id));
  EXPECT_TRUE(listed("/customers"));
  EXPECT_TRUE(listed("/customers?q=Berit"));
  EXPECT_FALSE(listed("/customers/arkiv"));
}

TEST_F(CustomerCard, OnlyTheSellerOrAnAdministratorMayArchive) {
  auto id = olas_customer("Berit Hansen");
  // Made through the service and given to nobody. Having no seller must not open a customer to
  // every seller.
  auto unassigned = customers::create_customer(*conn, "Uten selger");
  for (auto customer : {id, unassigned}) {
    SCOPED_TRACE(customer);
    EXPECT_EQ(other.post(path(customer, "/arkiver")).status, 403);
    EXPECT_FALSE(archived(customer));
    // Per may open the card but must not see the button. The closing quote keeps the pattern to
    // addresses that end in /arkiver.
    EXPECT_FALSE(contains(other.get(path(customer)).body, "/arkiver\""));
  }
  // Archived through the service so that there is something to restore; otherwise the check after
  // the refusal would prove nothing.
  customers::archive_customer(*conn, id);
  EXPECT_EQ(other.post(path(id, "/gjenopprett")).status, 403);
  EXPECT_TRUE(archived(id));
  EXPECT_EQ(other.get("/customers/arkiv").status, 403);
  // A customer that does not exist gives 404, not the 403 given for someone else's.
  EXPECT_EQ(seller.post("/customers/999/arkiver").status, 404);
}

TEST_F(CustomerCard, ArchiveListIsPagedByTheHundred) {
  // One more than a page holds, so that the second page has a single row.
  for (int i = 0; i < 101; ++i) {
    char name[16];
    // The zeros make the order by name the same as the order of creation; without them "Kunde 10"
    // would sort before "Kunde 2". The longest name, "Kunde 100", takes 10 of the 16 bytes with
    // its end mark.
    std::snprintf(name, sizeof name, "Kunde %03d", i);
    customers::archive_customer(*conn, customers::create_customer(*conn, name));
  }
  auto first = admin.get("/customers/arkiv");
  auto names = all(first.body, R"re(<td><a href="/customers/\d+">([^<]*)</a></td>)re");
  // Stops the test here if the count is wrong, because front() on an empty vector is undefined.
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), "Kunde 000");
  EXPECT_TRUE(contains(first.body, "href=\"/customers/arkiv?side=2\" rel=\"next\">Neste ›</a>"));
  EXPECT_FALSE(contains(first.body, "rel=\"prev\""));
  auto second = admin.get("/customers/arkiv?side=2");
  EXPECT_EQ(all(second.body, R"re(<td><a href="/customers/\d+">([^<]*)</a></td>)re"),
            (std::vector<std::string>{"Kunde 100"}));
  // The link back to the first page carries no side parameter, and the last page has no link
  // onwards.
  EXPECT_TRUE(contains(second.body, "href=\"/customers/arkiv\" rel=\"prev\">‹ Forrige</a>"));
  EXPECT_FALSE(contains(second.body, "rel=\"next\""));
}

TEST_F(CustomerCard, AnAdministratorGivesTheCustomerToAnotherSeller) {
  auto id = olas_customer("Berit Hansen");
  EXPECT_TRUE(contains(admin.get(path(id)).body, "action=\"" + path(id, "/selger") + "\""));
  EXPECT_FALSE(contains(seller.get(path(id)).body, "/selger\""));
  // Ola is the customer's own seller, yet may not pass it on. The refusal is tested by posting
  // directly, as the form is missing from the card.
  EXPECT_EQ(seller.post(path(id, "/selger"), {{"seller_id", std::to_string(per)}}).status, 403);

  auto given = admin.post(path(id, "/selger"), {{"seller_id", std::to_string(per)}});
  ASSERT_EQ(given.status, 302);
  auto card = admin.follow(given);
  EXPECT_EQ(flashes(card.body), (Flashes{{"success", "Kunden ble tildelt."}}));
  EXPECT_EQ(customers::get_customer(*conn, id)->integer("assigned_user_id"), per);
  // The entry names both sellers, the old one first, and then the administrator who made the
  // change.
  EXPECT_EQ(history(card.body).front(), "Gitt til ny selger: Ola Selger → Per Annen (Admin Sjef)");
  // Per may archive it now; Ola no longer may.
  EXPECT_EQ(seller.post(path(id, "/arkiver")).status, 403);
  // Giving it to the seller it has already, or archiving twice, adds nothing to the history.
  admin.post(path(id, "/selger"), {{"seller_id", std::to_string(per)}});
  // The answers to these posts are not checked here; the history below shows their effect, one
  // "Arkivert" for the two posts.
  other.post(path(id, "/arkiver"));
  other.post(path(id, "/arkiver"));
  other.post(path(id, "/gjenopprett"));
  EXPECT_EQ(
      history(admin.get(path(id)).body),
      (std::vector<std::string>{"Hentet tilbake fra arkivet (Per Annen)", "Arkivert (Per Annen)",
                                "Gitt til ny selger: Ola Selger → Per Annen (Admin Sjef)",
                                "Tildelt Ola Selger (Admin Sjef)", "Registrert (Admin Sjef)"}));

  // A deactivated seller is refused and nothing changes; no choice does nothing.
  db::execute(*conn, "UPDATE users SET active = 0 WHERE id = ?", {ola});
  // The refusal comes as a redirect with an error message, not as an error status, so the page has
  // to be followed to see it.
  auto refused = admin.post(path(id, "/selger"), {{"seller_id", std::to_string(ola)}});
  EXPECT_EQ(flashes(admin.follow(refused).body), (Flashes{{"error", "Selgeren finnes ikke."}}));
  EXPECT_EQ(admin.post(path(id, "/selger"), {{"seller_id", ""}}).status, 302);
  // Covers both posts above: after the refused seller and after the empty choice the customer is
  // still Per's.
  EXPECT_EQ(customers::get_customer(*conn, id)->integer("assigned_user_id"), per);
}

} // namespace
