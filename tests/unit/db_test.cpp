/*
 * Checks the storage layer: the schema of a fresh folder, settings, number sequences, constraints,
 * the reuse of connections, and the upgrade of older files. The usual path is to point
 * db::use_data_dir at a folder, let setup::init_data create or upgrade the file, and read it
 * through db::get_db. Tests of older files write the file first and close their connection before
 * init_data runs, and many then run it again to show that nothing changes twice. The data folder
 * and the kept connections are shared state, so a test that switches folders or marks a connection
 * must close it in the right order.
 */
#include "services/customers.h"
#include "services/setup.h"
#include "storage/db.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace varnik;
using varnik::test::DataDirTest;

namespace {

// The names of the schema's objects of one type ("table": tables of rows, not the search
// index, which is a virtual table, nor the tables SQLite keeps it in).
std::vector<std::string> names_of(const std::string &type) {
  std::string sql = type == "table"
                        ? "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = ? "
                          "AND name NOT LIKE 'sqlite_%' ORDER BY name"
                        : "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE "
                          "'sqlite_%' ORDER BY name";
  std::vector<std::string> out;
  for (const auto &row : db::query(db::get_db(), sql, {type})) out.push_back(row.text("name"));
  return out;
}

// Turns the whole database into one text, so two states can be compared with a single string
// comparison. Sorting by the first column keeps the text stable between calls.
std::string dump_contents() {
  std::string out;
  for (const auto &table : names_of("table")) {
    for (const auto &row : db::query(db::get_db(), "SELECT * FROM " + table + " ORDER BY 1")) {
      out += table + ":";
      for (std::size_t i = 0; i < row.size(); ++i)
        out += row.name(i) + "=" + row.text(row.name(i)) + ";";
      out += "\n";
    }
  }
  return out;
}

// The columns in table order, which the tests on column positions depend on.
std::vector<std::string> columns(const std::string &table) {
  std::vector<std::string> out;
  for (const auto &row : db::query(db::get_db(), "PRAGMA table_info(" + table + ")"))
    out.push_back(row.text("name"));
  return out;
}

} // namespace

// Fixture for tests that start from a folder where the setup has already run.
class Database : public DataDirTest {};

TEST_F(Database, FreshFolderGetsEveryTableIndexAndDefaultRow) {
  EXPECT_TRUE(std::filesystem::exists(dir / "varnik_crm.db"));
  // The list is complete and sorted by name, so a new table in the schema has to be added here as
  // well. Indexes are only checked for presence further down, so others may exist.
  EXPECT_EQ(names_of("table"), (std::vector<std::string>{"app_setting",
                                                         "attachments",
                                                         "board_dismissals",
                                                         "calendar_events",
                                                         "customer_history",
                                                         "customer_import_choices",
                                                         "customer_import_previews",
                                                         "customer_intake_forms",
                                                         "customer_tabs",
                                                         "customers",
                                                         "intake_option_groups",
                                                         "number_sequences",
                                                         "product_import_previews",
                                                         "products",
                                                         "quote_boilerplate",
                                                         "quote_lines",
                                                         "quote_mailings",
                                                         "quotes",
                                                         "sessions",
                                                         "tabs",
                                                         "user_changes",
                                                         "users"}));
  auto indexes = names_of("index");
  for (const char *name : {"idx_users_username", "idx_customers_assigned", "idx_attachments_entity",
                           "idx_customers_seller_newest"})
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;

  // rowid order is the order of insertion, which is what the positions 0, 2 and 10 below refer to.
  auto groups = db::query(db::get_db(), "SELECT * FROM intake_option_groups ORDER BY rowid");
  ASSERT_EQ(groups.size(), 11u);
  EXPECT_EQ(groups[0].text("group_key"), "concept_points");
  EXPECT_EQ(
      groups[0].text("options"),
      "Nøkkelferdig hus\nSnekkerferdig hus\nUtvendig ferdig\nByggesett\nHytte\nVet ikke ennå");
  EXPECT_EQ(groups[2].text("prompt_label"), "Status på tomten");
  EXPECT_EQ(groups[2].integer("multi_select"), 0);
  EXPECT_EQ(groups[10].text("group_key"), "completion");
  auto text = db::query_one(db::get_db(), "SELECT body_text FROM quote_boilerplate "
                                          "WHERE group_key = 'hustype_standard'");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text("body_text"),
            "Frakt er inkludert i prisen. Isolasjon er ikke inkludert med mindre annet er avtalt. "
            "Alle priser er oppgitt inkl. mva. Tilbudet er gyldig i 30 dager fra tilbudsdato.");
  EXPECT_EQ(columns("customer_intake_forms").size(), 43u);
  // In a fresh file `email` is the fourth column, while a file upgraded from the first release has
  // it after the eleven old ones. Code has to read columns by name, since positions differ between
  // the two.
  EXPECT_EQ(columns("users").at(3), "email");
}

