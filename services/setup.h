#pragma once
// Getting a data folder ready for the program: the database's schema and the default rows that
// the services own.

namespace varnik::setup {

// init_data(): creates the data folder and the database, migrates it to the latest schema and
// writes the default rows that are missing (a row the administrator changed stays as it is).
void init_data();

} // namespace varnik::setup
