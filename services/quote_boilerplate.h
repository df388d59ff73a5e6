#pragma once
// Standard texts of quotes, stored under fixed keys; only their text is ever changed.

#include "storage/db.h"

#include <optional>
#include <string>

namespace varnik::quote_boilerplate {

// The key of the standard text shown with a house-type quote.
inline const std::string DEFAULT_GROUP_KEY = "hustype_standard";

// get_boilerplate(db, group_key): the key's text; empty text when no row has the key.
std::string get_boilerplate(db::Connection &db, const std::string &group_key = DEFAULT_GROUP_KEY);

// list_boilerplate(db): every text (group_key, body_text) ordered by group_key.
db::Rows list_boilerplate(db::Connection &db);

// save_boilerplate(db, group_key, body_text): sets an existing key's text, trimmed (no value
// gives empty text). Raises ValidationError for a key with no row.
void save_boilerplate(db::Connection &db, const std::string &group_key,
                      const std::optional<std::string> &body_text);

// insert_default_texts(db): writes the standard text of a new installation when none is stored.
void insert_default_texts(db::Connection &db);

} // namespace varnik::quote_boilerplate
