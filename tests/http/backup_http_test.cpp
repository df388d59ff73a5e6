/*
 * Drives backup and restore through the web pages of a real test server and checks the result in
 * the database and on disk. Firm sets up an administrator, a customer and a large file, and can
 * take a backup while customers are being registered. The tests feed damaged or foreign backups to
 * the restore, carry a good one through confirmation, back again and onto an empty installation,
 * and let the schedule run with intervals of seconds. The helpers open their own database
 * connections, so they see whichever database lies in the data folder at that moment.
 */
#include "common/platform.h"
#include "services/backup.h"
#include "storage/db.h"
#include "tests/support/file_access.h"
#include "tests/support/html_form.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

const std::string kPassphrase = "lang nok frase 2026";
// About 1.5 million bytes, more than 1 MiB, so that a backup cannot fit in one chunk. The two last
// bytes are not valid UTF-8, so a file that was treated as text on the way would come back
// different.
const std::string kPdf = std::string("%PDF-1.4 tegning ") + std::string(1500000, 'x') + "\x01\xff";

// Opens a new connection each time, because a restore puts another database in place of the one an
// older connection would have open.
std::int64_t count(const std::string &sql) {
  auto conn = db::open_connection();
  return conn->execAndGet(sql).getInt64();
}

std::set<std::string> customer_names() {
  std::set<std::string> names;
  auto conn = db::open_connection();
  SQLite::Statement q(*conn, "SELECT name FROM customers");
  while (q.executeStep()) names.insert(q.getColumn(0).getString());
  return names;
}

// The names in a folder (none when it does not exist).
std::set<std::string> listing(const fs::path &dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code the iterator does not throw: for a folder that is not there ec is set and
  // the loop never starts.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Returns the answer as it came, so that the caller can tell a redirect from the confirmation
// page. The passphrase has an empty file name and type, being an ordinary field beside the file.
Answer restore(Browser &b, const std::string &path, const std::string &bytes,
               const std::string &passphrase) {
  return b.post_multipart(path,
                          {{"backup_file", bytes, "kopi.varnikbackup", "application/octet-stream"},
                           {"passphrase", passphrase, "", ""}});
}

// A backup whose tar stream holds the given names, each a small file.
std::string sealed_tar(const std::vector<std::string> &names) {
  // The archive is built in memory of a fixed size. An entry takes a header of 512 bytes and its 3
  // bytes filled up to 512, so the two entries a test asks for fit with plenty to spare.
  std::vector<char> buf(64 * 1024);
  std::size_t used = 0;
  archive *a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto &name : names) {
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // The size goes into the header, so it must be set before the header is written and agree with
    // the three bytes that follow.
    archive_entry_set_size(e, 3);
    archive_write_header(a, e);
    archive_write_data(a, "abc", 3);
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and brings used up to date, so it has to come before the
  // buffer is sealed.
  archive_write_close(a);
  archive_write_free(a);
  std::string out;
  // Sealed with the right passphrase, so the restore gets past the encryption and has to judge the
  // names themselves.
  backup::seal(kPassphrase, std::string_view(buf.data(), used),
               [&](std::string_view bytes) { out += bytes; });
  return out;
}

// The messages are shown by the page the redirect leads to, so the redirect is followed first. A
// message is shown once, so a second call would not find it again.
std::vector<std::pair<std::string, std::string>> shown_after(Browser &b, const Answer &a) {
  return flashes(b.follow(a).body);
}

// A firm with an administrator, a customer with a file, and a backup taken while another
// administrator keeps registering customers.
struct Firm {
  // Declared before the browser, which takes its port from it.
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
  Browser admin{server->port};
  std::int64_t customer = 0, file = 0;
  std::string backup;
  std::set<std::string> answered_before_backup;

  // Uses EXPECT throughout, since GoogleTest's ASSERT macros return from the function and cannot
  // stand in a constructor.
  Firm() {
    create_account("sjef", "Sara Sjef", "passord123", "Administrator");
    EXPECT_EQ(sign_in(admin, "sjef", "passord123").status, 302);
    auto conn = db::open_connection();
    conn->exec("INSERT INTO customers (name) VALUES ('Kari Nordmann')");
    // The row id belongs to the connection that did the insert, so it must be asked of the same
    // one.
    customer = conn->getLastInsertRowid();
    auto up = admin.post_multipart("/customers/" + std::to_string(customer) + "/files",
                                   {{"file", kPdf, "tegning.pdf", "application/pdf"}});
    EXPECT_EQ(up.status, 302);
    admin.follow(up); // shows its message, so later pages show only their own
    // This is the only upload so far, so the highest id is the file's.
    file = conn->execAndGet("SELECT MAX(id) FROM attachments").getInt64();
  }

  // Downloads a backup while a second thread registers customers without pause. An ASSERT in here
  // ends just this function, and backup then stays empty.
  void take_backup_under_load() {
    // The load has a browser and session of its own, because admin is used for the download at the
    // same time.
    Browser writer{server->port};
    EXPECT_EQ(sign_in(writer, "sjef", "passord123").status, 302);
    std::atomic<bool> stop{false};
    std::mutex m;
    std::set<std::string> answered;
    std::thread load([&] {
      for (int i = 0; !stop; ++i) {
        std::string name = "Last " + std::to_string(i);
        // A name is noted only once the server has answered the registration, so each name in the
        // set was already stored by then.
        if (writer.post("/customers/new", {{"name", name}}).status == 302) {
          std::lock_guard lock(m);
          answered.insert(name);
        }
      }
    });
    // Waits until five are registered, so the backup has something to prove. The lock is let go on
    // every round, which gives the other thread room to add names.
    while (true) {
      std::lock_guard lock(m);
      if (answered.size() >= 5) break;
    }
    {
      // The copy is taken before the download is asked for. These names must be in the backup,
      // while one answered during the download may or may not be, so no test may demand it.
      std::lock_guard lock(m);
      answered_before_backup = answered;
    }
    auto a = admin.post("/settings/sikkerhetskopi/last-ned",
                        {{"passphrase", kPassphrase}, {"passphrase_repeat", kPassphrase}});
    // Only set once the whole answer has come, so that writing went on for as long as the backup
    // was being made.
    stop = true;
    // Joined before the first ASSERT: returning with a thread that still runs would end the whole
    // program.
    load.join();
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.header("Content-Disposition").find(".varnikbackup"), std::string::npos);
    backup = a.body;
  }

  std::string file_path() {
    return "/customers/" + std::to_string(customer) + "/files/" + std::to_string(file);
  }
};