TEST_F(Database, SecondStartChangesNothingButRestoresMissingDefaults) {
  // Two changes with opposite outcomes: an edited default must survive later starts, while a
  // deleted one must come back.
  db::execute(db::get_db(), "UPDATE intake_option_groups SET options = 'A,B' "
                            "WHERE group_key = 'needs'");
  db::execute(db::get_db(), "DELETE FROM intake_option_groups WHERE group_key = 'completion'");
  db::close_db();
  setup::init_data();
  // Taken after the start that restored the missing group, so the next start begins from a settled
  // file and has nothing left to add.
  std::string before = dump_contents();
  db::close_db();
  setup::init_data();
  EXPECT_EQ(dump_contents(), before);
  auto needs = db::query_one(db::get_db(), "SELECT options FROM intake_option_groups "
                                           "WHERE group_key = 'needs'");
  EXPECT_EQ(needs->text("options"), "A,B");
  EXPECT_TRUE(db::query_one(db::get_db(), "SELECT 1 FROM intake_option_groups "
                                          "WHERE group_key = 'completion'"));
}

TEST(DatabaseMigration, OlderFileGainsColumnsAtTheEnd) {
  // Uses no fixture, because the old file has to exist before setup::init_data sees the folder for
  // the first time.
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    // The block closes this connection before the upgrade opens the same file.
    SQLite::Database old((dir / "varnik_crm.db").string(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL, "
             "display_name TEXT NOT NULL, password_hash TEXT NOT NULL, role TEXT NOT NULL "
             "DEFAULT 'Bruker', active INTEGER NOT NULL DEFAULT 1, must_change_password INTEGER "
             "NOT NULL DEFAULT 0, failed_login_attempts INTEGER NOT NULL DEFAULT 0, locked_until "
             "TEXT, last_login_at TEXT, created_at TEXT NOT NULL DEFAULT "
             "(datetime('now','localtime')))");
    old.exec("CREATE TABLE products (id INTEGER PRIMARY KEY AUTOINCREMENT, group_name TEXT NOT "
             "NULL, model_name TEXT NOT NULL, delivery_form TEXT NOT NULL DEFAULT '', name TEXT "
             "NOT NULL, unit_price REAL NOT NULL DEFAULT 0, currency TEXT NOT NULL DEFAULT 'NOK', "
             "shingel_addon_price REAL, image_path TEXT, active INTEGER NOT NULL DEFAULT 1, "
             "archived INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT "
             "(datetime('now','localtime')))");
    // One row in each table, to show what the added columns hold for rows that existed before
    // them.
    old.exec(
        "INSERT INTO users (username, display_name, password_hash) VALUES ('ola', 'Ola', 'x')");
    old.exec("INSERT INTO products (group_name, model_name, name, unit_price) "
             "VALUES ('Hytte', 'Fjell', 'Fjell', 100)");
  }
  setup::init_data();
  // The first release's eleven columns keep their places; every later one follows them.
  auto user_cols = columns("users");
  // The iterator arithmetic below would run past the end of a shorter list, so the size is
  // asserted first.
  ASSERT_GE(user_cols.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(user_cols.begin() + 11, user_cols.end()),
            (std::vector<std::string>{"email", "session_generation", "phone", "calendar_token_hash",
                                      "morning_mail", "morning_mail_link_base",
                                      "morning_mail_done_on", "morning_mail_history_id",
                                      "morning_mail_failed_at", "morning_mail_error"}));
  auto product_cols = columns("products");
  ASSERT_GE(product_cols.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(product_cols.end() - 3, product_cols.end()),
            (std::vector<std::string>{"size", "cost_price", "markup_percent"}));
  auto product = db::query_one(db::get_db(), "SELECT * FROM products");
  EXPECT_EQ(product->text("size"), "");
  // `size` becomes empty text, but the two price columns become NULL, so a cost that was never
  // entered stays different from a cost of 0.
  EXPECT_TRUE(product->is_null("cost_price"));
  EXPECT_TRUE(product->is_null("markup_percent"));
  EXPECT_EQ(product->real("unit_price"), 100.0);
  auto user = db::query_one(db::get_db(), "SELECT * FROM users");
  EXPECT_EQ(user->text("email"), "");
  EXPECT_EQ(user->text("username"), "ola");
  test::remove_data_dir(dir);
}

