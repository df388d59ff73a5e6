#pragma once
// Where the data folder is and the database connections: one per request, taken on first use
// and kept for later requests.

#include "storage/rows.h"

#include <chrono>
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

// get_db(): this request's connection, a kept one or a new one, taken on first use.
// close_db(): ends the request's use of it: it is kept for a later request when no transaction
// is open (a few at most), closed otherwise (uncommitted writes are discarded); a no-op when
// none is taken. discard_db(): closes it without keeping it (after a failure).
// forget_kept_connections(): closes the kept connections, and those in use when their request
// ends: the database they opened is no longer the one in use (a restore replaced it).
Connection &get_db();
void close_db();
void discard_db();
void forget_kept_connections();
// ConnectionsHeldOff: while it lives, no connection is open on another thread and new ones wait
// (a thread that holds one already may open more, so that none waits for itself). Taking it closes
// the kept connections and waits at most wait for those in use to close; throws SQLite's "busy"
// error when they did not. A restore moves the database file within it.
class ConnectionsHeldOff {
public:
  explicit ConnectionsHeldOff(std::chrono::milliseconds wait);
  ~ConnectionsHeldOff();
  ConnectionsHeldOff(const ConnectionsHeldOff &) = delete;
  ConnectionsHeldOff &operator=(const ConnectionsHeldOff &) = delete;
};
// open_connection(): a new connection with foreign keys on and a busy timeout.
std::unique_ptr<Connection> open_connection();

// checkpoint(wait): writes the log (the -wal file) into the database file and empties it, so
// that the file alone holds every commit; waits at most wait for connections still reading or
// writing. Returns true when the log was emptied. Creates nothing when there is no database.
bool checkpoint(std::chrono::milliseconds wait);

// is_busy(e): true when e is SQLite's "database is locked/busy" error.
bool is_busy(const std::exception &e);

// What kind of storage failure e is: the database busy or locked, the disk full, the data folder
// or database read-only, the database damaged; none for anything else.
enum class StorageFault { none, busy, full, read_only, damaged };
StorageFault storage_fault(const std::exception &e);

} // namespace varnik::db
