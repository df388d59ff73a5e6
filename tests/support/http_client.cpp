/*
 * Runs the real web server on a thread of the test process and talks to it over loopback with a
 * client that carries cookies from one answer to the next. Each Browser request uses a new client,
 * sends the stored cookies and passes its result through keep(), which updates them before the
 * test sees the answer. create_account() writes to the database without a request, so the data
 * folder must have been chosen first, as TestServer's constructor does.
 */
#include "tests/support/http_client.h"

#include "common/encoding.h"
#include "services/setup.h"
#include "storage/db.h"
#include "tests/support/test_env.h"

#include <regex>

namespace varnik::test {

TestServer::TestServer() {
  dir = make_temp_dir("varnik-http-");
  // The folder is chosen before the data is set up and the server made, since neither is handed
  // the path.
  db::use_data_dir(dir);
  setup::init_data();
  // The morning mail runs on the real clock; the tests of it call it with their own.
  server_ = web::make_server({VARNIK_SOURCE_DIR, false});
  // Port 0 lets the system pick a free port, so test programs running side by side do not collide.
  // Binding before the thread starts means port is known when the constructor returns.
  port = server_->bind("127.0.0.1", 0);
  if (port <= 0) throw std::runtime_error("cannot bind a test port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset(); // stops the background work before its folder goes
  remove_data_dir(dir);
}

// Gives one value even when a header is repeated, which is why keep() goes through all Set-Cookie
// lines itself.
std::string Answer::header(const std::string &name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// The library gives up on a peer silent for five seconds; a test asks what the server answers,
// not how soon, and a machine busy with other work (a 15 MiB file written to a busy disk) can
// take longer than that.
httplib::Client Browser::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  return client;
}

// Joins the whole jar into one header, such as "a=1; b=2". Path, domain and expiry play no part.
httplib::Headers Browser::with_cookies(httplib::Headers headers) const {
  std::string cookie;
  for (const auto &[name, value] : cookies) {
    if (!cookie.empty()) cookie += "; ";
    cookie += name + "=" + value;
  }
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  return headers;
}

// Throws when no answer came at all; an error status such as 404 is an ordinary answer.
Answer Browser::keep(const httplib::Result &result) {
  if (!result) throw std::runtime_error("request failed: " + httplib::to_string(result.error()));
  Answer a{result->status, result->body, result->headers};
  auto [begin, end] = result->headers.equal_range("Set-Cookie");
  for (auto it = begin; it != end; ++it) {
    const std::string &line = it->second;
    auto eq = line.find('=');
    auto semi = line.find(';');
    std::string name = line.substr(0, eq);
    // For "sid=abc; Path=/" eq is 3 and semi is 7, so three characters from position 4 give abc.
    // Without a semicolon the value runs to the end of the line.
    std::string value = line.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    if (value.empty() || line.find("Max-Age=0") != std::string::npos)
      cookies.erase(name);
    else
      cookies[name] = value;
  }
  return a;
}

Answer Browser::get(const std::string &path, const httplib::Headers &headers) {
  auto client = this->client();
  return keep(client.Get(path, with_cookies(headers)));
}

Answer Browser::post(const std::string &path, const Fields &fields,
                     const httplib::Headers &headers) {
  auto client = this->client();
  return keep(client.Post(path, with_cookies(headers), urlencode(fields),
                          "application/x-www-form-urlencoded"));
}

Answer Browser::post_multipart(const std::string &path,
                               const httplib::MultipartFormDataItems &items,
                               const httplib::Headers &headers) {
  auto client = this->client();
  return keep(client.Post(path, with_cookies(headers), items));
}

Answer Browser::request(const std::string &method, const std::string &path) {
  auto client = this->client();
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = with_cookies({});
  return keep(client.send(req));
}

// The Location goes to get() as it stands, so it has to be a path on this server.
Answer Browser::follow(const Answer &answer) { return get(answer.location()); }

std::vector<std::pair<std::string, std::string>> flashes(const std::string &body) {
  static const std::regex re(R"re(<p class="flash flash-(\w+)">([^<]*)</p>)re");
  std::vector<std::pair<std::string, std::string>> out;
  for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) {
    std::string message = (*it)[2].str();
    for (auto [from, to] : {std::pair{"&quot;", "\""},
                            {"&#39;", "'"},
                            {"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&amp;", "&"}}) {
      std::size_t pos = 0;
      while ((pos = message.find(from, pos)) != std::string::npos) {
        message.replace(pos, std::string(from).size(), to);
        // Stepping past the inserted character keeps a restored ampersand from being read again as
        // the start of another entity.
        pos += std::string(to).size();
      }
    }
    out.emplace_back((*it)[1].str(), message);
  }
  return out;
}

// Keeps the order given and repeated names, as several ticked checkboxes of one name need.
std::string urlencode(const Fields &fields) {
  std::string body;
  for (const auto &[name, value] : fields) {
    if (!body.empty()) body += "&";
    body += httplib::detail::encode_query_param(name) + "=" +
            httplib::detail::encode_query_param(value);
  }
  return body;
}

} // namespace varnik::test

#include "services/user_auth.h"

namespace varnik::test {

std::int64_t create_account(const std::string &username, const std::string &display_name,
                            const std::string &password, const std::string &role) {
  auto conn = db::open_connection();
  user_auth::create_user(*conn, username, display_name, password, role, username + "@example.no");
  return db::last_insert_id(*conn);
}

// Cookies of the answer stay in browser, so later requests through the same object carry them. A
// redirect is returned, not followed.
Answer sign_in(Browser &browser, const std::string &username, const std::string &password) {
  return browser.post("/login", {{"username", username}, {"password", password}, {"neste", ""}});
}

} // namespace varnik::test
