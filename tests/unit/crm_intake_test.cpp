#include "services/calendar_events.h"
#include "services/crm_intake.h"
#include "services/errors.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;
using crm_intake::FormData;

namespace {

class Intake : public test::DataDirTest {
protected:
  void SetUp() override {
    DataDirTest::SetUp();
    seller = add_user("selger");
    admin = add_user("admin");
    customer = add_customer("Kari Nordmann");
  }

  std::int64_t add_user(const std::string &username) {
    db::execute(db(),
                "INSERT INTO users (username, display_name, password_hash, role) "
                "VALUES (?, ?, 'x', 'Bruker')",
                {username, username});
    return db::last_insert_id(db());
  }
  std::int64_t add_customer(const std::string &name) {
    db::execute(db(), "INSERT INTO customers (name) VALUES (?)", {name});
    return db::last_insert_id(db());
  }
  db::Connection &db() { return db::get_db(); }
  db::Row form() { return *crm_intake::get_intake_form(db(), customer); }
  std::int64_t event_count() { return test::count_rows(db(), "calendar_events"); }

  std::int64_t seller = 0, admin = 0, customer = 0;
};

FormData every_field_filled() {
  FormData data;
  for (const auto &field : crm_intake::TEXT_FIELDS) data.emplace(field, "  svar " + field + " ");
  for (const auto &group : crm_intake::GROUP_FIELDS) data.emplace(group, "valg " + group);
  data.erase("next_contact_date");
  return data;
}

} // namespace

TEST_F(Intake, FirstSaveInsertsAndAnEmptiedSecondSaveClearsEveryAnswer) {
  EXPECT_FALSE(crm_intake::get_intake_form(db(), customer));
  EXPECT_FALSE(crm_intake::save_intake_form(db(), customer, every_field_filled(), seller));

  db::Row first = form();
  EXPECT_EQ(first.text("lead_source"), "svar lead_source");
  EXPECT_EQ(first.text("needs_selected"), "valg needs");
  EXPECT_EQ(first.integer("conducted_by_user_id"), seller);

  // Age the stamps so the second save's renewal shows.
  db::execute(db(), "UPDATE customer_intake_forms SET created_at = '2020-01-01 10:00:00', "
                    "updated_at = '2020-01-01 10:00:00'");
  FormData emptied;
  for (const auto &field : crm_intake::TEXT_FIELDS) emptied.emplace(field, "");
  crm_intake::save_intake_form(db(), customer, emptied, admin);

  db::Row second = form();
  for (const auto &field : crm_intake::TEXT_FIELDS) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(second.is_null(field));
    EXPECT_EQ(second.text(field), "");
  }
  for (const auto &group : crm_intake::GROUP_FIELDS) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(second.is_null(group + "_selected"));
    EXPECT_EQ(second.text(group + "_selected"), "");
  }
  EXPECT_EQ(second.integer("conducted_by_user_id"), admin);
  EXPECT_EQ(second.text("created_at"), "2020-01-01 10:00:00");
  EXPECT_GT(second.text("updated_at"), "2020-01-01 10:00:00");
  EXPECT_EQ(test::count_rows(db(), "customer_intake_forms"), 1);
}

TEST_F(Intake, AFieldNotPostedAgainIsStoredEmpty) {
  crm_intake::save_intake_form(db(), customer, every_field_filled(), seller);
  crm_intake::save_intake_form(db(), customer, {{"plot_address", "Storgata 1"}}, seller);
  db::Row row = form();
  EXPECT_EQ(row.text("plot_address"), "Storgata 1");
  EXPECT_EQ(row.text("lead_source"), "");
  EXPECT_EQ(row.text("concept_points_selected"), "");
}

TEST_F(Intake, TextFieldsKeepTheirFirstValueTrimmed) {
  FormData data{{"bedrooms", "  4\t"}, {"bedrooms", "5"}, {"interest_notes", "linje 1\nlinje 2\n"}};
  crm_intake::save_intake_form(db(), customer, data, seller);
  EXPECT_EQ(form().text("bedrooms"), "4");
  EXPECT_EQ(form().text("interest_notes"), "linje 1\nlinje 2");
}

