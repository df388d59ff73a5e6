/*
 * Drives the web application over real HTTP and checks what surrounds its pages: redirects before
 * there is an account or a session, error statuses, the session cookie, security headers,
 * compression and the page frame. The fixture gives a test its own server and a browser that keeps
 * cookies between requests. Where a signed-in page is wanted, the account must be created first
 * and then used to sign in, since without an account even the login page redirects to the setup
 * page. Two plain tests call the path check and the port binding directly.
 */
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "web/app.h"
#include "web/server.h"

#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::test;

class Frame : public ::testing::Test {
protected:
  // Must stay above the browser: members are initialised in declaration order and the browser
  // reads server.port.
  TestServer server;
  Browser browser{server.port};
};

TEST_F(Frame, WithNoAccountEverythingButStaticLeadsToFirstAdmin) {
  // The last path does not exist, yet it redirects too, so the missing account is noticed before a
  // 404 is.
  for (const char *path : {"/", "/login", "/customers/5", "/no/such/page"}) {
    SCOPED_TRACE(path);
    auto a = browser.get(path);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/forste-admin");
  }
  EXPECT_EQ(browser.post("/customers/new", {{"name", "X"}}).location(), "/forste-admin");
  auto css = browser.get("/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Frame, VisitorsAreSentToSignInWithThePathAlone) {
  create_account("ola", "Ola", "passord123");
  auto a = browser.get("/products?group=Hytte");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location(), "/login?neste=/products");
  EXPECT_EQ(browser.post("/customers/new", {{"name", "X"}}).location(),
            "/login?neste=/customers/new");
  // A redirect alone would not prove the post was stopped; the empty table shows that no customer
  // was stored.
  auto count = db::query_one(*db::open_connection(), "SELECT COUNT(*) AS n FROM customers");
  EXPECT_EQ(count->integer("n"), 0);
}

TEST_F(Frame, SignedInUsersGetTheHttpLayersOwn404And405) {
  create_account("ola", "Ola", "passord123");
  ASSERT_EQ(sign_in(browser, "ola", "passord123").status, 302);
  EXPECT_EQ(browser.get("/no/such/page").status, 404);
  EXPECT_EQ(browser.get("/customers/abc").status, 404);
  // Too many digits for a 64-bit integer; the id must give a plain 404, not overflow or a server
  // error.
  EXPECT_EQ(browser.get("/customers/99999999999999999999999").status, 404);
  auto wrong = browser.get("/logout");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "POST");
  EXPECT_EQ(browser.request("DELETE", "/customers").status, 405);
  EXPECT_EQ(browser.get("/static/missing.css").status, 404);
}

