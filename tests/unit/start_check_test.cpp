// Starting on a data folder the program must not use: the real server program is run against
// prepared folders and must stop with its message, leaving every file as it was.
#include "common/encoding.h"
#include "common/files.h"
#include "services/setup.h"
#include "services/start_check.h"
#include "storage/db.h"
#include "storage/secrets_store.h"
#include "storage/sqlite_message.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace varnik;
namespace fs = std::filesystem;

namespace {

struct ServerRun {
  int exit_code = -1;
  std::string err;
};

// Runs varnik-crm-server on the data folder. A start that is not refused would serve on the
// program's port, so a run is given a few seconds and then stopped.
ServerRun run_server(const fs::path &dir) {
  std::string command = "cd " + dir.string() + " && VARNIK_CRM_DATA_DIR='" + dir.string() +
                        "' timeout 10 " VARNIK_BINARY_DIR "/varnik-crm-server 2>&1 >/dev/null";
  ServerRun run;
  FILE *pipe = ::popen(command.c_str(), "r");
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    run.err.append(buf.data(), n);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Every file in the folder with its content, to show nothing was written; the log included.
// SQLite's shared-memory index holds no data (it is rebuilt from the log) and is left out.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (name.ends_with("-shm")) continue;
    out[name] = e.is_regular_file() ? files::read_file(e.path()).value_or("?") : "<mappe>";
  }
  return out;
}

// The test server on the folder, as a process of its own: stopped with a signal like the real one.
class ServerProcess {
public:
  explicit ServerProcess(const fs::path &dir) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::setenv("VARNIK_CRM_DATA_DIR", dir.c_str(), 1);
      ::execl(VARNIK_BINARY_DIR "/tests/varnik-crm-test-server", "varnik-crm-test-server", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE *from = ::fdopen(out[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, from)) std::sscanf(line, "PORT %d", &port);
    std::fclose(from);
  }
  // end(sig): sends sig and returns the exit status.
  int end(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return status;
  }
  int port = 0;

private:
  pid_t pid_ = -1;
};

