#include "web/frame.h"

#include "common/text.h"
#include "services/backup.h"
#include "services/sessions.h"
#include "services/user_auth.h"
#include "web/compress.h"
#include "web/host.h"
#include "web/render.h"
#include "web/routes.h"
#include "web/session.h"

#include <iostream>

namespace varnik::web {
namespace {

constexpr const char *kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Gives back the request's connection at the end of the request, also after an error.
struct ConnectionScope {
  ~ConnectionScope() { db::close_db(); }
};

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

void load_session(Request &req) {
  std::string cookie = cookie_value(req.http, session::kCookieName);
  req.had_cookie = !cookie.empty();
  if (!req.had_cookie) return;
  if (auto s = session::decode(cookie)) req.session = std::move(*s);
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
    trial.flashes.push_back(
        {"error", "… og " + std::to_string(left_out) + " meldinger til som ikke får plass her."});
    if (session::encode(trial).size() <= kMaxCookieValue) return trial;
  }
  return fitted;
}

void save_session(const Request &req, Response &res) {
  if (!req.session_changed) return;
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (req.scheme() == "https") attrs += "; Secure";
  if (req.session.empty()) {
    if (req.had_cookie)
      res.set_header("Set-Cookie", std::string(session::kCookieName) +
                                       "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" +
                                       attrs);
    return;
  }
  res.set_header("Set-Cookie", std::string(session::kCookieName) + "=" +
                                   session::encode(fit_in_cookie(req.session)) + attrs);
}

void set_page_headers(Response &res) {
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Content-Security-Policy", kCsp);
}

// Reads and throws away a body nobody will look at, so a kept-alive connection stays in step.
// Returns false when the body was cut off.
bool drain(const httplib::ContentReader &reader) {
  return reader([](const char *, std::size_t) { return true; });
}

// A request body has a length only by Content-Length or chunked coding; without either the
// request has none, and nothing after its head is read as its body.
bool declares_body(const httplib::Request &http) {
  return http.has_header("Content-Length") ||
         http.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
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

// What the sign-in page says about a session that ended by itself, or nullptr.
const char *session_end_notice(sessions::Ended why) {
  switch (why) {
  case sessions::Ended::idle:
    return "Du ble logget ut fordi programmet ikke var i bruk på 8 timer. Logg inn igjen.";
  case sessions::Ended::expired:
    return "Du ble logget ut fordi en innlogging varer i høyst 14 dager. Logg inn igjen.";
  default: return nullptr;
  }
}

// A user who must choose a new password reaches only the change page and sign-out until they
// have: a mailed or reset password is good for one sign-in.
bool may_skip_password_change(const Request &req) {
  return req.endpoint == "change_password" || req.endpoint == "logout";
}

// The sign-in gate. Returns true when it answered the request itself.
// Static files are the one exception to the route table: they need no account, not even while
// no account exists. access is empty for a path no route serves (answered 404/405 after the gate).
bool gate(Request &req, std::optional<Access> access, bool is_static, Response &res) {
  if (user_auth::ensure_first_admin(db::get_db())) {
    if (is_static || access == Access::setup) return false;
    redirect(res, "/forste-admin");
    return true;
  }
  if (is_static) return false;
  const auto &user = req.user();
  if (user && user->integer("must_change_password") == 1 && !may_skip_password_change(req)) {
    redirect(res, "/bytt-passord");
    return true;
  }
  if (access == Access::anyone || access == Access::setup) return false;
  if (user) return false;
  if (auto why = session_end_notice(req.session_ended)) req.flash("error", why);
  redirect(res, "/login?neste=" + httplib::detail::encode_query_param(req.http.path));
  return true;
}

// A form posted from a page of another origin. Another program's page on this machine counts:
// the Lax session cookie goes along to every port of the same host name, so SameSite alone
// does not keep such a page from acting for the user. Browsers name the posting page's origin
// in Origin (older ones at least in Referer); a request with neither comes from no browser.
// The posting page is ours when it is on the name the browser asked for (Host), the name a proxy
// says it was asked for, or a configured server name; behind a proxy that does not say which
// scheme the browser used, either one will do.
bool from_another_origin(const Request &req) {
  std::string sender;
  if (req.http.has_header("Origin"))
    sender = req.http.get_header_value("Origin");
  else if (req.http.has_header("Referer"))
    sender = req.http.get_header_value("Referer");
  else
    return false;
  std::vector<std::string> own = server_names();
  bool team_server = !own.empty();
  own.push_back(req.http.get_header_value("Host"));
  own.push_back(last_forwarded_value(req.http, "X-Forwarded-Host"));
  std::string scheme = last_forwarded_value(req.http, "X-Forwarded-Proto");
  // Straight from a browser, the scheme is plain HTTP: the server speaks nothing else.
  if (scheme.empty() && !req.http.has_header("X-Forwarded-For") && !team_server) scheme = "http";
  return !same_site(sender, own, scheme);
}

} // namespace

namespace {

struct FaultText {
  int status;
  const char *title;
  const char *message;
};

// What the user is told when the storage fails. The page is written here rather than from a
// template: the database it would read the company name from may be the thing that failed.
FaultText fault_text(db::StorageFault fault) {
  switch (fault) {
  case db::StorageFault::full:
    return {507, "Disken er full",
            "Det er ikke plass på disken til å lagre mer, så det du sendte ble ikke lagret. "
            "Frigjør plass på disken (slett eller flytt filer du ikke trenger), og prøv igjen."};
  case db::StorageFault::read_only:
    return {503, "Datamappen er skrivebeskyttet",
            "Programmet får ikke skrive i datamappen, så det du sendte ble ikke lagret. Sjekk at "
            "disken er koblet til og at brukeren har lov til å skrive i mappen, og prøv igjen."};
  case db::StorageFault::damaged:
    return {503, "Databasen er skadet",
            "Databasefilen er skadet, og det du sendte ble ikke lagret. Avslutt programmet og "
            "legg tilbake datamappen fra en sikkerhetskopi."};
  default: return {500, "", ""};
  }
}

// What the user sent, shown again so that nothing typed is lost while the fault is mended
// (passwords are never written back into a page).
std::string sent_fields(const Form *form) {
  if (!form) return "";
  std::string out;
  for (const auto &[name, value] : form->fields) {
    if (name.find("password") != std::string::npos || text::trim(value).empty()) continue;
    out += "<label>" + text::html_escape(name) + "<textarea readonly rows=\"3\">" +
           text::html_escape(value) + "</textarea></label>";
  }
  if (out.empty()) return "";
  return "<section><h2>Dette sendte du</h2><p>Kopier det du trenger, og send det på nytt når "
         "feilen er rettet.</p>" +
         out + "</section>";
}

std::string fault_page(const FaultText &t, const Form *form) {
  return std::string("<!doctype html>\n<html lang=\"nb\"><head><meta charset=\"utf-8\">"
                     "<link rel=\"stylesheet\" href=\"/static/style.css\"><title>") +
         t.title + "</title></head><body><main><h1>" + t.title + "</h1><p>" + t.message + "</p>" +
         sent_fields(form) + "<p><a href=\"/\">Til forsiden</a></p></main></body></html>\n";
}

} // namespace

namespace {

// Answers and closes the connection: what follows on it cannot be trusted to be a request of its
// own (a body of unknown length). The library keeps a connection open unless the client asked to
// close it or the answer could not be written, so the body is written by a provider that then
// reports a failure.
void answer_and_close(Response &res, int status, const std::string &title) {
  plain_status(res, status, title);
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), "text/html; charset=utf-8",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

bool has_repeated_header(const httplib::Request &http, const char *name) {
  return http.get_header_value_count(name) > 1;
}

// Two Content-Length headers that differ leave the body's end to whoever reads it: a proxy in
// front may take the other one, and the rest of the body would pass as a request of its own.
bool lengths_disagree(const httplib::Request &http) {
  std::size_t n = http.get_header_value_count("Content-Length");
  for (std::size_t i = 1; i < n; ++i)
    if (http.get_header_value("Content-Length", i) != http.get_header_value("Content-Length", 0))
      return true;
  return false;
}

} // namespace

bool refuse_head(const httplib::Request &http, Response &res, int own_port) {
  if (has_repeated_header(http, "Host") || lengths_disagree(http)) {
    answer_and_close(res, 400, "400 Ugyldig forespørsel");
    return true;
  }
  if (!host_allowed(http.get_header_value("Host"), own_port, server_names())) {
    answer_and_close(res, 421, "421 Ukjent vertsnavn");
    return true;
  }
  return false;
}

void answer_server_error(Response &res, const std::exception *e, const Form *form) {
  auto fault = e ? db::storage_fault(*e) : db::StorageFault::none;
  std::cerr << "varnik-crm: request failed: " << (e ? e->what() : "unknown error") << std::endl;
  res.headers.clear();
  res.set_header("X-Content-Type-Options", "nosniff");
  if (fault == db::StorageFault::busy) {
    res.status = 503;
    res.set_content("Systemet er opptatt akkurat nå. Prøv igjen om litt.",
                    "text/plain; charset=utf-8");
    res.set_header("Retry-After", "1");
    return;
  }
  if (fault != db::StorageFault::none) {
    FaultText text = fault_text(fault);
    res.status = text.status;
    res.set_header("Content-Security-Policy", kCsp);
    res.set_content(fault_page(text, form), "text/html; charset=utf-8");
    return;
  }
  res.status = 500;
  res.set_content("Det oppstod en feil på serveren.", "text/plain; charset=utf-8");
}

// The body is read whole before anything else happens (the database is not opened until then):
// a request whose body was cut off (the sender left the page, a proxy gave up, the network
// broke) is answered 400 and changes nothing. Bodies the gate will turn away are only drained.
// A route that takes large uploads (a backup to restore) has them written to files in the
// work folder instead of held in memory.
bool read_body(Request &req, const httplib::ContentReader *reader, bool keep, const Route *route) {
  if (!reader || !declares_body(req.http)) return true;
  if (!keep) return drain(*reader);
  std::filesystem::path spool = route && route->spool_uploads ? backup::work_folder() : "";
  req.form = read_form(req.http, *reader, spool.empty() ? nullptr : &spool);
  return req.form.complete;
}

// Whether the page could see the body: the gate lets the request through without looking at
// the database only for a public route or a session that names a user (the gate checks that
// user later); every other body is answered by a redirect and never read.
bool may_reach_page(const Request &req, const Match &match) {
  if (!match.route) return false;
  Access access = match.route->access;
  return access == Access::anyone || access == Access::setup || !req.session.token.empty();
}

void dispatch(const httplib::Request &http, Response &res, const httplib::ContentReader *reader) {
  ConnectionScope scope;
  Match match = match_route(http.method, http.path);
  bool is_static = !match.route && http.path.rfind("/static/", 0) == 0;
  std::string endpoint = match.route ? match.route->endpoint : is_static ? "static" : "";
  Request req{http, endpoint, match.ids, {}};
  load_session(req);
  try {
    set_page_headers(res);
    bool foreign_post = match.route && http.method == "POST" && from_another_origin(req);
    if (!read_body(req, reader, may_reach_page(req, match) && !foreign_post, match.route)) {
      plain_status(res, 400, "400 Forespørselen kom ikke fram i sin helhet");
      res.set_header("Connection", "close");
      return;
    }
    std::optional<Access> access;
    if (match.route) access = match.route->access;
    if (gate(req, access, is_static, res)) {
      // answered by the gate
    } else if (foreign_post) {
      plain_status(res, 403, "403 Skjemaet kom fra en annen side",
                   "Skjemaet ble sendt fra en side på en annen adresse enn programmets, og ble "
                   "derfor ikke tatt imot. Åpne programmet fra adressen dere pleier å bruke, og "
                   "prøv igjen. Står programmet bak en mellomtjener (proxy), må mellomtjeneren "
                   "sende adressen brukerne skriver inn videre i Host eller X-Forwarded-Host, "
                   "eller adressen må stå i VARNIK_CRM_SERVER_NAME på tjeneren.");
    } else if (!match.route) {
      if (!match.allowed.empty()) {
        plain_status(res, 405, "405 Metoden er ikke tillatt");
        res.set_header("Allow", match.allowed);
      } else {
        plain_status(res, 404, "404 Fant ikke siden");
      }
    } else {
      const Route &route = *match.route;
      const auto &user = req.user();
      if (req.form.too_large) {
        // The reader kept none of the fields: the page would take them all as left empty and
        // could store empty values in place of the ones sent.
        plain_status(res, 413, "413 Skjemaet er for stort");
      } else if (route.access == Access::admin &&
                 (!user || !user_auth::is_admin(user->text("role")))) {
        error_page(req, res, 403, "Krever administrator",
                   "Kun administrator har tilgang til denne siden.");
      } else {
        route.handler(req, res);
      }
    }
    save_session(req, res);
    compress_long_html(http, res);
  } catch (const std::exception &e) {
    // A connection that saw a failure (a full disk, a damaged file) is not kept.
    db::discard_db();
    answer_server_error(res, &e, &req.form);
  } catch (...) {
    db::discard_db();
    answer_server_error(res, nullptr);
  }
}

} // namespace varnik::web
