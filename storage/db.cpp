/*
 * Keeps key/value settings and named number sequences as rows in SQLite, reached through the
 * caller's connection. Nothing is cached here, so what a call sees or leaves behind follows that
 * connection's transaction.
 */
#include "storage/db.h"

#include <sqlite3.h>

namespace varnik::db {

std::optional<std::string> get_setting(Connection &db, const std::string &key,
                                       std::optional<std::string> default_value) {
  auto row = query_one(db, "SELECT value FROM app_setting WHERE key = ?", {key});
  if (!row) return default_value;
  return row->text("value");
}

void set_setting(Connection &db, const std::string &key, const std::string &value) {
  execute(db,
          "INSERT INTO app_setting (key, value) VALUES (?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          {key, value});
}

std::string next_number(Connection &db, const std::string &sequence_key, const std::string &prefix,
                        int width) {
  // The insert takes the write lock even when the row exists, so a second caller waits here
  // until the first has committed and never sees the same number.
  bool own_transaction = sqlite3_get_autocommit(db.getHandle()) != 0;
  // SQLite does not nest BEGIN, so a transaction is opened only in autocommit mode. Otherwise the
  // number joins the caller's transaction and is rolled back with it.
  std::optional<SQLite::Transaction> tx;
  if (own_transaction) tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
  execute(db,
          "INSERT INTO number_sequences (sequence_key, next_value) VALUES (?, 1) "
          "ON CONFLICT(sequence_key) DO NOTHING",
          {sequence_key});
  auto row = query_one(db, "SELECT next_value FROM number_sequences WHERE sequence_key = ?",
                       {sequence_key});
  std::int64_t number = row->integer("next_value");
  execute(db, "UPDATE number_sequences SET next_value = next_value + 1 WHERE sequence_key = ?",
          {sequence_key});
  if (tx) tx->commit();
  // The width is a minimum: with width 4, 7 becomes "0007" and 12345 keeps its five digits.
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return prefix + digits;
}

} // namespace varnik::db
