#include "common/text.h"
#include "services/email_sender.h"
#include "storage/secrets_store.h"
#include "web/pages.h"

namespace varnik::web::pages {

namespace {

std::string stored(db::Connection &db, const std::string &key) {
  return db::get_setting(db, key).value_or("");
}

// The general settings form, filled from the store. The password never comes back to the page.
View general_settings_view(db::Connection &db) {
  std::string port = stored(db, "smtp_port");
  if (port.empty()) port = std::to_string(email_sender::DEFAULT_PORT);
  bool use_tls = stored(db, "smtp_use_tls") == "1";
  bool implicit_tls = email_sender::parse_port(port) == email_sender::IMPLICIT_TLS_PORT;
  return View{
      {"page_title", "Innstillinger"},
      {"company_name", stored(db, "company_name")},
      {"smtp_host", stored(db, "smtp_host")},
      {"smtp_port", port},
      {"smtp_username", stored(db, "smtp_username")},
      {"smtp_use_tls", use_tls},
      {"smtp_from_name", stored(db, "smtp_from_name")},
      // Without TLS the login, password included, crosses the network in clear.
      {"password_in_clear", !use_tls && !implicit_tls},
  };
}

void save_general_settings(Request &req, db::Connection &db) {
  db::set_setting(db, "company_name", text::trim(req.field("company_name")));
  db::set_setting(db, "smtp_host", text::trim(req.field("smtp_host")));
  db::set_setting(db, "smtp_port",
                  req.has_field("smtp_port") ? text::trim(req.field("smtp_port")) : "587");
  db::set_setting(db, "smtp_username", text::trim(req.field("smtp_username")));
  db::set_setting(db, "smtp_use_tls", req.field("smtp_use_tls") == "1" ? "1" : "0");
  db::set_setting(db, "smtp_from_name", text::trim(req.field("smtp_from_name")));
  // Passwords are taken exactly as typed; an empty field keeps the stored one.
  std::string password = req.field("smtp_password");
  if (!password.empty())
    secrets_store::set_encrypted_setting(db, "smtp_password_encrypted", password);
}

} // namespace

void settings_general(Request &req, Response &res) {
  auto &db = db::get_db();
  if (req.http.method == "POST") {
    save_general_settings(req, db);
    flash("success", "Innstillingene ble lagret.");
    redirect(res, "/settings");
    return;
  }
  render(res, "settings.html", general_settings_view(db));
}

void settings_intake(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void settings_boilerplate(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
