/*
 * Turns the bytes of a CSV or Excel file into a plan of customer rows, each sorted as new, a
 * duplicate or an error, and carries the plan out on the register. read_table gives both formats
 * one shape, find_columns maps the header to fields, and plan_import compares every row with the
 * register, the sellers and the earlier rows without writing anything. apply_rows then writes
 * through Writer and needs its caller to hold the write lock. Between requests the file itself is
 * stored, not the plan: import_stored plans again inside the writing transaction, so the rows are
 * judged against the register as it is at that moment.
 */
#include "services/customer_import.h"

#include "common/text.h"
#include "services/crm_assignment.h"
#include "services/csv_reader.h"
#include "services/customer_history.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/xlsx_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <sqlite3.h>
#include <unordered_map>

namespace varnik::customer_import {
namespace {

// kNameMissing and kStoppedReading mark one row of the plan; the others are thrown as a
// ValidationError and refuse the whole import.
constexpr const char *kChooseFile = "Velg en CSV- eller Excel-fil.";
constexpr const char *kEmptyFile = "Filen er tom.";
constexpr const char *kEmptySheet = "Det første arket i Excel-filen er tomt.";
constexpr const char *kNoRows = "Filen har ingen rader under overskriften.";
constexpr const char *kOldExcel = "Eldre Excel-filer (.xls) kan ikke leses. Åpne filen i "
                                  "regnearket og lagre den som Excel-arbeidsbok (.xlsx) eller CSV.";
constexpr const char *kNoHeader =
    "Første rad i filen må være en overskrift som navngir kolonnene, for eksempel «navn», "
    "«telefon», «e-post», «adresse», «postnr» og «poststed». Fant ingen slike kolonnenavn.";
constexpr const char *kNoNameColumn =
    "Filen har ingen kolonne for navnet. Kall den «navn», eller del navnet i «fornavn» og "
    "«etternavn».";
constexpr const char *kNameMissing = "Navn mangler.";
constexpr const char *kStoppedReading =
    "Linjeskiftet her kan ikke leses (CR uten LF). Radene herfra er ikke med: lagre filen på nytt "
    "med vanlige linjeskift.";
constexpr const char *kSellerGone = "Selgeren finnes ikke.";

// ---- The file as a table ------------------------------------------------------------------

struct Table {
  // The shape both formats are read into. Only read_csv sets stopped_at, local_form and
  // windows_1252; for a workbook they keep their defaults.
  std::vector<std::string> header;
  std::vector<csv_reader::Row> rows;
  std::optional<int> stopped_at;
  bool local_form = false; // a semicolon file, as spreadsheets in Norwegian settings save it
  bool windows_1252 = false;
  bool xlsx = false;
};

// substr cuts the count to what there is, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A row without any field counts as blank too.
bool all_blank(const std::vector<std::string> &fields) {
  for (const auto &f : fields)
    if (!blank(f)) return false;
  return true;
}

// The first row the reader returns is the header, and the others keep the number the reader gave
// them. A sheet with nothing but a header passes here and is refused by plan_import with kNoRows.
Table read_xlsx(std::string_view content) {
  Table table;
  table.xlsx = true;
  auto rows = xlsx_reader::first_sheet(content);
  if (rows.empty()) throw ValidationError(kEmptySheet);
  table.header = std::move(rows.front().cells);
  for (std::size_t i = 1; i < rows.size(); ++i)
    table.rows.push_back({rows[i].number, std::move(rows[i].cells)});
  return table;
}

Table read_csv(std::string_view content) {
  auto decoded = import_file::import_text(content);
  std::string_view text = decoded.text;
  // The byte-order mark is taken off this view only, so that a file of a mark and blanks counts as
  // empty. csv_reader gets the whole decoded text and drops the mark itself.
  if (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (blank(text)) throw ValidationError(kEmptyFile);
  auto csv = csv_reader::read_csv(decoded.text);
  Table table;
  table.windows_1252 = decoded.windows_1252;
  // A header "navn;telefon" splits into two fields by semicolon and one by comma, so local_form is
  // true. A header of a single column ties at one each, which gives the comma and false.
  table.local_form = csv.separator == ';';
  table.header = std::move(csv.header);
  table.rows = std::move(csv.rows);
  table.stopped_at = csv.stopped_at;
  return table;
}

// The content decides the format, not the file name. CSV has no signature to test for, so it takes
// whatever the earlier tests let through and has to come last.
Table read_table(std::string_view content) {
  if (content.empty()) throw ValidationError(kEmptyFile);
  if (starts_with(content, "\xD0\xCF\x11\xE0")) throw ValidationError(kOldExcel);
  if (xlsx_reader::looks_like_xlsx(content)) return read_xlsx(content);
  return read_csv(content);
}

// ---- Columns -------------------------------------------------------------------------------

enum Field {
  // The values are used as indexes into Columns::at, so they run from 0 without gaps. A new field
  // goes before kFieldCount, which is the size of that array and no field.
  kName,
  kFirstName,
  kLastName,
  kPhone,
  kEmail,
  kAddress,
  kPostalCode,
  kCity,
  kNotes,
  kSeller,
  kSource,
  kNumber,
  kFieldCount
};

// The names a column of each field goes by, written as header_key writes them. Spreadsheets
// from other programs name them in many ways; these are the usual Norwegian ones, their
// abbreviations and the English ones.
const std::unordered_map<std::string, Field> &known_columns() {
  // Built on the first call and shared by all later ones; the initialization of a local static is
  // done once even when threads race for it.
  static const std::unordered_map<std::string, Field> names = [] {
    std::unordered_map<std::string, Field> m;
    auto add = [&](Field f, std::initializer_list<const char *> keys) {
      // emplace keeps the first entry, so a key listed under two fields would stay with the one
      // added first. A key containing a capital, a hyphen or a space could never be found, since
      // header_key drops those.
      for (const char *k : keys) m.emplace(k, f);
    };
    add(kName, {"navn", "kundenavn", "fulltnavn", "kunde", "name", "fullname"});
    add(kFirstName, {"fornavn", "firstname"});
    add(kLastName, {"etternavn", "lastname", "surname"});
    add(kPhone, {"telefon", "telefonnummer", "telefonnr", "tlf", "tlfnr", "mobil", "mobilnummer",
                 "mobilnr", "mobiltelefon", "mob", "phone", "mobile"});
    add(kEmail, {"epost", "epostadresse", "email", "emailadresse", "mail", "eadresse"});
    add(kAddress, {"adresse", "gateadresse", "postadresse", "besoksadresse", "address"});
    add(kPostalCode, {"postnr", "postnummer", "postkode", "zip", "postalcode"});
    add(kCity, {"poststed", "sted", "by", "city"});
    add(kNotes, {"notater", "notat", "merknad", "merknader", "kommentar", "kommentarer", "notes"});
    add(kSeller, {"selger", "kundeansvarlig", "ansvarlig", "seller"});
    add(kSource, {"kilde", "source"});
    add(kNumber, {"kundenr", "kundenummer"});
    return m;
  }();
  return names;
}

// A header name as the columns are known: import_file::column_key with only its letters and
// digits, so "E-post", "e_post" and "Postnr." name what "epost" and "postnr" do.
std::string header_key(const std::string &name) {
  std::string key;
  // Whatever column_key leaves outside a to z and 0 to 9 is dropped. When nothing remains the key
  // is empty, which known_columns does not hold, so the column counts as unknown.
  for (char c : import_file::column_key(name))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  return key;
}

// The positions in at are those of the header and serve for the fields of each row as well.
// any_known separates a real header from a first row that is already data.
struct Columns {
  std::array<std::vector<std::size_t>, kFieldCount> at; // every column of each field, in order
  std::vector<std::string> ignored;
  bool any_known = false;
  bool has(Field f) const { return !at[f].empty(); }
};

// The header "Navn;Mobil;Farge;Telefon" gives kName {0}, kPhone {1, 3} and ignored {"Farge"}. The
// order within a field matters, because RowReader::field prefers the leftmost column that has a
// value. A column with a blank header is passed over without being listed.
Columns find_columns(const std::vector<std::string> &header) {
  Columns c;
  for (std::size_t i = 0; i < header.size(); ++i) {
    auto known = known_columns().find(header_key(header[i]));
    if (known == known_columns().end()) {
      if (!blank(header[i])) c.ignored.push_back(text::trim(header[i]));
      continue;
    }
    c.at[known->second].push_back(i);
    c.any_known = true;
  }
  return c;
}

// ---- Rows ------------------------------------------------------------------------------------

// A row's values as the columns give them.
class RowReader {
public:
  RowReader(const Columns &columns, const std::vector<std::string> &header, bool local_form)
      : columns_(columns), header_(header), local_form_(local_form) {}

  // The field's first non-empty column. Another of its columns that says something else goes
  // into the notes under its own header ("Mobil: 900 00 000"), so nothing of the row is lost.
  std::string field(const csv_reader::Row &row, Field f, std::vector<std::string> &more) const {
    // With the columns Poststed, By and Sted holding "Oslo", "Bergen" and "Oslo", the value is
    // "Oslo", more gets "By: Bergen" and the third cell is skipped as a repeat. Cells are compared
    // as exact text, so two spellings of one phone number are both kept.
    std::string value;
    for (std::size_t column : columns_.at[f]) {
      std::string cell = this->cell(row, column);
      if (cell.empty() || cell == value) continue;
      if (value.empty())
        value = std::move(cell);
      else
        more.push_back(f == kNotes ? cell : text::trim(header_[column]) + ": " + cell);
    }
    return value;
  }

  // All fields share one list, more, so the order of the calls below is the order of the extra
  // lines in the notes. The seller is handed back as written; plan_import looks it up.
  CustomerValues values(const csv_reader::Row &row, std::string &seller) const {
    std::vector<std::string> more;
    CustomerValues v;
    v.name = field(row, kName, more);
    // The two name columns are read only when no name column has a value. With just a first name
    // the sum ends in a space, which trim removes; with neither, the name stays empty and
    // plan_import makes the row an error.
    if (v.name.empty())
      v.name = text::trim(field(row, kFirstName, more) + " " + field(row, kLastName, more));
    v.phone = field(row, kPhone, more);
    v.email = field(row, kEmail, more);
    v.address = field(row, kAddress, more);
    v.postal_code = field(row, kPostalCode, more);
    v.city = field(row, kCity, more);
    v.notes = field(row, kNotes, more);
    seller = field(row, kSeller, more);
    // Customers have no column for where they came from: it goes with the notes.
    if (std::string source = field(row, kSource, more); !source.empty())
      more.push_back("Kilde: " + source);
    // This runs last, when more is complete. Notes "Ring" with more holding "By: Bergen" and
    // "Kilde: Messe" become three lines in that order; without notes of its own the text starts at
    // the first extra line, with no line break before it.
    for (const auto &line : more) v.notes += (v.notes.empty() ? "" : "\n") + line;
    return v;
  }

  // The number only helps Register::matches find a customer and is not stored, so a second number
  // column is dropped with the local list instead of going to the notes.
  std::string number(const csv_reader::Row &row) const {
    std::vector<std::string> more;
    return field(row, kNumber, more);
  }

private:
  // A row may be shorter than the header, and its missing cells read as empty. Fields beyond the
  // header have no column pointing at them and are never asked for.
  std::string cell(const csv_reader::Row &row, std::size_t column) const {
    if (column >= row.fields.size()) return "";
    return import_file::unguarded(text::trim(row.fields[column]), local_form_);
  }

  // References, not copies: the columns and the header must outlive the reader, as they do in
  // plan_import.
  const Columns &columns_;
  const std::vector<std::string> &header_;
  bool local_form_;
};

// ---- The register and the sellers ---------------------------------------------------------------

// Every customer's duplicate keys, read once: a file of ten thousand rows is held against the
// register without a query per row.
class Register {
public:
  // A snapshot taken when the plan is made: rows of the file are not added to it, which is why
  // EarlierRows exists. Deleted customers are left out, so a row can neither match nor update one.
  // The keys come from the same duplicate_keys that plan_import uses on the rows, so equal keys
  // can be found as plain text.
  explicit Register(db::Connection &db) {
    db::query_each(db,
                   "SELECT id, name, phone, email, postal_code FROM customers "
                   "WHERE deleted_at IS NULL ORDER BY id",
                   {}, [&](db::Row &c) {
                     std::int64_t id = c.integer("id");
                     auto keys = customers::duplicate_keys(c.text("name"), c.text("phone"),
                                                           c.text("email"), c.text("postal_code"));
                     add(by_phone_, keys.phone, id);
                     add(by_email_, keys.email, id);
                     add(by_name_and_postal_, keys.name_and_postal, id);
                     names_.emplace(id, text::lower(text::trim(c.text("name"))));
                   });
  }

  // The customers a row may be, oldest first: the one its customer number names when the name
  // is the same too (a file the export wrote), then those the duplicate rule finds.
  std::vector<std::int64_t> matches(const customers::DuplicateKeys &keys, const std::string &name,
                                    const std::string &number) const {
    // If the phone finds customer 7, the e-mail 3 and 7, and the customer number names 9, the
    // result is 9, 3, 7. The first one matters most: apply_rows updates matches.front().
    std::vector<std::int64_t> ids;
    // The pairs hold pointers, so no index is copied for each row.
    for (const auto &[index, key] : {std::pair{&by_phone_, &keys.phone},
                                     {&by_email_, &keys.email},
                                     {&by_name_and_postal_, &keys.name_and_postal}}) {
      if (key->empty()) continue;
      if (auto it = index->find(*key); it != index->end())
        ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (auto id = numbered(number, name)) { // the numbered one first
      // The numbered customer may be among the ids already; it is taken out first so that it is
      // not listed twice.
      ids.erase(std::remove(ids.begin(), ids.end(), *id), ids.end());
      ids.insert(ids.begin(), *id);
    }
    return ids;
  }

private:
  using Index = std::unordered_map<std::string, std::vector<std::int64_t>>;
  static void add(Index &index, const std::string &key, std::int64_t id) {
    // Customers with an empty key would otherwise all be taken for one another. The lookup skips
    // empty keys for the same reason.
    if (!key.empty()) index[key].push_back(id);
  }

  // A customer number names a customer only together with its name: another program's
  // numbers would otherwise pick customers of ours at random.
  std::optional<std::int64_t> numbered(const std::string &number, const std::string &name) const {
    // The whole text has to be a number that fits 64 bits: "42" is read, while "42a", "+42" and an
    // empty cell name nobody. A number too large is reported in ec and refused as well.
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size())
      return std::nullopt;
    auto it = names_.find(id);
    // names_ holds names in lower case, so the row's name is lowered before the comparison. A
    // customer that was renamed since the export is not found by number, only by the duplicate
    // keys.
    if (it == names_.end() || it->second != text::lower(name)) return std::nullopt;
    return id;
  }

  Index by_phone_, by_email_, by_name_and_postal_;
  std::unordered_map<std::int64_t, std::string> names_;
};

// The active sellers, found by what a seller column says: a user name, a display name that
// only one of them has, or the display name with the user name in parentheses as the choices of
// sellers write it ("Kari Nordmann (kari2)").
class Sellers {
public:
  // Everything is stored in lower case, and find lowers what the file says in the same way.
  // Display names collect a list of ids because several sellers may share one; that list is how
  // find notices the ambiguity.
  explicit Sellers(db::Connection &db) {
    for (const auto &s : crm_assignment::list_sellers(db)) {
      std::int64_t id = s.integer("id");
      std::string username = text::lower(s.text("username"));
      std::string display = text::lower(text::trim(s.text("display_name")));
      by_username_[username] = id;
      by_display_[display].push_back(id);
      by_choice_name_[display + " (" + username + ")"] = id;
    }
  }

  // The seller written, or no value with the reason in note.
  std::optional<std::int64_t> find(const std::string &written, std::string &note) const {
    // The exact ways of writing a seller come first, so a text that is one seller's user name and
    // another's display name means the user name. note is touched only when no seller is returned,
    // so an empty note after a lookup means one was found.
    std::string key = text::lower(text::trim(written));
    if (auto it = by_username_.find(key); it != by_username_.end()) return it->second;
    if (auto it = by_choice_name_.find(key); it != by_choice_name_.end()) return it->second;
    auto it = by_display_.find(key);
    if (it == by_display_.end()) {
      note = "Fant ingen aktiv selger «" + written + "»; kunden blir ufordelt.";
      return std::nullopt;
    }
    if (it->second.size() == 1) return it->second.front();
    note =
        "Flere selgere heter «" + written + "»; skriv brukernavnet i stedet. Kunden blir ufordelt.";
    return std::nullopt;
  }

private:
  std::unordered_map<std::string, std::int64_t> by_username_, by_choice_name_;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_display_;
};

// The rows of the file seen so far, by their duplicate keys: the first row with each key.
class EarlierRows {
public:
  // 0 means no earlier row, which works because the numbering of CSV rows starts at 1 with the
  // header. The phone is asked before the e-mail, and that before name and postal code: when the
  // phone points to row 8 and the e-mail to row 3, the answer is 8.
  int find(const customers::DuplicateKeys &keys) const {
    for (const auto &[map, key] : {std::pair{&by_phone_, &keys.phone},
                                   {&by_email_, &keys.email},
                                   {&by_name_and_postal_, &keys.name_and_postal}}) {
      if (key->empty()) continue;
      if (auto it = map->find(*key); it != map->end()) return it->second;
    }
    return 0;
  }
  // emplace leaves an existing key alone. When rows 2, 5 and 9 share an e-mail address and nothing
  // else, both 5 and 9 are reported as the same as row 2.
  void add(const customers::DuplicateKeys &keys, int row) {
    if (!keys.phone.empty()) by_phone_.emplace(keys.phone, row);
    if (!keys.email.empty()) by_email_.emplace(keys.email, row);
    if (!keys.name_and_postal.empty()) by_name_and_postal_.emplace(keys.name_and_postal, row);
  }

private:
  std::unordered_map<std::string, int> by_phone_, by_email_, by_name_and_postal_;
};

// Each row adds to exactly one of the four counters, so together they give the number of rows.
// unknown_sellers overlaps them: it counts rows that can be imported but whose seller text matched
// no seller or several.
void count(ImportPlan &plan, const ImportRow &row) {
  switch (row.kind) {
  case Kind::create: ++plan.creates; break;
  case Kind::duplicate: ++plan.duplicates; break;
  case Kind::duplicate_in_file: ++plan.duplicates_in_file; break;
  case Kind::error: ++plan.errors; break;
  }
  if (row.kind != Kind::error && !row.seller_note.empty()) ++plan.unknown_sellers;
}

} // namespace

// The order matters: action falls back on the first entry, so a new row is created and both sorts
// of duplicate are skipped unless something else is chosen. A duplicate within the file cannot be
// an update, as it has no customer in the register to write over.
std::vector<Action> actions_for(Kind kind) {
  switch (kind) {
  case Kind::create: return {Action::create};
  case Kind::duplicate: return {Action::skip, Action::update, Action::create};
  case Kind::duplicate_in_file: return {Action::skip, Action::create};
  case Kind::error: return {};
  }
  return {};
}

// save_choices stores these names and stored_import reads them back, so a changed name would no
// longer be recognized in previews already stored.
std::string action_name(Action action) {
  switch (action) {
  case Action::create: return "ny";
  case Action::update: return "oppdater";
  case Action::skip: return "hopp_over";
  }
  return "";
}

// Goes through action_name so that each name is spelled in one place. A new action has to be added
// to this list too, or its name is never recognized.
std::optional<Action> action_of_name(const std::string &name) {
  for (Action a : {Action::create, Action::update, Action::skip})
    if (action_name(a) == name) return a;
  return std::nullopt;
}

// The mode that applies to this file, which may differ from the one chosen. With nothing chosen, a
// seller column is used when there is one, and otherwise the new customers get no seller.
SellerMode seller_mode(const ImportPlan &plan, const Choices &choices) {
  if (choices.seller_mode) {
    // A file without a seller column has nothing to take the sellers from.
    if (*choices.seller_mode == SellerMode::from_file && !plan.has_seller_column)
      return SellerMode::none;
    return *choices.seller_mode;
  }
  return plan.has_seller_column ? SellerMode::from_file : SellerMode::none;
}

// The choice for the row itself comes first, then the common choice for duplicates, then the
// default of its kind. A choice the kind does not allow is passed over, since the plan may have
// changed after it was made: if row 5 was set to update and its customer has been deleted since,
// the row is now new and is created.
Action action(const ImportRow &row, const Choices &choices) {
  auto allowed = actions_for(row.kind);
  if (allowed.empty()) return Action::skip;
  auto allows = [&](Action a) {
    return std::find(allowed.begin(), allowed.end(), a) != allowed.end();
  };
  if (auto own = choices.rows.find(row.number); own != choices.rows.end() && allows(own->second))
    return own->second;
  if (row.kind == Kind::duplicate && allows(choices.duplicates)) return choices.duplicates;
  return allowed.front();
}

void check_import_file(const std::optional<ImportFile> &file) {
  if (!file || file->filename.empty()) throw ValidationError(kChooseFile);
}

// Only reads the database. A file that cannot be used as a whole throws, while a problem with one
// row becomes an error row, so the other rows can still be imported.
ImportPlan plan_import(db::Connection &db, std::string_view content) {
  Table table = read_table(content);
  Columns columns = find_columns(table.header);
  // Tested before the name columns, so that a file without a header is told about the header and
  // not about a missing name column.
  if (!columns.any_known) throw ValidationError(kNoHeader);
  if (!columns.has(kName) && !columns.has(kFirstName) && !columns.has(kLastName))
    throw ValidationError(kNoNameColumn);
  // A reading that stopped counts as a row here. Otherwise a file that breaks off in its first
  // data row would be refused as having no rows, and the message about its line breaks would never
  // be shown.
  bool has_rows = table.stopped_at.has_value();
  for (const auto &row : table.rows) has_rows = has_rows || !all_blank(row.fields);
  if (!has_rows) throw ValidationError(kNoRows);

  ImportPlan plan;
  plan.ignored_columns = columns.ignored;
  plan.has_seller_column = columns.has(kSeller);
  plan.read_as_windows_1252 = table.windows_1252;
  plan.xlsx = table.xlsx;
  RowReader reader(columns, table.header, table.local_form);
  Register register_(db);
  Sellers sellers(db);
  EarlierRows earlier;
  // One more than the table has, for the row that tells where the reading stopped.
  plan.rows.reserve(table.rows.size() + 1);
  for (const auto &row : table.rows) {
    // Spreadsheets save empty rows below the last one as lines of separators alone.
    if (all_blank(row.fields)) continue;
    ImportRow out;
    out.number = row.number;
    out.values = reader.values(row, out.seller_text);
    if (out.values.name.empty()) {
      out.kind = Kind::error;
      out.message = kNameMissing;
    } else {
      if (!out.seller_text.empty()) out.seller_id = sellers.find(out.seller_text, out.seller_note);
      const auto &v = out.values;
      auto keys = customers::duplicate_keys(v.name, v.phone, v.email, v.postal_code);
      out.matches = register_.matches(keys, v.name, reader.number(row));
      out.same_as_row = earlier.find(keys);
      // The register goes before the file: a row that matches both a customer and an earlier row
      // is a duplicate, which allows an update. same_as_row is filled in either way.
      out.kind = !out.matches.empty() ? Kind::duplicate
                 : out.same_as_row    ? Kind::duplicate_in_file
                                      : Kind::create;
      // Added after the lookup, or every row would find itself. Rows are added whatever their
      // kind, so a later copy of a register duplicate also points back to it. Rows without a name
      // never get here.
      earlier.add(keys, out.number);
    }
    // Counted before the move, which leaves out without its contents.
    count(plan, out);
    plan.rows.push_back(std::move(out));
  }
  if (table.stopped_at) {
    ImportRow stopped;
    stopped.number = *table.stopped_at;
    stopped.message = kStoppedReading;
    count(plan, stopped);
    plan.rows.push_back(std::move(stopped));
  }
  return plan;
}

namespace {

// New customers are written this many to a statement. The search index flushes what it holds
// at the end of every statement that writes to it (through the customers' trigger): one
// statement per customer made ten thousand tiny index segments to merge, six times the time.
constexpr std::size_t kCreateBatch = 100;

// A new customer waiting to be written, with the id it will get.
struct NewCustomer {
  // Both pointers are borrowed: values points into the rows of the plan and seller into the map in
  // apply_rows. Neither may change or go away before flush has written the customer.
  std::int64_t id = 0;
  const CustomerValues *values = nullptr;
  const db::Row *seller = nullptr;
};

// The statements of an import, prepared once: ten thousand rows would otherwise spend most of
// their time preparing the same few statements again.
class Writer {
public:
  Writer(db::Connection &db, std::int64_t by_user_id, std::string file_name)
      : read_(db, "SELECT name, phone, email, address, postal_code, city, notes FROM customers "
                  "WHERE id = ? AND deleted_at IS NULL"),
        update_(db, "UPDATE customers SET name = ?, phone = ?, email = ?, address = ?, "
                    "postal_code = ?, city = ?, notes = ? WHERE id = ?"),
        history_(db, "INSERT INTO customer_history (customer_id, user_id, kind, detail) "
                     "VALUES (?, ?, ?, ?)"),
        db_(db), by_user_id_(by_user_id), file_name_(std::move(file_name)) {
    // Ids are given here, in file order, after the highest one ever given (AUTOINCREMENT never
    // gives one twice); the transaction holds the write lock, so no one takes them meanwhile.
    next_id_ = db::query_one(db, "SELECT max(coalesce((SELECT seq FROM sqlite_sequence "
                                 "WHERE name = 'customers'), 0), "
                                 "coalesce((SELECT max(id) FROM customers), 0)) + 1 AS id")
                   ->integer("id");
  }

