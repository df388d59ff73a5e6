// The start page: the signed-in user's own board of tabs with the customers filed under them,
// the nearest follow-ups, and the small actions that change the board.

#include "common/text.h"
#include "services/backup.h"
#include "services/calendar_events.h"
#include "services/crm_tabs.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/morning_mail.h"
#include "services/setup.h"
#include "services/user_auth.h"
#include "web/filters.h"
#include "web/pages.h"
#include "web/row_template.h"
#include "web/templates.h"

#include <charconv>

namespace varnik::web::pages {
namespace {

// The board lists this many follow-ups from today on, and at most this many overdue ones.
constexpr int kBoardEvents = 10;
constexpr std::size_t kBoardOverdue = 10;
// The board offers at most this many of the customers given to the user and not yet filed; the
// panel starts folded when there are more than kNewOpen.
constexpr int kBoardNewlyAssigned = 50;
constexpr std::int64_t kNewOpen = 8;

// A posted whole number ("7", " 7 ", "-2"), or 0 when the field is missing, empty or no whole
// number: nothing was chosen.
std::int64_t whole_number(const std::string &field) {
  std::string t = text::trim(field);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return value;
}

// How long the customer has stood in this tab, in whole days; empty when the filing time is
// unknown.
std::string days_in_tab_text(const db::Row &customer) {
  if (customer.is_null("days_in_tab")) return "";
  std::int64_t days = customer.integer("days_in_tab");
  if (days <= 0) return "Lagt hit i dag";
  return std::to_string(days) + (days == 1 ? " dag i fanen" : " dager i fanen");
}

std::string open_quote_text(const db::Row &customer) {
  if (customer.is_null("open_quote_total")) return "";
  std::string currency = customer.text("open_quote_currency");
  return nok(customer.real("open_quote_total")) + " " + (currency.empty() ? "NOK" : currency);
}

// A tab's cards: the board holds hundreds of them, so they come from a row template.
std::string cards_html(templates::RowTemplate &cards, const db::Rows &customers) {
  cards.reserve(customers.size() * 900);
  for (const auto &customer : customers) {
    std::int64_t id = customer.integer("id");
    std::string path = customer_path(id);
    std::string place = text::trim(customer.text("postal_code") + " " + customer.text("city"));
    std::string phone = text::trim(customer.text("phone"));
    std::string follow_up = customer.text("next_follow_up");
    // Dates are stored as YYYY-MM-DD, so text order is date order.
    bool overdue = !follow_up.empty() && follow_up < customer.text("today");
    cards.add_row({std::to_string(id), customer.text("name"), path, path + "/assign-tab", place,
                   customer.integer("archived") == 1 ? "1" : "", phone, tel_address(phone),
                   follow_up.empty() ? "" : kortdato(follow_up), overdue ? "1" : "",
                   open_quote_text(customer), days_in_tab_text(customer)});
  }
  return cards.take_html();
}

// The tabs a card can move to, for the board's one "Flytt" menu (a menu under every card made
// the board several times heavier for the browser to lay out).
View move_options(const std::vector<crm_tabs::BoardTab> &board) {
  View options = View::list();
  for (const auto &t : board)
    options.push(
        View{{"tab_id", std::to_string(t.tab.integer("id"))}, {"tab_name", t.tab.text("name")}});
  return options;
}

// What deleting a tab costs, as the question asked before it is deleted.
std::string delete_question(const std::string &tab_name, std::size_t customers) {
  std::string question = "Slette fanen «" + tab_name + "»?";
  if (customers == 0) return question + " Fanen er tom.";
  return question + " " + std::to_string(customers) +
         (customers == 1 ? " kunde mister" : " kunder mister") +
         " plassen sin på tavlen, men blir liggende i kunderegisteret.";
}

// The tabs for the page; each tab's cards go to blocks (a few hundred kilobytes of cards would
// otherwise be copied through the template engine's output as it grows).
View board_view(const std::vector<crm_tabs::BoardTab> &board, const std::string &filter,
                std::vector<std::string> &blocks) {
  templates::RowTemplate cards("board_card.html",
                               {"id", "name", "path", "assign_path", "place", "archived", "phone",
                                "tel", "follow_up", "overdue", "quote", "days"});
  View tabs = View::list();
  for (const auto &t : board) {
    std::int64_t tab_id = t.tab.integer("id");
    View tab(t.tab);
    tab.set("rename_path", "/tabs/" + std::to_string(tab_id) + "/rename");
    tab.set("delete_path", "/tabs/" + std::to_string(tab_id) + "/delete");
    // Deleting asks about every customer in the tab, also those the filter hides.
    tab.set("has_customers", !t.customers.empty());
    tab.set("delete_question", delete_question(t.tab.text("name"), t.customers.size()));
    db::Rows shown;
    if (!filter.empty())
      for (const auto &c : t.customers)
        if (customers::filter_matches(c, filter)) shown.push_back(c);
    const db::Rows &cards_shown = filter.empty() ? t.customers : shown;
    tab.set("count", filter.empty() ? std::to_string(t.customers.size())
                                    : std::to_string(shown.size()) + " av " +
                                          std::to_string(t.customers.size()));
    tab.set("shows_cards", !cards_shown.empty());
    tab.set("cards_html", block_mark(blocks.size()));
    blocks.push_back(cards_html(cards, cards_shown));
    tabs.push(std::move(tab));
  }
  return tabs;
}

// The follow-up panel: overdue ones first (the oldest few and how many in all), then today's,
// then the later ones among the nearest ten from today on.
void set_follow_ups(Request &req, View &vars) {
  auto &db = db::get_db();
  std::int64_t user_id = req.user_id();
  bool is_admin = user_auth::is_admin(req.user()->text("role"));
  auto overdue = calendar_events::overdue_events(db, user_id, kBoardOverdue);
  std::int64_t overdue_count =
      overdue.size() < kBoardOverdue ? overdue.size() : calendar_events::count_overdue(db, user_id);
  auto events = calendar_events::upcoming_events(db, user_id, kBoardEvents);
  std::string today = calendar_events::today(db);

  FollowUpRows late(user_id, is_admin, "/"), now(user_id, is_admin, "/"),
      later(user_id, is_admin, "/");
  for (const auto &e : overdue) late.add(e);
  for (const auto &e : events) (e.text("event_date") == today ? now : later).add(e);

  vars.set("has_overdue", !overdue.empty());
  vars.set("overdue_count", std::to_string(overdue_count));
  std::int64_t hidden = overdue_count - static_cast<std::int64_t>(overdue.size());
  vars.set("overdue_more",
           hidden > 0 ? View("Se alle " + std::to_string(overdue_count) + " forfalte oppfølginger")
                      : View(false));
  vars.set("has_today", now.rows() > 0);
  vars.set("has_later", later.rows() > 0);
  vars.set("overdue_html", late.take_html());
  vars.set("today_html", now.take_html());
  vars.set("later_html", later.take_html());
  vars.set("has_events", !events.empty());
  // The panel shows the nearest few; the follow-up page has every one, a page at a time.
  vars.set("has_any_follow_up", !events.empty() || !overdue.empty());
}

// The panel of customers given to the user that are on none of the user's tabs, each with a
// choice of tab to put it in (the same form as the card's "Legg på tavlen"); the tabs are the
// board's move_options.
void set_newly_assigned(Request &req, View &vars, const std::vector<crm_tabs::BoardTab> &board) {
  auto fresh = crm_tabs::newly_assigned(db::get_db(), req.user_id(), kBoardNewlyAssigned);
  if (fresh.customers.empty() || board.empty()) {
    vars.set("newly_assigned", false);
    return;
  }
  View rows = View::list();
  for (const auto &c : fresh.customers) {
    std::string path = customer_path(c.integer("id"));
    View v{{"id", c.text("id")}, {"name", c.text("name")}, {"path", path}};
    v.set("assign_path", path + "/assign-tab");
    v.set("place", text::trim(c.text("postal_code") + " " + c.text("city")));
    rows.push(std::move(v));
  }
  std::int64_t rest = fresh.total - static_cast<std::int64_t>(fresh.customers.size());
  View panel{{"customers", std::move(rows)}, {"count", std::to_string(fresh.total)}};
  panel.set("open", fresh.total <= kNewOpen);
  panel.set("more", rest > 0 ? View("… og " + std::to_string(rest) + " til") : View(false));
  vars.set("newly_assigned", std::move(panel));
}

// Runs a board action; a refusal is shown on the board, which every action returns to.
template <class Action> void on_board(Request &req, Response &res, Action action) {
  try {
    action(db::get_db(), req.user_id());
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/");
}

// A new installation's administrators see what is left to set up, each step gone once done.
void set_setup_steps(db::Connection &db, View &vars) {
  auto steps = setup::open_setup_steps(db);
  if (steps.empty()) return;
  View list = View::list();
  for (const auto &step : steps)
    list.push(View{{"key", step.key},
                   {"text", step.text},
                   {"link", step.link},
                   {"link_text", step.link_text}});
  vars.set("setup_steps", std::move(list));
  vars.set("has_setup_steps", true);
}

} // namespace

void board(Request &req, Response &res) {
  auto &db = db::get_db();
  std::int64_t user_id = req.user_id();
  auto tabs = crm_tabs::tabs_with_customers(db, user_id);
  View vars{{"page_title", "Tavle"}, {"page_class", "page-wide"}};
  std::string filter = text::lower(text::trim(req.query("filter")));
  vars.set("filter", text::trim(req.query("filter")));
  vars.set("filtering", !filter.empty());
  std::vector<std::string> blocks;
  vars.set("tabs", board_view(tabs, filter, blocks));
  vars.set("move_options", move_options(tabs));
  set_follow_ups(req, vars);
  set_newly_assigned(req, vars, tabs);
  if (req.user() && user_auth::is_admin(req.user()->text("role"))) {
    if (auto warning = backup::board_warning(db)) vars.set("backup_warning", *warning);
    View mail_warnings = View::list();
    for (const auto &w : morning_mail::board_warnings(db)) mail_warnings.push(View(w));
    vars.set("morning_mail_warnings", std::move(mail_warnings));
    set_setup_steps(db, vars);
  }
  render(req, res, "board.html", std::move(vars), std::move(blocks));
}

void create_tab(Request &req, Response &res) {
  on_board(req, res, [&](db::Connection &db, std::int64_t user_id) {
    crm_tabs::create_tab(db, user_id, req.field("name"));
  });
}

void rename_tab(Request &req, Response &res) {
  on_board(req, res, [&](db::Connection &db, std::int64_t user_id) {
    crm_tabs::rename_tab(db, user_id, req.id(), req.field("name"));
  });
}

void delete_tab(Request &req, Response &res) {
  on_board(req, res, [&](db::Connection &db, std::int64_t user_id) {
    crm_tabs::delete_tab(db, user_id, req.id());
  });
}

// A card's "Flytt" for a browser without scripts (the board's script opens the same form under
// the card itself).
void board_move(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = customers::get_customer(db, req.id());
  if (!customer) return customer_not_found(req, res);
  std::int64_t user_id = req.user_id();
  auto filed = crm_tabs::filed_tab(db, user_id, req.id());
  View tabs = View::list();
  for (const auto &tab : crm_tabs::list_tabs(db, user_id)) {
    View v(tab);
    v.set("selected", filed && filed->integer("id") == tab.integer("id"));
    tabs.push(std::move(v));
  }
  std::string path = customer_path(req.id());
  View vars{{"page_title", "Flytt " + customer->text("name")}};
  vars.set("name", customer->text("name"));
  vars.set("has_tabs", !tabs.items().empty());
  vars.set("tabs", std::move(tabs));
  vars.set("filed_name", filed ? View(filed->text("name")) : View(false));
  vars.set("assign_path", path + "/assign-tab");
  vars.set("unfile_path", path + "/unfile");
  render(req, res, "board_move.html", std::move(vars));
}

// Before a tab that holds customers is deleted, the board asks; this page is the question for a
// browser without scripts (the board's script asks in a dialog and posts straight away).
void confirm_delete_tab(Request &req, Response &res) {
  auto tab = crm_tabs::tab_with_count(db::get_db(), req.user_id(), req.id());
  if (!tab) return redirect(res, "/"); // not the user's tab: nothing to ask about
  auto customers = static_cast<std::size_t>(tab->integer("customer_count"));
  View vars{{"page_title", "Slett fane"}};
  vars.set("tab_name", tab->text("name"));
  vars.set("question", delete_question(tab->text("name"), customers));
  vars.set("delete_path", "/tabs/" + std::to_string(req.id()) + "/delete");
  render(req, res, "tab_delete.html", std::move(vars));
}

void assign_customer_tab(Request &req, Response &res) {
  std::int64_t tab_id = whole_number(req.field("tab_id"));
  on_board(req, res, [&](db::Connection &db, std::int64_t user_id) {
    // No tab chosen is not an error: the form's empty choice simply does nothing.
    if (tab_id == 0) return;
    crm_tabs::assign_customer_to_tab(db, user_id, req.id(), tab_id);
    // Said where the card went: a drop or a choice in a long list is easy to miss.
    auto customer = customers::get_customer(db, req.id());
    auto tab = crm_tabs::filed_tab(db, user_id, req.id());
    if (customer && tab)
      req.flash("success", customer->text("name") + " ligger nå i «" + tab->text("name") + "».");
  });
}

void unfile_customer(Request &req, Response &res) {
  on_board(req, res, [&](db::Connection &db, std::int64_t user_id) {
    bool was_filed = crm_tabs::remove_customer_from_tabs(db, user_id, req.id());
    auto customer = customers::get_customer(db, req.id());
    if (was_filed && customer)
      req.flash("success", customer->text("name") +
                               " er tatt av tavlen din. Kunden ligger fortsatt i kunderegisteret, "
                               "men vises ikke lenger under «Nye kunder til deg».");
  });
}

} // namespace varnik::web::pages