TEST(Backup, RefusedBackupsChangeNothing) {
  Firm firm;
  firm.take_backup_under_load();
  // Counted after the load has stopped, so any later change comes from a restore.
  std::int64_t customers = count("SELECT COUNT(*) FROM customers");

  std::string truncated = firm.backup.substr(0, firm.backup.size() - 100);
  std::string cut_at_chunk_end = firm.backup.substr(0, 200); // header and part of one chunk
  // The backup spans two chunks (the file alone is over 1 MiB): drop the last one whole.
  auto u8 = [&](std::size_t i) {
    // Goes through unsigned char, because a plain char above 0x7f could be negative and would fill
    // the upper bits with ones.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(firm.backup[i]));
  };
  // The length of the first chunk follows 68 bytes of header, high byte first: the bytes 00 10 00
  // 00 would give 1,048,576.
  std::uint32_t first_len = u8(68) << 24 | u8(69) << 16 | u8(70) << 8 | u8(71);
  // Makes sure that the offsets used here still fit the format. If the header changed its length,
  // the cut below would land in the middle of something.
  ASSERT_EQ(first_len, backup::CHUNK_SIZE);
  // Keeps the header, the 4 length bytes, the first chunk and the 16 bytes after it. What is left
  // is whole in itself, so the loss can only be noticed from the missing end.
  std::string last_chunk_dropped = firm.backup.substr(0, 68 + 4 + first_len + 16);
  ASSERT_LT(last_chunk_dropped.size(), firm.backup.size());
  std::string flipped = firm.backup;
  // Changes a single bit in the middle of the file; further down, one bit of the very last byte.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string flipped_last = firm.backup;
  flipped_last[flipped_last.size() - 1] ^= 0x80;
  // A backup from a program whose database has one more migration step than this one.
  auto set_schema = [](int version) {
    db::open_connection()->exec("PRAGMA user_version = " + std::to_string(version));
  };
  std::string newer_schema;
  set_schema(db::latest_schema_version() + 1);
  backup::write_backup(kPassphrase, [&](std::string_view bytes) { newer_schema += bytes; });
  // Put back before the cases run, since the version was raised in the live database and the
  // restores below are judged against this program's own.
  set_schema(db::latest_schema_version());
  std::string newer = firm.backup;
  newer[9] = 2; // the format version's low byte
  std::string costly = firm.backup;
  // By scrypt's formula of 128 · N · r bytes this asks for 128 · 1,048,576 · 16, which is 2 GiB.
  // The backup has to be refused on these numbers alone, before any key is derived.
  costly[10] = 20, costly[11] = 16, costly[12] = 4; // scrypt log2 N, r, p: gigabytes and minutes
  struct Case {
    const char *what;
    std::string bytes, passphrase;
    const char *message;
  } cases[] = {
      {"wrong passphrase", firm.backup, "feil frase 1234", backup::kWrongPassphrase},
      {"truncated", truncated, kPassphrase, backup::kDamaged},
      {"cut short", cut_at_chunk_end, kPassphrase, backup::kDamaged},
      {"last chunk dropped", last_chunk_dropped, kPassphrase, backup::kDamaged},
      {"flipped byte", flipped, kPassphrase, backup::kDamaged},
      {"flipped last byte", flipped_last, kPassphrase, backup::kDamaged},
      {"newer format", newer, kPassphrase, backup::kNewerVersion},
      {"newer database", newer_schema, kPassphrase, backup::kNewerVersion},
      {"not a backup", "%PDF-1.4 bare en fil", kPassphrase, backup::kNotABackup},
      {"costly key derivation", costly, kPassphrase, backup::kUnsupportedCost},
      {"a file, then a file below it", sealed_tar({"attachments/a", "attachments/a/b"}),
       kPassphrase, backup::kConflictingEntries},
      {"a file, then a file above it", sealed_tar({"attachments/a/b", "attachments/a"}),
       kPassphrase, backup::kConflictingEntries},
      {"one name twice", sealed_tar({"varnik_crm.db", "varnik_crm.db"}), kPassphrase,
       backup::kConflictingEntries},
  };
  // All cases run against the same firm, one after the other, so anything left behind by one would
  // show up in its own checks or the next one's.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto a = restore(firm.admin, "/settings/sikkerhetskopi/gjenopprett", c.bytes, c.passphrase);
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/settings/sikkerhetskopi");
    using Flashes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(shown_after(firm.admin, a), (Flashes{{"error", c.message}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), customers);
    // No upload, staging folder or safety copy is left behind.
    EXPECT_EQ(listing(firm.server->dir / ".gjenoppretting"), std::set<std::string>{});
    // Nothing was replaced, so there must be no folder of replaced data either.
    EXPECT_FALSE(fs::exists(firm.server->dir / backup::REPLACED_DIR));
  }
  // After all the refusals the customer's file is still served byte for byte.
  EXPECT_EQ(firm.admin.get(firm.file_path()).body, kPdf);
}

