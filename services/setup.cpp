/*
 * Fills the database with its standard data and works out which setup steps are still open.
 * init_data calls db::init_db before it opens the connection for the inserts. open_setup_steps
 * stores no progress but reads settings, users and products on each call, so a step goes when its
 * data exists and returns if that is removed.
 */
#include "services/setup.h"

#include "services/crm_intake.h"
#include "services/quote_boilerplate.h"
#include "storage/db.h"

namespace varnik::setup {

void init_data() {
  db::init_db();
  auto db = db::open_connection();
  // If either insert throws, the transaction rolls back on destruction and neither set is kept.
  SQLite::Transaction tx(*db);
  crm_intake::insert_default_option_groups(*db);
  quote_boilerplate::insert_default_texts(*db);
  tx.commit();
}

namespace {

// A value of only spaces, tabs or line breaks counts as not set.
bool has_setting(db::Connection &db, const char *key) {
  auto value = db::get_setting(db, key);
  return value && value->find_first_not_of(" \t\r\n") != std::string::npos;
}

bool any_row(db::Connection &db, const char *sql) { return db::query_one(db, sql).has_value(); }

} // namespace

std::vector<SetupStep> open_setup_steps(db::Connection &db) {
  std::vector<SetupStep> steps;
  if (!has_setting(db, "company_name"))
    steps.push_back({"company",
                     "Skriv inn firmaets navn og adresse, slik de skal stå på tilbudene.",
                     "/settings", "Firmaopplysninger"});
  if (!has_setting(db, "smtp_host"))
    steps.push_back({"mail", "Sett opp e-posttjeneren, så tilbud og varsler kan sendes.",
                     "/settings", "E-post"});
  // Deactivating the last user who is not an administrator opens this step again.
  if (!any_row(db, "SELECT 1 FROM users WHERE role <> 'Administrator' AND active = 1 LIMIT 1"))
    steps.push_back(
        {"sellers", "Legg til selgerne som skal bruke programmet.", "/users", "Brukere"});
  if (!any_row(db, "SELECT 1 FROM products LIMIT 1"))
    steps.push_back({"catalogue", "Legg inn eller importer produktkatalogen med priser.",
                     "/products", "Produkter"});
  if (!has_setting(db, "backup_folder"))
    steps.push_back({"backup", "Slå på automatisk sikkerhetskopi til en annen disk.",
                     "/settings/sikkerhetskopi", "Sikkerhetskopi"});
  return steps;
}

} // namespace varnik::setup