TEST_F(Intake, GroupChoicesAreStoredAsPostedTrimmedAndJoined) {
  struct Case {
    const char *name;
    std::vector<std::string> posted;
    std::string stored;
  } cases[] = {
      {"blanks and empties dropped", {" Messe ", "", "Nettside"}, "Messe\nNettside"},
      {"order kept", {"Nettside", "Messe"}, "Nettside\nMesse"},
      {"a comma belongs to its choice", {"Under 2,5 mill", "Annet"}, "Under 2,5 mill\nAnnet"},
      {"outside the options", {"Noe helt annet"}, "Noe helt annet"},
      {"only blanks", {"  ", ""}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FormData data;
    for (const auto &v : c.posted) data.emplace("interest_areas", v);
    crm_intake::save_intake_form(db(), customer, data, seller);
    EXPECT_EQ(form().text("interest_areas_selected"), c.stored);
  }

  // A single-choice group takes whatever is posted, two values included.
  crm_intake::save_intake_form(
      db(), customer, {{"plot_status", "Eier tomt"}, {"plot_status", "Leter etter tomt"}}, seller);
  EXPECT_EQ(form().text("plot_status_selected"), "Eier tomt\nLeter etter tomt");
}

TEST_F(Intake, ANextContactDateKeepsOneFollowUpForTheSaver) {
  // The customer belongs to the seller; the administrator saves the form.
  db::execute(db(), "UPDATE customers SET assigned_user_id = ? WHERE id = ?", {seller, customer});
  FormData data{{"next_contact_date", " 2999-05-01 "}};
  calendar_events::FormFollowUp change{};
  auto first = crm_intake::save_intake_form(db(), customer, data, admin, &change);
  ASSERT_TRUE(first);
  EXPECT_EQ(change, calendar_events::FormFollowUp::added);
  EXPECT_FALSE(crm_intake::save_intake_form(db(), customer, data, admin, &change));
  EXPECT_EQ(change, calendar_events::FormFollowUp::kept);

  auto event = db::query_one(db(), "SELECT * FROM calendar_events WHERE id = ?", {*first});
  EXPECT_EQ(event->text("title"), "Oppfølging: Kari Nordmann");
  EXPECT_EQ(event->text("event_date"), "2999-05-01");
  EXPECT_EQ(event->text("notes"), "Automatisk opprettet fra første kundesamtale.");
  EXPECT_EQ(event->integer("customer_id"), customer);
  EXPECT_EQ(event->integer("assigned_user_id"), admin);
  EXPECT_EQ(event->text("source"), "intake");

  auto moved = crm_intake::save_intake_form(db(), customer, {{"next_contact_date", "2999-06-01"}},
                                            admin, &change);
  EXPECT_EQ(change, calendar_events::FormFollowUp::moved);
  EXPECT_EQ(moved, first);
  EXPECT_EQ(calendar_events::upcoming_events(db(), admin, 10).size(), 1u);
  EXPECT_TRUE(calendar_events::upcoming_events(db(), seller, 10).empty());
}

TEST_F(Intake, ANextContactDateThatIsNoDateStoresNothing) {
  for (const char *bad : {"neste uke", "2030-13-45", "2031-04-31"}) {
    SCOPED_TRACE(bad);
    try {
      crm_intake::save_intake_form(db(), customer,
                                   {{"lead_source", "Messe"}, {"next_contact_date", bad}}, seller);
      ADD_FAILURE() << "no error";
    } catch (const ValidationError &e) {
      EXPECT_STREQ(e.what(), "Neste kontakt må være en gyldig dato (ÅÅÅÅ-MM-DD).");
    }
  }
  EXPECT_FALSE(crm_intake::get_intake_form(db(), customer));
  EXPECT_EQ(event_count(), 0);
}

TEST_F(Intake, NoDateNoFollowUpAndAPastDateIsCreatedButNotUpcoming) {
  EXPECT_FALSE(crm_intake::save_intake_form(db(), customer, {{"next_contact_date", "  "}}, seller));
  EXPECT_EQ(event_count(), 0);

  auto past =
      crm_intake::save_intake_form(db(), customer, {{"next_contact_date", "2001-01-01"}}, seller);
  EXPECT_TRUE(past);
  EXPECT_EQ(event_count(), 1);
  EXPECT_TRUE(calendar_events::upcoming_events(db(), seller, 10).empty());
}

TEST_F(Intake, FollowUpTitleUsesTheNameAtTheTimeOfTheSave) {
  db::execute(db(), "UPDATE customers SET name = 'Kari Hansen' WHERE id = ?", {customer});
  auto id =
      crm_intake::save_intake_form(db(), customer, {{"next_contact_date", "2999-01-01"}}, seller);
  EXPECT_EQ(
      db::query_one(db(), "SELECT title FROM calendar_events WHERE id = ?", {*id})->text("title"),
      "Oppfølging: Kari Hansen");
}

TEST_F(Intake, MissingOrDeletedCustomersAreRefusedArchivedOnesWork) {
  auto deleted = add_customer("Slettet");
  db::execute(db(), "UPDATE customers SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?",
              {deleted});
  auto archived = add_customer("Arkivert");
  db::execute(db(), "UPDATE customers SET archived = 1 WHERE id = ?", {archived});

  EXPECT_FALSE(crm_intake::get_customer_basic(db(), deleted));
  EXPECT_FALSE(crm_intake::get_customer_basic(db(), 9999));
  for (auto id : {deleted, std::int64_t{9999}}) {
    EXPECT_THROW_MSG(crm_intake::save_intake_form(db(), id, {{"lead_source", "x"}}, seller),
                     ValidationError, "Kunden finnes ikke.");
  }
  EXPECT_EQ(test::count_rows(db(), "customer_intake_forms"), 0);

  auto basic = crm_intake::get_customer_basic(db(), archived);
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->text("name"), "Arkivert");
  crm_intake::save_intake_form(db(), archived, {{"lead_source", "Messe"}}, seller);
  EXPECT_EQ(crm_intake::get_intake_form(db(), archived)->text("lead_source"), "Messe");
}

