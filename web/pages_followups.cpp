// The follow-up page: the user's open follow-ups by period (an administrator picks any seller or
// all), the recently done, and a form to make one by hand; and the actions on one follow-up
// (done, moved, deleted) that the board and the customer card post to as well.

#include "common/text.h"
#include "services/calendar_events.h"
#include "services/crm_assignment.h"
#include "services/crm_intake.h"
#include "services/errors.h"
#include "services/user_auth.h"
#include "web/customer_picker.h"
#include "web/filters.h"
#include "web/pager.h"
#include "web/pages.h"

#include <array>

namespace varnik::web::pages {
namespace {

constexpr int kRecentlyDone = 20;
// The open follow-ups are shown a page at a time: a seller with thousands ahead works from the
// first ones, and no page lays them all out.
constexpr std::int64_t kPerPage = 100;

struct Period {
  const char *key;
  const char *title;
};
constexpr std::array<Period, 4> kPeriods = {{
    {"overdue", "Forfalt"},
    {"today", "I dag"},
    {"week", "Resten av uken"},
    {"later", "Senere"},
}};

std::string late_text(const db::Row &event) {
  if (!event.has("days_late") || event.is_null("days_late")) return "";
  std::int64_t days = event.integer("days_late");
  if (days <= 0) return "";
  return days == 1 ? "1 dag forsinket" : std::to_string(days) + " dager forsinket";
}

// Whose follow-ups the page shows: the user's own; an administrator may ask for another
// seller's (?selger=id) or everyone's (?selger=alle, 0).
std::int64_t shown_user(Request &req, bool is_admin) {
  if (!is_admin || !req.has_query("selger")) return req.user_id();
  if (req.query("selger") == "alle") return 0;
  std::int64_t id = parse_id(req.query("selger"));
  return id != 0 ? id : req.user_id();
}

// Whose follow-ups the page shows, as its query value selger: empty for the user's own.
std::string seller_value(Request &req, bool is_admin) {
  std::int64_t shown = shown_user(req, is_admin);
  if (shown == req.user_id()) return "";
  return shown == 0 ? std::string("alle") : std::to_string(shown);
}

// The page's own address with its choices, so an action on a row comes back to the same view.
std::string page_path(Request &req, bool is_admin, std::int64_t page_number) {
  std::string seller = seller_value(req, is_admin);
  std::string query = seller.empty() ? "" : "selger=" + seller;
  if (page_number > 1)
    query += (query.empty() ? "" : "&") + ("side=" + std::to_string(page_number));
  return query.empty() ? "/oppfolging" : "/oppfolging?" + query;
}

View seller_choices(db::Connection &db, std::int64_t shown) {
  View list = View::list();
  db::Rows sellers = crm_assignment::list_sellers(db);
  auto names = user_auth::choice_names(sellers);
  for (std::size_t i = 0; i < sellers.size(); ++i) {
    View v(sellers[i]);
    v.set("choice_name", names[i]);
    v.set("selected", sellers[i].integer("id") == shown);
    list.push(std::move(v));
  }
  return list;
}

View done_view(const db::Rows &done) {
  View list = View::list();
  for (const auto &e : done) {
    View v(e);
    v.set("date_text", kortdato(e.text("event_date")));
    v.set("done_text", kortdato(e.text("done_at")));
    v.set("has_customer", !e.is_null("customer_name"));
    v.set("customer_path", customer_path(e.integer("customer_id")));
    // Who marked it done is named when it was someone else than the follow-up's own user.
    bool by_other = e.integer("done_by_user_id") != e.integer("assigned_user_id");
    v.set("done_by_name", by_other ? View(e.text("done_by_name")) : View(false));
    list.push(std::move(v));
  }
  return list;
}

// The periods with their counts of the whole list, each a link to the page where it begins:
// the rows of a page may all fall in one period while others wait pages further on.
View period_overview(Request &req, bool is_admin, const std::vector<std::int64_t> &counts) {
  View list = View::list();
  std::int64_t before = 0;
  for (std::size_t i = 0; i < kPeriods.size(); ++i) {
    if (counts[i] == 0) continue;
    std::int64_t page_number = before / kPerPage + 1;
    list.push(View{{"title", kPeriods[i].title},
                   {"count", std::to_string(counts[i])},
                   {"overdue", i == 0},
                   {"link", page_path(req, is_admin, page_number) + "#group-" + kPeriods[i].key}});
    before += counts[i];
  }
  return list;
}

void render_page(Request &req, Response &res, View new_fields, std::int64_t chosen_customer) {
  auto &db = db::get_db();
  bool is_admin = user_auth::is_admin(req.user()->text("role"));
  std::int64_t shown = shown_user(req, is_admin);

  // The counts are those of the whole list; the rows those of the page, read by date from the
  // index of open follow-ups (overdue ones come first, being the oldest).
  db::Row counted = calendar_events::count_open_by_period(db, shown);
  std::vector<std::int64_t> counts;
  std::int64_t total = 0;
  for (const auto &period : kPeriods) {
    counts.push_back(counted.integer(period.key));
    total += counts.back();
  }
  PageSpan page = fit(requested_page(req, kPerPage), total);
  std::string next = page_path(req, is_admin, page.number);

  std::array<FollowUpRows, kPeriods.size()> rows = {
      FollowUpRows(req.user_id(), is_admin, next, shown == 0),
      FollowUpRows(req.user_id(), is_admin, next, shown == 0),
      FollowUpRows(req.user_id(), is_admin, next, shown == 0),
      FollowUpRows(req.user_id(), is_admin, next, shown == 0)};
  for (const auto &e : calendar_events::open_events_page(db, shown, page.offset(), page.size))
    for (std::size_t i = 0; i < kPeriods.size(); ++i)
      if (e.text("period") == kPeriods[i].key) rows[i].add(e);

  View groups = View::list();
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < kPeriods.size(); ++i) {
    if (rows[i].rows() == 0) continue;
    groups.push(View{{"key", kPeriods[i].key},
                     {"title", kPeriods[i].title},
                     {"count", std::to_string(counts[i])},
                     {"overdue", i == 0},
                     {"rows", block_mark(blocks.size())}});
    blocks.push_back(rows[i].take_html());
  }