  // The id the customer will have; it is written with the next batch.
  std::int64_t create(const CustomerValues &v, const db::Row *seller) {
    // The id can be used for the result at once, though the customer is not in the table until
    // flush. The caller therefore has to call flush after its last create.
    std::int64_t id = next_id_++;
    pending_.push_back({id, &v, seller});
    if (pending_.size() == kCreateBatch) flush();
    return id;
  }

  // Writes the customers still waiting.
  void flush() {
    // With 250 new customers it runs three times: twice for 100 with the kept statement and once
    // for 50 with a statement made for that size. The full statement is prepared only when a batch
    // fills up, so a small import never pays for it.
    if (pending_.empty()) return;
    if (pending_.size() == kCreateBatch && !full_insert_)
      full_insert_ = std::make_unique<SQLite::Statement>(db_, insert_sql(kCreateBatch));
    std::unique_ptr<SQLite::Statement> partial;
    SQLite::Statement *insert = full_insert_.get();
    if (pending_.size() != kCreateBatch) {
      partial = std::make_unique<SQLite::Statement>(db_, insert_sql(pending_.size()));
      insert = partial.get();
    }
    // SQLite refuses new values on a statement that has been run and not reset, and the full
    // statement is used again for every batch.
    insert->reset();
    int at = 0;
    for (const auto &c : pending_) {
      // at is the last parameter bound. The first customer takes 1 for the id, 2 to 8 for the
      // fields and 9 for the seller; the next one starts at 10.
      insert->bind(++at, c.id);
      bind_values(*insert, *c.values, at);
      at += 7;
      // Without a seller the parameter is bound to null explicitly, because reset keeps old
      // values: the customer in the same place of the previous batch would otherwise lend its
      // seller to this one.
      if (c.seller)
        insert->bind(++at, c.seller->integer("id"));
      else
        insert->bind(++at);
    }
    insert->exec();
    // The history follows the insert, so the customers exist when their entries are written.
    // Import is noted before assignment, so the card, newest first, shows the assignment above it.
    for (const auto &c : pending_) {
      note(c.id, customer_history::kImported, file_name_);
      if (c.seller) note(c.id, customer_history::kAssigned, c.seller->text("display_name"));
    }
    pending_.clear();
  }

