#pragma once
// Where the data folder is and the database connections: one per request, opened on first use.

#include "storage/rows.h"

#include <filesystem>
#include <memory>

namespace varnik::db {

// Data folder and file; fixed at first use from VARNIK_CRM_DATA_DIR or the build's base folder.
std::filesystem::path data_dir();
std::filesystem::path db_path();
// use_data_dir(path): points the program at another data folder (tests and benchmarks only).
void use_data_dir(const std::filesystem::path &path);

// prepare_data_dir(): creates the data folder when missing and keeps it private: the folder and
// everything in it lose any access for group and others (the folder 0700, files 0600), and files
// made from now on (the database, its log files, keys, customer files) are made so.
void prepare_data_dir();

// get_db(): this request's connection, opened on first use. close_db(): closes it (uncommitted
// writes are discarded); a no-op when none is open.
Connection &get_db();
void close_db();
// open_connection(): a new connection with foreign keys on and a busy timeout.
std::unique_ptr<Connection> open_connection();

// is_busy(e): true when e is SQLite's "database is locked/busy" error.
bool is_busy(const std::exception &e);

// What kind of storage failure e is: the database busy or locked, the disk full, the data folder
// or database read-only, the database damaged; none for anything else.
enum class StorageFault { none, busy, full, read_only, damaged };
StorageFault storage_fault(const std::exception &e);

} // namespace varnik::db