TEST_F(Database, SettingsKeepEmptyTextAndFallBackOnlyWithoutARow) {
  auto &conn = db::get_db();
  EXPECT_EQ(db::get_setting(conn, "company_name", "fallback"), "fallback");
  // Without a fallback the missing row shows as an empty optional.
  EXPECT_FALSE(db::get_setting(conn, "company_name"));
  db::set_setting(conn, "company_name", "");
  // A row with empty text is a value of its own and wins over the fallback, so a setting can be
  // cleared on purpose.
  EXPECT_EQ(db::get_setting(conn, "company_name", "fallback"), "");
  db::set_setting(conn, "company_name", "Nordhus");
  EXPECT_EQ(db::get_setting(conn, "company_name"), "Nordhus");
}

TEST_F(Database, NextNumberPadsKeepsLongNumbersAndNeverRepeats) {
  auto &conn = db::get_db();
  // The number is padded to four digits when no width is given.
  EXPECT_EQ(db::next_number(conn, "quote", "T-2025-"), "T-2025-0001");
  auto row =
      db::query_one(conn, "SELECT next_value FROM number_sequences WHERE sequence_key = 'quote'");
  // The table stores the number to hand out next, so it holds 2 once 0001 has been used.
  EXPECT_EQ(row->integer("next_value"), 2);
  db::execute(conn, "UPDATE number_sequences SET next_value = 12345 WHERE sequence_key = 'quote'");
  // The width is a minimum: 12345 has five digits and is not cut to four. The sequence belongs to
  // the key and not the prefix, so a change from T-2025- to T-2026- does not start it over.
  EXPECT_EQ(db::next_number(conn, "quote", "T-2026-", 4), "T-2026-12345");

  // Each thread writes to a list of its own and uses its own connection, so the database is the
  // only thing they compete for. The lists are read after all threads have joined.
  std::vector<std::string> numbers[8];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &numbers] {
      auto own = db::open_connection();
      for (int i = 0; i < 50; ++i) numbers[t].push_back(db::next_number(*own, "race", "R-"));
    });
  }
  for (auto &th : threads) th.join();
  std::set<std::string> distinct;
  for (auto &list : numbers) distinct.insert(list.begin(), list.end());
  // 8 threads with 50 numbers each make 400. A set drops duplicates, so any number handed out
  // twice would make it smaller; the two checks below confirm both ends of the run.
  EXPECT_EQ(distinct.size(), 400u);
  EXPECT_TRUE(distinct.count("R-0001"));
  EXPECT_TRUE(distinct.count("R-0400"));
}

TEST_F(Database, ReferencesAndUniqueNamesAreEnforced) {
  auto &conn = db::get_db();
  EXPECT_THROW(db::execute(conn, "INSERT INTO tabs (user_id, name) VALUES (999, 'x')"),
               SQLite::Exception);
  db::execute(conn,
              "INSERT INTO users (username, display_name, password_hash) VALUES ('ola', 'O', 'x')");
  EXPECT_THROW(db::execute(conn, "INSERT INTO users (username, display_name, password_hash) "
                                 "VALUES ('OLA', 'O', 'x')"),
               SQLite::Exception);
  // NOCASE folds only A to Z: æ and Æ are different names to the index.
  db::execute(conn,
              "INSERT INTO users (username, display_name, password_hash) VALUES ('æ', 'O', 'x')");
  EXPECT_NO_THROW(db::execute(conn, "INSERT INTO users (username, display_name, password_hash) "
                                    "VALUES ('Æ', 'O', 'x')"));
  db::execute(conn, "INSERT INTO tabs (user_id, name) VALUES (1, 'x')");
  // The tab still refers to user 1, so the delete is refused and does not take the tab along.
  EXPECT_THROW(db::execute(conn, "DELETE FROM users WHERE id = 1"), SQLite::Exception);
}

