#pragma once
// The one SQLite database of the program. The connection, rows and schema have headers of
// their own; this one adds key/value settings and named number sequences.

#include "storage/connection.h"
#include "storage/rows.h"
#include "storage/schema.h"

#include <SQLiteCpp/Transaction.h>
#include <optional>
#include <string>

namespace varnik::db {

// get_setting(db, key, default): the stored value (also when empty), or default without a row.
std::optional<std::string> get_setting(Connection &db, const std::string &key,
                                       std::optional<std::string> default_value = std::nullopt);
// set_setting(db, key, value): inserts or replaces the value; commits.
void set_setting(Connection &db, const std::string &key, const std::string &value);

// next_number(db, key, prefix, width): prefix and the sequence's next number, zero-padded to
// width digits; the number is used up once this returns.
std::string next_number(Connection &db, const std::string &sequence_key, const std::string &prefix,
                        int width = 4);

} // namespace varnik::db
