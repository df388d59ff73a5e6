// Sign-in pages: the first administrator, signing in and out, and changing one's own password.
#include "services/errors.h"
#include "services/user_auth.h"
#include "web/pages.h"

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

void render_change_password(Request &req, Response &res) {
  render(req, res, "change_password.html", View{{"page_title", "Bytt passord"}});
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
    user_auth::_hash_password(password);
    user_auth::create_user(db, req.field("username"), req.field("display_name"), password,
                           "Administrator");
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
  std::optional<db::Row> user;
  try {
    user = user_auth::authenticate(db, req.field("username"), req.field("password"));
  } catch (const AccountLockedError &e) {
    req.flash("error", e.what());
    return render_login(req, res, std::nullopt);
  }
  if (!user) {
    req.flash("error", "Feil brukernavn eller passord.");
    return render_login(req, res, req.query("neste"));
  }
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
    user_auth::change_password(db::get_db(), user->integer("id"), req.field("password"), false);
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
    return render_change_password(req, res);
  }
  req.flash("success", "Passordet ble endret.");
  redirect(res, "/");
}

} // namespace varnik::web::pages
