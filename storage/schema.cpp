#include "storage/schema.h"

#include "storage/connection.h"

#include <SQLiteCpp/Transaction.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnik::db {
namespace fs = std::filesystem;

namespace {

// The tables and indexes of the first release. IF NOT EXISTS throughout: a file made before
// migrations were counted already holds most of them and is completed, not rebuilt.
constexpr const char *kFirstSchema = R"SQL(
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

bool has_column(Connection &db, const std::string &table, const std::string &column) {
  SQLite::Statement stmt(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  stmt.bind(1, table);
  stmt.bind(2, column);
  return stmt.executeStep();
}

// Step 1: the first release's schema. A file written before steps were counted has most of it
// already; the columns that came later in that release are added where they are missing.
void first_schema(Connection &db) {
  db.exec(kFirstSchema);
  if (!has_column(db, "products", "size"))
    db.exec("ALTER TABLE products ADD COLUMN size TEXT NOT NULL DEFAULT ''");
  if (!has_column(db, "products", "cost_price"))
    db.exec("ALTER TABLE products ADD COLUMN cost_price REAL");
  if (!has_column(db, "products", "markup_percent"))
    db.exec("ALTER TABLE products ADD COLUMN markup_percent REAL");
  if (!has_column(db, "users", "email"))
    db.exec("ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT ''");
}

// Product imports are shown before anything is stored; the uploaded file waits here (for its
// uploader, for a day at most) until it is imported or cancelled.
void product_import_previews(Connection &db) {
  db.exec(R"SQL(
CREATE TABLE product_import_previews (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  file_name TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)SQL");
}

// A password change ends the account's other sessions (each session carries the generation
// it was signed in under), and administrators' changes to accounts are listed.
void account_sessions_and_changes(Connection &db) {
  db.exec("ALTER TABLE users ADD COLUMN session_generation INTEGER NOT NULL DEFAULT 0");
  db.exec(R"SQL(
CREATE TABLE user_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor_id INTEGER REFERENCES users(id),
  user_id INTEGER REFERENCES users(id),
  what TEXT NOT NULL,
  changed_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
)SQL");
}

// Follow-ups can be done (when, by whom) and know where they came from, so the
// first-conversation form keeps one follow-up of its own instead of adding one per save. Every
// follow-up written before this step came from that form, the only writer then; those with a
// customer and a user are marked as the form's.
void follow_up_states(Connection &db) {
  db.exec(R"SQL(
ALTER TABLE calendar_events ADD COLUMN source TEXT NOT NULL DEFAULT '';
ALTER TABLE calendar_events ADD COLUMN done_at TEXT;
ALTER TABLE calendar_events ADD COLUMN done_by_user_id INTEGER REFERENCES users(id);
UPDATE calendar_events SET source = 'intake'
  WHERE customer_id IS NOT NULL AND assigned_user_id IS NOT NULL;
-- A user's open follow-ups by date, and the customer card's follow-ups.
CREATE INDEX idx_calendar_events_open ON calendar_events(assigned_user_id, event_date)
  WHERE done_at IS NULL;
CREATE INDEX idx_calendar_events_done ON calendar_events(assigned_user_id, done_at)
  WHERE done_at IS NOT NULL;
CREATE INDEX idx_calendar_events_customer ON calendar_events(customer_id);
)SQL");
}

// A quote keeps what it said. The customer block, each line's product name and group,
// the currency and the house-type standard text are stored with the quote instead of read
// afresh each time it is shown; a quote records its mailings and the seller's verdict.
// Quotes stored before take the values of the day the step runs, once.
constexpr const char *kQuotesKeepWhatWasSent = R"SQL(
ALTER TABLE quotes ADD COLUMN currency TEXT NOT NULL DEFAULT 'NOK';
ALTER TABLE quotes ADD COLUMN customer_name TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN customer_phone TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN customer_email TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN customer_address TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN customer_postal_code TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN customer_city TEXT NOT NULL DEFAULT '';
ALTER TABLE quotes ADD COLUMN boilerplate_text TEXT;
ALTER TABLE quotes ADD COLUMN sent_at TEXT;
ALTER TABLE quotes ADD COLUMN decided_at TEXT;
ALTER TABLE quotes ADD COLUMN decided_by_user_id INTEGER REFERENCES users(id);
ALTER TABLE quotes ADD COLUMN lost_reason TEXT NOT NULL DEFAULT '';
-- The sum of the lines, kept with the quote: the list of every quote reads no lines.
ALTER TABLE quotes ADD COLUMN total REAL NOT NULL DEFAULT 0;
ALTER TABLE quote_lines ADD COLUMN product_name TEXT;
ALTER TABLE quote_lines ADD COLUMN product_group_name TEXT;

CREATE TABLE quote_mailings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quote_id INTEGER NOT NULL REFERENCES quotes(id),
  to_address TEXT NOT NULL,
  sent_by_user_id INTEGER REFERENCES users(id),
  sent_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX idx_quote_mailings_quote ON quote_mailings(quote_id);
-- The list is read newest first, filtered by status or seller.
CREATE INDEX idx_quotes_status ON quotes(status, id);
CREATE INDEX idx_quotes_seller ON quotes(created_by_user_id, id);
-- The overview sums each seller's quotes from this index alone, without reading the rows.
CREATE INDEX idx_quotes_sent_value ON quotes(created_by_user_id, currency, status, total);

UPDATE quote_lines SET
  product_name = (SELECT p.name FROM products p WHERE p.id = quote_lines.product_id),
  product_group_name = (SELECT p.group_name FROM products p WHERE p.id = quote_lines.product_id);
UPDATE quotes SET
  customer_name = COALESCE((SELECT c.name FROM customers c WHERE c.id = quotes.customer_id), ''),
  customer_phone = COALESCE((SELECT c.phone FROM customers c WHERE c.id = quotes.customer_id), ''),
  customer_email = COALESCE((SELECT c.email FROM customers c WHERE c.id = quotes.customer_id), ''),
  customer_address =
    COALESCE((SELECT c.address FROM customers c WHERE c.id = quotes.customer_id), ''),
  customer_postal_code =
    COALESCE((SELECT c.postal_code FROM customers c WHERE c.id = quotes.customer_id), ''),
  customer_city = COALESCE((SELECT c.city FROM customers c WHERE c.id = quotes.customer_id), ''),
  currency = COALESCE((SELECT l.currency FROM quote_lines l WHERE l.quote_id = quotes.id
                       ORDER BY l.id LIMIT 1), 'NOK'),
  total = COALESCE((SELECT SUM(l.quantity * l.unit_price) FROM quote_lines l
                    WHERE l.quote_id = quotes.id), 0.0);
-- A quote of one line whose product is of a house-type group showed the standard text.
UPDATE quotes SET boilerplate_text =
  COALESCE((SELECT body_text FROM quote_boilerplate WHERE group_key = 'hustype_standard'), '')
WHERE (SELECT COUNT(*) FROM quote_lines l WHERE l.quote_id = quotes.id) = 1
  AND (SELECT l.product_group_name FROM quote_lines l WHERE l.quote_id = quotes.id)
      IN ('Hus', 'Hytte', 'Byggesett-Hus');
)SQL";

void quotes_keep_what_was_sent(Connection &db) { db.exec(kQuotesKeepWhatWasSent); }

// A seller's phone number, for the quote they send.
void users_phone(Connection &db) {
  db.exec("ALTER TABLE users ADD COLUMN phone TEXT NOT NULL DEFAULT ''");
}

// The board's cards show each customer's newest open quote and the user's nearest open
// follow-up about the customer: both are found per card from these indexes alone, instead of
// reading the quote and follow-up rows of every card.
void board_card_facts(Connection &db) {
  db.exec(R"SQL(
CREATE INDEX idx_quotes_customer ON quotes(customer_id, quote_date, id, status);
CREATE INDEX idx_calendar_events_customer_open
  ON calendar_events(customer_id, assigned_user_id, event_date, done_at) WHERE done_at IS NULL;
)SQL");
}

// A phone number without its blanks (tabs and the no-break and narrow spaces too), in SQL.
std::string without_blanks(const std::string &phone) {
  std::string out = phone;
  for (const char *blank : {"' '", "char(9)", "char(160)", "char(8201)", "char(8239)"})
    out = "replace(" + out + ", " + blank + ", '')";
  return out;
}

// The customer list, one seller's customers (the overview, "mine") and the unassigned customers
// are read a page at a time: with these the counts and a page far down a list read only index
// entries, not every customer row before it.
void customer_list_pages(Connection &db) {
  db.exec(R"SQL(
CREATE INDEX idx_customers_listed ON customers(name) WHERE deleted_at IS NULL AND archived = 0;
CREATE INDEX idx_customers_by_seller ON customers(assigned_user_id, name)
  WHERE deleted_at IS NULL AND archived = 0;
CREATE INDEX idx_customers_unassigned ON customers(created_at)
  WHERE assigned_user_id IS NULL AND deleted_at IS NULL AND archived = 0;
CREATE INDEX idx_customers_email ON customers(email COLLATE NOCASE);
CREATE INDEX idx_customers_postal_code ON customers(postal_code);
)SQL");
  // The duplicate check's phone key (services/customers.cpp writes the same expression).
  std::string blanks_out = without_blanks("phone");
  db.exec("CREATE INDEX idx_customers_phone_key ON customers((CASE WHEN substr(" + blanks_out +
          ", 1, 3) = '+47' THEN substr(" + blanks_out + ", 4) WHEN substr(" + blanks_out +
          ", 1, 4) = '0047' THEN substr(" + blanks_out + ", 5) ELSE " + blanks_out + " END))");
}

// What happened to each customer, newest first on the card. Customers stored before take what
// the stored rows tell, in time order: registered, conversation saved, quotes made and mailed,
// files still there and follow-ups done. When a seller was given a customer or when it was
// archived was never kept, so those are not made up.
void customer_history(Connection &db) {
  db.exec(R"SQL(
CREATE TABLE customer_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  user_id INTEGER REFERENCES users(id),
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX idx_customer_history_customer ON customer_history(customer_id, created_at, id);

INSERT INTO customer_history (customer_id, user_id, kind, detail, created_at)
SELECT customer_id, (SELECT u.id FROM users u WHERE u.id = by_user), kind, detail, at
FROM (
  SELECT id AS customer_id, NULL AS by_user, 'registered' AS kind, '' AS detail,
         created_at AS at, 0 AS seq, id AS n
    FROM customers
  UNION ALL
  SELECT customer_id, conducted_by_user_id, 'intake_saved', '', updated_at, 1, customer_id
    FROM customer_intake_forms
  UNION ALL
  SELECT customer_id, created_by_user_id, 'quote_made', quote_no, created_at, 2, id FROM quotes
  UNION ALL
  SELECT q.customer_id, m.sent_by_user_id, 'quote_sent', q.quote_no, m.sent_at, 3, m.id
    FROM quote_mailings m JOIN quotes q ON q.id = m.quote_id
  UNION ALL
  SELECT a.entity_id, NULL, 'file_added', a.original_name, a.uploaded_at, 4, a.id
    FROM attachments a JOIN customers c ON c.id = a.entity_id
   WHERE a.entity_type = 'customer'
  UNION ALL
  SELECT customer_id, done_by_user_id, 'follow_up_done', title, done_at, 5, id
    FROM calendar_events WHERE customer_id IS NOT NULL AND done_at IS NOT NULL
)
ORDER BY at, seq, n;
)SQL");
}

// The customers given to a seller, newest first: the board offers those not yet on its tabs,
// and reads them in this order until it has the few it shows.
void customers_by_seller_newest(Connection &db) {
  db.exec("CREATE INDEX idx_customers_seller_newest ON customers(assigned_user_id) "
          "WHERE deleted_at IS NULL AND archived = 0");
}

// The text a customer search looks in, from the row `row` names ("new." in a trigger, "" in a
// query): the fields the search reads and the phone number without its blanks (the same
// expression as the duplicate check's phone key).
std::string customer_search_text(const std::string &row) {
  std::string phone = without_blanks("coalesce(" + row + "phone, '')");
  std::string text;
  for (const char *column : {"name", "email", "address", "postal_code", "city", "notes"})
    text += "coalesce(" + row + column + ", '') || char(10) || ";
  // The index folds letter case by Unicode's case folding, the search by small letters. Among
  // the Latin letters the search takes from the index they differ in one: the Turkish capital
  // İ, whose small letter is i but which the index leaves as it is.
  return "replace(" + text + phone + ", char(304), 'i')";
}

// A trigram index of every customer's searchable text: a search of three letters or more finds
// its candidates there instead of reading the whole register. Triggers keep it in step with
// the table, whoever writes to it.
void customer_search(Connection &db) {
  db.exec("CREATE VIRTUAL TABLE customer_search USING fts5(body, "
          "tokenize = 'trigram case_sensitive 0')");
  db.exec("CREATE TRIGGER customer_search_insert AFTER INSERT ON customers BEGIN "
          "INSERT INTO customer_search (rowid, body) VALUES (new.id, " +
          customer_search_text("new.") + "); END");
  db.exec("CREATE TRIGGER customer_search_update AFTER UPDATE OF name, phone, email, address, "
          "postal_code, city, notes ON customers BEGIN "
          "UPDATE customer_search SET body = " +
          customer_search_text("new.") + " WHERE rowid = new.id; END");
  db.exec("CREATE TRIGGER customer_search_delete AFTER DELETE ON customers BEGIN "
          "DELETE FROM customer_search WHERE rowid = old.id; END");
  db.exec("INSERT INTO customer_search (rowid, body) SELECT id, " + customer_search_text("") +
          " FROM customers");
}

// Sessions kept by the server: the cookie names a row by a random token (only its hash is
// stored), and signing out, a password change or deactivation ends the row for good. Times are
// seconds since 1970 (UTC), so the idle and lifetime limits do not move with the local clock.
void sessions(Connection &db) {
  db.exec("CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "token_hash TEXT NOT NULL UNIQUE, user_id INTEGER NOT NULL REFERENCES users(id), "
          "started_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL, ended_at INTEGER, "
          "end_reason TEXT)");
  db.exec("CREATE INDEX idx_sessions_open ON sessions(user_id) WHERE ended_at IS NULL");
}

// A customer the seller took off the board is remembered, so that the board does not offer it
// again among the new ones. And the first-conversation form's next-contact date follows its
// open follow-up from here on: a follow-up that was moved while the form kept its old date
// gives the form its date.
void board_dismissals_and_next_contact(Connection &db) {
  db.exec(R"SQL(
CREATE TABLE board_dismissals (
  user_id INTEGER NOT NULL REFERENCES users(id),
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  dismissed_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  PRIMARY KEY (user_id, customer_id)
);
UPDATE customer_intake_forms SET next_contact_date = (
    SELECT e.event_date FROM calendar_events e WHERE e.customer_id = customer_intake_forms.customer_id
      AND e.source = 'intake' AND e.done_at IS NULL ORDER BY e.id DESC LIMIT 1)
  WHERE EXISTS (SELECT 1 FROM calendar_events e WHERE e.customer_id = customer_intake_forms.customer_id
      AND e.source = 'intake' AND e.done_at IS NULL);
)SQL");
}

// Answer options are written one per line, so that an option may hold a comma ("Under 2,5
// mill"); so are the stored answers of several choices. Until now both were separated by commas,
// which no option could hold, so each comma becomes a line break, the blanks around it dropped.
void intake_options_one_per_line(Connection &db) {
  std::vector<std::pair<std::string, std::string>> groups;
  SQLite::Statement read(db, "SELECT group_key, options FROM intake_option_groups");
  while (read.executeStep())
    groups.emplace_back(read.getColumn(0).getString(), read.getColumn(1).getString());
  for (const auto &[key, options] : groups) {
    std::string lines;
    std::size_t start = 0;
    while (start <= options.size()) {
      std::size_t comma = options.find(',', start);
      if (comma == std::string::npos) comma = options.size();
      std::string item = options.substr(start, comma - start);
      item.erase(0, item.find_first_not_of(" \t\r\n"));
      item.erase(item.find_last_not_of(" \t\r\n") + 1);
      if (!item.empty()) lines += (lines.empty() ? "" : "\n") + item;
      start = comma + 1;
    }
    SQLite::Statement write(db, "UPDATE intake_option_groups SET options = ? WHERE group_key = ?");
    write.bind(1, lines);
    write.bind(2, key);
    write.exec();
  }
  for (const char *group :
       {"concept_points", "interest_areas", "plot_status", "usage_type", "needs", "delivery_form",
        "budget_range", "financing_status", "assessment", "next_step", "completion"})
    db.exec(std::string("UPDATE customer_intake_forms SET ") + group + "_selected = replace(" +
            group + "_selected, ',', char(10)) WHERE instr(" + group + "_selected, ',') > 0");
}

// Each user's calendar address (only the hash of its token is kept, as with sessions) and the
// morning mail: whether the user wants it, the address its links start with (where the user
// turned it on), the day it was last settled (sent, or nothing to tell), the newest customer
// history entry it has told of, and the last failed attempt with its reason.
void calendar_and_morning_mail(Connection &db) {
  db.exec(R"SQL(
ALTER TABLE users ADD COLUMN calendar_token_hash TEXT;
CREATE UNIQUE INDEX idx_users_calendar_token ON users(calendar_token_hash)
  WHERE calendar_token_hash IS NOT NULL;
ALTER TABLE users ADD COLUMN morning_mail INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN morning_mail_link_base TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN morning_mail_done_on TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN morning_mail_history_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN morning_mail_failed_at INTEGER;
ALTER TABLE users ADD COLUMN morning_mail_error TEXT NOT NULL DEFAULT '';
)SQL");
}

// Everyone's open follow-ups by date: the administrator's view of all sellers pages through them
// in date order, which the index by seller cannot give without sorting them all first.
void open_follow_ups_by_date(Connection &db) {
  db.exec("CREATE INDEX idx_calendar_events_open_by_date ON calendar_events(event_date) "
          "WHERE done_at IS NULL");
}

// The search index again, its text ending in two line breaks: every one or two letters of a
// customer's text then begin one of its trigrams, so that a search of one or two letters finds
// its candidates among the index's terms (customer_search_terms, each trigram of each customer
// with where it stands) by their first letters, instead of reading the whole register.
void customer_search_short_searches(Connection &db) {
  for (const char *trigger :
       {"customer_search_insert", "customer_search_update", "customer_search_delete"})
    db.exec(std::string("DROP TRIGGER ") + trigger);
  db.exec("DROP TABLE customer_search");
  auto body = [](const std::string &row) {
    return customer_search_text(row) + " || char(10) || char(10)";
  };
  db.exec("CREATE VIRTUAL TABLE customer_search USING fts5(body, "
          "tokenize = 'trigram case_sensitive 0')");
  db.exec("CREATE VIRTUAL TABLE customer_search_terms USING fts5vocab(customer_search, instance)");
  db.exec("CREATE TRIGGER customer_search_insert AFTER INSERT ON customers BEGIN "
          "INSERT INTO customer_search (rowid, body) VALUES (new.id, " +
          body("new.") + "); END");
  db.exec("CREATE TRIGGER customer_search_update AFTER UPDATE OF name, phone, email, address, "
          "postal_code, city, notes ON customers BEGIN "
          "UPDATE customer_search SET body = " +
          body("new.") + " WHERE rowid = new.id; END");
  db.exec("CREATE TRIGGER customer_search_delete AFTER DELETE ON customers BEGIN "
          "DELETE FROM customer_search WHERE rowid = old.id; END");
  db.exec("INSERT INTO customer_search (rowid, body) SELECT id, " + body("") + " FROM customers");
}

// Customer imports are shown before anything is stored, like the product imports: the uploaded
// file (CSV text or an .xlsx workbook, hence a blob) waits here for its uploader, for a day at
// most, with the choices made on its preview: whose customers the new ones become, and what
// happens to each row that looks like a customer already registered.
void customer_import_previews(Connection &db) {
  db.exec(R"SQL(
CREATE TABLE customer_import_previews (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  file_name TEXT NOT NULL,
  content BLOB NOT NULL,
  seller_mode TEXT NOT NULL DEFAULT '',
  seller_id INTEGER,
  duplicates TEXT NOT NULL DEFAULT 'skip',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE customer_import_choices (
  import_id INTEGER NOT NULL REFERENCES customer_import_previews(id) ON DELETE CASCADE,
  row_number INTEGER NOT NULL,
  action TEXT NOT NULL,
  PRIMARY KEY (import_id, row_number)
);
)SQL");
}

struct Migration {
  int version;
  void (*apply)(Connection &db);
};

// Every step in order. A step is never changed once released: a later change is a new step.
const Migration kMigrations[] = {
    {1, first_schema},
    {2, product_import_previews},
    {3, account_sessions_and_changes},
    {4, follow_up_states},
    {5, quotes_keep_what_was_sent},
    {6, users_phone},
    {7, board_card_facts},
    {8, customer_list_pages},
    {9, customer_history},
    {10, customers_by_seller_newest},
    {11, customer_search},
    {12, sessions},
    {13, board_dismissals_and_next_contact},
    {14, intake_options_one_per_line},
    {15, calendar_and_morning_mail},
    {16, open_follow_ups_by_date},
    {17, customer_search_short_searches},
    {18, customer_import_previews},
};

} // namespace

int schema_version(Connection &db) { return db.execAndGet("PRAGMA user_version").getInt(); }

int latest_schema_version() { return std::rbegin(kMigrations)->version; }

void migrate(Connection &db, int up_to) {
  int target = up_to > 0 ? up_to : latest_schema_version();
  if (schema_version(db) > latest_schema_version())
    throw std::runtime_error("the database was written by a newer version of the program");
  for (const auto &step : kMigrations) {
    if (step.version > target) break;
    // IMMEDIATE: a second program starting at the same moment waits and then finds the step
    // done instead of applying it twice.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (schema_version(db) >= step.version) continue;
    step.apply(db);
    db.exec("PRAGMA user_version = " + std::to_string(step.version));
    tx.commit();
  }
}

void init_db() {
  prepare_data_dir();
  auto db = open_connection();
  db->exec("PRAGMA journal_mode = WAL");
  migrate(*db);
}

} // namespace varnik::db
