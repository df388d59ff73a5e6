#pragma once
// One request as a page handler sees it: the HTTP request, its form and path ids, and the state
// that belongs to it alone (the session's flash queue and signed-in user, the current account
// read once).

#include "services/sessions.h"
#include "storage/db.h"
#include "web/form.h"
#include "web/session.h"

#include <cstdint>
#include <httplib.h>
#include <optional>
#include <string>
#include <vector>

namespace varnik::web {

using Response = httplib::Response;

struct Request {
  const httplib::Request &http;
  std::string endpoint;               // the route's endpoint name
  std::vector<std::int64_t> path_ids; // the {id} parts of the path, in order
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
  // host() is the configured server name (see server_names) when a proxy passed its own
  // loopback address as Host and no X-Forwarded-Host.
  std::string scheme() const;
  // forwarded_client(): the browser's address as a proxy in front of us reports it
  // (X-Forwarded-For), or "" for a request straight from this machine.
  std::string forwarded_client() const;
  std::string host() const;
  // absolute_url(path): scheme, host and path, for links in e-mails.
  std::string absolute_url(const std::string &path) const;

  // user(): the signed-in, active account (id, username, display_name, role,
  // must_change_password) of the cookie's session when the server still counts that session,
  // read from the database once per request (again after sign_in or sign_out). A session the
  // server has ended is taken out of the cookie; why it ended is in session_ended.
  // user_id(): its id, or 0.
  const std::optional<db::Row> &user() const;
  std::int64_t user_id() const;
  // flash(category, message): queues a one-time message for the next rendered page.
  void flash(const std::string &category, const std::string &message);
  // take_flashes(): the pending messages, which are then gone.
  std::vector<session::Flash> take_flashes();
  // sign_in(user_id): ends the cookie's session, if any, and starts a new one for the account.
  // sign_out(): ends the cookie's session on the server and removes it from the cookie.
  void sign_in(std::int64_t user_id);
  void sign_out();

  // The session as the frame loaded it from the cookie, and whether this request changed it
  // (user() takes out a session the server has ended).
  mutable session::Session session;
  bool had_cookie = false;
  mutable bool session_changed = false;
  // The account user() read, kept for the rest of the request.
  mutable std::optional<std::optional<db::Row>> user_cache;
  // Why the cookie's session no longer counted, when user() found it ended.
  mutable sessions::Ended session_ended = sessions::Ended::none;
};

// last_forwarded_value(http, header): the last of a forwarded header's comma-separated values
// (one proxy hop is trusted), or "".
std::string last_forwarded_value(const httplib::Request &http, const char *header);
// safe_next(value): value when it is a local path, else "/".
std::string safe_next(const std::string &value);
// parse_id(text): a whole number > 0, or 0 for missing, empty, 0 or anything else.
std::int64_t parse_id(const std::string &text);

} // namespace varnik::web
