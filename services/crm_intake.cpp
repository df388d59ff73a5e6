#include "services/crm_intake.h"

#include "common/encoding.h"
#include "common/text.h"
#include "services/calendar_events.h"
#include "services/customer_history.h"
#include "services/errors.h"

#include <SQLiteCpp/Transaction.h>
#include <openssl/evp.h>

namespace varnik::crm_intake {
namespace {

// The option groups of a new installation; the administrator rewords them afterwards.
struct DefaultGroup {
  const char *key;
  int section;
  const char *label;
  const char *options;
  int multi;
  int order;
};

constexpr DefaultGroup kDefaultOptionGroups[] = {
    {"concept_points", 1, "Hva fanget interessen deres?",
     "Nøkkelferdig hus\nSnekkerferdig hus\nUtvendig ferdig\nByggesett\nHytte\nVet ikke ennå", 1, 1},
    {"interest_areas", 1, "Hvordan hørte de om oss?",
     "Nettside\nAnbefaling\nMesse\nSosiale medier\nAnnonse\nAnnet", 1, 2},
    {"plot_status", 2, "Status på tomten",
     "Eier tomt\nHar funnet tomt - ikke kjøpt\nLeter etter tomt\nIkke aktuelt ennå", 0, 1},
    {"usage_type", 3, "Planlagt bruk", "Fast bolig\nFritidsbolig\nUtleie\nKombinert", 0, 1},
    {"needs", 3, "Behov",
     "Kunden har egne tegninger\nØnsker hjelp til å designe\nHar sett en modell de liker", 1, 2},
    {"delivery_form", 4, "Ønsket leveranseform",
     "Nøkkelferdig\nSnekkerferdig\nUtvendig ferdig\nByggesett", 1, 1},
    {"budget_range", 5, "Budsjettspenn",
     "Under 2 mill\n2-4 mill\n4-6 mill\nOver 6 mill\nIkke avklart", 0, 1},
    {"financing_status", 5, "Finansieringsstatus",
     "Finansiering avklart\nUnder avklaring\nIkke startet", 0, 2},
    {"assessment", 6, "Selgers vurdering",
     "Varm lead\nModen for tilbud\nTrenger mer modning\nLav prioritet", 0, 1},
    {"next_step", 7, "Avtalt neste steg",
     "Send tilbud\nBefaring\nNy samtale\nSend prisliste\nIngen oppfølging nå", 1, 1},
    {"completion", 8, "Fullføring",
     "Skjema gjennomgått med kunde\nKunde ønsker å bli kontaktet igjen\nKunde takket nei", 1, 1},
};

constexpr const char *kFollowUpNotes = "Automatisk opprettet fra første kundesamtale.";
constexpr const char *kBadNextContactDate = "Neste kontakt må være en gyldig dato (ÅÅÅÅ-MM-DD).";

std::string selected_column(const std::string &group) { return group + "_selected"; }

// The 39 answer columns in a fixed order: the text fields, then the groups' columns.
std::vector<std::string> answer_columns() {
  std::vector<std::string> columns(TEXT_FIELDS.begin(), TEXT_FIELDS.end());
  for (const auto &group : GROUP_FIELDS) columns.push_back(selected_column(group));
  return columns;
}

// One statement that inserts the form or, when the customer already has one, overwrites every
// answer and the saver and renews updated_at; created_at stays. Being one statement, two saves
// at the same moment cannot both try to insert. Built from our own column names only.
const std::string &upsert_sql() {
  static const std::string sql = [] {
    auto columns = answer_columns();
    std::string names = "customer_id, conducted_by_user_id";
    std::string marks = "?, ?";
    std::string updates = "conducted_by_user_id = excluded.conducted_by_user_id";
    for (const auto &c : columns) {
      names += ", " + c;
      marks += ", ?";
      updates += ", " + c + " = excluded." + c;
    }
    updates += ", updated_at = datetime('now', 'localtime')";
    return "INSERT INTO customer_intake_forms (" + names + ") VALUES (" + marks +
           ") ON CONFLICT(customer_id) DO UPDATE SET " + updates;
  }();
  return sql;
}

std::string first_value(const FormData &form, const std::string &name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Every non-blank value of a group, trimmed, one per line in the order posted (an answer may
// hold a comma).
std::string joined_choices(const FormData &form, const std::string &name) {
  std::string out;
  auto [begin, end] = form.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string value = text::trim(it->second);
    if (value.empty()) continue;
    if (!out.empty()) out += "\n";
    out += value;
  }
  return out;
}

OptionGroup to_group(const db::Row &row) {
  OptionGroup g;
  g.group_key = row.text("group_key");
  g.section_no = row.integer("section_no");
  g.prompt_label = row.text("prompt_label");
  g.options = row.text("options");
  g.multi_select = row.integer("multi_select");
  g.sort_order = row.integer("sort_order");
  g.options_list = split_options(g.options);
  return g;
}

} // namespace

std::optional<db::Row> get_customer_basic(db::Connection &db, std::int64_t customer_id) {
  return db::query_one(db, "SELECT id, name FROM customers WHERE id = ? AND deleted_at IS NULL",
                       {customer_id});
}

std::optional<db::Row> get_intake_form(db::Connection &db, std::int64_t customer_id) {
  return db::query_one(db, "SELECT * FROM customer_intake_forms WHERE customer_id = ?",
                       {customer_id});
}

std::vector<std::string> split_options(const std::string &options) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find('\n', start);
    if (end == std::string::npos) end = options.size();
    std::string item = text::trim(std::string_view(options).substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

std::string answer_text(const std::string &stored) {
  std::string out;
  for (const auto &choice : split_options(stored)) out += (out.empty() ? "" : ", ") + choice;
  return out;
}

std::vector<OptionGroup> list_option_groups(db::Connection &db) {
  std::vector<OptionGroup> groups;
  // rowid keeps groups that share a sort_order in the order they were seeded.
  for (const auto &row : db::query(db, "SELECT * FROM intake_option_groups "
                                       "ORDER BY sort_order, rowid"))
    groups.push_back(to_group(row));
  return groups;
}

std::map<int, std::vector<OptionGroup>> option_groups_by_section(db::Connection &db) {
  std::map<int, std::vector<OptionGroup>> by_section;
  for (auto &group : list_option_groups(db))
    by_section[static_cast<int>(group.section_no)].push_back(std::move(group));
  return by_section;
}

std::map<std::string, std::string> posted_answers(const FormData &form_data) {
  std::map<std::string, std::string> answers;
  for (const auto &field : TEXT_FIELDS) answers[field] = text::trim(first_value(form_data, field));
  for (const auto &group : GROUP_FIELDS)
    answers[selected_column(group)] = joined_choices(form_data, group);
  return answers;
}

std::string form_version(const std::optional<db::Row> &form) {
  if (!form) return "ny";
  // The answers themselves make the version: a save that changed nothing leaves it as it was.
  // A unit separator between columns keeps "a" + "bc" apart from "ab" + "c".
  // The next-contact date is left out: its follow-up may move it in between, and a save tells a
  // date changed on the form from the one it showed (next_contact_date_shown).
  std::string joined;
  for (const auto &column : answer_columns())
    if (column != "next_contact_date") joined += form->text(column) + '\x1f';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return encoding::hex(std::string_view(reinterpret_cast<const char *>(digest), 16));
}

std::string saver_name(db::Connection &db, const db::Row &form) {
  auto user = db::query_one(db, "SELECT display_name FROM users WHERE id = ?",
                            {form.integer("conducted_by_user_id")});
  return user ? user->text("display_name") : "";
}

namespace {

// The next-contact date the seller meant: the posted one when it was changed on the form, else
// the stored one, which the form's follow-up may have moved or cleared since the page was
// opened. The page posts the date it showed as next_contact_date_shown; without it (an older
// page) the stored date stands for what was shown.
bool next_contact_changed(const FormData &form_data, const std::optional<db::Row> &stored,
                          std::string &date) {
  std::string stored_date = stored ? stored->text("next_contact_date") : "";
  auto shown = form_data.find("next_contact_date_shown");
  bool changed = date != (shown != form_data.end() ? text::trim(shown->second) : stored_date);
  if (!changed) date = stored_date;
  return changed;
}

bool same_answers(const std::optional<db::Row> &stored,
                  const std::map<std::string, std::string> &answers) {
  if (!stored) return false;
  for (const auto &[column, value] : answers)
    if (stored->text(column) != value) return false;
  return true;
}

} // namespace

std::optional<std::int64_t> save_intake_form(db::Connection &db, std::int64_t customer_id,
                                             const FormData &form_data,
                                             std::int64_t conducted_by_user_id,
                                             calendar_events::FormFollowUp *follow_up) {
  auto customer = get_customer_basic(db, customer_id);
  if (!customer) throw ValidationError("Kunden finnes ikke.");
  auto answers = posted_answers(form_data);

  // IMMEDIATE: nobody may save between the version check and the write. The form and its
  // follow-up change together.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto stored = get_intake_form(db, customer_id);
  // A save without a version (an older page) is applied as it comes.
  std::string opened_at = first_value(form_data, "form_version");
  if (std::string now = form_version(stored); !opened_at.empty() && opened_at != now)
    throw StaleForm(stored.value_or(db::Row{}), now);
  // After a stale save the seller chose per field; "stored" keeps the answer saved meanwhile.
  if (stored)
    for (auto &[column, value] : answers)
      if (first_value(form_data, "keep_" + column) == "stored") value = stored->text(column);

  std::string &next_contact_date = answers["next_contact_date"];
  bool date_changed = next_contact_changed(form_data, stored, next_contact_date);
  // The follow-up's date is tested before anything is stored: a date that is no date would
  // stay "upcoming" for ever.
  if (date_changed && !next_contact_date.empty() &&
      !calendar_events::is_calendar_date(next_contact_date))
    throw ValidationError(kBadNextContactDate);

  bool unchanged = same_answers(stored, answers);
  std::vector<db::Param> params = {customer_id, conducted_by_user_id};
  for (const auto &column : answer_columns()) params.emplace_back(answers[column]);
  db::execute(db, upsert_sql(), std::move(params));
  if (!unchanged)
    customer_history::record(db, customer_id, conducted_by_user_id, customer_history::kIntakeSaved);

  // Only a date changed on the form makes, moves or deletes its follow-up; once made, the
  // follow-up is the truth about the next contact (moved, deleted or done on its own).
  calendar_events::FormFollowUpResult result;
  if (date_changed)
    result = calendar_events::set_form_follow_up(db, customer_id, conducted_by_user_id,
                                                 "Oppfølging: " + customer->text("name"),
                                                 next_contact_date, kFollowUpNotes);
  else if (!next_contact_date.empty())
    result.change = calendar_events::FormFollowUp::kept;
  tx.commit();
  if (follow_up) *follow_up = result.change;
  return result.event_id;
}

void save_option_group(db::Connection &db, const std::string &group_key,
                       const std::string &prompt_label, const std::string &options_text) {
  std::string label = text::trim(prompt_label);
  if (label.empty()) throw ValidationError("Tekst må fylles ut.");
  // Only the ends are trimmed: blank lines inside stay and are dropped when the list is built.
  int changed = db::execute(
      db, "UPDATE intake_option_groups SET prompt_label = ?, options = ? WHERE group_key = ?",
      {label, text::replace_all(text::trim(options_text), "\r\n", "\n"), group_key});
  if (changed == 0) throw ValidationError("Ukjent gruppe.");
}

void insert_default_option_groups(db::Connection &db) {
  for (const auto &g : kDefaultOptionGroups) {
    db::execute(db,
                "INSERT INTO intake_option_groups "
                "(group_key, section_no, prompt_label, options, multi_select, sort_order) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(group_key) DO NOTHING",
                {g.key, g.section, g.label, g.options, g.multi, g.order});
  }
}

} // namespace varnik::crm_intake