TEST_F(Frame, SessionCookieIsSignedAndTamperingSignsOut) {
  create_account("ola", "Ola", "passord123");
  auto a = sign_in(browser, "ola", "passord123");
  std::string set_cookie = a.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
  // The cookie carries no fixed end date, and no Secure because this request came over plain HTTP.
  EXPECT_EQ(set_cookie.find("Expires"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(browser.get("/").status, 200);

  Browser forger{server.port};
  forger.cookies = browser.cookies;
  std::string &cookie = forger.cookies["varnik_session"];
  // Swaps one character for one that is sure to differ: 'A' becomes 'B', anything else becomes
  // 'A'. The reference writes into the forger's own copy, so the first browser stays signed in.
  cookie[2] = cookie[2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(forger.get("/").status, 302);
}

TEST_F(Frame, SecureCookieBehindHttpsProxy) {
  create_account("ola", "Ola", "passord123");
  // The header may list several schemes; "http, https" must count as HTTPS.
  auto a = browser.post("/login", {{"username", "ola"}, {"password", "passord123"}},
                        {{"X-Forwarded-Proto", "http, https"}});
  EXPECT_NE(a.header("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(Frame, PagesCarrySecurityHeaders) {
  auto a = browser.get("/forste-admin");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
  EXPECT_NE(a.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
}

// Two slashes, or a slash and a backslash, make browsers read the next part as a host name, and a
// line break could start a new response header. Such values, like empty or relative ones, fall
// back to "/".
TEST(SafeNext, OnlyLocalPathsAreFollowed) {
  struct Case {
    std::string value, result;
  } cases[] = {
      {"/customers/12", "/customers/12"},
      {"/quotes?x=1", "/quotes?x=1"},
      {"", "/"},
      {"customers", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"http://x", "/"},
      {"/a\r\nSet-Cookie: x", "/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(web::safe_next(c.value), c.result);
  }
}

TEST_F(Frame, ManyMessagesStillFitTheCookie) {
  create_account("ola", "Ola", "passord123");
  sign_in(browser, "ola", "passord123");
  // 120 refused posts in a row queue 120 messages with no rendered page between them.
  for (int i = 0; i < 120; ++i) {
    auto a = browser.post("/tabs/999999/rename", {{"name", " "}});
    // Browsers commonly cap a cookie at about 4096 bytes, so the whole header is held below that
    // after every post.
    ASSERT_LT(a.header("Set-Cookie").size(), 4000u);
  }
  auto shown = flashes(browser.get("/").body);
  ASSERT_FALSE(shown.empty());
  // The last message shown stands in for those that were dropped for lack of room.
  EXPECT_NE(shown.back().second.find("meldinger til som ikke får plass her."), std::string::npos);
}

// Long pages go out gzip-compressed to a client that takes gzip; short answers, files and any
// other coding (brotli is slow at the library's setting) go as they are.
TEST_F(Frame, LongPagesAreGzippedForAClientThatTakesGzip) {
  create_account("ola", "Ola", "passord123", "Administrator");
  sign_in(browser, "ola", "passord123");
  std::string page = "/settings/intake";
  // Makes sure the page is long, so an uncompressed answer below is due to the offer and not to
  // the size.
  ASSERT_GT(browser.get(page).body.size(), 4096u);
  // An empty offer sends no Accept-Encoding, and an empty coding expects no Content-Encoding. Gzip
  // is picked even when br is ranked higher, while q=0 refuses it.
  struct Case {
    std::string path, offer, coding;
  } cases[] = {{page, "gzip, deflate, br", "gzip"},
               {page, "br;q=1.0, gzip;q=0.5", "gzip"},
               {page, "br", ""},
               {page, "gzip;q=0", ""},
               {page, "", ""},
               {"/static/style.css", "gzip", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + " " + c.offer);
    httplib::Client client("127.0.0.1", server.port);
    // Otherwise the library would unpack the body and the check of its first two bytes, the gzip
    // signature, would fail.
    client.set_decompress(false);
    std::string cookie;
    for (const auto &[name, value] : browser.cookies)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    httplib::Headers headers{{"Cookie", cookie}};
    if (!c.offer.empty()) headers.emplace("Accept-Encoding", c.offer);
    auto a = client.Get(c.path, headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->get_header_value("Content-Encoding"), c.coding);
    if (c.coding == "gzip") {
      EXPECT_EQ(a->get_header_value("Vary"), "Accept-Encoding");
      EXPECT_EQ(a->body.substr(0, 2), "\x1f\x8b");
    }
  }
}

TEST_F(Frame, PageSitsInTheFrameEvenWhenANameLooksLikeItsPlace) {
  // The literal is split because 'c' is a hex digit: "\x01content" would be read as a longer
  // escape.
  const std::string name = std::string("Ola \x01") + "content\x01 Nordmann";
  create_account("ola", name, "passord123");
  sign_in(browser, "ola", "passord123");
  auto body = browser.get("/").body;
  auto heading = body.find("<h1>Tavle</h1>");
  ASSERT_NE(heading, std::string::npos);
  // A second heading would mean the page had also been put where the name stands.
  EXPECT_EQ(body.find("<h1>Tavle</h1>", heading + 1), std::string::npos);
  EXPECT_LT(body.find(name), heading);
  EXPECT_LT(heading, body.find("</main>"));
}

TEST(HttpServerBind, APortInUseIsRefused) {
  web::HttpServer first, second;
  // Port 0 lets the system choose a free port, which bind returns; first still holds it when
  // second tries.
  int port = first.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(second.bind("127.0.0.1", port), -1);
}
