// Many users at once: several people, each signed in from several windows, working on the same
// customer, the same board tab and the same quote counter at the same moment; and a mail server
// that never answers, which must hold up only the request that waits for it.

#include "services/attachments.h"
#include "services/customers.h"
#include "services/products.h"
#include "services/quotes.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/smtp_peer.h"
#include "web/session.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace varnik;
using namespace varnik::test;

namespace {

constexpr int kUsers = 4;
constexpr int kWindowsPerUser = 4;
constexpr int kClients = kUsers * kWindowsPerUser;
constexpr int kRounds = 5;

// together(n, fn): fn(0) … fn(n-1), each on a thread of its own, released at the same moment.
template <class Fn> void together(int n, Fn fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  for (auto &t : threads) t.join();
}

// The messages a redirect queued in its cookie.
std::vector<web::session::Flash> queued(const Answer &a) {
  std::string set_cookie = a.header("Set-Cookie");
  auto start = set_cookie.find('=') + 1;
  auto s = web::session::decode(set_cookie.substr(start, set_cookie.find(';') - start));
  return s ? s->flashes : std::vector<web::session::Flash>{};
}

class Concurrency : public ::testing::Test {
protected:
  void SetUp() override {
    auto c = conn();
    customer = customers::create_customer(*c, "Kari Nordmann", "900 00 000");
    product = products::create_product(
        *c, {.group_name = "Hytte", .model_name = "Fjellbu", .unit_price = "990000"});
  }

  std::unique_ptr<db::Connection> conn() { return db::open_connection(); }

  std::int64_t count(const std::string &sql, std::vector<db::Param> params = {}) {
    return db::query_one(*conn(), sql, std::move(params))->integer("n");
  }

  // A browser signed in as a new account (one sign-in; its cookie serves every window).
  Browser signed_in(const std::string &username) {
    create_account(username, username, "passord123");
    Browser b{server.port};
    EXPECT_EQ(sign_in(b, username, "passord123").status, 302);
    return b;
  }

  TestServer server;
  std::int64_t customer = 0, product = 0;
};

TEST_F(Concurrency, ManyWindowsOnOneCustomerTabAndCounterAllSucceed) {
  std::vector<Browser> users;
  for (int u = 0; u < kUsers; ++u) users.push_back(signed_in("selger" + std::to_string(u)));
  const std::string c = std::to_string(customer);
  std::mutex mutex;
  std::vector<std::string> problems;
  std::vector<std::string> sent_notes;

  together(kClients, [&](int i) {
    Browser window{server.port};
    window.cookies = users[i % kUsers].cookies;
    auto check = [&](const char *what, const Answer &a, int status) {
      bool refused = false;
      for (const auto &f : queued(a)) refused = refused || f.category == "error";
      if (a.status == status && !refused) return;
      std::lock_guard lock(mutex);
      problems.push_back(std::string(what) + " answered " + std::to_string(a.status) +
                         (refused ? " with an error message" : ""));
    };
    for (int r = 0; r < kRounds; ++r) {
      std::string tag = std::to_string(i) + "-" + std::to_string(r);
      // The user's windows open their board together: the first view makes the default tabs.
      Answer board = window.get("/");
      check("board", board, 200);
      std::smatch m;
      std::regex_search(board.body, m, std::regex(R"(/tabs/(\d+)/rename)"));
      std::string tab = m.empty() ? "0" : m[1].str();

      check("filing", window.post("/customers/" + c + "/assign-tab", {{"tab_id", tab}}), 302);
      check("renaming the tab", window.post("/tabs/" + tab + "/rename", {{"name", "Fane " + tag}}),
            302);
      check("new tab", window.post("/tabs", {{"name", "Ny " + tag}}), 302);
      {
        std::lock_guard lock(mutex);
        sent_notes.push_back("Notat " + tag);
      }
      check("customer edit",
            window.post("/customers/" + c + "/edit",
                        {{"name", "Kari Nordmann"}, {"notes", "Notat " + tag}}),
            302);
      check("intake",
            window.post("/customers/" + c + "/intake", {{"lead_source", "Messe " + tag},
                                                        {"next_contact_date", "2031-05-01"},
                                                        {"concept_points", "Hytte"}}),
            302);
      check("quote",
            window.post("/quotes/new", {{"customer_id", c},
                                        {"quote_date", "2025-03-01"},
                                        {"product_id[]", std::to_string(product)},
                                        {"description[]", "Fjellbu " + tag},
                                        {"quantity[]", "1"},
                                        {"unit_price[]", "990000"}}),
            302);
      check("upload",
            window.post_multipart(
                "/customers/" + c + "/files",
                {{"file", "%PDF " + tag, "tegning-" + tag + ".pdf", "application/pdf"}}),
            302);
      check("customer card", window.get("/customers/" + c), 200);
      check("quote list", window.get("/quotes"), 200);
    }
  });

  EXPECT_EQ(problems, std::vector<std::string>{});
  constexpr int kEach = kClients * kRounds;

  // One counter for everybody: every number once, none skipped.
  auto numbers = db::query(*conn(), "SELECT quote_no FROM quotes");
  std::set<std::string> distinct;
  for (const auto &row : numbers) distinct.insert(row.text("quote_no"));
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(*distinct.begin(), "T-2025-0001");
  EXPECT_EQ(*distinct.rbegin(), "T-2025-0080");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM quotes q WHERE NOT EXISTS "
                  "(SELECT 1 FROM quote_lines l WHERE l.quote_id = q.id)"),
            0);

  // Each user's windows made one set of default tabs between them, and every new tab got a
  // place of its own.
  for (int u = 0; u < kUsers; ++u) {
    SCOPED_TRACE(u);
    auto user = db::query_one(*conn(), "SELECT id FROM users WHERE username = ?",
                              {"selger" + std::to_string(u)});
    std::int64_t id = user->integer("id");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tabs WHERE user_id = ?", {id}),
              6 + kWindowsPerUser * kRounds);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT sort_order) AS n FROM tabs WHERE user_id = ?", {id}),
              6 + kWindowsPerUser * kRounds);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM customer_tabs WHERE user_id = ?", {id}), 1);
  }

  // One form for the customer and one follow-up from it (the first save makes it; the others post
  // the same date, which changes nothing), every file with its row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM customer_intake_forms"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM calendar_events WHERE customer_id = ?", {customer}),
            1);
  auto files = db::query(*conn(), "SELECT file_path FROM attachments");
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kEach));
  for (const auto &f : files)
    EXPECT_TRUE(std::filesystem::exists(attachments::stored_path(f.text("file_path"))));
  auto notes = customers::get_customer(*conn(), customer)->text("notes");
  EXPECT_NE(std::find(sent_notes.begin(), sent_notes.end(), notes), sent_notes.end());
}

