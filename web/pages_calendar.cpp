// The follow-ups outside the program: the seller's calendar address (a feed that needs no
// sign-in, opened by its token alone), one follow-up as a calendar file, the morning mail's
// choice on the user's own page, and the mail itself as the server's scheduler sends it.

#include "common/text.h"
#include "services/calendar_events.h"
#include "services/calendar_feed.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/morning_mail.h"
#include "services/user_auth.h"
#include "web/filters.h"
#include "web/pages.h"

#include <chrono>

namespace varnik::web::pages {
namespace {

// Shared by feed_url, which puts the token between them, and calendar_feed, which cuts it out
// again, so a change here changes both sides. Addresses already given out stop matching if either
// text changes.
constexpr std::string_view kFeedPrefix = "/kalender/";
constexpr std::string_view kFeedSuffix = ".ics";

// Where a calendar program fetches the user's feed.
std::string feed_url(const Request &req, const std::string &token) {
  return req.absolute_url(std::string(kFeedPrefix) + token + std::string(kFeedSuffix));
}

// Shared by the feed and the single-event file; headers that fit only one of them are added by the
// caller, as follow_up_calendar_file does with its file name.
void calendar_answer(Response &res, std::string body) {
  res.status = 200;
  res.body = std::move(body);
  res.set_header("Content-Type", "text/calendar; charset=utf-8");
  // The follow-ups change all day; a calendar program asks again when it refreshes.
  res.set_header("Cache-Control", "no-cache, private");
}

// The returned function holds the request by reference, so it may be used only while that request
// is being handled. Both callers pass it straight on and keep no copy themselves.
std::function<std::string(std::int64_t)> card_urls(const Request &req) {
  return [&req](std::int64_t customer_id) { return req.absolute_url(customer_path(customer_id)); };
}

// "2 forfalte oppfølginger, 1 i dag og 1 ny kunde".
std::string digest_summary(const morning_mail::Digest &d) {
  std::vector<std::string> parts;
  if (d.overdue_count > 0)
    parts.push_back(text::counted(d.overdue_count, "forfalt oppfølging", "forfalte oppfølginger"));
  // After an overdue part the noun is already said, so "1 i dag" is enough; standing first it must
  // be spelled out, as "1 oppfølging i dag". Zero counts add no part, and with no parts at all the
  // summary is empty.
  if (d.today_count > 0)
    parts.push_back(d.overdue_count > 0
                        ? std::to_string(d.today_count) + " i dag"
                        : text::counted(d.today_count, "oppfølging i dag", "oppfølginger i dag"));
  if (!d.customers.empty())
    parts.push_back(
        text::counted(static_cast<long long>(d.customers.size()), "ny kunde", "nye kunder"));
  std::string out;
  // The first part gets no separator, the last gets " og " and those between get a comma. The test
  // for the first comes before the test for the last, so a single part stands alone.
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " og " : ", ") + parts[i];
  return out;
}

// The count is passed beside the rows because the rows may be only the first of them: 10 rows with
// a count of 12 give "… og 2 til.".
View follow_up_list(const db::Rows &rows, std::int64_t count, const std::string &base) {
  View list = View::list();
  for (const auto &e : rows) {
    // A follow-up without a customer has no card to open, so it links to the follow-up page, and
    // customer_id is read only when there is a customer.
    bool has_customer = !e.is_null("customer_name");
    list.push(View{{"date_text", kortdato(e.text("event_date"))},
                   {"title", e.text("title")},
                   {"customer_name", has_customer ? View(e.text("customer_name")) : View(false)},
                   {"url", base + (has_customer ? customer_path(e.integer("customer_id"))
                                                : std::string("/oppfolging"))}});
  }
  View out{{"items", std::move(list)}, {"count", std::to_string(count)}};
  auto shown = static_cast<std::int64_t>(rows.size());
  out.set("more",
          count > shown ? View("… og " + std::to_string(count - shown) + " til.") : View(false));
  return out;
}

} // namespace

// An empty new_token means no address was just made: the page then knows whether one exists, but
// calendar_url is false. Only calendar_new_address in this file passes a token.
void add_own_calendar(Request &req, View &vars, const std::string &new_token) {
  auto &db = db::get_db();
  std::int64_t id = req.user_id();
  vars.set("has_calendar", calendar_feed::has_token(db, id));
  vars.set("calendar_url", new_token.empty() ? View(false) : View(feed_url(req, new_token)));
  auto choice = morning_mail::choice(db, id);
  vars.set("morning_mail_on", choice.on);
  vars.set("morning_mail_email", choice.email);
  vars.set("morning_mail_time", morning_mail::send_time(db));
}