TEST_F(Intake, OptionGroupsComeBySortOrderAndBySection) {
  auto groups = crm_intake::list_option_groups(db());
  ASSERT_EQ(groups.size(), 11u);
  for (std::size_t i = 1; i < groups.size(); ++i)
    EXPECT_LE(groups[i - 1].sort_order, groups[i].sort_order);

  auto by_section = crm_intake::option_groups_by_section(db());
  ASSERT_EQ(by_section.size(), 8u);
  std::vector<std::string> section3;
  for (const auto &g : by_section.at(3)) section3.push_back(g.group_key);
  EXPECT_EQ(section3, (std::vector<std::string>{"usage_type", "needs"}));
  const auto &plot = by_section.at(2).front();
  EXPECT_EQ(plot.prompt_label, "Status på tomten");
  EXPECT_EQ(plot.multi_select, 0);
  EXPECT_EQ(plot.options_list.size(), 4u);
  EXPECT_EQ(plot.options_list[1], "Har funnet tomt - ikke kjøpt");
}

TEST_F(Intake, SavingAnOptionGroupTrimsOnlyTheEnds) {
  crm_intake::save_option_group(db(), "plot_status", "  Tomt?  ", "  Ja \r\n \r\nNei\r\n  ");
  auto row = db::query_one(db(), "SELECT * FROM intake_option_groups WHERE group_key = ?",
                           {"plot_status"});
  EXPECT_EQ(row->text("prompt_label"), "Tomt?");
  EXPECT_EQ(row->text("options"), "Ja \n \nNei");
  EXPECT_EQ(row->integer("section_no"), 2);
  EXPECT_EQ(row->integer("multi_select"), 0);
  auto groups = crm_intake::option_groups_by_section(db());
  EXPECT_EQ(groups.at(2).front().options_list, (std::vector<std::string>{"Ja", "Nei"}));

  crm_intake::save_option_group(db(), "plot_status", "Tomt?", "");
  EXPECT_TRUE(crm_intake::option_groups_by_section(db()).at(2).front().options_list.empty());
}

TEST_F(Intake, RefusedOptionGroupSavesChangeNothing) {
  struct Case {
    std::string key, label, message;
  } cases[] = {
      {"plot_status", "   ", "Tekst må fylles ut."},
      {"no_such_group", "   ", "Tekst må fylles ut."}, // the label is tested first
      {"no_such_group", "Spørsmål", "Ukjent gruppe."},
      {"PLOT_STATUS", "Spørsmål", "Ukjent gruppe."},
      {"", "Spørsmål", "Ukjent gruppe."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key + "/" + c.label);
    EXPECT_THROW_MSG(crm_intake::save_option_group(db(), c.key, c.label, "A,B"), ValidationError,
                     c.message);
  }
  auto row = db::query_one(db(), "SELECT * FROM intake_option_groups WHERE group_key = ?",
                           {"plot_status"});
  EXPECT_EQ(row->text("prompt_label"), "Status på tomten");
  EXPECT_EQ(test::count_rows(db(), "intake_option_groups"), 11);
}

TEST_F(Intake, RenamingAnOptionLeavesEarlierSavesAlone) {
  crm_intake::save_intake_form(db(), customer, {{"plot_status", "Eier tomt"}}, seller);
  crm_intake::save_option_group(db(), "plot_status", "Status på tomten", "Har tomt,Leter");
  EXPECT_EQ(form().text("plot_status_selected"), "Eier tomt");
}