TEST(Backup, RestoreAsksFirstKeepsTheDataItReplacedAndWorksOnANewComputer) {
  // Held by pointer so that the whole firm, server included, can be ended before the new computer
  // is started further down.
  auto firm = std::make_unique<Firm>();
  firm->take_backup_under_load();
  fs::path old_dir = firm->server->dir;
  // What lies beside the data folder and could be a restore's: hidden names and the folder's own.
  auto beside = [&] {
    std::set<std::string> out;
    for (const auto &name : listing(old_dir.parent_path()))
      if (name.starts_with(".") || name.starts_with(old_dir.filename().string())) out.insert(name);
    return out;
  };
  auto beside_before = beside();

  // Written after the backup: gone once it is restored, but kept as a safety copy. The schedule
  // is set up after the backup was taken, and carries on.
  // What the backup holds, read the way the confirmation reads it.
  fs::path backup_file = make_temp_dir("varnik-upload-") / "kopi.varnikbackup";
  { std::ofstream(backup_file, std::ios::binary) << firm->backup; }
  // The number cannot be known beforehand, because customers were being registered while the
  // backup was made. It is therefore read from the backup itself.
  std::int64_t in_backup =
      backup::describe(*backup::prepared_folder(backup::prepare_restore(backup_file, kPassphrase)))
          .customers;
  fs::remove_all(backup_file.parent_path());
  auto after = firm->admin.post("/customers/new", {{"name", "Etter kopien"}});
  ASSERT_EQ(after.status, 302);
  firm->admin.follow(after);
  fs::path backups = make_temp_dir("varnik-backups-");
  firm->admin.follow(firm->admin.post("/settings/sikkerhetskopi/automatisk",
                                      {{"backup_folder", platform::path_to_utf8(backups)},
                                       {"backup_interval_hours", "24"},
                                       {"backup_keep", "3"},
                                       {"backup_passphrase", kPassphrase}}));

  // The upload is checked and shown beside the present data; nothing is replaced yet.
  auto a = restore(firm->admin, "/settings/sikkerhetskopi/gjenopprett", firm->backup, kPassphrase);
  ASSERT_EQ(a.status, 200);
  std::smatch row;
  // The row has two cells, first the present number and then the backup's; each is checked against
  // its own source below.
  ASSERT_TRUE(std::regex_search(a.body, row,
                                std::regex("Kunder</th>\\s*<td>(\\d+)</td>\\s*<td>(\\d+)</td>")));
  EXPECT_EQ(std::stoll(row[1]), count("SELECT COUNT(*) FROM customers")) << "now";
  EXPECT_EQ(std::stoll(row[2]), in_backup) << "in the backup";
  EXPECT_NE(a.body.find("tatt vare på"), std::string::npos);
  // The customer from after the backup is still there, so showing the comparison has replaced
  // nothing.
  EXPECT_TRUE(customer_names().count("Etter kopien"));
  // Takes the fields from the page as a browser would, so the test does not need to know what the
  // confirmation contains.
  auto confirm = form_fields(a.body, "restore-confirm");
  ASSERT_EQ(confirm.size(), 1u);

  auto done = firm->admin.post("/settings/sikkerhetskopi/bekreft", confirm);
  ASSERT_EQ(done.status, 302);
  EXPECT_EQ(done.location(), "/login");
  auto shown = shown_after(firm->admin, done);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "success");
  EXPECT_EQ(firm->admin.get("/").status, 302); // signed out by the restore
  ASSERT_EQ(sign_in(firm->admin, "sjef", "passord123").status, 302);
  EXPECT_EQ(firm->admin.post("/settings/sikkerhetskopi/bekreft", confirm).status, 302)
      << "a confirmation is used once";

  auto names = customer_names();
  // Each customer whose registration was answered before the download began must have come along,
  // though others were being written at the same time.
  for (const auto &name : firm->answered_before_backup) EXPECT_TRUE(names.count(name)) << name;
  EXPECT_TRUE(names.count("Kari Nordmann"));
  EXPECT_FALSE(names.count("Etter kopien"));
  EXPECT_EQ(firm->admin.get(firm->file_path()).body, kPdf);
  EXPECT_EQ(firm->admin.get("/customers/" + std::to_string(firm->customer)).status, 200);
  // The backup was made before there was a schedule, so these values can only have been carried
  // over from the data that was replaced.
  auto schedule = backup::load_schedule(*db::open_connection());
  EXPECT_EQ(schedule.folder, platform::path_to_utf8(backups));
  EXPECT_EQ(schedule.passphrase, kPassphrase) << "stored again under the restored key";
  // Nothing was made beside the data folder: a parent the service may not write is no hindrance.
  EXPECT_EQ(beside(), beside_before);

  // The data replaced is listed and can itself be restored, the same way.
  auto page = firm->admin.get("/settings/sikkerhetskopi").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"kopi\" value=\"([^\"]+)\"")));
  // Goes back by the same two steps: choose the copy, then confirm the form that comes.
  auto back = firm->admin.post("/settings/sikkerhetskopi/tidligere", {{"kopi", m[1]}});
  ASSERT_EQ(back.status, 200);
  done = firm->admin.post("/settings/sikkerhetskopi/bekreft",
                          form_fields(back.body, "restore-confirm"));
  ASSERT_EQ(done.status, 302);
  ASSERT_EQ(sign_in(firm->admin, "sjef", "passord123").status, 302);
  // The customer is back, so the safety copy was taken from the data as it stood just before the
  // restore.
  EXPECT_TRUE(customer_names().count("Etter kopien"));
  EXPECT_EQ(firm->admin.get(firm->file_path()).body, kPdf);
  fs::remove_all(backups);

  // A new computer: another folder, no account yet. The first page offers the restore.
  std::string backup_bytes = firm->backup;
  auto before = firm->answered_before_backup;
  // Copied out before reset, which destroys the firm they belong to.
  std::int64_t customer = firm->customer, file = firm->file;
  firm.reset();
  TestServer fresh;
  // With the same folder the old data would still be there, and the test would show nothing about
  // an empty installation.
  ASSERT_NE(fresh.dir, old_dir);
  Browser b(fresh.port);
  EXPECT_NE(b.get("/forste-admin").body.find("/forste-admin/gjenopprett"), std::string::npos);
  auto r = restore(b, "/forste-admin/gjenopprett", backup_bytes, kPassphrase);
  // Here the upload leads straight to the sign-in page, without the confirmation step used where
  // there is data to replace.
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/login");
  ASSERT_EQ(sign_in(b, "sjef", "passord123").status, 302);
  // Restored from a backup taken before any schedule: the board says so.
  EXPECT_NE(b.get("/").body.find("Automatisk sikkerhetskopi er ikke satt opp"), std::string::npos);
  EXPECT_EQ(b.get("/customers/" + std::to_string(customer) + "/files/" + std::to_string(file)).body,
            kPdf);
  names = customer_names();
  for (const auto &name : before) EXPECT_TRUE(names.count(name)) << name;
}

