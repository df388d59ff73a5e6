#include "web/app.h"

#include "common/text.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "web/routes.h"
#include "web/session.h"
#include "web/templates.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace varnik::web {
namespace {

// Longest Location we send; clients give up on header lines far shorter than a megabyte.
constexpr std::size_t kMaxLocation = 8000;

constexpr const char *kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// What the frame keeps for the request being served on this thread.
struct RequestState {
  const Request *request = nullptr;
  session::Session session;
  bool had_cookie = false;
  bool session_changed = false;
};
thread_local RequestState *t_state = nullptr;

RequestState &state() {
  if (!t_state) throw std::logic_error("no request is being served on this thread");
  return *t_state;
}

// Closes the request's connection and forgets the request state, also after an error.
struct RequestScope {
  RequestState st;
  RequestScope() { t_state = &st; }
  ~RequestScope() {
    db::close_db();
    t_state = nullptr;
  }
};

// The last of the comma-separated values of a forwarded header (one proxy hop is trusted).
std::string last_forwarded_value(const httplib::Request &req, const char *header) {
  if (!req.has_header(header)) return "";
  std::string value = req.get_header_value(header);
  auto comma = value.rfind(',');
  return text::trim(comma == std::string::npos ? value : value.substr(comma + 1));
}

std::string cookie_value(const httplib::Request &req, const std::string &name) {
  std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = text::trim(header.substr(pos, end - pos));
    auto eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

void load_session(const httplib::Request &req, RequestState &st) {
  std::string cookie = cookie_value(req, session::kCookieName);
  st.had_cookie = !cookie.empty();
  if (!st.had_cookie) return;
  if (auto s = session::decode(cookie)) st.session = std::move(*s);
}

// Browsers drop a cookie over 4 KB, and with it every message. When the queued messages do not
// fit, the first ones are kept and the rest are counted in a last message.
constexpr std::size_t kMaxCookieValue = 3800;

session::Session fit_in_cookie(const session::Session &s) {
  if (session::encode(s).size() <= kMaxCookieValue) return s;
  session::Session fitted = s;
  while (!fitted.flashes.empty()) {
    fitted.flashes.pop_back();
    session::Session trial = fitted;
    std::size_t left_out = s.flashes.size() - fitted.flashes.size();
    trial.flashes.push_back({"error", "… og " + std::to_string(left_out) +
                                          " meldinger til som ikke får plass her."});
    if (session::encode(trial).size() <= kMaxCookieValue) return trial;
  }
  return fitted;
}

void save_session(const Request &req, Response &res, const RequestState &st) {
  if (!st.session_changed) return;
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (req.scheme() == "https") attrs += "; Secure";
  if (st.session.empty()) {
    if (st.had_cookie)
      res.set_header("Set-Cookie", std::string(session::kCookieName) +
                                       "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" +
                                       attrs);
    return;
  }
  res.set_header("Set-Cookie", std::string(session::kCookieName) + "=" +
                                   session::encode(fit_in_cookie(st.session)) + attrs);
}

void set_page_headers(Response &res) {
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Content-Security-Policy", kCsp);
}

View user_view(const db::Row &user) {
  View v(user);
  v.set("is_admin", user_auth::is_admin(user.text("role")));
  return v;
}

// The navigation entry a path belongs to, so base.html can mark it.
std::string nav_section(const std::string &path) {
  static const std::pair<const char *, const char *> prefixes[] = {
      {"/customers/registrer", "register"}, {"/customers", "customers"},
      {"/unassigned", "unassigned"},        {"/oversikt", "oversikt"},
      {"/products", "products"},            {"/quotes", "quotes"},
      {"/users", "users"},                  {"/settings", "settings"},
  };
  if (path == "/") return "board";
  for (const auto &[prefix, name] : prefixes)
    if (path.rfind(prefix, 0) == 0) return name;
  return "";
}

// The page's own HTML goes into base.html after rendering, in place of this mark: through the
// template engine a page of megabytes would be copied three more times.
constexpr const char *kContentMark = "\x01" "content" "\x01";

// Appends content with each block_mark(i) replaced by blocks[i]; the marks stand in order.
void append_with_blocks(std::string &html, const std::string &content,
                        std::vector<std::string> &blocks) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string mark = block_mark(i);
    std::size_t at = content.find(mark, from);
    if (at == std::string::npos) {
      // A page hides an empty list's table, and the mark with it.
      if (blocks[i].empty()) continue;
      throw std::logic_error("the page shows no " + mark);
    }
    html.append(content, from, at - from).append(blocks[i]);
    std::string().swap(blocks[i]); // a long list's rows are let go as soon as they are copied
    from = at + mark.size();
  }
  html.append(content, from);
}

