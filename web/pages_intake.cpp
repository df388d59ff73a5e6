#include "common/text.h"
#include "services/calendar_events.h"
#include "services/crm_intake.h"
#include "services/errors.h"
#include "services/quotes.h"
#include "web/filters.h"
#include "web/pages.h"

#include <set>

namespace varnik::web::pages {
namespace {

enum class Input { text, date, area };

// How the form shows each free-text field: its section, label and kind of input. Fields marked
// lead stand above the section's option groups, the rest below them.
struct FieldLayout {
  const char *name;
  int section;
  const char *label;
  Input input;
  bool lead = false;
  const char *hint = "";
};

const FieldLayout kFields[] = {
    {"conversation_date", 1, "Dato for samtalen", Input::date, true},
    {"lead_source", 1, "Kilde til henvendelsen", Input::text, true},
    {"interest_notes", 1, "Notater om interessen", Input::area},
    {"plot_address", 2, "Tomtens adresse", Input::text},
    {"plot_municipality", 2, "Kommune", Input::text},
    {"plot_cadastre_no", 2, "Gnr./bnr.", Input::text},
    {"plot_constraints_notes", 2, "Begrensninger på tomten", Input::area, false,
     "Regulering, adkomst, terreng, vann og avløp."},
    {"desired_size_bra", 3, "Ønsket størrelse (BRA m²)", Input::text},
    {"floors_count", 3, "Antall etasjer", Input::text},
    {"occupant_count", 3, "Antall beboere", Input::text},
    {"bedrooms", 3, "Soverom", Input::text},
    {"bathrooms", 3, "Bad", Input::text},
    {"other_rooms", 3, "Andre rom", Input::text},
    {"preferred_model", 3, "Foretrukket husmodell", Input::text},
    {"other_needs_notes", 3, "Andre behov", Input::area},
    {"own_effort_notes", 4, "Egeninnsats fra kunden", Input::area, false,
     "Hva kunden vil gjøre selv."},
    {"desired_start", 5, "Ønsket byggestart", Input::text},
    {"desired_movein", 5, "Ønsket innflytting", Input::text},
    {"budget_from_foundation", 5, "Budsjett fra grunnmur", Input::text},
    {"total_budget_if_known", 5, "Totalbudsjett (hvis kjent)", Input::text},
    {"top_priorities", 6, "Kundens viktigste prioriteringer", Input::area},
    {"biggest_concern", 6, "Kundens største bekymring", Input::area},
    {"possible_solution", 6, "Mulig løsning", Input::area},
    {"what_to_clarify", 6, "Hva må avklares?", Input::area},
    {"customer_responsible_for", 7, "Kunden tar ansvar for", Input::area},
    {"seller_responsible_for", 7, "Selger tar ansvar for", Input::area},
    {"follow_up_deadline", 7, "Frist for oppfølging", Input::date},
    {"next_contact_date", 7, "Neste kontakt", Input::date, false,
     "Gir en oppfølging i kalenderen din på denne datoen."},
};

// A stored or typed date that is no calendar date would be blanked by a date picker and lost at
// the next save, so such a value is offered in a plain text field instead.
View field_view(const FieldLayout &f, const db::Row &form) {
  std::string value = form.text(f.name);
  bool date_picker =
      f.input == Input::date && (value.empty() || calendar_events::is_calendar_date(value));
  return View{
      {"name", f.name},
      {"id", std::string("f-") + f.name},
      {"label", f.label},
      {"value", value},
      {"is_area", f.input == Input::area},
      {"input_type", date_picker ? "date" : "text"},
      {"hint", *f.hint ? View(f.hint) : View(false)},
  };
}

// One choice of a group; id_part makes its element id unique within the group.
View choice_view(const crm_intake::OptionGroup &g, const std::string &id_part,
                 const std::string &value, const std::string &label, bool checked) {
  return View{{"group_key", g.group_key},
              {"id", "g-" + g.group_key + "-" + id_part},
              {"value", value},
              {"label", label},
              {"input_type", g.multi_select == 0 ? "radio" : "checkbox"},
              {"checked", checked},
              {"none", false}};
}

// A group as the form shows it: one choice per option, chosen when the option is one of the
// stored items. A single-choice group also gets "Ikke valgt", so a choice can be taken back.
View group_view(const crm_intake::OptionGroup &g, const db::Row &form) {
  auto stored = crm_intake::split_options(form.text(g.group_key + "_selected"));
  std::set<std::string> chosen(stored.begin(), stored.end());
  std::set<std::string> offered(g.options_list.begin(), g.options_list.end());
  bool single = g.multi_select == 0;

  View choices = View::list();
  bool any_checked = false;
  for (std::size_t i = 0; i < g.options_list.size(); ++i) {
    const auto &option = g.options_list[i];
    bool checked = chosen.count(option) > 0;
    any_checked = any_checked || checked;
    choices.push(choice_view(g, std::to_string(i + 1), option, option, checked));
  }
  // An answer stored under a wording the administrator has since changed stays chosen and is
  // posted again by a plain save; it is marked, and the seller may untick it.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (offered.count(stored[i])) continue;
    any_checked = true;
    View earlier = choice_view(g, "tidligere-" + std::to_string(i + 1), stored[i], stored[i], true);
    earlier.set("earlier", true);
    choices.push(std::move(earlier));
  }
  if (single && (!g.options_list.empty() || any_checked)) {
    View none = choice_view(g, "0", "", "Ikke valgt", !any_checked);
    none.set("none", true);
    choices.push(std::move(none));
  }