TEST(Backup, AutomaticBackupsRunOnScheduleKeepTheNewestAndWarnOnFailure) {
  Firm firm;
  fs::path folder = make_temp_dir("varnik-backups-");
  // 0,0005 hours is 1.8 seconds.
  auto a = firm.admin.post("/settings/sikkerhetskopi/automatisk",
                           {{"backup_folder", platform::path_to_utf8(folder)},
                            {"backup_interval_hours", "0,0005"},
                            {"backup_keep", "2"},
                            {"backup_passphrase", kPassphrase}});
  ASSERT_EQ(a.status, 302);
  // Read from disk on each call, and only names with the finished backup's ending count. The order
  // is whatever the folder gives.
  auto backups = [&] {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(folder))
      if (e.path().extension() == ".varnikbackup") out.push_back(e.path());
    return out;
  };
  // Three rounds: the first at once, then one every 1.8 s; only the newest two are kept.
  fs::path first;
  // Looks every 50 ms, at most 600 times, so a slow machine gets 30 seconds while a quick one goes
  // on at once.
  for (int i = 0; i < 600 && first.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!backups().empty()) first = backups()[0].filename();
  }
  ASSERT_FALSE(first.empty()) << "no backup at start";
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = backups();
    // With two to keep, the folder goes from A to A and B, and then to B and C. The loop ends when
    // A is gone, so at least three rounds have run. Both places are checked because the order in
    // the folder is not given.
    if (now.size() == 2 && now[0].filename() != first && now[1].filename() != first) break;
  }
  auto kept = backups();
  // Fatal on failure, since the next lines read both elements.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].filename(), first);
  EXPECT_NE(kept[1].filename(), first);
  auto page = firm.admin.get("/settings/sikkerhetskopi");
  EXPECT_NE(page.body.find("Siste vellykkede sikkerhetskopi"), std::string::npos);
  EXPECT_EQ(firm.admin.get("/").body.find("sikkerhetskopi mislyktes"), std::string::npos);

  // A folder that goes away (a disk taken out): checked before each run, never made again; the
  // board warns every administrator, and says why.
  fs::path disk = make_temp_dir("varnik-usb-");
  // The passphrase is left out here and below, as the earlier form has already given one.
  a = firm.admin.post("/settings/sikkerhetskopi/automatisk",
                      {{"backup_folder", platform::path_to_utf8(disk / "varnik")},
                       {"backup_interval_hours", "0,0005"},
                       {"backup_keep", "2"}});
  EXPECT_EQ(shown_after(firm.admin, a)[0].first, "error") << "a folder that does not exist";
  fs::create_directory(disk / "varnik");
  a = firm.admin.post("/settings/sikkerhetskopi/automatisk",
                      {{"backup_folder", platform::path_to_utf8(disk / "varnik")},
                       {"backup_interval_hours", "0,0005"},
                       {"backup_keep", "2"}});
  ASSERT_EQ(a.status, 302);
  // Takes away the parent as well, so writing a backup would require making both levels again.
  fs::remove_all(disk);
  std::string board;
  // The warning can only come after the next scheduled run has failed, so the board is fetched
  // repeatedly for up to 30 seconds.
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board = firm.admin.get("/").body;
    if (board.find("sikkerhetskopi mislyktes") != std::string::npos) break;
  }
  EXPECT_NE(board.find("Siste automatiske sikkerhetskopi mislyktes: Mappen"), std::string::npos);
  EXPECT_NE(board.find("finnes ikke"), std::string::npos);
  EXPECT_FALSE(fs::exists(disk)) << "the program made the folder of a missing disk";
  fs::remove_all(folder);
}