TEST_F(Database, UncommittedWritesAreGoneWhenTheConnectionCloses) {
  {
    auto &conn = db::get_db();
    conn.exec("BEGIN");
    db::execute(conn, "INSERT INTO app_setting (key, value) VALUES ('x', 'y')");
    // Closes the connection with its transaction still open, without COMMIT or ROLLBACK.
    db::close_db();
  }
  // get_db may hand out the same kept connection again, and a transaction left open on it would
  // still show the row. The check therefore covers a reused connection as well as a new one.
  EXPECT_FALSE(db::get_setting(db::get_db(), "x"));
}

namespace {

// A mark that lives in one connection only: a temporary table.
void mark_connection() { db::get_db().exec("CREATE TEMP TABLE IF NOT EXISTS connection_mark (x)"); }
// sqlite_temp_master lists the temporary tables of the asking connection only, so a count of 1
// means that get_db returned a connection marked earlier. The call takes a connection itself,
// which is why the test calls close_db after it.
bool same_connection_as_marked() {
  return db::query_one(db::get_db(), "SELECT count(*) AS n FROM sqlite_temp_master "
                                     "WHERE name = 'connection_mark'")
             ->integer("n") == 1;
}

} // namespace

TEST_F(Database, KeptConnectionsServeLaterRequestsButNeverAReplacedDatabase) {
  mark_connection();
  db::close_db();
  EXPECT_TRUE(same_connection_as_marked()) << "kept for the next request";
  db::close_db();

  // A restore swaps the database while a request holds its connection.
  mark_connection();
  // Called while the marked connection is in use. It cannot be dropped at once, so close_db has to
  // recognise it as outdated and not keep it for later.
  db::forget_kept_connections();
  db::close_db();
  EXPECT_FALSE(same_connection_as_marked());
  db::close_db();

  // A connection that saw a failure is closed.
  mark_connection();
  // Takes the place of close_db: the connection ends here and is not put back among the kept ones.
  db::discard_db();
  EXPECT_FALSE(same_connection_as_marked());
  db::close_db();

  // Another data folder: the kept connections belong to the first one.
  mark_connection();
  // A second sign of the folder: should the connection below still read the first database, the
  // setting would be found.
  db::set_setting(db::get_db(), "folder", "first");
  db::close_db();
  auto other = varnik::test::make_temp_dir();
  db::use_data_dir(other);
  setup::init_data();
  EXPECT_FALSE(same_connection_as_marked());
  EXPECT_FALSE(db::get_setting(db::get_db(), "folder"));
  db::close_db();
  // Goes back to the fixture's own folder before the other one is deleted, so the data folder
  // never points at a directory that is gone.
  db::use_data_dir(dir);
  std::filesystem::remove_all(other);
}

