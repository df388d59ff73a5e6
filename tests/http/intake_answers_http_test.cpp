// Stored answers of the first conversation outlive the wording of their options.
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/html_form.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <regex>

using namespace varnik;
using namespace varnik::test;

namespace {

// Two users work on the same server in separate browsers, so each has its own session. Tests act
// through the pages and use conn to look directly at what was stored.
class IntakeAnswers : public ::testing::Test {
protected:
  void SetUp() override {
    create_account("selger", "Siri Selger", "passord123");
    create_account("admin", "Anne Admin", "passord123", "Administrator");
    ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
    ASSERT_EQ(sign_in(admin, "admin", "passord123").status, 302);
  }

  // Inserts straight into the table, so the customer starts without a saved intake form. The id is
  // read on the connection that made the insert.
  std::int64_t add_customer(const std::string &name) {
    db::execute(*conn, "INSERT INTO customers (name) VALUES (?)", {name});
    return db::last_insert_id(*conn);
  }
  static std::string path(std::int64_t id) {
    return "/customers/" + std::to_string(id) + "/intake";
  }
  // Gives one column of the customer's form. Without a row it returns a readable marker, so a
  // failed comparison tells a form never saved from an answer stored empty.
  std::string stored(std::int64_t id, const std::string &column) {
    auto row =
        db::query_one(*conn, "SELECT * FROM customer_intake_forms WHERE customer_id = ?", {id});
    return row ? row->text(column) : "(no form)";
  }
  // The group must exist; unlike stored, there is no fallback value for a missing row.
  std::string options_of(const std::string &group) {
    return db::query_one(*conn, "SELECT options FROM intake_option_groups WHERE group_key = ?",
                         {group})
        ->text("options");
  }
  std::string label_of(const std::string &group) {
    return db::query_one(*conn, "SELECT prompt_label FROM intake_option_groups WHERE group_key = ?",
                         {group})
        ->text("prompt_label");
  }

  // Declared before the browsers because they take its port when they are initialised.
  TestServer server;
  Browser seller{server.port}, admin{server.port};
  std::unique_ptr<db::Connection> conn = db::open_connection();
};

} // namespace

TEST_F(IntakeAnswers, AnAnswerToARewordedOptionSurvivesAPlainSaveAndCanBeUnticked) {
  // In the first case "2-4 mill" has become "2–4 millioner", so the stored answer matches no
  // option. In the second only "Messe" is reworded while "Nettside" still matches, and several
  // answers are stored with a newline between them.
  struct Case {
    std::string group;
    Fields first_save;        // what the seller chose under the old wording
    std::string new_options;  // the administrator's new wording (empty: unchanged)
    std::string earlier;      // the answer no longer among the options
    std::string after_resave; // what a plain save of the shown form keeps
  } cases[] = {
      {"budget_range",
       {{"budget_range", "2-4 mill"}},
       "Under 2 mill\n2–4 millioner\n4-6 mill\nOver 6 mill\nIkke avklart",
       "2-4 mill",
       "2-4 mill"},
      {"interest_areas",
       {{"interest_areas", "Nettside"}, {"interest_areas", "Messe"}},
       "Nettside\nAnbefaling\nMesse/utstilling\nSosiale medier\nAnnonse\nAnnet",
       "Messe",
       "Nettside\nMesse"},
      // Never an option: stored as posted, with characters that need escaping.
      {"plot_status",
       {{"plot_status", "Eier tomt & naust \"ved sjøen\" <kai>"}},
       "",
       "Eier tomt & naust \"ved sjøen\" <kai>",
       "Eier tomt & naust \"ved sjøen\" <kai>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group);
    auto customer = add_customer("Kunde " + c.group);
    ASSERT_EQ(seller.post(path(customer), c.first_save).status, 302);
    if (!c.new_options.empty()) {
      // The label is posted back as it stands, so the options are all that changes.
      auto renamed = admin.post("/settings/intake", {{"group_key", c.group},
                                                     {"prompt_label", label_of(c.group)},
                                                     {"options", c.new_options}});
      ASSERT_EQ(renamed.status, 302);
      ASSERT_EQ(options_of(c.group), c.new_options);
    }

    auto page = seller.get(path(customer));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "(tidligere formulering)"));
    // Takes the fields as the page shows them, so the earlier answer is posted again only if the
    // page still has it selected.
    Fields shown = form_fields(page.body, "intake-form");
    ASSERT_FALSE(shown.empty());
    auto resaved = seller.post(path(customer), shown);
    ASSERT_EQ(resaved.status, 302);
    EXPECT_EQ(stored(customer, c.group + "_selected"), c.after_resave);

    // Unticking it drops it.
    Fields without;
    // Leaves out only the pair where both name and value match: for interest_areas "Messe" goes
    // and "Nettside" is still posted.
    for (const auto &f : form_fields(seller.get(path(customer)).body, "intake-form"))
      if (!(f.first == c.group && f.second == c.earlier)) without.push_back(f);
    ASSERT_EQ(seller.post(path(customer), without).status, 302);
    EXPECT_FALSE(contains(stored(customer, c.group + "_selected"), c.earlier));
  }
}