  // Writes the row's non-empty fields over the customer's; false when that changes nothing (or
  // the customer is gone).
  bool update(std::int64_t id, const CustomerValues &v) {
    // The customer is read anew for each row, so when two rows update the same one, the second
    // builds on what the first wrote. The assigned seller is left as it is.
    read_.reset();
    read_.bind(1, id);
    if (!read_.executeStep()) return false;
    CustomerValues now;
    // In the order of the columns in the SELECT of read_, which the loop below relies on.
    std::array<std::string *, 7> stored = {&now.name,        &now.phone, &now.email, &now.address,
                                           &now.postal_code, &now.city,  &now.notes};
    for (int i = 0; i < 7; ++i) *stored[i] = read_.getColumn(i).getString();
    read_.reset();
    CustomerValues after = now;
    bool changed = false;
    // An empty cell never erases what is stored: with "Oslo" in the register, an empty city
    // changes nothing and "Bergen" replaces it. Notes follow the same rule and are replaced whole,
    // not added to.
    auto take = [&](std::string &field, const std::string &value) {
      if (value.empty() || value == field) return;
      field = value;
      changed = true;
    };
    take(after.name, v.name);
    take(after.phone, v.phone);
    take(after.email, v.email);
    take(after.address, v.address);
    take(after.postal_code, v.postal_code);
    take(after.city, v.city);
    take(after.notes, v.notes);
    // Nothing is written and no history entry made, so importing the same file again does not fill
    // the customer's card.
    if (!changed) return false;
    update_.reset();
    // The fields take parameters 1 to 7, which leaves 8 for the id.
    bind_values(update_, after, 0);
    update_.bind(8, id);
    update_.exec();
    note(id, customer_history::kImported, file_name_);
    return true;
  }

private:
  static std::string insert_sql(std::size_t rows) {
    std::string sql = "INSERT INTO customers (id, name, phone, email, address, postal_code, city, "
                      "notes, assigned_user_id) VALUES ";
    // Nine parameters a row make 900 for a full batch, below the limit of 999 that SQLite has long
    // had as its default. A larger kCreateBatch must respect the limit in use.
    for (std::size_t i = 0; i < rows; ++i)
      sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return sql;
  }