  View vars{{"page_title", "Oppfølging"}};
  vars.set("has_open", total > 0);
  vars.set("groups", std::move(groups));
  vars.set("pager",
           pager_view(page, total, "/oppfolging", {{"selger", seller_value(req, is_admin)}}));
  vars.set("has_periods", total > kPerPage);
  if (total > kPerPage) vars.set("periods", period_overview(req, is_admin, counts));
  vars.set("is_admin", is_admin);
  if (is_admin) {
    vars.set("sellers", seller_choices(db, shown));
    vars.set("all_sellers", shown == 0);
  }
  auto done = calendar_events::recently_done(db, shown, kRecentlyDone);
  vars.set("done", done_view(done));
  vars.set("has_done", !done.empty());
  new_fields.set("picker", customer_picker(db, req, "customer_id",
                                           chosen_customer != 0 ? std::optional(chosen_customer)
                                                                : std::nullopt,
                                           PickerChoice::optional));
  vars.set("new", std::move(new_fields));
  render(req, res, "followups.html", std::move(vars), std::move(blocks));
}

// Runs an action on one follow-up, says what it did (or why not) and goes back where the form
// came from.
template <class Action> void on_follow_up(Request &req, Response &res, Action action) {
  bool is_admin = user_auth::is_admin(req.user()->text("role"));
  try {
    req.flash("success", action(db::get_db(), req.user_id(), is_admin));
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, safe_next(req.field("neste")));
}

// The follow-up the path names, when the signed-in user may change it: their own, or any one
// for an administrator.
std::optional<db::Row> follow_up_of_user(Request &req) {
  auto event = calendar_events::find_event(db::get_db(), req.id());
  if (!event) return std::nullopt;
  bool own =
      !event->is_null("assigned_user_id") && event->integer("assigned_user_id") == req.user_id();
  if (!own && !user_auth::is_admin(req.user()->text("role"))) return std::nullopt;
  return event;
}

} // namespace

// A follow-up's "Flytt eller slett" for a browser without scripts (with the script the same two
// forms open under the follow-up itself); the forms go back to where the link was.
void follow_up_move_page(Request &req, Response &res) {
  std::string next = safe_next(req.query("neste"));
  auto event = follow_up_of_user(req);
  if (!event || !event->is_null("done_at")) {
    req.flash("error", "Oppfølgingen finnes ikke.");
    return redirect(res, next);
  }
  View vars{{"page_title", "Flytt eller slett oppfølging"}};
  vars.set("event", View(*event));
  vars.set("date_text", kortdato(event->text("event_date")));
  vars.set("next", next);
  render(req, res, "followup_move.html", std::move(vars));
}

// Deleting a follow-up asks first: this page is the question, with and without the script (the
// script asks in a dialog before it posts). The answer goes back to where the link was.
void follow_up_delete_page(Request &req, Response &res) {
  std::string next = safe_next(req.query("neste"));
  auto event = follow_up_of_user(req);
  if (!event) {
    req.flash("error", "Oppfølgingen finnes ikke.");
    return redirect(res, next);
  }
  View vars{{"page_title", "Slett oppfølging"}};
  vars.set("event", View(*event));
  vars.set("date_text", kortdato(event->text("event_date")));
  vars.set("next", next);
  render(req, res, "followup_delete.html", std::move(vars));
}

