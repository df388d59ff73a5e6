#pragma once
// The request frame: what every page handler gets (the request, its form, the session's flash
// queue, the current user) and the ways it answers (render, redirect, error pages).

#include "storage/db.h"
#include "web/form.h"
#include "web/view.h"

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnik::web {

using Response = httplib::Response;

// One request as a page handler sees it.
struct Request {
  const httplib::Request &http;
  std::string endpoint;                // the route's endpoint name
  std::vector<std::int64_t> path_ids;  // the {id} parts of the path, in order
  Form form;

  // field(name): the first posted value, or empty text. fields(name): every value in order.
  std::string field(const std::string &name) const;
  std::vector<std::string> fields(const std::string &name) const;
  bool has_field(const std::string &name) const;
  // query(name): the query-string value, or empty text.
  std::string query(const std::string &name) const;
  bool has_query(const std::string &name) const;
  // file(name): the first upload of that field with a file name, or nullptr.
  const UploadedFile *file(const std::string &name) const;
  // id(i): the i-th {id} of the path.
  std::int64_t id(std::size_t i = 0) const { return path_ids.at(i); }
  // scheme() / host(): as the browser addressed us, after one proxy hop's forwarded values.
  std::string scheme() const;
  std::string host() const;
  // absolute_url(path): scheme, host and path, for links in e-mails.
  std::string absolute_url(const std::string &path) const;
};

// current_user(): the signed-in, active account (id, username, display_name, role), read afresh.
std::optional<db::Row> current_user();
// current_user_id(): that account's id, or 0 when nobody is signed in.
std::int64_t current_user_id();
// company_name(): the company_name setting, or "Varnik CRM" when missing or empty.
std::string company_name();

// flash(category, message): queues a one-time message for the next rendered page.
void flash(const std::string &category, const std::string &message);
// sign_in(user_id) / sign_out(): sets or removes the session's user.
void sign_in(std::int64_t user_id);
void sign_out();

// render(res, name, vars, status): the page template inside base.html, with the common variables
// and the pending flashes (which are then gone). vars may set page_title.
void render(Response &res, const std::string &template_name, View vars, int status = 200);
// render(res, name, vars, blocks, status): as render, with blocks[i] put where the page shows
// block_mark(i) as a {{{raw}}} value. A long list's rows (megabytes with every customer listed)
// go into the answer once this way instead of being copied through the template engine.
void render(Response &res, const std::string &template_name, View vars,
            std::vector<std::string> blocks, int status = 200);
std::string block_mark(std::size_t i);
// render_mail(name, vars): a mail body with the common variables; touches no flash.
std::string render_mail(const std::string &template_name, View vars);
// redirect(res, path): 302 to a path of ours.
void redirect(Response &res, const std::string &path);
// error_page(res, status, title, message): error.html.
void error_page(Response &res, int status, const std::string &title, const std::string &message);
// customer_not_found(res): the shared 404 page for a missing or deleted customer.
void customer_not_found(Response &res);
// text_answer(res, status, text): a bare text body.
void text_answer(Response &res, int status, const std::string &text);
// _safe_next(value): value when it is a local path, else "/".
std::string safe_next(const std::string &value);
// parse_id(text): a whole number > 0, or 0 for missing, empty, 0 or anything else.
std::int64_t parse_id(const std::string &text);

// Where the program's templates/ and static/ folders are.
struct AppOptions {
  std::filesystem::path asset_dir;
};

// The HTTP server with a listen queue long enough for bursts of connections (the library's own
// is 5, so a sixth simultaneous connect waits for a retransmit).
class HttpServer : public httplib::Server {
public:
  // bind(host, port): binds and listens; port 0 takes a free port. Returns the port, or -1 (also
  // when another program listens on that port).
  int bind(const std::string &host, int port);
};

// make_server(options): loads the templates, reads the signing key and returns the configured
// HTTP server (routes, gate, static files, error handling, one thread per connection).
std::unique_ptr<HttpServer> make_server(const AppOptions &options);
// program_dir(): the folder that holds the running program.
std::filesystem::path program_dir();

} // namespace varnik::web
