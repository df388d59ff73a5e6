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
#include <iostream>
#include <memory>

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

View contents_view(const backup::Contents &c) {
  return View{{"created", c.created.empty() ? std::string("nå") : shown_time(c.created)},
              {"customers", static_cast<long long>(c.customers)},
              {"quotes", static_cast<long long>(c.quotes)},
              {"files", static_cast<long long>(c.files)}};
}

// A safety copy's name is the time it was replaced, "YYYYMMDD-HHMMSS" (perhaps with "-n").
std::string replaced_time(const std::string &name) {
  if (name.size() < 15) return name;
  return name.substr(6, 2) + "." + name.substr(4, 2) + "." + name.substr(0, 4) + " kl. " +
         name.substr(9, 2) + ":" + name.substr(11, 2);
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
  View copies = View::list();
  for (const auto &copy : backup::safety_copies())
    copies.push(View{{"name", copy.name},
                     {"replaced_at", replaced_time(copy.name)},
                     {"contents", contents_view(copy.contents)}});
  v.set("has_safety_copies", !copies.items().empty());
  v.set("safety_copies", copies);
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

// The one place a restore ends well: the data now is the backup's, with its own accounts.
void restored(Request &req, const std::filesystem::path &kept) {
  session::after_restore();
  req.flash("success", "Sikkerhetskopien ble gjenopprettet. Dataene den erstattet, er tatt vare på "
                       "som en sikkerhetskopi under Innstillinger → Sikkerhetskopi (" +
                           platform::path_to_utf8(kept.filename()) + ").");
  // Whoever restored signs in again with an account of the backup.
  req.sign_out();
}

// Checks the uploaded backup and keeps it ready in the work folder: its id, or no value (with
// the message flashed) when there is nothing to restore.
std::optional<std::string> prepare_upload(Request &req) {
  const UploadedFile *file = req.file("backup_file");
  if (!file || !file->spooled) {
    req.flash("error", "Velg en sikkerhetskopi å gjenopprette.");
    return std::nullopt;
  }
  try {
    return backup::prepare_restore(*file->spooled, req.field("passphrase"));
  } catch (const backup::RestoreRefused &e) {
    req.flash("error", e.what());
    return std::nullopt;
  }
}

// Before anything is replaced: what the backup (or safety copy) holds beside what the program
// holds now, and a form that restores it.
void render_confirmation(Request &req, Response &res, const std::filesystem::path &folder,
                         View source) {
  View v{{"page_title", "Gjenopprett sikkerhetskopi?"},
         {"incoming", contents_view(backup::describe(folder))},
         {"present", contents_view(backup::current_contents())}};
  v.set("source", std::move(source));
  render(req, res, "backup_confirm.html", v);
}

// The folder a confirmation names: a prepared restore or a safety copy.
std::optional<std::filesystem::path> confirmed_folder(Request &req) {
  if (std::string id = req.field("klargjort"); !id.empty()) return backup::prepared_folder(id);
  return backup::safety_copy_folder(req.field("kopi"));
}

std::string snapshot_failure(const std::exception &e) {
  std::string why = "Sikkerhetskopien kunne ikke lages";
  switch (db::storage_fault(e)) {
  case db::StorageFault::full:
    return why + ": disken med datamappen er full. Frigjør plass, og prøv igjen.";
  case db::StorageFault::read_only:
    return why + ": programmet får ikke skrive i datamappen. Sjekk tilgangen til mappen.";
  case db::StorageFault::busy:
    return why + " akkurat nå fordi databasen er opptatt. Prøv igjen om litt.";
  default: return why + ". Prøv igjen, og sjekk at disken med datamappen er i orden.";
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
  // The snapshot is taken before the answer starts, so a full disk or a database that cannot be
  // read is said on the page instead of cutting the download off.
  std::shared_ptr<backup::Snapshot> snapshot;
  try {
    snapshot = backup::take_snapshot();
  } catch (const std::exception &e) {
    std::cerr << "varnik-crm: backup snapshot failed: " << e.what() << std::endl;
    req.flash("error", snapshot_failure(e));
    return redirect(res, kPagePath);
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + download_name() + "\"");
  res.set_header("Cache-Control", "no-store");
  // Written while it is sent: the whole backup never sits in memory. A failure past this point
  // ends the transfer without its closing chunk, which the browser reports as a failed download
  // (and a restore refuses as incomplete).
  res.set_chunked_content_provider(
      "application/octet-stream", [snapshot, passphrase](std::size_t, httplib::DataSink &sink) {
        try {
          backup::write_backup(*snapshot, passphrase, [&](std::string_view bytes) {
            if (!sink.write(bytes.data(), bytes.size()))
              throw std::runtime_error("the download was broken off");
          });
        } catch (const std::exception &e) {
          std::cerr << "varnik-crm: backup download failed: " << e.what() << std::endl;
          return false;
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
  if (!problem && !folder.empty()) problem = backup::folder_problem(folder);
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
  auto id = prepare_upload(req);
  if (!id) return redirect(res, kPagePath);
  render_confirmation(req, res, *backup::prepared_folder(*id),
                      View{{"field", "klargjort"},
                           {"value", *id},
                           {"what", "sikkerhetskopien"},
                           {"from_backup", true}});
}

void backup_restore_copy(Request &req, Response &res) {
  std::string name = req.field("kopi");
  auto folder = backup::safety_copy_folder(name);
  if (!folder) {
    req.flash("error", "Fant ikke den tidligere datamappen. Ingenting ble endret.");
    return redirect(res, kPagePath);
  }
  render_confirmation(
      req, res, *folder,
      View{{"field", "kopi"}, {"value", name}, {"what", "dataene fra " + replaced_time(name)}});
}

void backup_confirm(Request &req, Response &res) {
  auto folder = confirmed_folder(req);
  if (!folder) {
    req.flash("error", "Gjenopprettingen er ikke lenger klar. Last opp sikkerhetskopien på nytt. "
                       "Ingenting ble endret.");
    return redirect(res, kPagePath);
  }
  // This request's connection must not hold the database that is about to be moved.
  db::discard_db();
  restored(req, backup::swap_in(*folder));
  redirect(res, "/login");
}

void first_restore(Request &req, Response &res) {
  // A new installation has nothing to lose: the backup is put in place at once.
  auto id = prepare_upload(req);
  if (!id) return redirect(res, "/forste-admin");
  db::discard_db();
  restored(req, backup::swap_in(*backup::prepared_folder(*id)));
  redirect(res, "/login");
}

} // namespace varnik::web::pages