TEST_F(Concurrency, ASilentMailServerHoldsUpOnlyTheRequestThatWaitsForIt) {
  SmtpPeerOptions silent;
  silent.mode = "silent";
  auto peer = std::make_unique<SmtpPeer>(silent);
  use_smtp_peer(*conn(), *peer);
  Browser sender = signed_in("selger");
  Browser other = signed_in("kollega");
  auto seller = db::query_one(*conn(), "SELECT id FROM users WHERE username = 'selger'");
  auto quote =
      quotes::create_quote(*conn(), customer, "2025-03-01", std::nullopt, std::nullopt,
                           {{.description = "Fjellbu", .quantity = "1"}}, seller->integer("id"));
  const std::string quote_path = "/quotes/" + std::to_string(quote.id);

  auto mail = std::async(std::launch::async, [&] {
    return sender.post(quote_path + "/email", {{"to_email", "kunde@example.no"}});
  });
  // The mail request has reached the server and waits for its greeting.
  while (peer->connections() == 0 &&
         mail.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
  }
  ASSERT_EQ(peer->connections(), 1);

  // Meanwhile other pages, reading and writing, answer as usual.
  for (const char *path : {"/", "/customers", "/quotes", "/products"})
    EXPECT_EQ(other.get(path).status, 200) << path;
  EXPECT_EQ(other.get(quote_path).status, 200);
  auto created = other.post("/customers/new", {{"name", "Ola Nordmann"}});
  EXPECT_EQ(created.status, 302);
  EXPECT_EQ(other
                .post("/quotes/new", {{"customer_id", std::to_string(customer)},
                                      {"quote_date", "2025-03-01"},
                                      {"description[]", "Tomt"}})
                .status,
            302);
  // All of that was answered while the mail still waited.
  EXPECT_EQ(mail.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  peer.reset(); // the mail server goes away; the waiting request ends with its error
  // (a refused mail gives the quote page back at once, with the form as it was typed).
  Answer answered = mail.get();
  EXPECT_EQ(answered.status, 200);
  auto messages = flashes(answered.body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "error");
  EXPECT_EQ(messages[0].second.rfind("Kunne ikke sende e-post: ", 0), 0u) << messages[0].second;
}

} // namespace
