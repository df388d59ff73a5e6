// User administration, for administrators: the account list with the new-account form, the
// creation of an account with its welcome e-mail, and deactivation.

#include "common/text.h"
#include "services/email_sender.h"
#include "services/errors.h"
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
  v.set("deactivate_path", "/users/" + user.text("id") + "/deactivate");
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

} // namespace

void users_list(Request &req, Response &res) {
  auto me = req.user();
  std::int64_t my_id = me ? me->integer("id") : 0;
  View rows = View::list();
  for (const auto &u : user_auth::list_users(db::get_db()))
    rows.push(user_row(u, my_id));
  View vars{{"page_title", "Brukere"}};
  vars.set("users", std::move(rows));
  render(req, res, "users.html", std::move(vars));
}

void user_new(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string email = text::trim(req.field("email"));
  std::string role = req.has_field("role") ? req.field("role") : "Bruker";
  try {
    if (email.empty())
      throw ValidationError("E-post må fylles ut.");
    // The password travels in the welcome mail, so it is good for the first sign-in only.
    user_auth::create_user(db, req.field("username"), req.field("display_name"),
                           req.field("password"), role, email, true);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return redirect(res, "/users");
  }
  req.flash("success", "Selgerkonto opprettet.");
  send_welcome(req, db, email);
  redirect(res, "/users");
}

void user_deactivate(Request &req, Response &res) {
  user_auth::set_user_active(db::get_db(), req.id(), false);
  req.flash("success", "Kontoen ble deaktivert.");
  redirect(res, "/users");
}

} // namespace varnik::web::pages
