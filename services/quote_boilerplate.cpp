/*
 * Keeps quote texts in one table with a row per key: insert_default_texts seeds the row,
 * get_boilerplate and list_boilerplate read the table, and save_boilerplate edits a row. Saving
 * only updates, so the seed has to run before a text can be saved.
 */
#include "services/quote_boilerplate.h"

#include "common/text.h"
#include "services/errors.h"

namespace varnik::quote_boilerplate {
namespace {

// The standard text of a new installation.
constexpr const char *kHustypeStandardText =
    "Frakt er inkludert i prisen. Isolasjon er ikke inkludert med mindre annet er avtalt. "
    "Alle priser er oppgitt inkl. mva. Tilbudet er gyldig i 30 dager fra tilbudsdato.";

} // namespace

std::string get_boilerplate(db::Connection &db, const std::string &group_key) {
  auto row =
      db::query_one(db, "SELECT body_text FROM quote_boilerplate WHERE group_key = ?", {group_key});
  return row ? row->text("body_text") : std::string();
}

db::Rows list_boilerplate(db::Connection &db) {
  return db::query(db, "SELECT group_key, body_text FROM quote_boilerplate ORDER BY group_key");
}

void save_boilerplate(db::Connection &db, const std::string &group_key,
                      const std::optional<std::string> &body_text) {
  // Rows come only from the seed: an unknown key is refused rather than created.
  int changed = db::execute(db, "UPDATE quote_boilerplate SET body_text = ? WHERE group_key = ?",
                            {text::trim(body_text.value_or("")), group_key});
  // SQLite counts the rows the WHERE matched, so saving an unchanged text still counts as one and
  // does not end here.
  if (changed == 0) throw ValidationError("Ukjent tekstblokk.");
}

void insert_default_texts(db::Connection &db) {
  // The conflict clause keeps a text that has been edited, so seeding again does no harm.
  db::execute(db,
              "INSERT INTO quote_boilerplate (group_key, body_text) VALUES (?, ?) "
              "ON CONFLICT(group_key) DO NOTHING",
              {DEFAULT_GROUP_KEY, kHustypeStandardText});
}

} // namespace varnik::quote_boilerplate
