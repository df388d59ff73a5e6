#include "services/setup.h"

#include "services/crm_intake.h"
#include "services/quote_boilerplate.h"
#include "storage/db.h"

namespace varnik::setup {

void init_data() {
  db::init_db();
  auto db = db::open_connection();
  SQLite::Transaction tx(*db);
  crm_intake::insert_default_option_groups(*db);
  quote_boilerplate::insert_default_texts(*db);
  tx.commit();
}

} // namespace varnik::setup
