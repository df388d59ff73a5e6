/*
 * Answers a page handler's questions about one request: its form and query values, the address the
 * browser used, and who is signed in. The account is looked up on the first call of user() and
 * kept in user_cache, which sign_in and sign_out empty so that the next call reads again. Whatever
 * alters the session also sets session_changed, even inside the const user(), so the session is
 * settled only after the last of these calls. Two free functions check return paths and ids that
 * arrive as text.
 */
#include "web/request.h"

#include "common/text.h"
#include "web/host.h"

#include <charconv>

namespace varnik::web {
namespace {} // namespace

// A proxy appends its own value at the end, so the last one comes from the nearest hop: "a, b"
// gives "b". Without a comma the whole value is used.
std::string last_forwarded_value(const httplib::Request &req, const char *header) {
  if (!req.has_header(header)) return "";
  std::string value = req.get_header_value(header);
  auto comma = value.rfind(',');
  return text::trim(comma == std::string::npos ? value : value.substr(comma + 1));
}

std::string Request::field(const std::string &name) const {
  auto it = form.fields.find(name);
  return it == form.fields.end() ? "" : it->second;
}

std::vector<std::string> Request::fields(const std::string &name) const {
  std::vector<std::string> out;
  auto [begin, end] = form.fields.equal_range(name);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

bool Request::has_field(const std::string &name) const { return form.fields.count(name) > 0; }

std::string Request::query(const std::string &name) const {
  return text::to_valid_utf8(http.get_param_value(name));
}

bool Request::has_query(const std::string &name) const { return http.has_param(name); }

// The pointer leads into form.files and holds only while that list is left unchanged.
const UploadedFile *Request::file(const std::string &name) const {
  for (const auto &f : form.files)
    if (f.field == name) return &f;
  return nullptr;
}

std::string Request::scheme() const {
  std::string forwarded = last_forwarded_value(http, "X-Forwarded-Proto");
  return forwarded.empty() ? "http" : forwarded;
}

std::string Request::host() const {
  std::string forwarded = last_forwarded_value(http, "X-Forwarded-Host");
  if (!forwarded.empty()) return forwarded;
  std::string host = http.get_header_value("Host");
  // A proxy that passes its own upstream address (nginx's default) still tells that it is one;
  // links in mails must then carry the name the office uses.
  bool through_proxy = http.has_header("X-Forwarded-For") || http.has_header("X-Forwarded-Proto");
  // Both conditions are needed: a loopback Host without proxy headers is a browser on this machine
  // and keeps its own address.
  if (through_proxy && is_loopback_host(host)) {
    auto names = server_names();
    if (!names.empty()) return names.front();
  }
  return host.empty() ? "127.0.0.1:5063" : host;
}

std::string Request::forwarded_client() const {
  return last_forwarded_value(http, "X-Forwarded-For");
}

std::string Request::absolute_url(const std::string &path) const {
  return scheme() + "://" + host() + path;
}

// The outer optional tells whether the lookup was made, the inner one whether it found an account.
// The returned reference points into user_cache, so it must not be used after sign_in or sign_out.
const std::optional<db::Row> &Request::user() const {
  if (user_cache) return *user_cache;
  // Stored as "no account" before the lookup, so a request without one is not looked up again
  // either.
  user_cache.emplace();
  if (session.token.empty()) return *user_cache;
  auto &db = db::get_db();
  auto found = sessions::lookup(db, session.token);
  if (found.user_id != 0)
    *user_cache = db::query_one(db,
                                "SELECT id, username, display_name, role, must_change_password "
                                "FROM users WHERE id = ? AND active = 1",
                                {found.user_id});
  if (!*user_cache) {
    session_ended = found.ended;
    // The cookie stops naming a session that is over.
    session.token.clear();
    session_changed = true;
  }
  return *user_cache;
}

std::int64_t Request::user_id() const {
  const auto &u = user();
  return u ? u->integer("id") : 0;
}

void Request::flash(const std::string &category, const std::string &message) {
  session.flashes.push_back({category, message});
  session_changed = true;
}

std::vector<session::Flash> Request::take_flashes() {
  // Returns early so that a page without messages does not mark the session as changed.
  if (session.flashes.empty()) return {};
  session_changed = true;
  return std::exchange(session.flashes, {});
}

void Request::sign_in(std::int64_t id) {
  auto &db = db::get_db();
  // The old session is ended first, while its token is still at hand; the next line overwrites it.
  sessions::end(db, session.token);
  session.token = sessions::start(db, id);
  session_changed = true;
  user_cache.reset();
}

void Request::sign_out() {
  sessions::end(db::get_db(), session.token);
  session.token.clear();
  session_changed = true;
  user_cache.reset();
}

std::string safe_next(const std::string &value) {
  if (value.empty() || value[0] != '/') return "/";
  // Browsers read "//name" and "/\name" as another host, not as a local path.
  if (value.rfind("//", 0) == 0 || value.rfind("/\\", 0) == 0) return "/";
  if (text::has_control_char(value)) return "/";
  return value;
}

std::int64_t parse_id(const std::string &text) {
  std::string t = text::trim(text);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // The whole trimmed text must be the number: "12a" stops before the end, a number too large for
  // 64 bits sets ec, and "-3" parses but is not positive. Each gives 0, the same value user_id
  // uses for nobody.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || id <= 0) return 0;
  return id;
}

} // namespace varnik::web
