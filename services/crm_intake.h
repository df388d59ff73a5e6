#pragma once
// The first customer conversation: one form per customer in eight sections, mixing free-text
// fields with option groups whose questions and answers administrators edit.

#include "services/calendar_events.h"
#include "storage/db.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnik::crm_intake {

// The free-text fields, each stored in the column of the same name, in form order.
inline const std::array<std::string, 28> TEXT_FIELDS = {
    "conversation_date",
    "lead_source",
    "interest_notes",
    "plot_address",
    "plot_municipality",
    "plot_cadastre_no",
    "plot_constraints_notes",
    "desired_size_bra",
    "floors_count",
    "occupant_count",
    "bedrooms",
    "bathrooms",
    "other_rooms",
    "preferred_model",
    "other_needs_notes",
    "own_effort_notes",
    "desired_start",
    "desired_movein",
    "budget_from_foundation",
    "total_budget_if_known",
    "top_priorities",
    "biggest_concern",
    "possible_solution",
    "what_to_clarify",
    "customer_responsible_for",
    "seller_responsible_for",
    "follow_up_deadline",
    "next_contact_date",
};

// The option groups: each is a group_key, the form field its choices are posted under, and
// the prefix of the column {group}_selected that holds them.
inline const std::array<std::string, 11> GROUP_FIELDS = {
    "concept_points", "interest_areas", "plot_status",  "usage_type",
    "needs",          "delivery_form",  "budget_range", "financing_status",
    "assessment",     "next_step",      "completion",
};

// The form's sections as (number, title), in order.
inline const std::array<std::pair<int, std::string>, 8> SECTIONS = {{
    {1, "Konsept og interesse"},
    {2, "Tomt"},
    {3, "Behov"},
    {4, "Leveranseform"},
    {5, "Fremdrift og økonomi"},
    {6, "Vurdering av henvendelsen"},
    {7, "Avtalt neste steg"},
    {8, "Fullføring"},
}};

// One option group: every column of its row, plus options_list, the answer texts of options.
struct OptionGroup {
  std::string group_key;
  std::int64_t section_no = 0;
  std::string prompt_label;
  std::string options;
  std::int64_t multi_select = 1;
  std::int64_t sort_order = 0;
  std::vector<std::string> options_list;
};

// A posted form: one field name may carry several values, kept in the order posted.
using FormData = std::multimap<std::string, std::string>;

// get_customer_basic(db, customer_id): id and name of a customer that is not deleted
// (archived ones included), or no value.
std::optional<db::Row> get_customer_basic(db::Connection &db, std::int64_t customer_id);

// get_intake_form(db, customer_id): every column of the customer's form, or no value.
std::optional<db::Row> get_intake_form(db::Connection &db, std::int64_t customer_id);

// list_option_groups(db): every option group by sort_order.
std::vector<OptionGroup> list_option_groups(db::Connection &db);

// option_groups_by_section(db): section number → that section's groups by sort_order; a
// section without groups has no entry.
std::map<int, std::vector<OptionGroup>> option_groups_by_section(db::Connection &db);

// split_options(options): the non-empty trimmed lines of a text, in order: answer options are
// written one per line, so an option may hold a comma ("Under 2,5 mill"). Stored answers of
// several choices are kept the same way.
std::vector<std::string> split_options(const std::string &options);
// answer_text(stored): a stored answer as one line to read: its choices joined by ", ".
std::string answer_text(const std::string &stored);

// A save made from a form that was saved by someone else after it was opened; nothing was
// stored. stored is the form as it stands now, version its form_version.
class StaleForm : public std::runtime_error {
public:
  StaleForm(db::Row now, std::string now_version)
      : std::runtime_error("Skjemaet er lagret av andre siden det ble åpnet."),
        stored(std::move(now)), version(std::move(now_version)) {}
  db::Row stored;
  std::string version;
};

// posted_answers(form_data): every answer column (the text fields, then {group}_selected) with
// the value a save of form_data stores: trimmed text, a group's choices one per line.
std::map<std::string, std::string> posted_answers(const FormData &form_data);

// form_version(form): a short digest of a stored form's answers but the next-contact date ("ny"
// for no form yet), which the page carries as form_version so that a save can tell whether
// someone saved in between.
std::string form_version(const std::optional<db::Row> &form);

// saver_name(db, form): the display name of whoever saved the form last, or "".
std::string saver_name(db::Connection &db, const db::Row &form);

// save_intake_form(db, customer_id, form_data, conducted_by_user_id, follow_up): stores every
// answer of the form, replacing the earlier ones (the history notes a save that changed
// something). A next-contact date changed on the form (against next_contact_date_shown, or the
// stored date when that is not posted) makes, moves or deletes the form's follow-up (see
// calendar_events::set_form_follow_up); an unchanged one keeps the stored date, which the
// follow-up itself may have moved or cleared. Returns the id of the follow-up when it was added
// or moved, else no value; follow_up, when given, learns what happened. Raises ValidationError,
// also for a changed next-contact date that is not a calendar date (then nothing is stored). A
// form_version in form_data that is not the stored form's raises StaleForm; keep_{column} =
// "stored" takes that column's stored answer instead of the posted one.
std::optional<std::int64_t> save_intake_form(db::Connection &db, std::int64_t customer_id,
                                             const FormData &form_data,
                                             std::int64_t conducted_by_user_id,
                                             calendar_events::FormFollowUp *follow_up = nullptr);

// save_option_group(db, group_key, prompt_label, options_text): sets a group's question and
// answer texts. Raises ValidationError.
void save_option_group(db::Connection &db, const std::string &group_key,
                       const std::string &prompt_label, const std::string &options_text);

// insert_default_option_groups(db): writes the default option groups that are missing; a group
// the administrator has changed is left as it is.
void insert_default_option_groups(db::Connection &db);

} // namespace varnik::crm_intake