TEST_F(Database, ARestoreWaitsForOpenConnectionsAndHoldsNewOnesOff) {
  // The test's own connection has to be given up first, as the restore waits for every open
  // connection and would wait for this one too.
  db::close_db();
  // A task (an automatic backup, say) has the database open until it is told to finish.
  std::promise<void> opened, finish;
  std::atomic<bool> finished{false};
  std::thread task([&] {
    auto conn = db::open_connection();
    opened.set_value();
    finish.get_future().wait();
    // Set while `conn` is still open. The restore can get its hold only after `conn` is destroyed
    // at the end of the lambda, so it must then see true.
    finished = true;
  });
  // Without this wait the short attempt below could run before the task has opened the database,
  // and would then succeed.
  opened.get_future().wait();

  // Given too little time, the restore gives up with the database left to the task.
  try {
    db::ConnectionsHeldOff held(std::chrono::milliseconds(50));
    ADD_FAILURE() << "held off while a connection was open";
  } catch (const std::exception &e) {
    // The failure has to be recognised as a busy database and not as some other error. As the
    // constructor threw, no destructor of `held` runs, so the constructor must itself let new
    // connections in again; the next check shows that it does.
    EXPECT_TRUE(db::is_busy(e)) << e.what();
  }
  // The connection is a temporary that closes at the end of the statement; if it stayed open, the
  // restore below would wait for it.
  EXPECT_NO_THROW(db::open_connection()) << "no longer held off after giving up";

  std::atomic<bool> saw_task_finished{false}, late_opened{false}, opened_while_held{false};
  std::thread restore([&] {
    // Declared outside the inner block so that it can be joined after `held` is gone. Joining
    // inside would never end, because the late thread waits for the hold to be released.
    std::thread late;
    {
      db::ConnectionsHeldOff held(std::chrono::seconds(60));
      // Read as soon as the hold is obtained, which records whether the task was done by then.
      saw_task_finished = finished.load();
      late = std::thread([&] {
        db::open_connection();
        late_opened = true;
      });
      // Gives the late thread time to open its connection if the hold did not work. The flag is
      // then sampled while `held` still exists.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      opened_while_held = late_opened.load();
    }
    late.join();
  });
  // The restore may or may not be waiting already when the task is told to finish; in both cases
  // it gets its hold only once the task's connection has closed.
  finish.set_value();
  task.join();
  restore.join();
  EXPECT_TRUE(saw_task_finished) << "the restore waited for the open connection";
  EXPECT_FALSE(opened_while_held) << "a new connection waits for the restore";
  EXPECT_TRUE(late_opened);
}

// ---- Migration steps ---------------------------------------------------------------------

namespace {

// Reads the file as it stands, with its white space. A file that cannot be opened gives an empty
// text and no error here.
std::string fixture_sql() {
  std::ifstream in(std::string(VARNIK_SOURCE_DIR) + "/tests/fixtures/first_release.sql");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture's rows without its tables, each naming the columns it fills, so they fit a file
// at any step (a later step may add columns at the end).
std::string fixture_inserts() {
  // An in-memory copy of the first release, used only to look up which columns each table had
  // then.
  SQLite::Database first(":memory:", SQLite::OPEN_READWRITE);
  first.exec(fixture_sql());
  std::istringstream in(fixture_sql());
  std::string line, out;
  const std::string prefix = "INSERT INTO ";
  // Works line by line, so every INSERT in the fixture has to stand on one line; lines that begin
  // differently are dropped.
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // The table name ends at the first space or parenthesis. A line such as "INSERT INTO t VALUES
    // (1,2)" becomes "INSERT INTO t (a, b) VALUES (1,2)" when t has the columns a and b, so the
    // fixture's lines must not name columns themselves.
    std::size_t end = line.find_first_of(" (", prefix.size());
    std::string table = line.substr(prefix.size(), end - prefix.size());
    std::string names;
    SQLite::Statement cols(first, "SELECT name FROM pragma_table_info(?)");
    cols.bind(1, table);
    while (cols.executeStep()) names += (names.empty() ? "" : ", ") + cols.getColumn(0).getString();
    out += prefix + table + " (" + names + ")" + line.substr(end) + "\n";
  }
  return out;
}

// Every row of every table as "column=value;" text in column order, so a file can be compared
// before and after steps that add columns (they come at the end of a row).
std::map<std::string, std::vector<std::string>> rows_by_table() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto &table : names_of("table")) {
    auto &rows = out[table];
    // The rowid order lets row i before an upgrade be compared with row i after it, as long as the
    // steps keep rowids and append new rows.
    for (const auto &row : db::query(db::get_db(), "SELECT * FROM " + table + " ORDER BY rowid")) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i)
        line += row.name(i) + "=" + row.text(row.name(i)) + ";";
      rows.push_back(line);
    }
  }
  return out;
}

// A row line as the step that writes answer options one per line leaves it: the commas between
// options, and between the choices of a stored answer, become line breaks.
std::string options_one_per_line(const std::string &line) {
  // Matches a column named `options` or ending in `_selected`, and its value up to the next
  // semicolon: "id=1;options=A,B;" becomes "id=1;options=A\nB;". An underscore counts as a word
  // character, so \b keeps a longer name that merely ends in options from matching.
  static const std::regex list(R"re(\b(options|\w+_selected)=([^;]*);)re");
  std::string out;
  auto last = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), list), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    std::string value = (*it)[2];
    // Swaps commas and nothing else, whereas the migration step also trims blanks and drops empty
    // options. The two agree only while the fixture's lists have neither.
    std::replace(value.begin(), value.end(), ',', '\n');
    out += (*it)[1].str() + "=" + value + ";";
    last = (*it)[0].second;
  }
  // Adds what follows the last match, or the whole line when there was none.
  return out.append(last, line.cend());
}

