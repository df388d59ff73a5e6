#include "storage/db.h"

#include <SQLiteCpp/Exception.h>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>

namespace varnik::db {
namespace fs = std::filesystem;

namespace {

// Every table and index of a new file. Run on every start; an existing table is left as it is.
constexpr const char *kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'Bruker',
  active INTEGER NOT NULL DEFAULT 1,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  failed_login_attempts INTEGER NOT NULL DEFAULT 0,
  locked_until TEXT,
  last_login_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON users(username COLLATE NOCASE);

CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  postal_code TEXT NOT NULL DEFAULT '',
  city TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  assigned_user_id INTEGER REFERENCES users(id),
  archived INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_customers_assigned ON customers(assigned_user_id);
-- The customer list is read in name order; the index spares sorting every customer.
CREATE INDEX IF NOT EXISTS idx_customers_name ON customers(name);

CREATE TABLE IF NOT EXISTS tabs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS customer_tabs (
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  tab_id INTEGER NOT NULL REFERENCES tabs(id),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  PRIMARY KEY (customer_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_customer_tabs_user ON customer_tabs(user_id, tab_id);

CREATE TABLE IF NOT EXISTS customer_intake_forms (
  customer_id INTEGER PRIMARY KEY REFERENCES customers(id),
  conversation_date TEXT,
  conducted_by_user_id INTEGER REFERENCES users(id),
  lead_source TEXT,
  concept_points_selected TEXT,
  interest_areas_selected TEXT,
  interest_notes TEXT,
  plot_address TEXT,
  plot_municipality TEXT,
  plot_cadastre_no TEXT,
  plot_status_selected TEXT,
  plot_constraints_notes TEXT,
  usage_type_selected TEXT,
  desired_size_bra TEXT,
  floors_count TEXT,
  occupant_count TEXT,
  bedrooms TEXT,
  bathrooms TEXT,
  other_rooms TEXT,
  needs_selected TEXT,
  preferred_model TEXT,
  other_needs_notes TEXT,
  delivery_form_selected TEXT,
  own_effort_notes TEXT,
  desired_start TEXT,
  desired_movein TEXT,
  budget_from_foundation TEXT,
  total_budget_if_known TEXT,
  budget_range_selected TEXT,
  financing_status_selected TEXT,
  assessment_selected TEXT,
  top_priorities TEXT,
  biggest_concern TEXT,
  possible_solution TEXT,
  what_to_clarify TEXT,
  next_step_selected TEXT,
  customer_responsible_for TEXT,
  seller_responsible_for TEXT,
  follow_up_deadline TEXT,
  next_contact_date TEXT,
  completion_selected TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
-- The overview reads every customer's first-conversation date: through this index it reads a few
-- dozen pages instead of every whole form (a page or more each).
CREATE INDEX IF NOT EXISTS idx_intake_forms_conversation_date
  ON customer_intake_forms(customer_id, conversation_date);

CREATE TABLE IF NOT EXISTS intake_option_groups (
  group_key TEXT PRIMARY KEY,
  section_no INTEGER NOT NULL,
  prompt_label TEXT NOT NULL,
  options TEXT NOT NULL,
  multi_select INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_name TEXT NOT NULL,
  model_name TEXT NOT NULL,
  size TEXT NOT NULL DEFAULT '',
  delivery_form TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  unit_price REAL NOT NULL DEFAULT 0,
  currency TEXT NOT NULL DEFAULT 'NOK',
  shingel_addon_price REAL,
  cost_price REAL,
  markup_percent REAL,
  image_path TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS quotes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quote_no TEXT NOT NULL UNIQUE,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  created_by_user_id INTEGER REFERENCES users(id),
  quote_date TEXT NOT NULL,
  valid_until TEXT,
  status TEXT NOT NULL DEFAULT 'Utkast',
  notes TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS quote_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quote_id INTEGER NOT NULL REFERENCES quotes(id),
  product_id INTEGER REFERENCES products(id),
  description TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 1,
  unit_price REAL NOT NULL DEFAULT 0,
  currency TEXT NOT NULL DEFAULT 'NOK'
);
CREATE INDEX IF NOT EXISTS idx_quote_lines_quote ON quote_lines(quote_id);

CREATE TABLE IF NOT EXISTS quote_boilerplate (
  group_key TEXT PRIMARY KEY,
  body_text TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  entity_id INTEGER NOT NULL,
  original_name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  mime_type TEXT,
  uploaded_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_entity ON attachments(entity_type, entity_id);

CREATE TABLE IF NOT EXISTS calendar_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  event_date TEXT NOT NULL,
  start_time TEXT,
  end_time TEXT,
  notes TEXT NOT NULL DEFAULT '',
  customer_id INTEGER REFERENCES customers(id),
  assigned_user_id INTEGER REFERENCES users(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_user_date
  ON calendar_events(assigned_user_id, event_date);

CREATE TABLE IF NOT EXISTS app_setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS number_sequences (
  sequence_key TEXT PRIMARY KEY,
  next_value INTEGER NOT NULL DEFAULT 1
);
)SQL";

struct OptionGroup {
  const char *key;
  int section;
  const char *label;
  const char *options;
  int multi;
  int order;
};

constexpr OptionGroup kDefaultOptionGroups[] = {
    {"concept_points", 1, "Hva fanget interessen deres?",
     "Nøkkelferdig hus,Snekkerferdig hus,Utvendig ferdig,Byggesett,Hytte,Vet ikke ennå", 1, 1},
    {"interest_areas", 1, "Hvordan hørte de om oss?",
     "Nettside,Anbefaling,Messe,Sosiale medier,Annonse,Annet", 1, 2},
    {"plot_status", 2, "Status på tomten",
     "Eier tomt,Har funnet tomt - ikke kjøpt,Leter etter tomt,Ikke aktuelt ennå", 0, 1},
    {"usage_type", 3, "Planlagt bruk", "Fast bolig,Fritidsbolig,Utleie,Kombinert", 0, 1},
    {"needs", 3, "Behov",
     "Kunden har egne tegninger,Ønsker hjelp til å designe,Har sett en modell de liker", 1, 2},
    {"delivery_form", 4, "Ønsket leveranseform",
     "Nøkkelferdig,Snekkerferdig,Utvendig ferdig,Byggesett", 1, 1},
    {"budget_range", 5, "Budsjettspenn", "Under 2 mill,2-4 mill,4-6 mill,Over 6 mill,Ikke avklart",
     0, 1},
    {"financing_status", 5, "Finansieringsstatus",
     "Finansiering avklart,Under avklaring,Ikke startet", 0, 2},
    {"assessment", 6, "Selgers vurdering",
     "Varm lead,Moden for tilbud,Trenger mer modning,Lav prioritet", 0, 1},
    {"next_step", 7, "Avtalt neste steg",
     "Send tilbud,Befaring,Ny samtale,Send prisliste,Ingen oppfølging nå", 1, 1},
    {"completion", 8, "Fullføring",
     "Skjema gjennomgått med kunde,Kunde ønsker å bli kontaktet igjen,Kunde takket nei", 1, 1},
};

constexpr const char *kHustypeStandardText =
    "Frakt er inkludert i prisen. Isolasjon er ikke inkludert med mindre annet er avtalt. "
    "Alle priser er oppgitt inkl. mva. Tilbudet er gyldig i 30 dager fra tilbudsdato.";

// Long enough that concurrent writers queue behind each other instead of failing.
constexpr int kBusyTimeoutMs = 30000;

std::mutex g_dir_mutex;
std::optional<fs::path> g_data_dir;

fs::path default_data_dir() {
  const char *env = std::getenv("VARNIK_CRM_DATA_DIR");
  if (env && *env) return fs::path(env);
#ifdef VARNIK_PACKAGED_BUILD
  // LOCALAPPDATA counts whenever it is set, also when empty (then the path is relative).
  if (const char *local = std::getenv("LOCALAPPDATA")) return fs::path(local) / "VarnikCRM" / "data";
  const char *home = std::getenv("HOME");
  return fs::path(home ? home : "") / "VarnikCRM" / "data";
#else
  return fs::path(VARNIK_DEV_DATA_BASE) / "data";
#endif
}

thread_local std::unique_ptr<Connection> t_connection;

void bind_params(SQLite::Statement &stmt, const std::vector<Param> &params) {
  int index = 1;
  for (const auto &p : params) {
    std::visit(
        [&](const auto &v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            stmt.bind(index);
          else
            stmt.bind(index, v);
        },
        p.value);
    ++index;
  }
}

// The column names of a statement, read once for all its rows.
std::shared_ptr<const std::vector<std::string>> result_names(SQLite::Statement &stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = stmt.getColumnCount();
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names->emplace_back(stmt.getColumnName(i));
  return names;
}

Row read_row(SQLite::Statement &stmt, const std::shared_ptr<const std::vector<std::string>> &names) {
  Row row(names);
  for (int i = 0; i < static_cast<int>(names->size()); ++i) {
    SQLite::Column col = stmt.getColumn(i);
    switch (col.getType()) {
    case SQLITE_INTEGER: row.add<std::int64_t>(col.getInt64()); break;
    case SQLITE_FLOAT: row.add<double>(col.getDouble()); break;
    case SQLITE_NULL: row.add<std::monostate>(); break;
    default: row.add<std::string>(col.getText(), static_cast<std::size_t>(col.getBytes())); break;
    }
  }
  return row;
}

std::vector<std::string> column_names(Connection &db, const std::string &table) {
  std::vector<std::string> names;
  SQLite::Statement stmt(db, "PRAGMA table_info(" + table + ")");
  while (stmt.executeStep()) names.push_back(stmt.getColumn("name").getString());
  return names;
}

bool has_column(Connection &db, const std::string &table, const std::string &column) {
  for (const auto &name : column_names(db, table))
    if (name == column) return true;
  return false;
}

void migrate(Connection &db) {
  if (!has_column(db, "products", "size"))
    db.exec("ALTER TABLE products ADD COLUMN size TEXT NOT NULL DEFAULT ''");
  if (!has_column(db, "products", "cost_price"))
    db.exec("ALTER TABLE products ADD COLUMN cost_price REAL");
  if (!has_column(db, "products", "markup_percent"))
    db.exec("ALTER TABLE products ADD COLUMN markup_percent REAL");
  if (!has_column(db, "users", "email"))
    db.exec("ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT ''");
}

void seed_defaults(Connection &db) {
  for (const auto &g : kDefaultOptionGroups) {
    execute(db,
            "INSERT INTO intake_option_groups "
            "(group_key, section_no, prompt_label, options, multi_select, sort_order) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(group_key) DO NOTHING",
            {g.key, g.section, g.label, g.options, g.multi, g.order});
  }
  execute(db,
          "INSERT INTO quote_boilerplate (group_key, body_text) VALUES (?, ?) "
          "ON CONFLICT(group_key) DO NOTHING",
          {"hustype_standard", kHustypeStandardText});
}

} // namespace

const Value *Row::find(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if ((*names_)[i] == name) return &values_[i];
  return nullptr;
}

bool Row::has(std::string_view name) const { return find(name) != nullptr; }

const Value &Row::get(std::string_view name) const {
  static const Value null_value;
  const Value *v = find(name);
  return v ? *v : null_value;
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::monostate>(get(name));
}

std::string Row::text(std::string_view name) const {
  const Value &v = get(name);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    std::string out(buf, end);
    // Written like a REAL column reads back in SQLite: 2500 as "2500.0".
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
  }
  return "";
}

std::int64_t Row::integer(std::string_view name) const {
  const Value &v = get(name);
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

double Row::real(std::string_view name) const {
  const Value &v = get(name);
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto s = std::get_if<std::string>(&v)) {
    double out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

void Row::set(std::string_view name, Value value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*names_)[i] == name) {
      values_[i] = std::move(value);
      return;
    }
  }
  auto names = names_ ? std::make_shared<std::vector<std::string>>(*names_)
                      : std::make_shared<std::vector<std::string>>();
  names->emplace_back(name);
  names_ = std::move(names);
  values_.push_back(std::move(value));
}

fs::path data_dir() {
  std::lock_guard lock(g_dir_mutex);
  if (!g_data_dir) g_data_dir = default_data_dir();
  return *g_data_dir;
}

fs::path db_path() { return data_dir() / "varnik_crm.db"; }

void use_data_dir(const fs::path &path) {
  std::lock_guard lock(g_dir_mutex);
  g_data_dir = path;
}

namespace {

// Every connection belongs to one thread, so SQLite's per-connection locks and its global memory
// statistics (one process-wide lock on every allocation) only cost time under load.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

} // namespace

std::unique_ptr<Connection> open_connection() {
  configure_sqlite_once();
  auto db = std::make_unique<Connection>(db_path().string(),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->setBusyTimeout(kBusyTimeoutMs);
  db->exec("PRAGMA foreign_keys = ON");
  // WAL (set once by init_db) with NORMAL sync: a commit is one append to the log and survives a
  // crash of the program; only a power cut can lose the last commits.
  db->exec("PRAGMA synchronous = NORMAL");
  // A page that reads thousands of rows in index order revisits table pages; with SQLite's
  // 2 MB default the customer list read its table ten times over. Pages are taken as read.
  db->exec("PRAGMA cache_size = -16384");
  // The log file is kept when the last connection closes (its frames are still checkpointed
  // into the database first) instead of being deleted and made again for every request while
  // one user works alone.
  int persist = 1;
  sqlite3_file_control(db->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return db;
}

void init_db() {
  fs::create_directories(data_dir());
  auto db = open_connection();
  db->exec("PRAGMA journal_mode = WAL");
  db->exec(kSchema);
  migrate(*db);
  SQLite::Transaction tx(*db);
  seed_defaults(*db);
  tx.commit();
}

Connection &get_db() {
  if (!t_connection) t_connection = open_connection();
  return *t_connection;
}

void close_db() { t_connection.reset(); }

void query_each(Connection &db, const std::string &sql, std::vector<Param> params,
                const std::function<void(Row &)> &each) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  auto names = result_names(stmt);
  while (stmt.executeStep()) {
    Row row = read_row(stmt, names);
    each(row);
  }
}

Rows query(Connection &db, const std::string &sql, std::vector<Param> params) {
  Rows rows;
  query_each(db, sql, std::move(params), [&](Row &row) { rows.push_back(std::move(row)); });
  return rows;
}

std::optional<Row> query_one(Connection &db, const std::string &sql, std::vector<Param> params) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  if (!stmt.executeStep()) return std::nullopt;
  return read_row(stmt, result_names(stmt));
}

int execute(Connection &db, const std::string &sql, std::vector<Param> params) {
  SQLite::Statement stmt(db, sql);
  bind_params(stmt, params);
  return stmt.exec();
}

std::int64_t last_insert_id(Connection &db) { return db.getLastInsertRowid(); }

std::optional<std::string> get_setting(Connection &db, const std::string &key,
                                       std::optional<std::string> default_value) {
  auto row = query_one(db, "SELECT value FROM app_setting WHERE key = ?", {key});
  if (!row) return default_value;
  return row->text("value");
}

void set_setting(Connection &db, const std::string &key, const std::string &value) {
  execute(db,
          "INSERT INTO app_setting (key, value) VALUES (?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          {key, value});
}

std::string next_number(Connection &db, const std::string &sequence_key, const std::string &prefix,
                        int width) {
  // The insert takes the write lock even when the row exists, so a second caller waits here
  // until the first has committed and never sees the same number.
  bool own_transaction = sqlite3_get_autocommit(db.getHandle()) != 0;
  std::optional<SQLite::Transaction> tx;
  if (own_transaction) tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
  execute(db,
          "INSERT INTO number_sequences (sequence_key, next_value) VALUES (?, 1) "
          "ON CONFLICT(sequence_key) DO NOTHING",
          {sequence_key});
  auto row = query_one(db, "SELECT next_value FROM number_sequences WHERE sequence_key = ?",
                       {sequence_key});
  std::int64_t number = row->integer("next_value");
  execute(db, "UPDATE number_sequences SET next_value = next_value + 1 WHERE sequence_key = ?",
          {sequence_key});
  if (tx) tx->commit();
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return prefix + digits;
}

bool is_busy(const std::exception &e) {
  auto sqlite_error = dynamic_cast<const SQLite::Exception *>(&e);
  if (!sqlite_error) return false;
  int code = sqlite_error->getErrorCode() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

} // namespace varnik::db
