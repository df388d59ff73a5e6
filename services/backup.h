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
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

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

// Raised by restore_backup for a backup it will not use; what() is the message for the user.
class RestoreRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Takes the next piece of a backup; throws when it cannot be passed on.
using Sink = std::function<void(std::string_view)>;

// work_folder(): the folder that holds the data folder. Staging folders, replaced data folders
// and uploaded backups are kept there, on the same file system as the data folder.
std::filesystem::path work_folder();

// write_backup(passphrase, sink): writes a backup of the current data folder to sink.
void write_backup(const std::string &passphrase, const Sink &sink);

// write_backup_file(folder, passphrase): writes a backup into folder under a temporary name and
// renames it into place when it is whole. Returns the finished file's path.
std::filesystem::path write_backup_file(const std::filesystem::path &folder,
                                        const std::string &passphrase);

// restore_backup(file, passphrase): checks the backup whole in a staging folder beside the data
// folder (passphrase, every chunk, the database's integrity and schema version, every customer
// file under the backup's key), then swaps the staging folder and the data folder in one step.
// Returns where the replaced data folder was kept. Raises RestoreRefused, with nothing changed,
// for a backup it will not use.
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
Status load_status(db::Connection &db);

// board_warning(db): the warning for administrators' boards, when the last automatic backup
// failed or the newest good one is older than WARN_AFTER_DAYS.
std::optional<std::string> board_warning(db::Connection &db);

// run_due_backup(last_attempt): takes an automatic backup when one is set up and due (none
// attempted yet in this run, or the interval has passed since last_attempt), keeps the newest
// `keep` files of the folder and records the outcome.
void run_due_backup(std::optional<std::chrono::steady_clock::time_point> &last_attempt);

// run_scheduler(stop, poll): calls run_due_backup every poll until stop is requested.
void run_scheduler(std::stop_token stop, std::chrono::milliseconds poll);

} // namespace varnik::backup
