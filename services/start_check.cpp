#include "services/start_check.h"

#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "services/attachments.h"
#include "services/backup.h"
#include "services/setup.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "storage/sqlite_message.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <vector>

namespace varnik::start_check {
namespace fs = std::filesystem;

namespace {

const char *kRestore = " Programmet har ikke endret noe i datamappen. Legg tilbake filen fra en "
                       "sikkerhetskopi, og start programmet på nytt.";

[[noreturn]] void refuse(const std::string &message) { throw StartRefused(message); }

std::string quoted(const fs::path &path) { return "«" + platform::path_to_utf8(path) + "»"; }

bool has_file_under(const fs::path &folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

bool non_empty_file(const fs::path &path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// How long the checks wait for another program that holds the database.
constexpr int kBusyWaitMs = 3000;

// What the start checks learnt from the database; a missing or empty file holds nothing.
struct DatabaseLook {
  bool has_tables = false;
  std::int64_t accounts = 0;
  bool stored_files = false;      // rows in attachments
  bool encrypted_setting = false; // a setting only the key opens (SMTP password, backup phrase)
};

std::string uri_path(const fs::path &path) {
  std::string out;
  for (char c : platform::path_to_utf8(path)) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// The database opened for reading only. Without a log beside it, it is opened as unchanging, so
// SQLite makes no log or index file in the folder; with a log, SQLite reads the log too (and may
// write its shared-memory index, which holds no data of its own).
std::unique_ptr<SQLite::Database> open_for_reading(const fs::path &path) {
  std::error_code ec;
  bool has_log = fs::exists(platform::with_suffix(path, "-wal"), ec);
  std::string uri = "file:" + uri_path(path) + (has_log ? "?mode=ro" : "?mode=ro&immutable=1");
  auto db = std::make_unique<SQLite::Database>(uri, SQLite::OPEN_READONLY | SQLite::OPEN_URI);
  db->setBusyTimeout(kBusyWaitMs);
  return db;
}

bool has_table(SQLite::Database &db, const std::string &name) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep();
}

DatabaseLook look_into(SQLite::Database &db) {
  DatabaseLook look;
  look.has_tables = db.execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt64() > 0;
  if (has_table(db, "users"))
    look.accounts = db.execAndGet("SELECT COUNT(*) FROM users").getInt64();
  if (has_table(db, "attachments"))
    look.stored_files = db.execAndGet("SELECT COUNT(*) FROM attachments").getInt64() > 0;
  if (has_table(db, "app_setting"))
    look.encrypted_setting = db.execAndGet("SELECT COUNT(*) FROM app_setting WHERE key LIKE "
                                           "'%\\_encrypted' ESCAPE '\\' AND value <> ''")
                                 .getInt64() > 0;
  return look;
}

std::string in_use_message(const fs::path &path) {
  return "Databasefilen " + quoted(path) +
         " brukes av et annet program akkurat nå (for eksempel et databaseverktøy eller et "
         "synkroniseringsprogram). Avslutt det andre programmet, og start Varnik CRM på nytt. "
         "Programmet har ikke endret noe i datamappen, og databasen er ikke skadet av dette.";
}

[[noreturn]] void refuse_unreadable_database(const fs::path &path, int code,
                                             const std::string &detail) {
  switch (code & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED: refuse(in_use_message(path));
  case SQLITE_NOTADB:
    refuse("Databasefilen " + quoted(path) +
           " er ikke en database som Varnik CRM kan lese. Den kan være overskrevet eller skadet." +
           kRestore);
  case SQLITE_CORRUPT:
    refuse("Databasefilen " + quoted(path) + " er skadet: " + sqlite_message::in_norwegian(detail) +
           "." + kRestore);
  case SQLITE_READONLY:
  case SQLITE_PERM:
  case SQLITE_CANTOPEN:
  case SQLITE_AUTH:
    refuse("Databasefilen " + quoted(path) +
           " kan ikke åpnes for skriving. Sjekk at filen og mappen den ligger i finnes, og at "
           "brukeren har lov til å skrive i dem.");
  case SQLITE_FULL:
    refuse("Disken med databasefilen " + quoted(path) +
           " er full. Frigjør plass på disken, og start programmet på nytt.");
  default:
    refuse("Databasefilen " + quoted(path) +
           " kan ikke brukes: " + sqlite_message::in_norwegian(detail) + "." + kRestore);
  }
}

// Reads the database without writing anything: its integrity and what it holds.
DatabaseLook check_database_file(const fs::path &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    refuse("Der databasefilen " + quoted(path) +
           " skal ligge, ligger en mappe. Flytt mappen bort, eller legg tilbake databasefilen fra "
           "en sikkerhetskopi.");
  if (!fs::exists(path, ec)) return {}; // a first start
  if (!platform::can_read_and_write(path))
    refuse("Databasefilen " + quoted(path) +
           " kan ikke leses eller skrives. Sjekk at brukeren har lov til å lese og skrive filen.");
  // An empty file is a new database to SQLite; opened, it would be given a log of its own.
  bool empty = fs::file_size(path, ec) == 0 && !ec;
  if (empty && !non_empty_file(platform::with_suffix(path, "-wal"))) return {};
  try {
    auto db = open_for_reading(path);
    SQLite::Statement check(*db, "PRAGMA quick_check");
    std::string first;
    if (check.executeStep()) first = check.getColumn(0).getString();
    if (first != "ok")
      refuse("Databasefilen " + quoted(path) +
             " er skadet (kontrollen fant: " + text::to_valid_utf8(first) + ")." + kRestore);
    return look_into(*db);
  } catch (const SQLite::Exception &e) {
    refuse_unreadable_database(path, e.getErrorCode(), e.what());
  }
}

// What in the folder shows that the program was used here: each as the user would name it.
std::vector<std::string> signs_of_use(const DatabaseLook &look) {
  fs::path dir = db::data_dir();
  std::error_code ec;
  std::vector<std::string> signs;
  if (fs::exists(secrets_store::key_path(), ec))
    signs.push_back("nøkkelfilen " + quoted(secrets_store::key_path()));
  if (has_file_under(attachments::upload_dir()))
    signs.push_back("kundefiler i " + quoted(attachments::upload_dir()));
  // The session key is made at every start, also one that never got as far as an account; it
  // counts only beside a database that was never set up.
  fs::path session_key = dir / backup::SESSION_KEY_FILE_NAME;
  if (!look.has_tables && fs::exists(session_key, ec))
    signs.push_back("øktnøkkelen " + quoted(session_key));
  if (has_file_under(dir / backup::REPLACED_DIR))
    signs.push_back("sikkerhetskopier i " + quoted(dir / backup::REPLACED_DIR));
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".varnikbackup") {
      signs.push_back("sikkerhetskopien " + quoted(it->path()));
      break;
    }
  return signs;
}

// A database without accounts beside signs of earlier use lost its contents (most often its log
// file): starting afresh would offer a new first administrator on top of the old data.
void refuse_emptied_database(const fs::path &path, const DatabaseLook &look) {
  if (look.accounts > 0) return;
  auto signs = signs_of_use(look);
  if (signs.empty()) return;
  std::error_code ec;
  std::string state = !fs::exists(path, ec)          ? " mangler"
                      : fs::file_size(path, ec) == 0 ? " er tom"
                                                     : " har ingen brukerkontoer";
  std::string listed;
  for (const auto &s : signs) listed += (listed.empty() ? "" : ", ") + s;
  refuse("Databasefilen " + quoted(path) + state +
         ", men datamappen viser at programmet har vært i bruk: " + listed +
         ". Databasen ser ut til å være tømt; loggfilen " +
         quoted(platform::with_suffix(path, "-wal")) +
         " kan mangle, for eksempel etter en kopi av mappen uten den." + kRestore +
         " Legg helst tilbake både databasefilen og loggfilen fra samme kopi.");
}

// What the database holds, read without the checks (check_database made them).
DatabaseLook look_at_database() {
  fs::path path = db::db_path();
  std::error_code ec;
  if (!fs::exists(path, ec) ||
      (fs::file_size(path, ec) == 0 && !non_empty_file(platform::with_suffix(path, "-wal"))))
    return {};
  try {
    return look_into(*open_for_reading(path));
  } catch (const SQLite::Exception &e) {
    refuse_unreadable_database(path, e.getErrorCode(), e.what());
  }
}

// Waits a little for the write lock, and gives it back at once: a database another program holds
// is named as such instead of failing later as if it were damaged.
void check_not_in_use() {
  fs::path path = db::db_path();
  std::error_code ec;
  if (!non_empty_file(path)) return;
  try {
    SQLite::Database db(platform::path_to_utf8(path), SQLite::OPEN_READWRITE);
    // The look changes nothing: the last connection to close would otherwise write the log back
    // into the database and delete it.
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.setBusyTimeout(kBusyWaitMs);
    db.exec("BEGIN IMMEDIATE");
    db.exec("ROLLBACK");
  } catch (const SQLite::Exception &e) {
    refuse_unreadable_database(path, e.getErrorCode(), e.what());
  }
}

} // namespace

void check_database() {
  fs::path dir = db::data_dir();
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
    refuse("Datamappen " + quoted(dir) +
           " er ikke en mappe. Flytt filen som ligger der bort, eller pek VARNIK_CRM_DATA_DIR "
           "til riktig mappe.");
  if (fs::is_directory(dir, ec) && !platform::can_write_in(dir))
    refuse("Datamappen " + quoted(dir) +
           " er skrivebeskyttet. Gi brukeren lov til å skrive i mappen, og start programmet på "
           "nytt.");
  if (!fs::is_directory(dir, ec)) return; // a first start
  DatabaseLook look = check_database_file(db::db_path());
  refuse_emptied_database(db::db_path(), look);
}

void check_key_file() {
  fs::path path = secrets_store::key_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    DatabaseLook look = look_at_database();
    if (look.stored_files || look.encrypted_setting || has_file_under(attachments::upload_dir()))
      refuse("Nøkkelfilen " + quoted(path) +
             " mangler, men datamappen har krypterte filer eller krypterte innstillinger (et "
             "lagret SMTP-passord eller passordfrasen til automatisk sikkerhetskopi). En ny "
             "nøkkel ville gjort dem uleselige. Legg tilbake nøkkelfilen fra sikkerhetskopien av "
             "datamappen, og start programmet på nytt.");
    return;
  }
  auto content = fs::is_regular_file(path, ec) ? files::read_file(path) : std::nullopt;
  if (!content)
    refuse("Nøkkelfilen " + quoted(path) +
           " kan ikke leses. Sjekk at det er en fil og at brukeren har lov til å lese den.");
  std::string key = text::trim(*content);
  if (key.empty())
    refuse("Nøkkelfilen " + quoted(path) +
           " er tom. Legg tilbake nøkkelfilen fra sikkerhetskopien av datamappen, og start "
           "programmet på nytt.");
  if (!secrets_store::parse_key(key))
    refuse("Nøkkelfilen " + quoted(path) +
           " inneholder ikke en gyldig nøkkel. Legg tilbake nøkkelfilen fra sikkerhetskopien av "
           "datamappen, og start programmet på nytt.");
}

void start_data() {
  // Every check reads only: a refused start leaves each file of the folder as it was.
  check_database();
  check_key_file();
  check_not_in_use();
  try {
    setup::init_data();
  } catch (const std::exception &e) {
    auto sqlite_error = dynamic_cast<const SQLite::Exception *>(&e);
    if (sqlite_error)
      refuse_unreadable_database(db::db_path(), sqlite_error->getErrorCode(), e.what());
    refuse("Datamappen " + quoted(db::data_dir()) + " kan ikke gjøres klar (" + e.what() +
           "). Sjekk at disken har plass og at brukeren har lov til å skrive i mappen.");
  }
}

} // namespace varnik::start_check