std::string with_content(const std::string &frame, const std::string &content,
                         std::vector<std::string> &blocks) {
  // The last mark is base.html's own: only fixed markup follows it, while a text shown before
  // it (a name, a message) might hold the mark.
  auto at = frame.rfind(kContentMark);
  if (at == std::string::npos) throw std::logic_error("base.html shows no content");
  std::size_t size = frame.size() + content.size();
  for (const auto &block : blocks) size += block.size();
  std::string html;
  html.reserve(size);
  html.append(frame, 0, at);
  append_with_blocks(html, content, blocks);
  html.append(frame, at + std::strlen(kContentMark));
  return html;
}

// set_content without its copy of the body.
void set_html(Response &res, std::string html) {
  res.body = std::move(html);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

View with_common(View vars) {
  auto user = current_user();
  if (!vars.get("current_user")) vars.set("current_user", user ? user_view(*user) : View(false));
  // The frame's header shows the company name also where a page has its own company_name
  // (the settings form shows the stored text, which may be empty).
  std::string site_name = company_name();
  vars.set("site_name", site_name);
  if (!vars.get("company_name")) vars.set("company_name", site_name);
  return vars;
}

// Reads and throws away a body nobody will look at, so a kept-alive connection stays in step.
void drain(const httplib::ContentReader *reader) {
  if (reader) (*reader)([](const char *, std::size_t) { return true; });
}

struct Match {
  const Route *route = nullptr;
  std::vector<std::int64_t> ids;
  std::string allowed; // methods the path accepts when the method does not match
};

bool method_matches(const std::string &route_method, const std::string &method) {
  return route_method == method || (route_method == std::string("GET") && method == "HEAD");
}

Match match_route(const std::string &method, const std::string &path) {
  Match m;
  for (const auto &r : routes()) {
    auto ids = match_path(r.pattern, path);
    if (!ids) continue;
    if (!method_matches(r.method, method)) {
      if (m.allowed.find(r.method) == std::string::npos)
        m.allowed += (m.allowed.empty() ? "" : ", ") + std::string(r.method);
      continue;
    }
    m.route = &r;
    m.ids = std::move(*ids);
    return m;
  }
  return m;
}

void plain_status(Response &res, int status, const std::string &title) {
  res.status = status;
  res.set_content("<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body><h1>" + title + "</h1></body></html>",
                  "text/html; charset=utf-8");
}

// The sign-in gate. Returns true when it answered the request itself.
bool gate(const httplib::Request &http, const std::string &endpoint, Response &res) {
  if (user_auth::ensure_first_admin(db::get_db())) {
    if (endpoint == "first_admin" || endpoint == "static") return false;
    redirect(res, "/forste-admin");
    return true;
  }
  if (endpoint == "login" || endpoint == "static" || endpoint == "first_admin") return false;
  if (current_user()) return false;
  redirect(res, "/login?neste=" + httplib::detail::encode_query_param(http.path));
  return true;
}

// A form posted from a page of another origin. Another program's page on this machine counts:
// the Lax session cookie goes along to every port of the same host name, so SameSite alone
// does not keep such a page from acting for the user. Browsers name the posting page's origin
// in Origin (older ones at least in Referer); a request with neither comes from no browser.
bool from_another_origin(const Request &req) {
  std::string own = req.scheme() + "://" + req.host();
  if (req.http.has_header("Origin")) return req.http.get_header_value("Origin") != own;
  if (!req.http.has_header("Referer")) return false;
  std::string referer = req.http.get_header_value("Referer");
  return referer != own && referer.rfind(own + "/", 0) != 0;
}

void answer_server_error(Response &res, const std::exception *e) {
  bool busy = e && db::is_busy(*e);
  std::cerr << "varnik-crm: request failed: " << (e ? e->what() : "unknown error") << std::endl;
  res.headers.clear();
  res.set_header("X-Content-Type-Options", "nosniff");
  res.status = busy ? 503 : 500;
  res.set_content(busy ? "Systemet er opptatt akkurat nå. Prøv igjen om litt."
                       : "Det oppstod en feil på serveren.",
                  "text/plain; charset=utf-8");
  if (busy) res.set_header("Retry-After", "1");
}

void dispatch(const httplib::Request &http, Response &res, const httplib::ContentReader *reader) {
  RequestScope scope;
  load_session(http, scope.st);
  Match match = match_route(http.method, http.path);
  std::string endpoint = match.route ? match.route->endpoint
                         : http.path.rfind("/static/", 0) == 0 ? "static"
                                                               : "";
  Request req{http, endpoint, match.ids, {}};
  scope.st.request = &req;
  try {
    set_page_headers(res);
    if (gate(http, endpoint, res)) {
      drain(reader);
    } else if (match.route && http.method == "POST" && from_another_origin(req)) {
      drain(reader);
      plain_status(res, 403, "403 Skjemaet kom fra en annen side");
    } else if (!match.route) {
      drain(reader);
      if (!match.allowed.empty()) {
        plain_status(res, 405, "405 Metoden er ikke tillatt");
        res.set_header("Allow", match.allowed);
      } else {
        plain_status(res, 404, "404 Fant ikke siden");
      }
    } else {
      if (reader) req.form = read_form(http, *reader);
      const Route &route = *match.route;
      auto user = route.access == Access::admin ? current_user() : std::nullopt;
      if (req.form.too_large) {
        // The reader kept none of the fields: the page would take them all as left empty and
        // could store empty values in place of the ones sent.
        plain_status(res, 413, "413 Skjemaet er for stort");
      } else if (route.access == Access::admin &&
                 (!user || !user_auth::is_admin(user->text("role")))) {
        error_page(res, 403, "Krever administrator", "Kun administrator har tilgang til denne siden.");
      } else {
        route.handler(req, res);
      }
    }
    save_session(req, res, scope.st);
  } catch (const std::exception &e) {
    answer_server_error(res, &e);
  } catch (...) {
    answer_server_error(res, nullptr);
  }
}

// Serves every connection on a thread of its own, so idle keep-alive connections and slow
// handlers (a mail send can wait 20 s) never hold up other users.
class ThreadPerConnection : public httplib::TaskQueue {
public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++live_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--live_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
};

} // namespace

