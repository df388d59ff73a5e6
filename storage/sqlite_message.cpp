/*
 * Turns an English SQLite error text into a Norwegian message. The text is trimmed, made valid
 * UTF-8 and compared in lower case with a fixed table; the first entry it starts with supplies the
 * Norwegian, and the cleaned original follows in brackets. A text that matches no entry is quoted
 * as SQLite's own.
 */
#include "storage/sqlite_message.h"

#include "common/ascii.h"
#include "common/text.h"

namespace varnik::sqlite_message {
namespace {

struct Meaning {
  // Has to be lower case: it is compared with a lower-cased text, so a capital here would never
  // match.
  std::string_view starts; // SQLite's text starts so (in lower case)
  std::string_view norwegian;
};

// SQLite's texts for its result codes (sqlite3ErrStr) and the longer ones it writes itself, the
// more particular before the general.
constexpr Meaning kMeanings[] = {
    {"malformed database schema",
     "beskrivelsen av tabellene i databasefilen er skadet, så innholdet kan ikke leses"},
    {"database disk image is malformed",
     "innholdet i databasefilen henger ikke sammen, for eksempel fordi filen er kuttet av eller "
     "delvis overskrevet"},
    {"file is not a database", "filen er ikke en database"},
    {"database table is locked", "en tabell i databasen er låst av en annen som bruker den"},
    {"database is locked", "databasen er låst av et annet program som bruker den"},
    {"disk i/o error", "disken svarte med en feil da filen skulle leses eller skrives"},
    {"unable to open database file", "databasefilen kan ikke åpnes"},
    {"attempt to write a readonly database", "databasefilen kan bare leses, ikke skrives"},
    {"database or disk is full", "disken er full"},
    {"access permission denied", "brukeren har ikke tilgang til filen"},
    {"authorization denied", "tilgangen ble nektet"},
    {"out of memory", "maskinen har ikke nok ledig minne"},
    {"locking protocol", "databasefilen kunne ikke låses"},
    {"no such table", "databasefilen mangler en tabell som Varnik CRM trenger"},
};

} // namespace

std::string in_norwegian(std::string_view detail) {
  std::string shown = text::to_valid_utf8(text::trim(detail));
  std::string lower = ascii::lower(shown);
  // Only the start has to match, so "no such table: customers" finds "no such table", and the
  // brackets keep the table's name.
  for (const auto &m : kMeanings)
    if (lower.starts_with(m.starts)) return std::string(m.norwegian) + " (" + shown + ")";
  return "SQLite meldte: «" + shown + "»";
}

} // namespace varnik::sqlite_message