  View v = option_group_record(g);
  v.set("legend_id", "g-" + g.group_key);
  v.set("choice_hint", single ? "Velg ett svar." : "Velg ett eller flere svar.");
  v.set("has_choices", !choices.items().empty());
  v.set("choices", std::move(choices));
  return v;
}

View sections_view(const std::map<int, std::vector<crm_intake::OptionGroup>> &groups_by_section,
                   const db::Row &form) {
  View sections = View::list();
  for (const auto &[number, title] : crm_intake::SECTIONS) {
    View lead = View::list(), rest = View::list(), groups = View::list();
    for (const auto &f : kFields) {
      if (f.section != number) continue;
      (f.lead ? lead : rest).push(field_view(f, form));
    }
    if (auto it = groups_by_section.find(number); it != groups_by_section.end())
      for (const auto &g : it->second) groups.push(group_view(g, form));
    View section{{"number", number},
                 {"title", title},
                 {"has_lead_fields", !lead.items().empty()},
                 {"has_fields", !rest.items().empty()}};
    section.set("lead_fields", std::move(lead));
    section.set("groups", std::move(groups));
    section.set("fields", std::move(rest));
    sections.push(std::move(section));
  }
  return sections;
}

View groups_by_section_view(
    const std::map<int, std::vector<crm_intake::OptionGroup>> &groups_by_section) {
  View out;
  for (const auto &[number, groups] : groups_by_section) {
    View list = View::list();
    for (const auto &g : groups) list.push(option_group_record(g));
    out.set(std::to_string(number), std::move(list));
  }
  return out;
}

// "15.03.2025 kl. 14:05" for a saved form; empty before the first save.
std::string saved_at(const db::Row &form) {
  std::string stamp = form.text("updated_at");
  if (stamp.empty()) return "";
  std::string out = kortdato(stamp);
  if (stamp.size() >= 16) out += " kl. " + stamp.substr(11, 5);
  return out;
}

View last_saved(const db::Row &form) {
  std::string at = saved_at(form);
  return at.empty() ? View(false) : View(at);
}

// The form as posted, to show again after a refusal: nothing the user typed is lost.
db::Row posted_form(const Request &req) {
  db::Row form;
  for (const auto &field : crm_intake::TEXT_FIELDS) form.set(field, req.field(field));
  for (const auto &group : crm_intake::GROUP_FIELDS) {
    std::string joined;
    for (const auto &value : req.fields(group)) joined += (joined.empty() ? "" : "\n") + value;
    form.set(group + "_selected", joined);
  }
  return form;
}

std::string saved_message(calendar_events::FormFollowUp follow_up, const std::string &date) {
  switch (follow_up) {
  case calendar_events::FormFollowUp::added:
    return "Første kundesamtale ble lagret, og oppfølging lagt i kalenderen.";
  case calendar_events::FormFollowUp::moved:
    return "Første kundesamtale ble lagret, og oppfølgingen ble flyttet til " + kortdato(date) +
           ".";
  case calendar_events::FormFollowUp::removed:
    return "Første kundesamtale ble lagret, og oppfølgingen ble slettet.";
  default: return "Første kundesamtale ble lagret.";
  }
}

// The fields whose answer saved by someone else differs from what the seller posted, each with
// both answers, for the seller to choose between.
View conflicts_view(const crm_intake::StaleForm &stale, const Request &req,
                    const std::map<int, std::vector<crm_intake::OptionGroup>> &groups_by_section) {
  std::map<std::string, std::string> labels;
  for (const auto &f : kFields) labels[f.name] = f.label;
  for (const auto &[number, groups] : groups_by_section)
    for (const auto &g : groups) labels[g.group_key + "_selected"] = g.prompt_label;

  auto mine = crm_intake::posted_answers(req.form.fields);
  View list = View::list();
  for (const auto &[column, value] : mine) {
    std::string theirs = stale.stored.text(column);
    if (theirs == value) continue;
    list.push(
        View{{"column", column},
             {"label", labels.count(column) ? labels[column] : column},
             {"mine", value.empty() ? View(false) : View(crm_intake::answer_text(value))},
             {"theirs", theirs.empty() ? View(false) : View(crm_intake::answer_text(theirs))}});
  }
  return list;
}

// Who saved the form while the seller had it open, and when: the seller in another window, or
// someone else. The heading of the choices and the message say the same.
struct SavedMeanwhile {
  std::string heading;
  std::string message;
};

SavedMeanwhile saved_meanwhile(Request &req, const db::Row &stored) {
  std::string at = saved_at(stored);
  if (!at.empty()) at = " " + at;
  if (!stored.is_null("conducted_by_user_id") &&
      stored.integer("conducted_by_user_id") == req.user_id())
    return {"Lagret i et annet vindu mens du skrev",
            "Du lagret samtalen i et annet vindu" + at + ", etter at du åpnet den her."};
  std::string name = crm_intake::saver_name(db::get_db(), stored);
  if (name.empty()) name = "En annen bruker";
  return {"Lagret av " + name + " mens du skrev",
          name + " lagret samtalen" + at + ", etter at du åpnet den."};
}

// next_contact_shown: the next-contact date the page shows, posted back beside the field so
// that a save can tell a date changed here from one the follow-up has moved since.
void render_intake(Request &req, Response &res, const db::Row &customer, const db::Row &form,
                   const std::string &version, const std::string &next_contact_shown,
                   const crm_intake::StaleForm *stale = nullptr) {
  auto &db = db::get_db();
  auto groups_by_section = crm_intake::option_groups_by_section(db);
  // set() moves each part in; a brace list would copy the whole form once more.
  View vars{{"page_title", "Første kundesamtale – " + customer.text("name")}};
  vars.set("customer", View(customer));
  vars.set("form", View(form));
  vars.set("form_version", version);
  vars.set("next_contact_shown", next_contact_shown);
  vars.set("sections", sections_view(groups_by_section, form));
  vars.set("groups_by_section", groups_by_section_view(groups_by_section));
  // When it was last saved is the stored form's, also when the page shows what was posted.
  auto stored = crm_intake::get_intake_form(db, customer.integer("id"));
  vars.set("last_saved", stored ? last_saved(*stored) : View(false));
  int status = 200;
  if (stale) {
    View conflicts = conflicts_view(*stale, req, groups_by_section);
    vars.set("has_conflicts", !conflicts.items().empty());
    vars.set("conflicts", std::move(conflicts));
    SavedMeanwhile meanwhile = saved_meanwhile(req, stale->stored);
    vars.set("conflict_heading", meanwhile.heading);
    vars.set("conflict_message", meanwhile.message);
    status = 409;
  }
  render(req, res, "customer_intake.html", std::move(vars), status);
}

} // namespace