void calendar_feed(Request &req, Response &res) {
  // The token is a view into the request's path, not a copy. Neither end is checked here, so the
  // route must let through only paths with both prefix and suffix: "/kalender/abc.ics" has 17
  // characters, less 10 and 4 leaves the 3 of "abc".
  std::string_view path = req.http.path;
  std::string_view token =
      path.substr(kFeedPrefix.size(), path.size() - kFeedPrefix.size() - kFeedSuffix.size());
  auto &db = db::get_db();
  auto user_id = calendar_feed::user_of_token(db, token);
  // A wrong or ended address is any unknown page: it tells nothing of whose it was.
  if (!user_id) return plain_status(res, 404, "404 Fant ikke siden");
  auto name = db::query_one(db, "SELECT display_name FROM users WHERE id = ?", {*user_id});
  // Everything is read for the token's owner, never for req.user_id(), since a calendar program
  // has not signed in.
  auto events = calendar_feed::open_events(db, *user_id, card_urls(req));
  calendar_answer(res, calendar_feed::calendar(events, "Oppfølging – " + name->text("display_name"),
                                               req.host(), std::chrono::system_clock::now()));
}

void calendar_new_address(Request &req, Response &res) {
  std::string token = calendar_feed::new_token(db::get_db(), req.user_id());
  // The address is shown this once: only its hash is kept.
  View vars{{"page_title", "Bytt passord"}};
  add_own_calendar(req, vars, token);
  // Rendered directly instead of redirecting: a new request would no longer have the token to
  // show.
  render(req, res, "change_password.html", std::move(vars));
}

void morning_mail_choice(Request &req, Response &res) {
  auto &db = db::get_db();
  try {
    // Any other value, or a missing field, turns the mail off.
    if (req.field("morning_mail") == "1") {
      // The site's address is handed over now, because send_morning_mail later runs without a
      // request to take it from.
      morning_mail::turn_on(db, req.user_id(), req.absolute_url(""));
      req.flash("success", "Morgenposten er slått på. Den kommer kl. " +
                               morning_mail::send_time(db) +
                               " de dagene du har forfalte oppfølginger, oppfølginger i dag "
                               "eller nye kunder.");
    } else {
      morning_mail::turn_off(db, req.user_id());
      req.flash("success", "Morgenposten er slått av.");
    }
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/bytt-passord");
}

void follow_up_calendar_file(Request &req, Response &res) {
  auto &db = db::get_db();
  auto event = calendar_events::find_event(db, req.id());
  // An unassigned follow-up is nobody's own, so only an administrator can fetch it.
  bool own = event && !event->is_null("assigned_user_id") &&
             event->integer("assigned_user_id") == req.user_id();
  std::optional<calendar_feed::Event> shown;
  if (event && (own || user_auth::is_admin(req.user()->text("role"))))
    shown = calendar_feed::event_of(db, req.id(), card_urls(req));
  // A missing follow-up and another seller's get the same answer, so the reply does not tell which
  // it was.
  if (!shown)
    return error_page(req, res, 404, "Fant ikke oppfølgingen",
                      "Oppfølgingen finnes ikke, eller den er ikke din.");
  calendar_answer(res, calendar_feed::calendar({*shown}, "Oppfølging", req.host(),
                                               std::chrono::system_clock::now()));
  res.set_header("Content-Disposition",
                 "attachment; filename=\"kalender-" + std::to_string(req.id()) + ".ics\"");
}

void send_morning_mail(db::Connection &db, const morning_mail::Digest &d) {
  std::string base = d.seller.text("morning_mail_link_base");
  // The base has no slash at its end, since the paths added to it begin with one.
  if (base.empty()) base = "http://127.0.0.1:5063";
  View customers = View::list();
  for (const auto &c : d.customers)
    customers.push(View{{"name", c.text("name")},
                        {"phone", c.text("phone")},
                        {"place", text::trim(c.text("postal_code") + " " + c.text("city"))},
                        {"url", base + customer_path(c.integer("id"))}});
  auto company = db::get_setting(db, "company_name").value_or("");
  // A missing company name and a blank one both fall back to the program's name.
  View vars{{"company_name", company.empty() ? "Varnik CRM" : company},
            {"name", d.seller.text("display_name")},
            {"summary", digest_summary(d)},
            {"follow_ups_url", base + "/oppfolging"},
            {"settings_url", base + "/bytt-passord"}};
  vars.set("overdue",
           d.overdue_count > 0 ? follow_up_list(d.overdue, d.overdue_count, base) : View(false));
  vars.set("today", d.today_count > 0 ? follow_up_list(d.today, d.today_count, base) : View(false));
  vars.set("has_customers", !d.customers.empty());
  vars.set("customers", std::move(customers));
  std::string date = kortdato(d.date);
  // The subject and the body use the same summary, so their counts agree. Nothing is caught here:
  // an exception goes on to the caller.
  email_sender::send_email(db, d.seller.text("email"),
                           "Morgenpost " + date + ": " + digest_summary(d),
                           templates::render("morning_mail_email.html", vars));
}

} // namespace varnik::web::pages