// True when every row of `before` is in `after` with the same values in the columns it had,
// the options carried over to one per line when before_options_per_line is false.
void expect_rows_kept(const std::map<std::string, std::vector<std::string>> &before,
                      const std::map<std::string, std::vector<std::string>> &after,
                      bool before_options_per_line = false) {
  for (const auto &[table, rows] : before) {
    SCOPED_TRACE(table);
    // The row comparison needs the table to exist, so a missing one ends this function; the
    // calling test goes on.
    ASSERT_TRUE(after.count(table));
    const auto &now = after.at(table);
    // More rows than before are accepted, since a step may add its own, but the older ones must
    // come first.
    ASSERT_GE(now.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string kept = before_options_per_line ? rows[i] : options_one_per_line(rows[i]);
      // Compares only the beginning of the line, as long as the old row was. Columns added by
      // later steps stand after it and are ignored.
      EXPECT_EQ(now[i].substr(0, kept.size()), kept);
    }
  }
}

} // namespace

TEST(DatabaseMigration, AFolderOfTheFirstReleaseOpensWithEveryRow) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    SQLite::Database old((dir / "varnik_crm.db").string(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(fixture_sql());
    // Version 0 is what marks a file from before the steps were numbered; the upgrade has to start
    // from there.
    ASSERT_EQ(old.execAndGet("PRAGMA user_version").getInt(), 0);
  }
  // Opens the old file through get_db without running the setup, so this is the content before any
  // step.
  auto before = rows_by_table();
  db::close_db();
  setup::init_data();
  // Comparing with latest_schema_version keeps the test valid when a step is added.
  EXPECT_EQ(db::schema_version(db::get_db()), db::latest_schema_version());
  expect_rows_kept(before, rows_by_table());
  // The customers stored before the search index are in it.
  std::vector<std::string> found;
  customers::search_customers_page(db::get_db(), "kari", {}, 0, 10,
                                   [&](db::Row &row) { found.push_back(row.text("name")); });
  EXPECT_EQ(found, std::vector<std::string>{"Kari Ærlig"});
  // Opening it again changes nothing.
  auto once = rows_by_table();
  db::close_db();
  setup::init_data();
  EXPECT_EQ(rows_by_table(), once);
}

// A quote stored before quotes kept what they said takes the values of the day of the upgrade:
// the customer block, the product's name and group, the currency and, for a house-type quote,
// the standard text.
TEST(DatabaseMigration, OlderQuotesKeepTodaysValuesOnce) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    SQLite::Database old((dir / "varnik_crm.db").string(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(fixture_sql());
  }
  db::close_db();
  setup::init_data();
  auto &db = db::get_db();
  auto quote = db::query_one(db, "SELECT * FROM quotes WHERE id = 1");
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->text("customer_name"), "Kari Ærlig");
  EXPECT_EQ(quote->text("customer_phone"), "+47 900 00 000");
  EXPECT_EQ(quote->text("customer_email"), "kari@example.invalid");
  EXPECT_EQ(quote->text("customer_city"), "Bø");
  EXPECT_EQ(quote->text("currency"), "NOK");
  EXPECT_EQ(quote->text("status"), "Utkast");
  // The fixture's quote is for a house type, so it also receives the standard text of that time.
  EXPECT_TRUE(quote->text("boilerplate_text").starts_with("Frakt er inkludert i prisen."));
  auto line = db::query_one(db, "SELECT * FROM quote_lines WHERE id = 1");
  EXPECT_EQ(line->text("product_name"), "Fjellro 60 m2 - Byggesett");
  EXPECT_EQ(line->text("product_group_name"), "Hytte");

  // Once: later changes to the customer do not reach the stored quote.
  db::execute(db, "UPDATE customers SET name = 'Kari Endret' WHERE id = 1");
  db::close_db();
  // A step that ran again, or a copy refreshed at each start, would bring the changed name into
  // the quote.
  setup::init_data();
  EXPECT_EQ(db::query_one(db::get_db(), "SELECT customer_name FROM quotes WHERE id = 1")
                ->text("customer_name"),
            "Kari Ærlig");
  db::close_db();
}