TEST_F(IntakeAnswers, ANewFormIsDatedTodayAndASavedOneKeepsItsDate) {
  auto customer = add_customer("Ny Kunde");
  // Asks the database for the local date; a UTC date could differ around midnight.
  auto today = db::query_one(*conn, "SELECT date('now', 'localtime') AS d")->text("d");
  auto fields = form_fields(seller.get(path(customer)).body, "intake-form");
  auto date = std::find_if(fields.begin(), fields.end(),
                           [](const auto &f) { return f.first == "conversation_date"; });
  // Stops here if the field is missing, before the iterator is dereferenced.
  ASSERT_NE(date, fields.end());
  EXPECT_EQ(date->second, today);

  ASSERT_EQ(seller.post(path(customer), {{"conversation_date", "2026-01-05"}}).status, 302);
  fields = form_fields(seller.get(path(customer)).body, "intake-form");
  // Assigning to fields invalidated the old iterator, so the field has to be looked up again.
  date = std::find_if(fields.begin(), fields.end(),
                      [](const auto &f) { return f.first == "conversation_date"; });
  EXPECT_EQ(date->second, "2026-01-05");
}

TEST_F(IntakeAnswers, TheTextSettingsPageSavesEveryChangedGroupWithOneButton) {
  auto page = admin.get("/settings/intake");
  // One form holds all the groups, each with its own group_key, so the count changes when a group
  // is added or removed.
  Fields all = form_fields(page.body, "texts-all");
  ASSERT_EQ(
      std::count_if(all.begin(), all.end(), [](const auto &f) { return f.first == "group_key"; }),
      11);
  // Two boxes edited: the question of one group and the options of another.
  auto edit = [&](Fields fields, const std::string &group, const std::string &field,
                  const std::string &value) {
    std::string key;
    for (auto &f : fields) {
      if (f.first == "group_key")
        key = f.second;
      else if (key == group && f.first == field)
        f.second = value;
    }
    return fields;
  };
  Fields two = edit(edit(all, "needs", "prompt_label", "Kundens behov"), "usage_type", "options",
                    "Fast bolig,Fritidsbolig");
  auto saved = admin.post("/settings/intake", two);
  ASSERT_EQ(saved.status, 302);
  // All 11 groups were posted, but the message counts only the two that changed.
  EXPECT_EQ(flashes(admin.follow(saved).body), (std::vector<std::pair<std::string, std::string>>{
                                                   {"success", "2 tekster ble lagret."}}));
  EXPECT_EQ(label_of("needs"), "Kundens behov");
  EXPECT_EQ(options_of("usage_type"), "Fast bolig,Fritidsbolig");

  // One box refused: nothing of the post is stored, and the page shows what was typed.
  Fields refused = edit(edit(form_fields(admin.get("/settings/intake").body, "texts-all"),
                             "plot_status", "options", "Eier tomt,Leier tomt"),
                        "assessment", "prompt_label", "  ");
  auto answer = admin.post("/settings/intake", refused);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(contains(answer.body, "Eier tomt,Leier tomt"));
  EXPECT_TRUE(contains(answer.body, "Tekst må fylles ut."));
  // The valid edit must not slip through alongside the refused one.
  EXPECT_NE(options_of("plot_status"), "Eier tomt,Leier tomt");
  EXPECT_EQ(label_of("assessment"), "Selgers vurdering");
}

