#include "services/start_check.h"

#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "services/attachments.h"
#include "services/setup.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "storage/sqlite_message.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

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

// Other data that a database would describe: the key, stored files.
bool folder_holds_other_data() {
  std::error_code ec;
  return fs::exists(secrets_store::key_path(), ec) || has_file_under(attachments::upload_dir());
}

void refuse_unreadable_database(const fs::path &path, int code, const std::string &detail) {
  switch (code & 0xFF) {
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

void check_database_file(const fs::path &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    refuse("Der databasefilen " + quoted(path) +
           " skal ligge, ligger en mappe. Flytt mappen bort, eller legg tilbake databasefilen fra "
           "en sikkerhetskopi.");
  if (!fs::exists(path, ec)) return; // a first start
  if (!platform::can_read_and_write(path))
    refuse("Databasefilen " + quoted(path) +
           " kan ikke leses eller skrives. Sjekk at brukeren har lov til å lese og skrive filen.");
  // An empty file is a new database to SQLite; beside a key or stored files it is a database
  // that was lost (cut to nothing), and starting afresh would offer a new first administrator.
  bool empty = fs::file_size(path, ec) == 0 && !ec;
  if (empty && !non_empty_file(platform::with_suffix(path, "-wal"))) {
    if (folder_holds_other_data())
      refuse("Databasefilen " + quoted(path) +
             " er tom, men datamappen har en nøkkelfil eller lagrede filer. Databasen ser ut til "
             "å være tapt." +
             kRestore);
    return;
  }
  try {
    SQLite::Database db(platform::path_to_utf8(path), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement check(db, "PRAGMA quick_check");
    std::string first;
    if (check.executeStep()) first = check.getColumn(0).getString();
    if (first != "ok")
      refuse("Databasefilen " + quoted(path) +
             " er skadet (kontrollen fant: " + text::to_valid_utf8(first) + ")." + kRestore);
  } catch (const SQLite::Exception &e) {
    refuse_unreadable_database(path, e.getErrorCode(), e.what());
  }
}

bool has_table(SQLite::Database &db, const std::string &name) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep();
}

// Stored files or a stored SMTP password: data that only the key in the key file can open.
bool has_encrypted_data() {
  if (has_file_under(attachments::upload_dir())) return true;
  std::error_code ec;
  if (!fs::exists(db::db_path(), ec)) return false;
  SQLite::Database db(platform::path_to_utf8(db::db_path()), SQLite::OPEN_READWRITE);
  if (has_table(db, "attachments") &&
      db.execAndGet("SELECT COUNT(*) FROM attachments").getInt64() > 0)
    return true;
  if (!has_table(db, "app_setting")) return false;
  auto password = db::get_setting(db, "smtp_password_encrypted");
  return password && !password->empty();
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
  check_database_file(db::db_path());
}

void check_key_file() {
  fs::path path = secrets_store::key_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (has_encrypted_data())
      refuse("Nøkkelfilen " + quoted(path) +
             " mangler, men datamappen har krypterte filer eller et lagret SMTP-passord. En ny "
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
  check_database();
  // Before the schema is touched: a refused key leaves the database as it was too.
  check_key_file();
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
