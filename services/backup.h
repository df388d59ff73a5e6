#pragma once
// Backups of the whole data folder in one encrypted file, and restoring one.
//
// A backup holds a consistent snapshot of the database (SQLite's online backup), the key file,
// the session key and every customer file, as a tar stream encrypted in chunks with AES-256-GCM
// under a key derived from a passphrase with scrypt. docs/backup-format.md describes the bytes.
// Both ways are streamed: memory stays flat whatever the size of the data folder.

#include "storage/db.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnik::backup {

// The format this program writes; it reads this one and every older one.
inline constexpr std::uint16_t FORMAT_VERSION = 1;
// The largest plaintext of one encrypted chunk.
inline constexpr std::size_t CHUNK_SIZE = 1 << 20;
// The shortest passphrase accepted for a new backup.
inline constexpr std::size_t MIN_PASSPHRASE_LENGTH = 10;

inline constexpr const char *kNotABackup = "Filen er ikke en sikkerhetskopi fra Varnik CRM.";
inline constexpr const char *kWrongPassphrase =
    "Feil passordfrase for denne sikkerhetskopien. Ingenting ble endret.";
inline constexpr const char *kDamaged =
    "Sikkerhetskopien er skadet eller ufullstendig. Ingenting ble endret.";
inline constexpr const char *kNewerVersion = "Sikkerhetskopien er laget av en nyere versjon av "
                                             "Varnik CRM. Oppdater programmet først. Ingenting "
                                             "ble endret.";

// The session signing key's file in the data folder, carried by every backup.
inline constexpr const char *SESSION_KEY_FILE_NAME = ".varnik_crm_session.key";
// The folder inside the data folder where a restore keeps the data it replaced.
inline constexpr const char *REPLACED_DIR = "erstattede-data";

inline constexpr const char *kUnsupportedCost =
    "Sikkerhetskopien ber om krypteringsinnstillinger som Varnik CRM aldri bruker, og kan ikke "
    "leses. Ingenting ble endret.";
inline constexpr const char *kConflictingEntries =
    "Sikkerhetskopien har filer som kolliderer med hverandre (samme navn to ganger, eller en fil "
    "og en mappe med samme navn), og kan ikke brukes. Ingenting ble endret.";

// Raised by restore_backup for a backup it will not use; what() is the message for the user.
class RestoreRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Takes the next piece of a backup; throws when it cannot be passed on.
using Sink = std::function<void(std::string_view)>;

// work_folder(): a folder inside the data folder (made when missing) where uploaded backups and
// restores are staged: the data folder is the one place a service user surely may write, and it
// lies on the file system the restore moves files within.
std::filesystem::path work_folder();

// One consistent moment of the data folder, taken before a backup is written: the database
// copied with SQLite's online backup (a file in the data folder, removed with the snapshot), the
// manifest, the key and the customer files' names. Taking it is where a full disk shows;
// writing the backup from it afterwards only reads.
struct Snapshot {
  std::filesystem::path database;
  std::string manifest, key;
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  Snapshot() = default;
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
  ~Snapshot();
};
std::unique_ptr<Snapshot> take_snapshot();

// write_backup(snapshot, passphrase, sink): writes a backup of the snapshot to sink.
// write_backup(passphrase, sink): takes a snapshot of the current data folder and writes it.
void write_backup(const Snapshot &snapshot, const std::string &passphrase, const Sink &sink);
void write_backup(const std::string &passphrase, const Sink &sink);

// seal(passphrase, plaintext, sink): the encrypted container around plaintext, as a backup wraps
// its tar stream (for tools and tests that build a backup's contents themselves).
void seal(const std::string &passphrase, std::string_view plaintext, const Sink &sink);

// write_backup_file(folder, passphrase): writes a backup into folder under a temporary name and
// renames it into place when it is whole. Returns the finished file's path.
std::filesystem::path write_backup_file(const std::filesystem::path &folder,
                                        const std::string &passphrase);

