#include "common/text.h"
#include "services/crm_intake.h"
#include "services/email_sender.h"
#include "services/errors.h"
#include "services/letterhead.h"
#include "services/morning_mail.h"
#include "services/quote_boilerplate.h"
#include "storage/secrets_store.h"
#include "web/pages.h"

#include <algorithm>

namespace varnik::web::pages {

namespace {

std::string stored(db::Connection &db, const std::string &key) {
  return db::get_setting(db, key).value_or("");
}

// How the stored account will send: with a login, or through a relay that takes the office's
// mail without one.
std::string mail_login_text(db::Connection &db) {
  std::string user = stored(db, "smtp_username");
  if (!user.empty())
    return "E-posten sendes med innlogging som «" + user + "» (SMTP-pålogging med passord).";
  if (stored(db, "smtp_from_address").empty())
    return "Fyll ut brukernavn og passord, eller bare avsenderadresse hvis SMTP-serveren tar imot "
           "e-post fra kontoret uten innlogging.";
  return "Brukernavnet er tomt: e-posten sendes uten innlogging, gjennom en SMTP-server som "
         "godtar e-post fra kontorets nettverk. Et lagret passord brukes ikke.";
}

// The general settings form, filled from the store. The password never comes back to the page.
View general_settings_view(db::Connection &db) {
  std::string port = stored(db, "smtp_port");
  if (port.empty()) port = std::to_string(email_sender::DEFAULT_PORT);
  bool use_tls = stored(db, "smtp_use_tls") == "1";
  bool implicit_tls = email_sender::parse_port(port) == email_sender::IMPLICIT_TLS_PORT;
  bool logs_in = !stored(db, "smtp_username").empty();
  return View{
      {"page_title", "Innstillinger"},
      {"company_name", stored(db, "company_name")},
      {"smtp_host", stored(db, "smtp_host")},
      {"smtp_port", port},
      {"smtp_username", stored(db, "smtp_username")},
      {"smtp_use_tls", use_tls},
      {"smtp_from_name", stored(db, "smtp_from_name")},
      {"smtp_from_address", stored(db, "smtp_from_address")},
      {"letterhead_address", stored(db, "letterhead_address")},
      {"letterhead_org_no", stored(db, "letterhead_org_no")},
      {"letterhead_phone", stored(db, "letterhead_phone")},
      {"letterhead_email", stored(db, "letterhead_email")},
      {"letterhead_bank_account", stored(db, "letterhead_bank_account")},
      {"has_logo", letterhead::has_logo(db)},
      // Stored as checked PNG in base64, small enough to show inline.
      {"logo_base64", stored(db, letterhead::LOGO_KEY)},
      {"mail_login_text", mail_login_text(db)},
      // Without TLS the login, password included, crosses the network in clear.
      {"password_in_clear", logs_in && !use_tls && !implicit_tls},
      {"mail_in_clear", !logs_in && !use_tls && !implicit_tls},
      {"morning_mail_time", morning_mail::send_time(db)},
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
  // Fields this form did not always have: a post without them leaves what is stored.
  if (req.has_field("smtp_from_address"))
    db::set_setting(db, "smtp_from_address", text::trim(req.field("smtp_from_address")));
  for (const char *key : letterhead::TEXT_KEYS)
    if (req.has_field(key)) db::set_setting(db, key, text::trim(req.field(key)));
  // Passwords are taken exactly as typed; an empty field keeps the stored one.
  std::string password = req.field("smtp_password");
  if (!password.empty())
    secrets_store::set_encrypted_setting(db, "smtp_password_encrypted", password);
}

// The logo: a new picture replaces the stored one, the box removes it. A picture that is
// refused leaves the stored logo as it was.
void save_logo(Request &req, db::Connection &db) {
  if (req.field("remove_logo") == "1") letterhead::remove_logo(db);
  const UploadedFile *file = req.file("letterhead_logo");
  if (!file || file->size == 0) return;
  try {
    if (file->too_large()) throw ValidationError("Logoen er for stor.");
    letterhead::save_logo(db, file->content);
  } catch (const ValidationError &e) {
    req.flash("error", std::string("Logoen ble ikke lagret: ") + e.what());
  }
}

// A time that is no clock time keeps the stored one; the rest of the form is saved.
void save_morning_mail_time(Request &req, db::Connection &db) {
  if (!req.has_field("morning_mail_time")) return;
  try {
    morning_mail::set_send_time(db, req.field("morning_mail_time"));
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
}

// The body of the test mail: says where it came from, and that the settings work.
std::string test_mail_body(const std::string &company) {
  std::string name = text::html_escape(company);
  return "<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\"></head><body>"
         "<p>Dette er en testmail fra " +
         name +
         ".</p>"
         "<p>Når du leser den, virker e-postoppsettet.</p></body></html>";
}

} // namespace

void settings_testmail(Request &req, Response &res) {
  std::string to_address = text::trim(req.field("test_to"));
  if (to_address.empty()) {
    req.flash("error", "Skriv inn en e-postadresse.");
    return redirect(res, "/settings");
  }
  try {
    std::string answer = email_sender::send_email(
        db::get_db(), to_address, "Testmail fra " + company_name(), test_mail_body(company_name()));
    req.flash("success", "Testmailen ble sendt til " + to_address + ". Serveren svarte: " + answer);
  } catch (const EmailNotConfigured &) {
    // The general message sends the user to this very page.
    req.flash("error", "Testmailen ble ikke sendt: fyll ut SMTP-server og brukernavn, eller "
                       "avsenderadresse for en server uten innlogging, og lagre først.");
  } catch (const MailError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/settings");
}

void settings_general(Request &req, Response &res) {
  auto &db = db::get_db();
  if (req.http.method == "POST") {
    save_general_settings(req, db);
    save_logo(req, db);
    save_morning_mail_time(req, db);
    req.flash("success", "Innstillingene ble lagret.");
    redirect(res, "/settings");
    return;
  }
  render(req, res, "settings.html", general_settings_view(db));
}

// The editable texts of the first conversation and of quotes, as the text settings page shows
// them.
namespace {

View option_group_view(const crm_intake::OptionGroup &g) {
  View v = option_group_record(g);
  v.set("has_options", !g.options_list.empty());
  v.set("choice_kind", g.multi_select == 0 ? "Ett svar kan velges" : "Flere svar kan velges");
  return v;
}

View option_groups_view(const std::vector<crm_intake::OptionGroup> &groups) {
  View list = View::list();
  for (const auto &g : groups) list.push(option_group_view(g));
  return list;
}

// The groups under the form's section titles, in form order: several groups of different
// sections share a sort_order, so sort_order alone would mix the sections.
View group_sections_view(const std::vector<crm_intake::OptionGroup> &groups) {
  View sections = View::list();
  for (const auto &[number, title] : crm_intake::SECTIONS) {
    View in_section = View::list();
    for (const auto &g : groups)
      if (g.section_no == number) in_section.push(option_group_view(g));
    if (in_section.items().empty()) continue;
    sections.push(View{{"number", number}, {"title", title}, {"groups", in_section}});
  }
  return sections;
}

View boilerplate_view(const db::Rows &rows) {
  View list = View::list();
  for (const auto &row : rows) {
    View v(row);
    bool house_type = row.text("group_key") == quote_boilerplate::DEFAULT_GROUP_KEY;
    v.set("title", house_type ? "Standardtekst for hustype-tilbud" : row.text("group_key"));
    v.set("hint", house_type ? "Vises på tilbud med én linje av en hustype: hva prisen "
                               "inkluderer og hvor lenge tilbudet gjelder."
                             : "Standardtekst for tilbud.");
    list.push(v);
  }
  return list;
}

} // namespace

namespace {

void show_texts_page(Request &req, Response &res, db::Connection &db,
                     const std::vector<crm_intake::OptionGroup> &groups) {
  render(req, res, "settings_intake.html",
         View{{"page_title", "Tekster"},
              {"groups", option_groups_view(groups)},
              {"group_sections", group_sections_view(groups)},
              {"boilerplate", boilerplate_view(quote_boilerplate::list_boilerplate(db))}});
}

// The groups as posted by the page's one form (every group's key, label and options, in order),
// laid over the stored groups; an empty list when the post does not hold one value of each per
// group, or names a group twice.
std::vector<crm_intake::OptionGroup> posted_groups(Request &req,
                                                   std::vector<crm_intake::OptionGroup> stored) {
  auto keys = req.fields("group_key");
  auto labels = req.fields("prompt_label");
  auto options = req.fields("options");
  if (labels.size() != keys.size() || options.size() != keys.size()) return {};
  std::vector<crm_intake::OptionGroup> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const auto &g) { return g.group_key == keys[i]; });
    crm_intake::OptionGroup g;
    if (it != stored.end()) g = *it;
    g.group_key = keys[i];
    g.prompt_label = labels[i];
    // A text area posts its line breaks as CR LF; options are kept one per LF line.
    g.options = text::replace_all(options[i], "\r\n", "\n");
    g.options_list = crm_intake::split_options(g.options);
    out.push_back(std::move(g));
  }
  return out;
}

bool same_text(const crm_intake::OptionGroup &stored, const crm_intake::OptionGroup &posted) {
  return stored.prompt_label == text::trim(posted.prompt_label) &&
         stored.options == text::trim(posted.options);
}

// Saves every changed group of the page's one form in one go: all of them, or none when one is
// refused, and then the page comes back with everything as typed.
void save_all_groups(Request &req, Response &res, db::Connection &db) {
  auto stored = crm_intake::list_option_groups(db);
  auto posted = posted_groups(req, stored);
  if (posted.empty()) {
    req.flash("error", "Skjemaet kom ikke helt fram. Ingenting ble lagret.");
    return redirect(res, "/settings/intake");
  }
  int saved = 0;
  try {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto &g : posted) {
      auto before = std::find_if(stored.begin(), stored.end(),
                                 [&](const auto &s) { return s.group_key == g.group_key; });
      if (before != stored.end() && same_text(*before, g)) continue;
      crm_intake::save_option_group(db, g.group_key, g.prompt_label, g.options);
      ++saved;
    }
    tx.commit();
  } catch (const ValidationError &e) {
    req.flash("error", std::string(e.what()) + " Ingen av endringene ble lagret.");
    return show_texts_page(req, res, db, posted);
  }
  if (saved == 0)
    req.flash("success", "Ingen endringer å lagre.");
  else if (saved == 1)
    req.flash("success", "Teksten ble lagret.");
  else
    req.flash("success", std::to_string(saved) + " tekster ble lagret.");
  redirect(res, "/settings/intake");
}

} // namespace

void settings_intake(Request &req, Response &res) {
  auto &db = db::get_db();
  if (req.http.method == "POST") {
    if (req.fields("group_key").size() > 1) return save_all_groups(req, res, db);
    try {
      crm_intake::save_option_group(db, req.field("group_key"), req.field("prompt_label"),
                                    req.field("options"));
      req.flash("success", "Teksten ble lagret.");
    } catch (const ValidationError &e) {
      req.flash("error", e.what());
    }
    return redirect(res, "/settings/intake");
  }
  show_texts_page(req, res, db, crm_intake::list_option_groups(db));
}

void settings_boilerplate(Request &req, Response &res) {
  try {
    quote_boilerplate::save_boilerplate(db::get_db(), req.field("group_key"),
                                        req.field("body_text"));
    req.flash("success", "Standardteksten ble lagret.");
  } catch (const ValidationError &e) {
    req.flash("error", e.what());
  }
  redirect(res, "/settings/intake");
}

} // namespace varnik::web::pages