// ---- Request -------------------------------------------------------------------------------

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
  return host.empty() ? "127.0.0.1:5063" : host;
}

std::string Request::absolute_url(const std::string &path) const {
  return scheme() + "://" + host() + path;
}

// ---- Frame operations ----------------------------------------------------------------------

std::optional<db::Row> current_user() {
  std::int64_t id = state().session.user_id;
  if (id == 0) return std::nullopt;
  return db::query_one(db::get_db(),
                       "SELECT id, username, display_name, role FROM users "
                       "WHERE id = ? AND active = 1",
                       {id});
}

std::int64_t current_user_id() {
  auto user = current_user();
  return user ? user->integer("id") : 0;
}

std::string company_name() {
  auto name = db::get_setting(db::get_db(), "company_name");
  return name && !name->empty() ? *name : "Varnik CRM";
}

void flash(const std::string &category, const std::string &message) {
  state().session.flashes.push_back({category, message});
  state().session_changed = true;
}

void sign_in(std::int64_t user_id) {
  state().session.user_id = user_id;
  state().session_changed = true;
}

void sign_out() {
  state().session.user_id = 0;
  state().session_changed = true;
}

std::string block_mark(std::size_t i) {
  // Escaped text never holds a "<", so no shown value can pass for a mark.
  return "<!--block " + std::to_string(i) + "-->";
}

void render(Response &res, const std::string &template_name, View vars, int status) {
  render(res, template_name, std::move(vars), {}, status);
}

