// User administration, for administrators: the account list with the new-account form and the
// list of changes, the creation of an account with its welcome e-mail, editing an account,
// password reset, unlocking, deactivation and reactivation. Every change is listed.

#include "common/text.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/signin_throttle.h"
#include "services/user_auth.h"
#include "web/filters.h"
#include "web/pages.h"

namespace varnik::web::pages {
namespace {

View user_row(const db::Row &user, std::int64_t me) {
  View v(user);
  bool active = user.integer("active") == 1;
  v.set("is_active", active);
  v.set("is_me", user.integer("id") == me);
  v.set("is_admin", user_auth::is_admin(user.text("role")));
  // The list leaves out the lock fields; the few accounts of an office are looked up one by one.
  auto account = user_auth::find_user(db::get_db(), user.integer("id"));
  auto lock = account ? user_auth::lock_end(*account) : std::nullopt;
  v.set("locked_until", lock ? View("Låst til " + at_clock(*lock)) : View(false));
  v.set("deactivate_path", "/users/" + user.text("id") + "/deactivate");
  v.set("edit_path", "/users/" + user.text("id"));
  v.set("last_login",
        user.is_null("last_login_at") ? View(false) : View(kortdato(user.text("last_login_at"))));
  v.set("created", kortdato(user.text("created_at")));
  return v;
}

void send_welcome(Request &req, db::Connection &db, const std::string &email) {
  View vars{{"display_name", req.field("display_name")}};
  // The name exactly as create_user stored it.
  vars.set("username", text::lower(text::trim(req.field("username"))));
  vars.set("password", req.field("password"));
  vars.set("login_url", req.absolute_url("/login"));
  std::string body = render_mail(req, "user_welcome_email.html", std::move(vars));
  try {
    email_sender::send_email(db, email, "Velkommen til " + company_name(), body);
  } catch (const MailError &e) {
    req.flash("error",
              std::string("Kontoen ble opprettet, men e-posten kunne ikke sendes: ") + e.what());
    return;
  }
  req.flash("success", "E-post med passord sendt til " + email + ".");
}

View change_row(const db::Row &change) {
  View v(change);
  v.set("when",
        kortdato(change.text("changed_at")) + " " + change.text("changed_at").substr(11, 5));
  return v;
}

// The list page; shown_password is a reset password the administrator sees this once.
void render_users(Request &req, Response &res, View shown_password) {
  auto &db = db::get_db();
  std::int64_t my_id = req.user_id();
  View rows = View::list();
  for (const auto &u : user_auth::list_users(db)) rows.push(user_row(u, my_id));
  View changes = View::list();
  for (const auto &c : user_auth::recent_changes(db)) changes.push(change_row(c));
  auto blocks = signin_throttle::blocked();
  View blocked = View::list();
  for (const auto &b : blocks) {
    View row{{"address", b.address}};
    row.set("until", at_clock(b.until));
    blocked.push(std::move(row));
  }
  View vars{{"page_title", "Brukere"}};
  vars.set("users", std::move(rows));
  vars.set("has_blocked", !blocks.empty());
  vars.set("blocked_addresses", std::move(blocked));
  vars.set("changes", std::move(changes));
  vars.set("shown_password", std::move(shown_password));
  render(req, res, "users.html", std::move(vars));
}

std::string name_of(const db::Row &user) {
  return user.text("display_name") + " (" + user.text("username") + ")";
}

// The account of the path, or the list page with an error when there is none.
std::optional<db::Row> target_user(Request &req, Response &res) {
  auto user = user_auth::find_user(db::get_db(), req.id());
  if (!user) {
    req.flash("error", "Fant ikke kontoen.");
    redirect(res, "/users");
  }
  return user;
}

void record(Request &req, std::int64_t user_id, const std::string &what) {
  user_auth::record_change(db::get_db(), req.user_id(), user_id, what);
}

// What an edit changed, in words for the list of changes.
std::string describe_edit(const db::Row &before, const std::string &display_name,
                          const std::string &email, const std::string &phone,
                          const std::string &role) {
  std::string out;
  auto add = [&](const std::string &label, const std::string &from, const std::string &to) {
    if (from == to) return;
    out += (out.empty() ? "" : "; ") + label + " «" + from + "» → «" + to + "»";
  };
  add("navn", before.text("display_name"), text::trim(display_name));
  add("e-post", before.text("email"), text::trim(email));
  add("telefon", before.text("phone"), text::trim(phone));
  add("rolle", before.text("role"), role);
  return out;
}

// Mails a reset password; why, when it did not go out.
std::optional<std::string> mail_reset_password(Request &req, const db::Row &user,
                                               const std::string &password) {
  // The first administrator's account is made without an e-mail address.
  if (user.text("email").empty()) return std::string("Kontoen har ingen e-postadresse.");
  View vars{{"display_name", user.text("display_name")}};
  vars.set("username", user.text("username"));
  vars.set("password", password);
  vars.set("login_url", req.absolute_url("/login"));
  std::string body = render_mail(req, "user_reset_email.html", std::move(vars));
  try {
    email_sender::send_email(db::get_db(), user.text("email"), "Nytt passord til " + company_name(),
                             body);
  } catch (const MailError &e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

} // namespace

void users_list(Request &req, Response &res) { render_users(req, res, View(false)); }

void user_new(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string email = text::trim(req.field("email"));
  std::string role = req.has_field("role") ? req.field("role") : "Bruker";
  try {
    if (email.empty()) throw ValidationError("E-post må fylles ut.");
    // The password travels in the welcome mail, so it is good for the first sign-in only.
    user_auth::create_user(db, req.field("username"), req.field("display_name"),
                           req.field("password"), role, email, true);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return redirect(res, "/users");
  }
  auto created = db::query_one(db, "SELECT id, role FROM users WHERE username = ?",
                               {text::lower(text::trim(req.field("username")))});
  if (created)
    record(req, created->integer("id"), "Opprettet kontoen med rollen " + created->text("role"));
  req.flash("success", "Selgerkonto opprettet.");
  send_welcome(req, db, email);
  redirect(res, "/users");
}

void user_deactivate(Request &req, Response &res) {
  try {
    user_auth::set_user_active(db::get_db(), req.id(), false);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return redirect(res, "/users");
  }
  if (user_auth::find_user(db::get_db(), req.id())) record(req, req.id(), "Deaktiverte kontoen");
  req.flash("success", "Kontoen ble deaktivert.");
  redirect(res, "/users");
}

void user_edit(Request &req, Response &res) {
  auto user = target_user(req, res);
  if (!user) return;
  View v(*user);
  v.set("is_active", user->integer("active") == 1);
  // The first administrator of an older data folder has no address.
  v.set("has_email", !user->text("email").empty());
  v.set("is_locked", user_auth::is_locked(*user));
  v.set("failures", user->integer("failed_login_attempts"));
  v.set("has_failures", user->integer("failed_login_attempts") > 0);
  v.set("is_admin_role", user_auth::is_admin(user->text("role")));
  v.set("is_me", user->integer("id") == req.user_id());
  View vars{{"page_title", "Rediger " + user->text("display_name")}};
  vars.set("account", std::move(v));
  render(req, res, "user_edit.html", std::move(vars));
}

void user_update(Request &req, Response &res) {
  auto user = target_user(req, res);
  if (!user) return;
  std::string display_name = req.field("display_name");
  std::string email = req.field("email");
  std::string phone = req.field("phone");
  std::string role = req.field("role");
  std::string what = describe_edit(*user, display_name, email, phone, role);
  try {
    user_auth::update_user(db::get_db(), user->integer("id"), display_name, email, phone, role);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return redirect(res, "/users/" + user->text("id"));
  }
  if (!what.empty()) record(req, user->integer("id"), "Endret " + what);
  req.flash("success", "Endringene er lagret.");
  redirect(res, "/users");
}

void user_reset_password(Request &req, Response &res) {
  auto user = target_user(req, res);
  if (!user) return;
  std::string password = user_auth::generate_password();
  // A new password to be changed at the next sign-in; every open session of the account ends.
  user_auth::change_password(db::get_db(), user->integer("id"), password, true);
  record(req, user->integer("id"), "Tilbakestilte passordet");
  auto mail_error = mail_reset_password(req, *user, password);
  if (!mail_error) {
    req.flash("success", "Nytt passord er sendt til " + user->text("email") + ".");
    return redirect(res, "/users");
  }
  // Without mail the administrator passes the password on; it is shown on this answer only.
  View shown{{"password", password}};
  shown.set("name", name_of(*user));
  shown.set("mail_error", *mail_error);
  render_users(req, res, std::move(shown));
}

void user_unlock(Request &req, Response &res) {
  auto user = target_user(req, res);
  if (!user) return;
  user_auth::unlock_user(db::get_db(), user->integer("id"));
  record(req, user->integer("id"), "Låste opp kontoen");
  req.flash("success", "Kontoen er låst opp.");
  redirect(res, "/users");
}

void address_unblock(Request &req, Response &res) {
  std::string address = req.field("address");
  if (!signin_throttle::lift(address)) {
    req.flash("error", "Den adressen er ikke sperret.");
    return redirect(res, "/users");
  }
  record(req, 0, "Opphevet sperren for adressen " + address);
  req.flash("success", "Sperren for " + address + " er opphevet.");
  redirect(res, "/users");
}

void user_activate(Request &req, Response &res) {
  auto user = target_user(req, res);
  if (!user) return;
  user_auth::set_user_active(db::get_db(), user->integer("id"), true);
  record(req, user->integer("id"), "Aktiverte kontoen igjen");
  req.flash("success", "Kontoen er aktivert igjen.");
  redirect(res, "/users");
}

} // namespace varnik::web::pages