TEST(Backup, TheAutomaticFolderMustBeAWritableFolderGivenInFull) {
  Firm firm;
  fs::path scratch = make_temp_dir("varnik-backups-");
  fs::path plain_file = scratch / "fil";
  fs::path missing_disk = scratch / "usb-finnes-ikke"; // a disk that is not plugged in
  { std::ofstream(plain_file) << "ikke en mappe"; }
  auto text = [](const fs::path &p) { return platform::path_to_utf8(p); };
  // Covers a relative path, a folder on a missing disk, a file where a folder should be, and a
  // path below a file. The last counts as not existing, since a file can have nothing under it.
  struct Case {
    std::string folder;
    const char *says;
  } cases[] = {
      {"backup", "full sti"},
      {text(missing_disk / "varnik"), "finnes ikke"},
      {text(plain_file), "er ikke en mappe"},
      {text(plain_file / "under"), "finnes ikke"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    auto a = firm.admin.post("/settings/sikkerhetskopi/automatisk",
                             {{"backup_folder", c.folder},
                              {"backup_interval_hours", "24"},
                              {"backup_keep", "2"},
                              {"backup_passphrase", kPassphrase}});
    auto shown = shown_after(firm.admin, a);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "error");
    EXPECT_NE(shown[0].second.find(c.says), std::string::npos) << shown[0].second;
    // The firm is new and has no schedule, so a folder that is still empty shows that the refused
    // form was not stored.
    EXPECT_EQ(backup::load_schedule(*db::open_connection()).folder, "");
  }
  // Checking the path must not create it, or a missing disk would look as if it were there.
  EXPECT_FALSE(fs::exists(missing_disk));
  fs::remove_all(scratch);
}

TEST(Backup, ADownloadThatCannotBeMadeIsSaidOnThePage) {
  Firm firm;
  // Files may not grow past 4 kB for a moment: the database's copy cannot be written, as on a
  // full disk.
  Answer a;
  {
    // The limit lasts to the closing brace, so the page with the message is fetched after it is
    // lifted. The answer is declared outside to outlive it.
    FileSizeLimit small(4096);
    if (!small.active()) GTEST_SKIP() << "this system cannot limit a file's size";
    a = firm.admin.post("/settings/sikkerhetskopi/last-ned",
                        {{"passphrase", kPassphrase}, {"passphrase_repeat", kPassphrase}});
  }
  // A redirect and not a broken-off file: the failure has to be found before any of the download
  // is sent.
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(a.location(), "/settings/sikkerhetskopi");
  auto shown = shown_after(firm.admin, a);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "error");
  EXPECT_TRUE(shown[0].second.starts_with("Sikkerhetskopien kunne ikke lages")) << shown[0].second;
  // The half-written copy of the database must be cleared away after a failure too, as it would
  // otherwise remain in the data folder.
  for (const auto &e : fs::directory_iterator(firm.server->dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".backup-snapshot-")) << e.path();
}

} // namespace
