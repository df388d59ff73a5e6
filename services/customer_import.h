#pragma once
// Customers brought in from the spreadsheet a firm already keeps: a CSV file (comma or
// semicolon, UTF-8 with or without a byte-order mark, or Windows-1252) or the first sheet of an
// .xlsx workbook. The file is kept and shown row by row before anything is stored: new
// customers, rows that look like customers already registered (the register's duplicate rule,
// see customers::duplicate_keys) or like a row further up in the file, and rows that cannot be
// imported, each with its cause. Confirming stores every chosen row in one transaction.

#include "services/import_file.h"
#include "storage/db.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnik::customer_import {

using ImportFile = import_file::ImportFile;

// A customer's seven fields as a row gives them, trimmed.
struct CustomerValues {
  std::string name, phone, email, address, postal_code, city, notes;
};

// What a row of the file is.
enum class Kind {
  create,            // a new customer
  duplicate,         // likely a customer already registered
  duplicate_in_file, // likely the same customer as a row further up
  error,             // cannot be imported
};

// What confirming does with a row: register it as a new customer, write its non-empty fields
// over the registered customer it resembles, or leave it out.
enum class Action { create, update, skip };

// The actions a row of that kind may be given, its default first (an error row has none).
std::vector<Action> actions_for(Kind kind);
// action_name(action) / action_of_name(name): "ny", "oppdater", "hopp_over" as stored and posted.
std::string action_name(Action action);
std::optional<Action> action_of_name(const std::string &name);

struct ImportRow {
  int number = 0; // the row's number in the file or sheet (the header's is 1 in most files)
  Kind kind = Kind::error;
  std::string message; // an error row's cause
  CustomerValues values;
  std::string seller_text;               // the seller column as written
  std::optional<std::int64_t> seller_id; // the seller it names, when it names exactly one
  std::string seller_note;               // why a seller written in the row gives no seller
  std::vector<std::int64_t> matches;     // a duplicate's registered customers, oldest first
  int same_as_row = 0;                   // a duplicate in the file: the row it repeats
};

// Whose customers the new ones become.
enum class SellerMode {
  from_file, // the seller column, matched by user name or display name
  one,       // one seller for all
  none,      // unassigned
};

// seller_mode_name(mode) / seller_mode_of_name(name): "fil", "en", "ingen" as stored and posted.
std::string seller_mode_name(SellerMode mode);
std::optional<SellerMode> seller_mode_of_name(const std::string &name);

// The choices made on the preview.
struct Choices {
  std::optional<SellerMode> seller_mode; // no value: from the file when it has a seller column
  std::int64_t seller_id = 0;            // SellerMode::one
  Action duplicates = Action::skip;      // every duplicate of a registered customer
  std::map<int, Action> rows;            // a row's own choice, by row number
};

// An import file read and held against the register and the sellers; nothing stored.
struct ImportPlan {
  std::vector<ImportRow> rows;              // in file order, errors included
  std::vector<std::string> ignored_columns; // header names no field is read from, as written
  bool has_seller_column = false;
  bool read_as_windows_1252 = false;
  bool xlsx = false;
  int creates = 0, duplicates = 0, duplicates_in_file = 0, errors = 0;
  int unknown_sellers = 0; // rows whose seller column names no active seller, or several
};

// seller_mode(plan, choices): the mode in force.
SellerMode seller_mode(const ImportPlan &plan, const Choices &choices);
// action(row, choices): what confirming does with the row (skip for an error row).
Action action(const ImportRow &row, const Choices &choices);

// check_import_file(file): raises ValidationError when there is no file or its name is empty.
void check_import_file(const std::optional<ImportFile> &file);

// plan_import(db, content): what importing the bytes would do. Raises ValidationError when the
// file cannot be read, is empty, or has no header row naming a name column.
ImportPlan plan_import(db::Connection &db, std::string_view content);

// What confirming did.
struct ImportResult {
  int created = 0;   // new customers
  int updated = 0;   // registered customers whose fields changed
  int unchanged = 0; // rows chosen for update that changed nothing
  int skipped = 0;   // duplicates left out
  int errors = 0;    // rows that could not be imported
  // The new customers of each seller, in file order; sellers by id.
  std::map<std::int64_t, std::vector<std::int64_t>> given;
};

// apply_import(db, plan, choices, file_name, by_user_id): stores the chosen rows in one
// transaction; each customer created or changed notes "Importert fra {file_name}" in its history,
// and each new customer with a seller that it was given to the seller. A row chosen for update
// whose non-empty fields all equal the customer's changes nothing and notes nothing. Raises
// ValidationError, storing nothing, when one seller for all is chosen and is no active seller.
ImportResult apply_import(db::Connection &db, const ImportPlan &plan, const Choices &choices,
                          const std::string &file_name, std::int64_t by_user_id);

// A file kept between its upload and the decision to import it or not.
struct StoredImport {
  std::int64_t id = 0;
  std::string file_name;
  std::string content;
  Choices choices;
};

// store_import(db, user_id, file): reads the file (raising as plan_import does) and keeps it for
// its uploader; returns its id. Files kept longer than a day are dropped on the way.
std::int64_t store_import(db::Connection &db, std::int64_t user_id, const ImportFile &file);
// stored_import(db, id, user_id): the uploader's kept file with its choices, or no value.
std::optional<StoredImport> stored_import(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id);
// save_choices(db, id, choices): keeps the preview's choices with the file; a row's own choice
// replaces the one saved before.
void save_choices(db::Connection &db, std::int64_t id, const Choices &choices);
// import_stored(db, id, user_id): plans the uploader's kept file against the register as it is
// now, applies it with its saved choices and forgets the file, all in one transaction; no value
// when there is no such file (already imported, cancelled or expired). Raises as apply_import.
std::optional<ImportResult> import_stored(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id);
// drop_import(db, id): forgets a kept file and its choices.
void drop_import(db::Connection &db, std::int64_t id);

} // namespace varnik::customer_import