  // Binds the seven fields after the parameter number `after`.
  static void bind_values(SQLite::Statement &s, const CustomerValues &v, int after) {
    // The order has to agree with the column lists of both the INSERT and the UPDATE; a new field
    // changes all three, along with the counts of seven.
    s.bind(after + 1, v.name);
    s.bind(after + 2, v.phone);
    s.bind(after + 3, v.email);
    s.bind(after + 4, v.address);
    s.bind(after + 5, v.postal_code);
    s.bind(after + 6, v.city);
    s.bind(after + 7, v.notes);
  }

  void note(std::int64_t id, const char *kind, const std::string &detail) {
    history_.reset();
    history_.bind(1, id);
    // User id 0 is stored as null, as customer_history::record does for a change nobody is signed
    // in for.
    if (by_user_id_)
      history_.bind(2, by_user_id_);
    else
      history_.bind(2);
    history_.bind(3, kind);
    history_.bind(4, detail);
    history_.exec();
  }

  // Members are built in the order declared, so the statements come before db_. That is why the
  // constructor gives them its parameter and not the member, which is not set yet.
  SQLite::Statement read_, update_, history_;
  std::unique_ptr<SQLite::Statement> full_insert_;
  db::Connection &db_;
  std::int64_t by_user_id_;
  std::string file_name_;
  std::int64_t next_id_ = 0;
  std::vector<NewCustomer> pending_;
};

ImportResult apply_rows(db::Connection &db, const ImportPlan &plan, const Choices &choices,
                        const std::string &file_name, std::int64_t by_user_id) {
  // The sellers are settled before the first write, so a chosen seller who no longer exists stops
  // the import with nothing changed.
  SellerMode mode = seller_mode(plan, choices);
  std::map<std::int64_t, db::Row> sellers; // every seller a row may name, by id
  if (mode == SellerMode::one) {
    auto seller = crm_assignment::get_seller(db, choices.seller_id);
    if (!seller) throw ValidationError(kSellerGone);
    sellers.emplace(choices.seller_id, *seller);
  } else if (mode == SellerMode::from_file) {
    // The id is read before the row is moved from, as std::move itself moves nothing; that happens
    // inside emplace.
    for (auto &s : crm_assignment::list_sellers(db)) sellers.emplace(s.integer("id"), std::move(s));
  }
  // A null result means the customer is created without a seller. Pointers into the map stay
  // valid, since nothing is added to it after this point.
  auto seller_of = [&](const ImportRow &row) -> const db::Row * {
    std::optional<std::int64_t> id;
    if (mode == SellerMode::one) id = choices.seller_id;
    if (mode == SellerMode::from_file) id = row.seller_id;
    if (!id) return nullptr;
    auto it = sellers.find(*id);
    return it == sellers.end() ? nullptr : &it->second;
  };

  Writer writer(db, by_user_id, file_name);
  ImportResult result;
  for (const auto &row : plan.rows) {
    // Handled before action, which answers skip for such rows and would have them counted as
    // skipped.
    if (row.kind == Kind::error) {
      ++result.errors;
      continue;
    }
    switch (action(row, choices)) {
    case Action::skip: ++result.skipped; break;
    case Action::update:
      // front exists, because update is allowed only for Kind::duplicate and such a row has at
      // least one match. A customer that is gone counts as unchanged.
      if (writer.update(row.matches.front(), row.values))
        ++result.updated;
      else
        ++result.unchanged;
      break;
    case Action::create: {
      const db::Row *seller = seller_of(row);
      std::int64_t id = writer.create(row.values, seller);
      ++result.created;
      if (seller) result.given[seller->integer("id")].push_back(id);
      break;
    }
    }
  }
  // Writes the last, incomplete batch. Without it up to 99 customers would be counted and have ids
  // but not exist.
  writer.flush();
  return result;
}

} // namespace

std::string seller_mode_name(SellerMode mode) {
  switch (mode) {
  case SellerMode::from_file: return "fil";
  case SellerMode::one: return "en";
  case SellerMode::none: return "ingen";
  }
  return "";
}

// save_choices stores an unset mode as an empty text. That is none of the names, so it comes back
// as no value and seller_mode picks the default.
std::optional<SellerMode> seller_mode_of_name(const std::string &name) {
  for (SellerMode m : {SellerMode::from_file, SellerMode::one, SellerMode::none})
    if (seller_mode_name(m) == name) return m;
  return std::nullopt;
}

ImportResult apply_import(db::Connection &db, const ImportPlan &plan, const Choices &choices,
                          const std::string &file_name, std::int64_t by_user_id) {
  // Leaving without commit rolls everything back, so an exception in any row leaves the register
  // untouched. SQLite does not nest transactions, so this cannot be called while one is open.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto result = apply_rows(db, plan, choices, file_name, by_user_id);
  tx.commit();
  return result;
}

std::int64_t store_import(db::Connection &db, std::int64_t user_id, const ImportFile &file) {
  check_import_file(file);
  std::string name = text::lower(file.filename);
  bool named_xlsx = name.size() > 5 && name.substr(name.size() - 5) == ".xlsx";
  // Such a file would otherwise fall through to the CSV reader and give a misleading message. The
  // name was lowered first, so .XLSX is caught as well.
  if (named_xlsx && !xlsx_reader::looks_like_xlsx(file.content))
    throw ValidationError(xlsx_reader::kNotAWorkbook);
  plan_import(db, file.content); // refuses a file that cannot be read before it is kept
  // Clears the expired previews of every user, not only this one's.
  db::execute(db,
              "DELETE FROM customer_import_previews WHERE created_at < datetime('now', '-1 day')");
  SQLite::Statement insert(
      db, "INSERT INTO customer_import_previews (user_id, file_name, content) VALUES (?, ?, ?)");
  insert.bind(1, user_id);
  insert.bind(2, std::string(file.filename));
  // Bound with its length as a blob, because a workbook contains zero bytes that would end a text.
  insert.bind(3, file.content.data(), static_cast<int>(file.content.size()));
  insert.exec();
  // The id of the latest insert on this connection, so no other insert may come between the two
  // lines.
  return sqlite3_last_insert_rowid(db.getHandle());
}

std::optional<StoredImport> stored_import(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id) {
  // No value covers an unknown id, another user's file and one older than a day. The age is tested
  // here too, since expired files stay in the table until the next store_import.
  SQLite::Statement read(db, "SELECT id, file_name, content, seller_mode, seller_id, duplicates "
                             "FROM customer_import_previews WHERE id = ? AND user_id = ? "
                             "AND created_at >= datetime('now', '-1 day')");
  read.bind(1, id);
  read.bind(2, user_id);
  if (!read.executeStep()) return std::nullopt;
  StoredImport stored;
  stored.id = read.getColumn(0).getInt64();
  stored.file_name = read.getColumn(1).getString();
  stored.content = read.getColumn(2).getString(); // a blob: every byte, NULs too
  stored.choices.seller_mode = seller_mode_of_name(read.getColumn(3).getString());
  stored.choices.seller_id = read.getColumn(4).isNull() ? 0 : read.getColumn(4).getInt64();
  // An unknown name becomes skip, the choice that writes nothing.
  stored.choices.duplicates = action_of_name(read.getColumn(5).getString()).value_or(Action::skip);
  db::query_each(db, "SELECT row_number, action FROM customer_import_choices WHERE import_id = ?",
                 {id}, [&](db::Row &row) {
                   // A name that is not recognized is left out, and action then falls back on the
                   // common choice or the default.
                   if (auto a = action_of_name(row.text("action")))
                     stored.choices.rows[static_cast<int>(row.integer("row_number"))] = *a;
                 });
  return stored;
}

void save_choices(db::Connection &db, std::int64_t id, const Choices &choices) {
  // One transaction, so the common choices and those for single rows are saved together or not at
  // all.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db::execute(db,
              "UPDATE customer_import_previews SET seller_mode = ?, seller_id = ?, duplicates = ? "
              "WHERE id = ?",
              {choices.seller_mode ? seller_mode_name(*choices.seller_mode) : std::string(),
               choices.seller_id ? db::Param(static_cast<long long>(choices.seller_id))
                                 : db::Param(nullptr),
               action_name(choices.duplicates), id});
  // Only the rows given are written; a choice saved earlier for another row stays.
  SQLite::Statement choose(db, "INSERT OR REPLACE INTO customer_import_choices "
                               "(import_id, row_number, action) VALUES (?, ?, ?)");
  for (const auto &[row, a] : choices.rows) {
    choose.reset();
    choose.bind(1, id);
    choose.bind(2, row);
    choose.bind(3, action_name(a));
    choose.exec();
  }
  tx.commit();
}

std::optional<ImportResult> import_stored(db::Connection &db, std::int64_t id,
                                          std::int64_t user_id) {
  // IMMEDIATE: a second "Importer" on the same file waits, then finds it gone.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto stored = stored_import(db, id, user_id);
  // Nothing has been written yet, and the transaction ends with tx.
  if (!stored) return std::nullopt;
  auto plan = plan_import(db, stored->content);
  // Calls apply_rows, not apply_import, which would try to begin a second transaction inside this
  // one.
  auto result = apply_rows(db, plan, stored->choices, stored->file_name, user_id);
  // In the same transaction as the customers: if anything throws, the file and its choices are
  // still there for another try, and once it commits they cannot be imported twice.
  drop_import(db, id);
  tx.commit();
  return result;
}

void drop_import(db::Connection &db, std::int64_t id) {
  // The choices go with it (ON DELETE CASCADE).
  db::execute(db, "DELETE FROM customer_import_previews WHERE id = ?", {id});
}

} // namespace varnik::customer_import