void render(Response &res, const std::string &template_name, View vars,
            std::vector<std::string> blocks, int status) {
  vars = with_common(std::move(vars));
  // base.html reads only these of the page's variables; copying the rest (a list of thousands
  // of rows) into the frame's data would double the page's work.
  View page;
  for (const char *name : {"page_title", "site_name", "current_user"})
    if (const View *value = vars.get(name)) page.set(name, *value);
  std::string content = templates::render(template_name, vars);
  vars = View(); // a long list's data is let go before the page is put together
  page.set("content", kContentMark);
  View flashes = View::list();
  for (const auto &f : state().session.flashes)
    flashes.push(View{{"category", f.category}, {"message", f.message}});
  if (!state().session.flashes.empty()) {
    state().session.flashes.clear();
    state().session_changed = true;
  }
  page.set("flashes", flashes);
  if (const Request *req = state().request) {
    std::string section = nav_section(req->http.path);
    if (!section.empty()) page.set("nav_" + section, true);
  }
  res.status = status;
  set_html(res, with_content(templates::render("base.html", page), content, blocks));
}

std::string render_mail(const std::string &template_name, View vars) {
  return templates::render(template_name, with_common(std::move(vars)));
}

void redirect(Response &res, const std::string &path) {
  res.status = 302;
  // A header value never carries a line break; set_header drops such values silently.
  std::string location = path;
  location.erase(std::remove_if(location.begin(), location.end(),
                                [](char c) { return c == '\r' || c == '\n'; }),
                 location.end());
  // A path that carries a very long form value back (a group name, a return path) would make a
  // header no browser reads; the page without its query, or the board, is answered instead.
  if (location.size() > kMaxLocation) location = location.substr(0, location.find('?'));
  if (location.size() > kMaxLocation) location = "/";
  res.set_header("Location", location);
}

void error_page(Response &res, int status, const std::string &title, const std::string &message) {
  render(res, "error.html", View{{"title", title}, {"message", message}, {"page_title", title}},
         status);
}

void customer_not_found(Response &res) {
  error_page(res, 404, "Fant ikke kunden", "Kunden finnes ikke eller er slettet.");
}

void text_answer(Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

std::string safe_next(const std::string &value) {
  if (value.empty() || value[0] != '/') return "/";
  if (value.rfind("//", 0) == 0 || value.rfind("/\\", 0) == 0) return "/";
  if (text::has_control_char(value)) return "/";
  return value;
}

std::int64_t parse_id(const std::string &text) {
  std::string t = text::trim(text);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || id <= 0) return 0;
  return id;
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

int HttpServer::bind(const std::string &host, int port) {
  // The library's default on Linux is SO_REUSEPORT, with which a second program can bind the same
  // port and the system deals the connections out between the two. SO_REUSEADDR alone lets a
  // restart bind at once and still refuses a port in use, as on Windows, where the library asks
  // for the port exclusively.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

std::unique_ptr<HttpServer> make_server(const AppOptions &options) {
  templates::load(options.asset_dir / "templates");
  session::init_signing_key();

  auto server = std::make_unique<HttpServer>();
  server->new_task_queue = [] { return new ThreadPerConnection(); };
  server->set_tcp_nodelay(true); // small answers go out at once, not after the peer's delayed ACK
  server->set_keep_alive_max_count(1000); // a window reuses its connections all day
  server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  server->set_mount_point("/static", (options.asset_dir / "static").string());
  // Pages and files go to a window on the same machine, where compressing them only costs time;
  // and the library compresses for any browser that offers brotli at brotli's slowest setting:
  // 10 s for the list of 20 000 customers, 1 s for a full board. The offer is taken away before
  // the library looks at it. (Its request is our own until the answer is written.)
  server->set_pre_routing_handler([](const httplib::Request &req, Response &) {
    const_cast<httplib::Headers &>(req.headers).erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [](const httplib::Request &req, Response &res) { dispatch(req, res, nullptr); };
  auto with_body = [](const httplib::Request &req, Response &res,
                      const httplib::ContentReader &reader) { dispatch(req, res, &reader); };
  server->Get(".*", plain);
  server->Post(".*", with_body);
  server->Put(".*", with_body);
  server->Patch(".*", with_body);
  server->Delete(".*", with_body);
  server->Delete(".*", plain);
  server->Options(".*", plain);

  server->set_exception_handler([](const httplib::Request &, Response &res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      answer_server_error(res, nullptr);
    } catch (const std::exception &e) {
      answer_server_error(res, &e);
    } catch (...) {
      answer_server_error(res, nullptr);
    }
  });
  // Answers the HTTP layer produces itself (bad requests, oversized headers) get a short body.
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request &, Response &res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content("Forespørselen kunne ikke behandles (" + std::to_string(res.status) + ").",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  return server;
}

} // namespace varnik::web