TEST(DatabaseMigration, AFolderLeftAtEveryStepIsBroughtUpToDate) {
  for (int step = 1; step <= db::latest_schema_version(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto dir = test::make_temp_dir();
    db::use_data_dir(dir);
    {
      // The connection lives only inside this block, so the file is closed before it is read and
      // upgraded below.
      auto conn = db::open_connection();
      // The rows as the first release wrote them, then carried along to this step.
      db::migrate(*conn, 1);
      // The rows go in at step 1, so every step from 2 up to this one has to carry them along as
      // it would real data.
      conn->exec(fixture_inserts());
      db::migrate(*conn, step);
      // A number no step has (yet) leaves the folder at the step before.
      if (db::schema_version(*conn) != step) continue;
    }
    auto before = rows_by_table();
    db::close_db();
    setup::init_data();
    EXPECT_EQ(db::schema_version(db::get_db()), db::latest_schema_version());
    // From step 14 on, the rows in `before` already have one option per line, so they are compared
    // as they are. For earlier steps the helper first rewrites the commas.
    expect_rows_kept(before, rows_by_table(), step >= 14);
    // Every account keeps its sessions until its password next changes.
    for (const auto &user : db::query(db::get_db(), "SELECT session_generation FROM users"))
      EXPECT_EQ(user.integer("session_generation"), 0);
    db::close_db();
  }
}

TEST(DatabaseMigration, FollowUpsOfTheFirstReleaseAreTheFormsOwnAndOpen) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    auto conn = db::open_connection();
    db::migrate(*conn, 1);
    conn->exec(fixture_inserts());
    // One written by the first release without a customer: not the form's.
    conn->exec(
        "INSERT INTO calendar_events (title, event_date) VALUES ('Uten kunde', '2030-01-01')");
  }
  db::close_db();
  setup::init_data();
  auto rows = db::query(db::get_db(), "SELECT * FROM calendar_events ORDER BY id");
  // The follow-up from the fixture and the one inserted above, in the order of their ids.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("title"), "Oppfølging: Kari Ærlig");
  // The upgrade has to tell the form's own events from others: the one with a customer gets the
  // source `intake`, the one without stays empty.
  EXPECT_EQ(rows[0].text("source"), "intake");
  // No one had marked events as done before, so both columns start as NULL and the follow-up
  // counts as open.
  EXPECT_TRUE(rows[0].is_null("done_at"));
  EXPECT_TRUE(rows[0].is_null("done_by_user_id"));
  EXPECT_EQ(rows[1].text("source"), "");
  test::remove_data_dir(dir);
}