View option_group_record(const crm_intake::OptionGroup &g) {
  View options_list = View::list();
  for (const auto &o : g.options_list) options_list.push(o);
  return View{
      {"group_key", g.group_key},
      {"section_no", static_cast<long long>(g.section_no)},
      {"prompt_label", g.prompt_label},
      {"options", g.options},
      {"multi_select", static_cast<long long>(g.multi_select)},
      {"sort_order", static_cast<long long>(g.sort_order)},
      {"options_list", options_list},
  };
}

void customer_intake(Request &req, Response &res) {
  auto &db = db::get_db();
  auto customer = crm_intake::get_customer_basic(db, req.id());
  if (!customer) return customer_not_found(req, res);
  std::int64_t id = customer->integer("id");

  if (req.http.method == "POST") {
    auto follow_up = calendar_events::FormFollowUp::none;
    try {
      crm_intake::save_intake_form(db, id, req.form.fields, req.user_id(), &follow_up);
    } catch (const ValidationError &e) {
      // Nothing was stored: the form comes back as typed, with the reason.
      req.flash("error", e.what());
      return render_intake(req, res, *customer, posted_form(req), req.field("form_version"),
                           req.field("next_contact_date_shown"));
    } catch (const crm_intake::StaleForm &stale) {
      // Someone saved in between: the seller's answers come back with theirs beside them, and
      // the next save is measured against the form as it now stands.
      req.flash("error", saved_meanwhile(req, stale.stored).message +
                             " Svarene dine her er ikke lagret ennå. Velg hvilke svar som skal "
                             "gjelde, og lagre igjen.");
      return render_intake(req, res, *customer, posted_form(req), stale.version,
                           stale.stored.text("next_contact_date"), &stale);
    }
    auto saved = crm_intake::get_intake_form(db, id);
    req.flash("success", saved_message(follow_up, saved ? saved->text("next_contact_date") : ""));
    return redirect(res, "/customers/" + customer->text("id") + "/intake");
  }
  auto stored = crm_intake::get_intake_form(db, id);
  db::Row form = stored.value_or(db::Row{});
  // A new form's conversation is most often held today.
  if (!stored) form.set("conversation_date", quotes::today());
  render_intake(req, res, *customer, form, crm_intake::form_version(stored),
                form.text("next_contact_date"));
}

} // namespace varnik::web::pages
