// The backup page: a backup downloaded now, the automatic backups, and restoring from a backup
// (also from the first page of a new installation).
#include "common/numbers.h"
#include "common/platform.h"
#include "common/text.h"
#include "services/backup.h"
#include "storage/secrets_store.h"
#include "web/filters.h"
#include "web/pages.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace varnik::web::pages {
namespace {

constexpr const char *kPagePath = "/settings/sikkerhetskopi";

// A number with a decimal comma whatever the process's locale (printf would follow it).
std::string with_comma(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string human_size(std::uint64_t bytes) {
  bool small = bytes < 1024 * 1024;
  double value = static_cast<double>(bytes) / (small ? 1024 : 1024 * 1024);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return with_comma(std::string(buf, end)) + (small ? " kB" : " MB");
}

std::string hours_text(double hours) { return with_comma(numbers::plain_decimal(hours)); }

// A stored local time "YYYY-MM-DD HH:MM:SS" as "DD.MM.YYYY kl. HH:MM".
std::string shown_time(const std::string &stored) {
  if (stored.size() < 16) return kortdato(stored);
  return kortdato(stored) + " kl. " + stored.substr(11, 5);
}

View backup_view(db::Connection &db) {
  backup::Schedule schedule = backup::load_schedule(db);
  backup::Status status = backup::load_status(db);
  View v{{"page_title", "Sikkerhetskopi"},
         {"min_length", std::to_string(backup::MIN_PASSPHRASE_LENGTH)},
         {"backup_folder", schedule.folder},
         {"backup_interval_hours", hours_text(schedule.interval_hours)},
         {"backup_keep", std::to_string(schedule.keep)},
         {"has_passphrase", schedule.passphrase.has_value()},
         {"restore_action", std::string(kPagePath) + "/gjenopprett"}};
  if (!status.last_ok_at.empty())
    v.set("last_ok", View{{"at", shown_time(status.last_ok_at)},
                          {"size", human_size(status.last_ok_size)},
                          {"path", status.last_ok_path}});
  if (!status.last_error_at.empty() && status.last_error_at >= status.last_ok_at)
    v.set("last_error",
          View{{"at", shown_time(status.last_error_at)}, {"message", status.last_error}});
  return v;
}

// The refusal for a passphrase chosen for new backups, or no value when it will do.
std::optional<std::string> passphrase_problem(const std::string &passphrase) {
  if (passphrase.size() < backup::MIN_PASSPHRASE_LENGTH)
    return "Passordfrasen må ha minst " + std::to_string(backup::MIN_PASSPHRASE_LENGTH) + " tegn.";
  return std::nullopt;
}

std::string download_name() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "varnik-crm-%Y%m%d-%H%M%S.varnikbackup", &tm);
  return buf;
}

// Restores the uploaded backup; true when it replaced the data folder. The message for the user
// is flashed either way.
bool restore_upload(Request &req) {
  const UploadedFile *file = req.file("backup_file");
  if (!file || !file->spooled) {
    req.flash("error", "Velg en sikkerhetskopi å gjenopprette.");
    return false;
  }
  // This request's connection must not hold the database that is about to be replaced (the
  // restore lets go of the kept ones).
  db::discard_db();
  try {
    auto kept = backup::restore_backup(*file->spooled, req.field("passphrase"));
    session::after_restore();
    req.flash("success", "Sikkerhetskopien ble gjenopprettet. Dataene den erstattet, ligger i " +
                             platform::path_to_utf8(kept) + ".");
    return true;
  } catch (const backup::RestoreRefused &e) {
    req.flash("error", e.what());
    return false;
  }
}

} // namespace

void backup_page(Request &req, Response &res) {
  render(req, res, "backup.html", backup_view(db::get_db()));
}

void backup_download(Request &req, Response &res) {
  std::string passphrase = req.field("passphrase");
  auto problem = passphrase_problem(passphrase);
  if (!problem && passphrase != req.field("passphrase_repeat"))
    problem = "Passordfrasene er ikke like.";
  if (problem) {
    req.flash("error", *problem);
    return redirect(res, kPagePath);
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + download_name() + "\"");
  res.set_header("Cache-Control", "no-store");
  // Written while it is sent: the whole backup never sits in memory.
  res.set_chunked_content_provider(
      "application/octet-stream", [passphrase](std::size_t, httplib::DataSink &sink) {
        try {
          backup::write_backup(passphrase, [&](std::string_view bytes) {
            if (!sink.write(bytes.data(), bytes.size()))
              throw std::runtime_error("the download was broken off");
          });
        } catch (const std::exception &) {
          return false; // the connection is closed; a cut-off backup is refused on restore
        }
        sink.done();
        return true;
      });
}

void backup_schedule(Request &req, Response &res) {
  auto &db = db::get_db();
  std::string folder = text::trim(req.field("backup_folder"));
  auto hours = backup::parse_hours(text::trim(req.field("backup_interval_hours")));
  std::string keep_text = text::trim(req.field("backup_keep"));
  int keep = 0;
  if (!keep_text.empty() && keep_text.size() <= 4 &&
      keep_text.find_first_not_of("0123456789") == std::string::npos)
    keep = std::stoi(keep_text);
  std::string passphrase = req.field("backup_passphrase");
  std::optional<std::string> problem;
  if (!hours)
    problem = "Oppgi hvor ofte som et antall timer større enn null.";
  else if (keep < 1)
    problem = "Oppgi hvor mange sikkerhetskopier som beholdes, som et helt tall fra 1.";
  else if (!passphrase.empty())
    problem = passphrase_problem(passphrase);
  else if (!folder.empty() && !backup::load_schedule(db).passphrase)
    problem = "Velg en passordfrase for de automatiske sikkerhetskopiene.";
  if (problem) {
    req.flash("error", *problem);
    return redirect(res, kPagePath);
  }
  db::set_setting(db, "backup_folder", folder);
  db::set_setting(db, "backup_interval_hours", hours_text(*hours));
  db::set_setting(db, "backup_keep", std::to_string(keep));
  if (!passphrase.empty())
    secrets_store::set_encrypted_setting(db, "backup_passphrase_encrypted", passphrase);
  req.flash("success", "Innstillingene for automatisk sikkerhetskopi ble lagret.");
  redirect(res, kPagePath);
}

void backup_restore(Request &req, Response &res) {
  if (!restore_upload(req)) return redirect(res, kPagePath);
  // The accounts are now the backup's: whoever restored signs in again as one of them.
  req.sign_out();
  redirect(res, "/login");
}

void first_restore(Request &req, Response &res) {
  redirect(res, restore_upload(req) ? "/login" : "/forste-admin");
}

} // namespace varnik::web::pages