// A young installation: the first administrator made over HTTP, so that the account is in the
// database's log and not yet in its file.
void make_first_admin(const ServerProcess &server) {
  httplib::Client client("127.0.0.1", server.port);
  auto res = client.Post("/forste-admin", httplib::Params{{"username", "admin"},
                                                          {"display_name", "Ada Admin"},
                                                          {"email", "ada@example.no"},
                                                          {"password", "et-langt-passord"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->get_header_value("Location"), "/login");
}

std::int64_t accounts_in(const fs::path &dir) {
  SQLite::Database db((dir / "varnik_crm.db").string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM users").getInt64();
}

void write_bytes(const fs::path &path, const std::string &bytes, std::uintmax_t at = 0) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class StartCheck : public ::testing::Test {
protected:
  // A data folder as a program that was used leaves it: an account, customers, a stored file,
  // the key, an SMTP password; the database file checkpointed so that it holds everything.
  void SetUp() override {
    dir = test::make_temp_dir("varnik-start-");
    db::use_data_dir(dir);
    setup::init_data();
    {
      auto db = db::open_connection();
      db->exec("INSERT INTO users (username, display_name, password_hash) "
               "VALUES ('admin', 'Ada Admin', 'x')");
      for (int i = 0; i < 300; ++i)
        db::execute(*db, "INSERT INTO customers (name, notes) VALUES (?, ?)",
                    {"Kunde " + std::to_string(i), std::string(200, 'n')});
      secrets_store::set_encrypted_setting(*db, "smtp_password_encrypted", "hemmelig");
      db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::create_directories(dir / "attachments" / "customer" / "1");
    files::write_file(dir / "attachments" / "customer" / "1" / "abc_tegning.pdf",
                      secrets_store::encrypt_bytes("%PDF"));
  }
  void TearDown() override {
    db::close_db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs the server on the folder as it now is: the start must be refused with a message
  // that holds every one of words, and leave the folder as it was.
  void expect_refused(const std::vector<std::string> &words) {
    auto before = snapshot(dir);
    ServerRun run = run_server(dir);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    for (const auto &w : words)
      EXPECT_NE(run.err.find(w), std::string::npos) << w << "\n" << run.err;
    EXPECT_EQ(snapshot(dir), before) << "the folder was changed";
  }

  fs::path db_file() const { return dir / "varnik_crm.db"; }
  fs::path key_file() const { return dir / secrets_store::KEY_FILE_NAME; }

  fs::path dir;
};

// Where a table's root page lies in the file, and the page size.
std::pair<std::uintmax_t, std::size_t> root_page(const fs::path &db_path,
                                                 const std::string &table) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  auto page_size = db.execAndGet("PRAGMA page_size").getInt64();
  auto root =
      db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64();
  return {static_cast<std::uintmax_t>((root - 1) * page_size), static_cast<std::size_t>(page_size)};
}

TEST_F(StartCheck, ADamagedOrMissingDatabaseIsNeverUsed) {
  auto size = fs::file_size(db_file());
  std::string whole = *files::read_file(db_file());
  auto [offset, page_size] = root_page(db_file(), "customers");
  struct Case {
    const char *what;
    std::function<void()> damage;
    std::vector<std::string> words;
  } cases[] = {
      {"garbage",
       [&] { files::write_file(db_file(), std::string(50000, 'x')); },
       {"ikke en database", "sikkerhetskopi"}},
      {"half a file", [&] { fs::resize_file(db_file(), size / 2); }, {"sikkerhetskopi"}},
      {"header overwritten",
       [&] { write_bytes(db_file(), std::string(100, '\0')); },
       {"ikke en database", "sikkerhetskopi"}},
      {"a zeroed page in the customers table",
       [&] { write_bytes(db_file(), std::string(page_size, '\0'), offset); },
       {"skadet", "sikkerhetskopi"}},
      {"zero bytes beside the key and the files",
       [&] { fs::resize_file(db_file(), 0); },
       {"er tom", "sikkerhetskopi"}},
      {"a folder in its place",
       [&] {
         fs::remove(db_file());
         fs::create_directory(db_file());
       },
       {"ligger en mappe"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    files::write_file(db_file(), whole);
    c.damage();
    auto words = c.words;
    words.insert(words.end(), {db_file().string(), "kan ikke starte"});
    expect_refused(words);
    std::error_code ec;
    if (fs::is_directory(db_file(), ec)) fs::remove(db_file());
  }
}

TEST_F(StartCheck, AKeyFileThatCannotServeStopsTheStart) {
  std::string key = *files::read_file(key_file());
  struct Case {
    const char *what;
    std::function<void()> set_up;
    const char *says;
  } cases[] = {
      {"empty", [&] { files::write_file(key_file(), ""); }, "er tom"},
      {"only a line end", [&] { files::write_file(key_file(), "\n"); }, "er tom"},
      {"not a key", [&] { files::write_file(key_file(), "dette er ingen nøkkel"); },
       "ikke en gyldig nøkkel"},
      {"a key cut short", [&] { files::write_file(key_file(), key.substr(0, 40)); },
       "ikke en gyldig nøkkel"},
      {"a folder in its place",
       [&] {
         fs::remove(key_file());
         fs::create_directory(key_file());
       },
       "kan ikke leses"},
      {"missing while files are stored", [&] { fs::remove(key_file()); }, "mangler"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up();
    expect_refused({key_file().string(), c.says, "kan ikke starte"});
    std::error_code ec;
    fs::remove_all(key_file(), ec);
    files::write_file(key_file(), key);
  }
}

TEST_F(StartCheck, AMissingKeyIsRefusedForAnyEncryptedSettingAlone) {
  fs::remove_all(dir / "attachments");
  std::string key = *files::read_file(key_file());
  for (const char *setting : {"smtp_password_encrypted", "backup_passphrase_encrypted"}) {
    SCOPED_TRACE(setting);
    {
      auto db = db::open_connection();
      db->exec("DELETE FROM app_setting WHERE key LIKE '%encrypted'");
      secrets_store::set_encrypted_setting(*db, setting, "hemmelig frase");
    }
    fs::remove(key_file());
    expect_refused({key_file().string(), "mangler", "SMTP-passord", "sikkerhetskopi"});
    files::write_file(key_file(), key);
  }
}

// Commits that sit in the log, not yet in the database file: as a running program leaves them.
void write_into_log_only(const fs::path &db_path, const std::string &customer) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
  sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db.exec("INSERT INTO customers (name) VALUES ('" + customer + "')");
}

TEST_F(StartCheck, ARefusedStartLeavesTheLogAsItWas) {
  write_into_log_only(db_file(), "Bare i loggen");
  ASSERT_GT(fs::file_size(dir / "varnik_crm.db-wal"), 0u);
  std::string key = *files::read_file(key_file());
  files::write_file(key_file(), "");
  expect_refused({"er tom"}); // compares every file, the log included
  files::write_file(key_file(), key);
  start_check::start_data();
  auto db = db::open_connection();
  EXPECT_EQ(test::count_rows(*db, "customers WHERE name = 'Bare i loggen'"), 1);
}

TEST_F(StartCheck, ADatabaseHeldByAnotherProgramIsNamedAsSuch) {
  SQLite::Database other(db_file().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  // The message only: while another program holds the database, the folder is that program's
  // to change.
  ServerRun run = run_server(dir);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  for (const auto &w : {db_file().string(), std::string("brukes av et annet program")})
    EXPECT_NE(run.err.find(w), std::string::npos) << w << "\n" << run.err;
  other.exec("ROLLBACK");
}

TEST_F(StartCheck, ADatabaseWithoutAccountsBesideSignsOfUseIsRefused) {
  {
    auto db = db::open_connection();
    db->exec("DELETE FROM users");
    db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string whole = *files::read_file(db_file());
  struct Case {
    const char *what;
    std::function<void()> set_up;
    std::vector<std::string> words;
  } cases[] = {
      {"no account, the key and stored files",
       [] {},
       {"har ingen brukerkontoer", "nøkkelfilen", "kundefiler", "-wal", "tømt"}},
      {"no account, only the key", [&] { fs::remove_all(dir / "attachments"); }, {"nøkkelfilen"}},
      {"the database missing beside the key", [&] { fs::remove(db_file()); }, {"mangler"}},
      {"a backup file beside an empty database",
       [&] {
         fs::remove(key_file());
         files::write_file(dir / "varnik-crm-20260101-120000-000.varnikbackup", "x");
         fs::resize_file(db_file(), 0);
       },
       {"er tom", "varnikbackup"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up();
    auto words = c.words;
    words.push_back(db_file().string());
    expect_refused(words);
    files::write_file(db_file(), whole);
  }
}

TEST_F(StartCheck, TheLogIsWrittenBackAtANormalStopAndAHardKillsLossIsRefused) {
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    fs::path young = test::make_temp_dir("varnik-start-young-");
    ServerProcess server(young);
    ASSERT_GT(server.port, 0);
    make_first_admin(server);
    int status = server.end(sig);
    fs::remove(young / "varnik_crm.db-wal"); // a copy of the folder without the log
    fs::remove(young / "varnik_crm.db-shm");
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(accounts_in(young), 1);
    } else {
      // The account is gone with the log: the start must not offer a new first administrator.
      auto before = snapshot(young);
      ServerRun run = run_server(young);
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_NE(run.err.find("ser ut til å være tømt"), std::string::npos) << run.err;
      EXPECT_EQ(snapshot(young), before);
    }
    fs::remove_all(young);
  }
}

TEST_F(StartCheck, AKeyWithALineEndAndAFreshFolderAreAccepted) {
  std::string key = *files::read_file(key_file());
  files::write_file(key_file(), "  " + key + "\r\n");
  EXPECT_NO_THROW(start_check::start_data());

  fs::path fresh = test::make_temp_dir("varnik-start-fresh-");
  db::use_data_dir(fresh);
  EXPECT_NO_THROW(start_check::start_data()); // no key yet, and nothing needs one
  // A new empty database file (as an installer might leave) in an otherwise empty folder.
  fs::path empty_db = test::make_temp_dir("varnik-start-empty-");
  std::ofstream(empty_db / "varnik_crm.db").close();
  db::use_data_dir(empty_db);
  EXPECT_NO_THROW(start_check::start_data());
  // Started once and closed before the first administrator was made: the session key and a
  // database without accounts are no sign of data that was lost.
  files::write_file(empty_db / ".varnik_crm_session.key", "00");
  EXPECT_NO_THROW(start_check::start_data());
  db::use_data_dir(dir);
  fs::remove_all(fresh);
  fs::remove_all(empty_db);
}

// SQLite's English text reaches the user after a Norwegian word of what it means.
TEST(SqliteMessage, SaysInNorwegianWhatSqlitesTextMeans) {
  struct Case {
    std::string detail, meaning;
  } cases[] = {
      {"database disk image is malformed", "innholdet i databasefilen henger ikke sammen"},
      {"malformed database schema (customers) - invalid rootpage",
       "beskrivelsen av tabellene i databasefilen er skadet"},
      {"file is not a database", "filen er ikke en database"},
      {"Disk I/O error", "disken svarte med en feil"},
      {"database table is locked", "en tabell i databasen er låst"},
      {"database is locked", "databasen er låst av et annet program"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.detail);
    std::string said = sqlite_message::in_norwegian(c.detail);
    EXPECT_TRUE(said.starts_with(c.meaning)) << said;
    EXPECT_TRUE(said.ends_with(" (" + c.detail + ")")) << said;
  }
  EXPECT_EQ(sqlite_message::in_norwegian("something new"), "SQLite meldte: «something new»");
}

} // namespace