TEST_F(IntakeAnswers, ASaveFromAFormSavedMeanwhileIsHeldUntilTheSellerChoosesPerField) {
  auto customer = add_customer("Delt Kunde");
  // Both pages have to be opened before either is saved, or the second would already know of the
  // first save.
  Fields first = form_fields(seller.get(path(customer)).body, "intake-form");
  Fields second = form_fields(admin.get(path(customer)).body, "intake-form");
  // Replaces the value of a field, or adds the field if it is absent, since a form submits nothing
  // for a choice left unticked. The comma keeps both assignments under the if.
  auto set = [](Fields fields, const std::string &name, const std::string &value) {
    bool found = false;
    for (auto &f : fields)
      if (f.first == name) f.second = value, found = true;
    if (!found) fields.emplace_back(name, value);
    return fields;
  };

  // The administrator saves first; the seller's save from the page opened before is held.
  ASSERT_EQ(admin
                .post(path(customer),
                      set(set(second, "lead_source", "Messe"), "interest_notes", "Hytte ved sjøen"))
                .status,
            302);
  // Together with the save above this gives four differences: interest_notes is answered by both,
  // lead_source only by the administrator, and budget_range and plot_address only by the seller.
  Fields mine =
      set(set(set(first, "interest_notes", "Hytte på fjellet"), "budget_range", "4-6 mill"),
          "plot_address", "Fjellveien 1");
  auto held = seller.post(path(customer), mine);
  ASSERT_EQ(held.status, 409);
  EXPECT_EQ(stored(customer, "interest_notes"), "Hytte ved sjøen");
  // Only the seller filled in the address, yet it is not stored either: a held save is held whole,
  // not merged field by field.
  EXPECT_EQ(stored(customer, "plot_address"), "");
  // Who saved it and when; the form is not "not saved yet", it was saved meanwhile.
  EXPECT_TRUE(std::regex_search(held.body, std::regex("Anne Admin lagret samtalen "
                                                      "\\d\\d\\.\\d\\d\\.\\d{4} kl\\. "
                                                      "\\d\\d:\\d\\d, etter at du åpnet den\\.")));
  EXPECT_TRUE(contains(held.body, "Lagret av Anne Admin mens du skrev"));
  EXPECT_FALSE(contains(held.body, "Ikke lagret ennå."));
  EXPECT_TRUE(contains(held.body, "Sist lagret "));
  // Both answers of every field that differs are shown; the seller's typing is kept in the form.
  for (const char *shown : {"Hytte ved sjøen", "Hytte på fjellet", "Messe", "Fjellveien 1"})
    EXPECT_TRUE(contains(held.body, shown)) << shown;
  // The choices are named after database columns, so the posted field budget_range appears here as
  // budget_range_selected.
  for (const char *column : {"keep_lead_source", "keep_interest_notes",
                             "keep_budget_range_selected", "keep_plot_address"})
    EXPECT_TRUE(contains(held.body, std::string("name=\"") + column + "\"")) << column;
  EXPECT_FALSE(contains(held.body, "name=\"keep_bedrooms\"")) << "equal answers are not asked";

  // The old page posted once more is still held; the held page posted with choices is saved.
  EXPECT_EQ(seller.post(path(customer), mine).status, 409);
  // Built from the held page and not from the old one, so whatever that page carries about the
  // newer save is posted along with the choices.
  Fields chosen = form_fields(held.body, "intake-form");
  // The first element spells out std::pair so that the list's type can be deduced; the others
  // convert to it.
  for (const auto &[column, keep] : {std::pair{"lead_source", "stored"},
                                     {"interest_notes", "mine"},
                                     {"budget_range_selected", "mine"},
                                     {"plot_address", "mine"}})
    chosen.emplace_back(std::string("keep_") + column, keep);
  ASSERT_EQ(seller.post(path(customer), chosen).status, 302);
  // "stored" kept the administrator's answer, while "mine" put the seller's in place for the other
  // three.
  EXPECT_EQ(stored(customer, "lead_source"), "Messe");
  EXPECT_EQ(stored(customer, "interest_notes"), "Hytte på fjellet");
  EXPECT_EQ(stored(customer, "budget_range_selected"), "4-6 mill");
  EXPECT_EQ(stored(customer, "plot_address"), "Fjellveien 1");

  // A save that changed no answer leaves the version as it was, so nobody is held by it.
  Fields fresh = form_fields(admin.get(path(customer)).body, "intake-form");
  ASSERT_EQ(seller.post(path(customer), form_fields(seller.get(path(customer)).body, "intake-form"))
                .status,
            302);
  EXPECT_EQ(admin.post(path(customer), set(fresh, "bedrooms", "3")).status, 302);
  EXPECT_EQ(stored(customer, "bedrooms"), "3");

  // The same user in another window is told so, not that someone else saved.
  Fields window_a = form_fields(seller.get(path(customer)).body, "intake-form");
  Fields window_b = form_fields(seller.get(path(customer)).body, "intake-form");
  ASSERT_EQ(seller.post(path(customer), set(window_a, "bedrooms", "4")).status, 302);
  auto own = seller.post(path(customer), set(window_b, "bedrooms", "5"));
  ASSERT_EQ(own.status, 409);
  EXPECT_TRUE(contains(own.body, "Du lagret samtalen i et annet vindu "));
  EXPECT_TRUE(contains(own.body, "Lagret i et annet vindu mens du skrev"));
  // She saved this form earlier too, but the message must go by the latest save, which was the
  // seller's own.
  EXPECT_FALSE(contains(own.body, "Anne Admin lagret"));
}