// What a data folder holds, for the confirmation before a restore. created: when the backup was
// taken (local "YYYY-MM-DD HH:MM:SS"; for other folders when the database last changed).
struct Contents {
  std::string created;
  std::int64_t customers = 0, quotes = 0, files = 0;
};
// describe(folder): what the data folder at folder holds. current_contents(): the data folder's.
Contents describe(const std::filesystem::path &folder);
Contents current_contents();

// prepare_restore(file, passphrase): checks the backup whole in a staging folder in the work
// folder (passphrase, every chunk, the database's integrity and schema version, every customer
// file under the backup's key) and keeps it there for the confirmation; returns its id (an
// earlier one never confirmed is removed). Raises RestoreRefused, with nothing changed, for a
// backup it will not use.
std::string prepare_restore(const std::filesystem::path &file, const std::string &passphrase);
// prepared_folder(id): the staging folder of a prepared restore, or no value.
std::optional<std::filesystem::path> prepared_folder(const std::string &id);

// The data a restore replaced, kept in REPLACED_DIR of the data folder under its time.
struct SafetyCopy {
  std::string name;
  Contents contents;
};
// safety_copies(): newest first. safety_copy_folder(name): one of them, or no value.
std::vector<SafetyCopy> safety_copies();
std::optional<std::filesystem::path> safety_copy_folder(const std::string &name);

// swap_in(folder): makes the data in folder (a prepared restore or a safety copy) the program's
// data: the present data is moved into a new safety copy first, the automatic backups' settings
// of this installation carry on, and the schema is brought up to date. Returns the safety copy.
std::filesystem::path swap_in(const std::filesystem::path &folder);

// restore_backup(file, passphrase): prepare_restore and swap_in in one go (tools and tests).
std::filesystem::path restore_backup(const std::filesystem::path &file,
                                     const std::string &passphrase);

// ---- Automatic backups ------------------------------------------------------------------------
// Settings in app_setting: backup_folder (empty: off), backup_interval_hours (a decimal number),
// backup_keep, backup_passphrase_encrypted; the outcome in backup_last_ok_at/_path/_size and
// backup_last_error_at/backup_last_error.

inline constexpr double DEFAULT_INTERVAL_HOURS = 24;
inline constexpr int DEFAULT_KEEP = 7;
// An administrator is warned when the newest automatic backup is older than this.
inline constexpr int WARN_AFTER_DAYS = 7;

struct Schedule {
  std::string folder;
  double interval_hours = DEFAULT_INTERVAL_HOURS;
  int keep = DEFAULT_KEEP;
  std::optional<std::string> passphrase;
};

struct Status {
  std::string last_ok_at, last_ok_path, last_error_at, last_error;
  std::uint64_t last_ok_size = 0;
};

// parse_hours(text): a number of hours above zero ("0,5" and "0.5" alike), or no value.
std::optional<double> parse_hours(const std::string &text);
Schedule load_schedule(db::Connection &db);
// folder_problem(folder): why the automatic backups cannot be written to folder (not a full
// path, missing, not a folder, not writable), in Norwegian; no value when it will do. The
// folder is never created by the program.
std::optional<std::string> folder_problem(const std::string &folder);
Status load_status(db::Connection &db);

// board_warning(db): the warning for administrators' boards, when no automatic backup is set up,
// the last one failed or the newest good one is older than WARN_AFTER_DAYS.
std::optional<std::string> board_warning(db::Connection &db);

// run_due_backup(last_attempt): takes an automatic backup when one is set up and due (none
// attempted yet in this run, or the interval has passed since last_attempt), keeps the newest
// `keep` files of the folder and records the outcome.
void run_due_backup(std::optional<std::chrono::steady_clock::time_point> &last_attempt);

// run_scheduler(stop, poll): calls run_due_backup every poll until stop is requested.
void run_scheduler(std::stop_token stop, std::chrono::milliseconds poll);

} // namespace varnik::backup