// The new-follow-up form's fields: empty, or as posted after a refusal.
View follow_up_form_fields(Request &req, bool posted) {
  std::string date = posted ? req.field("event_date") : "";
  View v{{"event_date", date},
         {"title", posted ? req.field("title") : ""},
         {"notes", posted ? req.field("notes") : ""}};
  // A typed text that is no date is shown as typed; a date picker would blank it.
  v.set("date_type",
        date.empty() || calendar_events::is_calendar_date(text::trim(date)) ? "date" : "text");
  return v;
}

FollowUpRows::FollowUpRows(std::int64_t user_id, bool is_admin, std::string next, bool show_user)
    : rows_("followup_row.html",
            {"id", "date_text", "event_date", "late_text", "title", "customer_name",
             "customer_path", "user_name", "notes", "can_change", "next", "next_query"}),
      user_id_(user_id), is_admin_(is_admin), next_(std::move(next)),
      next_query_(httplib::detail::encode_query_param(next_)), show_user_(show_user) {}

void FollowUpRows::add(const db::Row &e) {
  bool own = !e.is_null("assigned_user_id") && e.integer("assigned_user_id") == user_id_;
  std::string customer = e.is_null("customer_name") ? "" : e.text("customer_name");
  rows_.add_row({std::to_string(e.integer("id")), kortdato(e.text("event_date")),
                 e.text("event_date"), late_text(e), e.text("title"), customer,
                 customer.empty() ? "" : customer_path(e.integer("customer_id")),
                 show_user_ || !own ? e.text("user_name") : "", e.text("notes"),
                 own || is_admin_ ? "1" : "", next_, next_query_});
}

void follow_ups(Request &req, Response &res) {
  if (req.http.method != "POST") return render_page(req, res, follow_up_form_fields(req, false), 0);
  std::int64_t customer_id = parse_id(req.field("customer_id"));
  // The customer search of a browser without the page script: the form comes back with the
  // matches, nothing is saved.
  if (picker_searched(req))
    return render_page(req, res, follow_up_form_fields(req, true), customer_id);
  auto &db = db::get_db();
  try {
    if (customer_id != 0 && !crm_intake::get_customer_basic(db, customer_id))
      throw ValidationError("Kunden finnes ikke.");
    calendar_events::add_follow_up(
        db, req.field("title"), req.field("event_date"), req.field("notes"),
        customer_id != 0 ? std::optional(customer_id) : std::nullopt, req.user_id());
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return render_page(req, res, follow_up_form_fields(req, true), customer_id);
  }
  req.flash("success", "Oppfølgingen ble lagt til.");
  redirect(res, "/oppfolging");
}

void customer_follow_up_new(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = crm_intake::get_customer_basic(db, req.id());
  if (!customer) return customer_not_found(req, res);
  std::int64_t id = customer->integer("id");
  try {
    calendar_events::add_follow_up(db, req.field("title"), req.field("event_date"),
                                   req.field("notes"), id, req.user_id());
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return show_customer_card(req, res, id, follow_up_form_fields(req, true));
  }
  req.flash("success", "Oppfølgingen ble lagt til.");
  redirect(res, customer_path(id));
}

void follow_up_done(Request &req, Response &res) {
  on_follow_up(req, res, [&](db::Connection &db, std::int64_t user_id, bool is_admin) {
    calendar_events::mark_done(db, req.id(), user_id, is_admin);
    return std::string("Oppfølgingen er merket som ferdig.");
  });
}

void follow_up_move(Request &req, Response &res) {
  on_follow_up(req, res, [&](db::Connection &db, std::int64_t user_id, bool is_admin) {
    calendar_events::move_event(db, req.id(), req.field("event_date"), user_id, is_admin);
    return "Oppfølgingen ble flyttet til " + kortdato(text::trim(req.field("event_date"))) + ".";
  });
}

void follow_up_delete(Request &req, Response &res) {
  on_follow_up(req, res, [&](db::Connection &db, std::int64_t user_id, bool is_admin) {
    auto event = calendar_events::find_event(db, req.id());
    calendar_events::delete_event(db, req.id(), user_id, is_admin);
    return "Oppfølgingen «" + event->text("title") + "» (" + kortdato(event->text("event_date")) +
           ") ble slettet.";
  });
}

} // namespace varnik::web::pages