// A customer stored before the history was kept gets what its rows tell, oldest first: one
// entry each for the registration, the saved conversation, every quote and mailing, every file
// still there and every follow-up done. Files and follow-ups of no customer add nothing.
TEST(DatabaseMigration, CustomersOfEarlierStepsGetTheirHistoryFromTheirRows) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    auto conn = db::open_connection();
    db::migrate(*conn, 1);
    conn->exec(fixture_inserts());
    // Step 7 has the mailings table and the done columns that the inserts below use, and comes
    // before the step that builds the history.
    db::migrate(*conn, 7);
    // The first two statements give customer 1 a mailing and a finished follow-up. The last two
    // are there to be ignored: a finished event without a customer, and a file of customer 99, who
    // does not exist.
    conn->exec(R"SQL(
INSERT INTO quote_mailings (quote_id, to_address, sent_by_user_id, sent_at)
  VALUES (1, 'kari@example.invalid', 2, '2026-12-16 10:00:00');
UPDATE calendar_events SET done_at = '2026-12-17 08:30:00', done_by_user_id = 2 WHERE id = 1;
INSERT INTO calendar_events (title, event_date, done_at) VALUES ('Uten kunde', '2030-01-01',
  '2026-12-17 09:00:00');
INSERT INTO attachments (entity_type, entity_id, original_name, stored_name, file_path)
  VALUES ('customer', 99, 'borte.pdf', 'x', 'attachments/customer/99/x');
)SQL");
  }
  db::close_db();
  setup::init_data();
  auto rows = db::query(db::get_db(), "SELECT customer_id, user_id, kind, detail, created_at "
                                      "FROM customer_history ORDER BY id");
  std::vector<std::string> got;
  // An empty value leaves two spaces in a row: "1  registered  2026-12-15 09:39:52" has neither a
  // user nor a detail.
  for (const auto &r : rows)
    got.push_back(r.text("customer_id") + " " + r.text("user_id") + " " + r.text("kind") + " " +
                  r.text("detail") + " " + r.text("created_at"));
  // Four entries share the time 09:39:52, so time alone does not settle their order; among equals
  // the registration comes first, followed by the conversation, the quote and the file.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1  registered  2026-12-15 09:39:52",
                     "1 2 intake_saved  2026-12-15 09:39:52",
                     "1 2 quote_made T-2026-0001 2026-12-15 09:39:52",
                     "1  file_added tegning.pdf 2026-12-15 09:39:52",
                     "1 2 quote_sent T-2026-0001 2026-12-16 10:00:00",
                     "1 2 follow_up_done Oppfølging: Kari Ærlig 2026-12-17 08:30:00",
                 }));
  test::remove_data_dir(dir);
}

TEST(DatabaseMigration, AFileOfANewerProgramIsRefusedUntouched) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  setup::init_data();
  // One above the newest known step is the smallest number that only a newer program could have
  // written.
  int newer = db::latest_schema_version() + 1;
  db::get_db().exec("PRAGMA user_version = " + std::to_string(newer));
  db::close_db();
  EXPECT_THROW(setup::init_data(), std::runtime_error);
  // The file can still be opened directly, and its number shows that the refused setup did not set
  // it back to a version of its own.
  EXPECT_EQ(db::schema_version(db::get_db()), newer);
  db::close_db();
}

// Answer options were separated by commas; from step 14 they are one per line, and so are the
// stored answers of several choices. The step runs once: an option with a comma typed afterwards
// stays whole.
TEST(DatabaseMigration, AnswerOptionsAreCarriedOverToOnePerLineOnce) {
  auto dir = test::make_temp_dir();
  db::use_data_dir(dir);
  {
    auto conn = db::open_connection();
    db::migrate(*conn, 1);
    conn->exec(fixture_inserts());
    // Step 11 still keeps options separated by commas, so the values written here are in the old
    // form when the setup runs step 14.
    db::migrate(*conn, 11);
    // Blanks around the options and an empty one between two commas are there on purpose: the
    // expected result is "Ja\nNei\nKanskje", trimmed and without an empty line.
    conn->exec("UPDATE intake_option_groups SET options = ' Ja , Nei,,Kanskje ' "
               "WHERE group_key = 'plot_status'");
    conn->exec("UPDATE customer_intake_forms SET interest_areas_selected = 'Nettside,Messe'");
  }
  db::close_db();
  setup::init_data();
  // Dereferences the result without a check, so the key has to exist.
  auto options = [](const char *key) {
    return db::query_one(db::get_db(),
                         "SELECT options FROM intake_option_groups WHERE group_key = ?", {key})
        ->text("options");
  };
  EXPECT_EQ(options("plot_status"), "Ja\nNei\nKanskje");
  EXPECT_EQ(
      options("concept_points"),
      "Nøkkelferdig hus\nSnekkerferdig hus\nUtvendig ferdig\nByggesett\nHytte\nVet ikke ennå");
  EXPECT_EQ(
      db::query_one(db::get_db(), "SELECT interest_areas_selected AS a FROM customer_intake_forms")
          ->text("a"),
      "Nettside\nMesse");

  // Written after the step has run. The comma belongs to the number, and a second pass would split
  // the option into "Under 2" and "5 mill".
  db::execute(db::get_db(), "UPDATE intake_option_groups SET options = 'Under 2,5 mill' "
                            "WHERE group_key = 'budget_range'");
  db::close_db();
  setup::init_data();
  EXPECT_EQ(options("budget_range"), "Under 2,5 mill");
  test::remove_data_dir(dir);
}
