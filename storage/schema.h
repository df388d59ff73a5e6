#pragma once
// The database's schema: an ordered list of migration steps, counted in SQLite's user_version.

#include "storage/rows.h"

namespace varnik::db {

// schema_version(db): the last migration step applied to db (0 for a new or uncounted file).
int schema_version(Connection &db);
// latest_schema_version(): the step this program brings every file to.
int latest_schema_version();

// migrate(db, up_to): applies the missing steps, each in one transaction with the version it
// reaches, up to up_to (all steps when 0). Raises std::runtime_error for a file whose version
// is newer than this program's.
void migrate(Connection &db, int up_to = 0);

// init_db(): creates the data folder and the database file, and brings its schema up to date.
void init_db();

} // namespace varnik::db
