#pragma once
// The real server in this process on an ephemeral loopback port, and a client that keeps
// cookies like a browser.

#include "web/app.h"
#include "web/server.h"

#include <filesystem>
#include <httplib.h>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnik::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A fresh data folder and the web module serving it on 127.0.0.1:<port>.
class TestServer {
public:
  TestServer();
  ~TestServer();
  int port = 0;
  std::filesystem::path dir;

private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string &name) const;
  std::string location() const { return header("Location"); }
};

// A browser-like client: keeps the cookies the server sets, follows no redirect by itself.
class Browser {
public:
  explicit Browser(int port) : port_(port) {}
  Answer get(const std::string &path, const httplib::Headers &headers = {});
  Answer post(const std::string &path, const Fields &fields = {},
              const httplib::Headers &headers = {});
  Answer post_multipart(const std::string &path, const httplib::MultipartFormDataItems &items,
                        const httplib::Headers &headers = {});
  Answer request(const std::string &method, const std::string &path);
  // follow(answer): GETs the redirect's target (once) and returns that answer.
  Answer follow(const Answer &answer);
  std::map<std::string, std::string> cookies;

private:
  httplib::Client client() const;
  httplib::Headers with_cookies(httplib::Headers headers) const;
  Answer keep(const httplib::Result &result);
  int port_;
};

// flashes(body): the (category, message) pairs shown on a page, in order.
std::vector<std::pair<std::string, std::string>> flashes(const std::string &body);
// urlencode(fields): an url-encoded form body.
std::string urlencode(const Fields &fields);

// create_account(username, display_name, password, role): a new active account straight in the
// database (for tests that are not about creating accounts).
std::int64_t create_account(const std::string &username, const std::string &display_name,
                            const std::string &password, const std::string &role = "Bruker");
// sign_in(browser, username, password): posts the sign-in form; returns the answer.
Answer sign_in(Browser &browser, const std::string &username, const std::string &password);

} // namespace varnik::test
