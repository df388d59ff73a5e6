// Sign-in pages: the first administrator, signing in and out, and changing one's own password.
#include "common/text.h"
#include "services/errors.h"
#include "services/signin_throttle.h"
#include "services/user_auth.h"
#include "storage/secrets_store.h"
#include "web/filters.h"
#include "web/pages.h"

#include <chrono>

namespace varnik::web::pages {
namespace {

bool is_post(Request &req) { return req.http.method == "POST"; }

void render_first_admin(Request &req, Response &res) {
  render(req, res, "first_admin.html",
         View{{"page_title", "Opprett administrator"},
              {"restore_action", "/forste-admin/gjenopprett"}});
}

void render_login(Request &req, Response &res, std::optional<std::string> neste) {
  View vars{{"page_title", "Logg inn"}, {"login_action", "/login"}};
  if (neste) {
    vars.set("neste", *neste);
    if (!neste->empty())
      vars.set("login_action", "/login?neste=" + httplib::detail::encode_query_param(*neste));
  }
  render(req, res, "login.html", std::move(vars));
}

// "Den åpnes igjen kl. 14:05." of a locked account.
std::string opens_again(std::chrono::system_clock::time_point until) {
  return "Den åpnes igjen " + at_clock(until) + ".";
}

// "Prøv igjen kl. 14:05." of an address that has failed too often.
std::string try_again_at(std::chrono::system_clock::time_point until) {
  return "Prøv igjen " + at_clock(until) + ".";
}

void render_change_password(Request &req, Response &res) {
  View vars{{"page_title", "Bytt passord"}};
  add_own_calendar(req, vars, "");
  render(req, res, "change_password.html", std::move(vars));
}

} // namespace

void first_admin(Request &req, Response &res) {
  auto &db = db::get_db();
  if (!user_auth::ensure_first_admin(db)) return redirect(res, "/login");
  if (!is_post(req)) return render_first_admin(req, res);
  try {
    // The page's own length test comes first, so a short password is the message even when the
    // names are empty too.
    std::string password = req.field("password");
    user_auth::require_password_length(password);
    // The administrator's address is where a new password goes when she forgets hers.
    std::string email = text::trim(req.field("email"));
    if (email.empty()) throw ValidationError("E-post må fylles ut.");
    // The key file is made with the first account, so that a data folder in use always shows
    // it: the start check then knows a database that lost its accounts from a new one.
    secrets_store::get_or_create_key();
    user_auth::create_user(db, req.field("username"), req.field("display_name"), password,
                           "Administrator", email);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return render_first_admin(req, res);
  }
  req.flash("success", "Administratorkonto opprettet. Logg inn.");
  redirect(res, "/login");
}

void login(Request &req, Response &res) {
  auto &db = db::get_db();
  if (user_auth::ensure_first_admin(db)) return redirect(res, "/forste-admin");
  if (!is_post(req)) return render_login(req, res, req.query("neste"));
  // Through a team server's proxy, one address may not try account after account. Straight on
  // this machine every request comes from loopback: the accounts' own locks are enough there.
  std::string address = req.forwarded_client();
  if (!address.empty()) {
    if (auto until = signin_throttle::blocked_until(address)) {
      req.flash("error",
                "For mange mislykkede innlogginger fra denne adressen. " + try_again_at(*until));
      return render_login(req, res, std::nullopt);
    }
  }
  std::optional<db::Row> user;
  try {
    user = user_auth::authenticate(db, req.field("username"), req.field("password"));
  } catch (const AccountLockedError &e) {
    if (!address.empty()) signin_throttle::note_failure(address);
    req.flash("error", std::string(e.what()) + " " + opens_again(e.locked_until));
    return render_login(req, res, std::nullopt);
  }
  if (!user) {
    if (!address.empty()) signin_throttle::note_failure(address);
    req.flash("error", "Feil brukernavn eller passord.");
    return render_login(req, res, req.query("neste"));
  }
  // The address's failures stay counted: a sign-in to one's own account between guesses at
  // others' must not start the count again.
  req.sign_in(user->integer("id"));
  if (user->integer("must_change_password") == 1) return redirect(res, "/bytt-passord");
  redirect(res, safe_next(req.field("neste")));
}

void logout(Request &req, Response &res) {
  req.sign_out();
  redirect(res, "/login");
}

void change_password(Request &req, Response &res) {
  auto user = req.user();
  if (!user) return redirect(res, "/login");
  if (!is_post(req)) return render_change_password(req, res);
  try {
    if (req.field("password") != req.field("password_confirm"))
      throw ValidationError("Passordene er ikke like.");
    auto &db = db::get_db();
    std::int64_t id = user->integer("id");
    if (!user_auth::check_current_password(db, id, req.field("current_password")))
      throw ValidationError("Nåværende passord er feil.");
    user_auth::change_password(db, id, req.field("password"), false);
    // Every session of the account has ended; this one carries on as a new one.
    req.sign_in(id);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return render_change_password(req, res);
  }
  req.flash("success", "Passordet ble endret.");
  redirect(res, "/");
}

} // namespace varnik::web::pages
