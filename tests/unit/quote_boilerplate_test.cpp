/*
 * Checks that standard texts are read and saved by key: saving changes a seeded text, and an
 * unknown key is refused instead of added.
 */
#include "services/errors.h"
#include "services/quote_boilerplate.h"
#include "services/setup.h"
#include "storage/db.h"
#include "tests/support/expect.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

using namespace varnik;

class Boilerplate : public test::DataDirTest {
protected:
  db::Connection &db() { return db::get_db(); }
};

TEST_F(Boilerplate, TheSeededTextIsReadAndAnUnknownKeyGivesEmptyText) {
  EXPECT_EQ(quote_boilerplate::DEFAULT_GROUP_KEY, "hustype_standard");
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db()).rfind("Frakt er inkludert i prisen.", 0), 0u);
  // Reading is lenient where saving is strict: an unknown key gives empty text here but an error
  // on saving.
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db(), "ukjent"), "");
  auto rows = quote_boilerplate::list_boilerplate(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("group_key"), "hustype_standard");
}

TEST_F(Boilerplate, SavingTrimsTheEndsAndKeepsInnerLineBreaks) {
  quote_boilerplate::save_boilerplate(db(), "hustype_standard", "\n \t Linje 1\n\nLinje 2 \n\n");
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db()), "Linje 1\n\nLinje 2");
  // A missing value is stored as empty text and replaces the old one.
  quote_boilerplate::save_boilerplate(db(), "hustype_standard", std::nullopt);
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db()), "");
}

TEST_F(Boilerplate, AnEmptyTextSurvivesARestart) {
  quote_boilerplate::save_boilerplate(db(), "hustype_standard", "   ");
  // Closing the database and running the set-up again imitates a restart. Seeding must go by
  // whether the row exists, not by whether its text is empty, or the default would return.
  db::close_db();
  setup::init_data();
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db::get_db()), "");
}

TEST_F(Boilerplate, AnUnknownKeyIsRefusedAndCreatesNothing) {
  // Keys must match exactly; neither letter case nor a leading blank is forgiven.
  for (std::string key : {"ukjent", "", "HUSTYPE_STANDARD", " hustype_standard"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW_MSG(quote_boilerplate::save_boilerplate(db(), key, "Tekst"), ValidationError,
                     "Ukjent tekstblokk.");
  }
  EXPECT_EQ(quote_boilerplate::list_boilerplate(db()).size(), 1u);
  EXPECT_EQ(quote_boilerplate::get_boilerplate(db()).rfind("Frakt", 0), 0u);
}
