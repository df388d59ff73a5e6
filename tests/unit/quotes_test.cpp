/*
 * Checks how quotes are numbered, validated, stored and read back. The fixture prepares one user
 * and one customer, and its create helper hands them to create_quote, which checks the date and
 * that there are lines, draws a number from the shared counter, and then checks and stores the
 * lines. That order decides which refusals use up a number. Stored quotes are read through
 * get_quote and list_quotes, which show customer and product group as they were at creation.
 */
#include "services/customers.h"
#include "services/errors.h"
#include "services/products.h"
#include "services/quotes.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace varnik;
using quotes::LineEntry;
using Lines = std::vector<LineEntry>;

namespace {

class Quotes : public test::DataDirTest {
protected:
  void SetUp() override {
    // The base set-up comes first because the account and the customer are written to the
    // database.
    DataDirTest::SetUp();
    user = test::create_account("selger", "Selger", "passord123");
    customer = customers::create_customer(db(), "Kari Nordmann", "900 00 000", "kari@example.no",
                                          "Fjellveien 1", "2600", "Lillehammer");
  }

  db::Connection &db() { return db::get_db(); }

  // std::to_string gives six decimals, so 100 is sent as "100.000000" and must read as a plain
  // number.
  std::int64_t product(const std::string &group, const std::string &model, double price = 0) {
    return products::create_product(
        db(), {.group_name = group, .model_name = model, .unit_price = std::to_string(price)});
  }

  // Without a customer_id the fixture's customer is used. A default argument cannot name a
  // non-static member, so the choice is made in the body.
  quotes::CreatedQuote create(const Lines &lines, const std::string &date = "2025-03-01",
                              std::optional<std::int64_t> customer_id = std::nullopt) {
    return quotes::create_quote(db(), customer_id.value_or(customer), date, std::nullopt,
                                std::nullopt, lines, user);
  }

  // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass fixed
  // names.
  std::int64_t count(const char *table) {
    return db::query_one(db(), std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
  }

  // The value the quote counter hands out next.
  std::int64_t next_counter() {
    auto row =
        db::query_one(db(), "SELECT next_value FROM number_sequences WHERE sequence_key = 'quote'");
    // The counter has no row until the first number is drawn, and that number is 1.
    return row ? row->integer("next_value") : 1;
  }

  void set_counter(std::int64_t value) {
    // Works whether or not the counter row exists: the insert creates it, and on a conflict
    // excluded.next_value carries the value that was to be inserted.
    db::execute(db(),
                "INSERT INTO number_sequences (sequence_key, next_value) VALUES ('quote', ?) "
                "ON CONFLICT(sequence_key) DO UPDATE SET next_value = excluded.next_value",
                {value});
  }

  std::int64_t user = 0;
  std::int64_t customer = 0;
  const Lines one_line{{.description = "Tomt arbeid", .quantity = "1", .unit_price = "10"}};
};

TEST_F(Quotes, NumbersCarryTheQuoteDatesYearFromOneCounterThatNeverRestarts) {
  // The cases build on each other, so their order matters. After 7 is set, the next quote gets 8
  // although its year is 2026, and going back to 2025 continues with 9. Four digits are a minimum
  // width: 12345 is written in full.
  struct Case {
    std::optional<std::int64_t> counter; // set before the quote; none: the counter runs on
    std::string date, number;
  } cases[] = {
      {std::nullopt, "2025-03-01", "T-2025-0001"}, {7, "2025-12-30", "T-2025-0007"},
      {std::nullopt, "2026-01-02", "T-2026-0008"}, {std::nullopt, "2025-11-15", "T-2025-0009"},
      {12345, "2031-05-01", "T-2031-12345"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.date);
    if (c.counter) set_counter(*c.counter);
    auto created = create(one_line, c.date);
    EXPECT_EQ(created.quote_no, c.number);
    auto q = quotes::get_quote(db(), created.id);
    EXPECT_EQ(q.quote->text("quote_no"), c.number);
    EXPECT_EQ(q.quote->text("quote_date"), c.date);
  }
}

TEST_F(Quotes, RefusalsBeforeTheNumberUseNoneAndLaterOnesUseItForGood) {
  // No lines, or a date that does not read: nothing written, no number drawn.
  try {
    create({});
    FAIL() << "no lines accepted";
  } catch (const ValidationError &e) {
    EXPECT_STREQ(e.what(), "Tilbudet må ha minst én linje.");
  }
  // The date must be year, month and day with leading zeros and no blanks around it, and must
  // exist: 2025-02-30 has the right form but is no day.
  for (const char *date : {"", "01.03.2025", "2025-02-30", "2025-3-1", " 2025-03-01", "i går"}) {
    SCOPED_TRACE(date);
    EXPECT_THROW(create(one_line, date), ValidationError);
  }
  EXPECT_EQ(next_counter(), 1);
  EXPECT_EQ(create(one_line).quote_no, "T-2025-0001") << "no gap after refused forms";

  // A number that does not read, a customer or a product that does not exist: the number is
  // drawn, nothing of the quote is stored.
  Lines comma{{.description = "Hytte", .quantity = "1,5 stk", .unit_price = "100"}};
  // This attempt uses number 2, and the unknown customer and unknown product below use 3 and 4.
  // The exception types differ: unreadable text is a ValidationError, while a reference to a
  // missing row is rejected by the database.
  try {
    create(comma);
    FAIL() << "a quantity with words accepted";
  } catch (const ValidationError &e) {
    EXPECT_NE(std::string(e.what()).find("1,5 stk"), std::string::npos) << e.what();
  }
  EXPECT_THROW(create(one_line, "2025-03-01", customer + 99), SQLite::Exception);
  Lines unknown_product{{.description = "Hytte", .product_id = 4242}};
  EXPECT_THROW(create(unknown_product), SQLite::Exception);
  // Only the one successful quote is stored, with its single line. The failed ones left neither a
  // quote without lines nor lines without a quote.
  EXPECT_EQ(count("quotes"), 1);
  EXPECT_EQ(count("quote_lines"), 1);
  EXPECT_EQ(create(one_line).quote_no, "T-2025-0005") << "numbers 2 to 4 stay used";

  // Lines are checked in their order: the first faulty line decides what is reported.
  Lines price_first{{.description = "A", .unit_price = "kr 10"},
                    {.description = "B", .product_id = 4242}};
  // The exception type tells which line was reached first, since the two faults raise different
  // types.
  EXPECT_THROW(create(price_first), ValidationError);
  Lines product_first{{.description = "A", .product_id = 4242},
                      {.description = "B", .unit_price = "kr 10"}};
  EXPECT_THROW(create(product_first), SQLite::Exception);
  EXPECT_EQ(count("quotes"), 2);
}

TEST_F(Quotes, StoresLinesWithDefaultsAndTotalsTheSameInListAndQuote) {
  auto hytte = product("Hytte", "Fjellro", 100);
  // A product_id of 0 is stored as NULL, like an absent one. An empty quantity becomes 1 and an
  // empty price 0, so the last line adds nothing to the total.
  Lines lines{
      {.description = "  Fjellro  ", .quantity = "2", .unit_price = "100", .product_id = hytte},
      {.description = "Frakt", .quantity = "1", .unit_price = "50.5", .product_id = 0},
      {.description = "Befaring", .quantity = "", .unit_price = ""}};
  // An empty validity date is stored as NULL, and the notes are trimmed.
  auto created = quotes::create_quote(db(), customer, "2025-03-01", std::string(""),
                                      std::string("  Ring før levering.\n"), lines, user);

  auto q = quotes::get_quote(db(), created.id);
  ASSERT_TRUE(q.quote);
  EXPECT_EQ(q.quote->text("status"), "Utkast");
  EXPECT_TRUE(q.quote->is_null("valid_until"));
  EXPECT_EQ(q.quote->text("notes"), "Ring før levering.");
  EXPECT_EQ(q.quote->integer("created_by_user_id"), user);
  EXPECT_EQ(q.quote->text("customer_name"), "Kari Nordmann");
  EXPECT_EQ(q.quote->text("customer_city"), "Lillehammer");
  // 2 × 100 + 1 × 50.5 + 1 × 0 = 250.5.
  EXPECT_DOUBLE_EQ(q.total, 250.5);

  struct Expected {
    std::string description;
    double quantity, price, line_total;
    bool free_text;
  } expected[] = {
      {"Fjellro", 2, 100, 200, false}, {"Frakt", 1, 50.5, 50.5, true}, {"Befaring", 1, 0, 0, true}};
  ASSERT_EQ(q.lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].description);
    const auto &l = q.lines[i];
    EXPECT_EQ(l.text("description"), expected[i].description);
    EXPECT_DOUBLE_EQ(l.real("quantity"), expected[i].quantity);
    EXPECT_DOUBLE_EQ(l.real("unit_price"), expected[i].price);
    EXPECT_DOUBLE_EQ(l.real("line_total"), expected[i].line_total);
    EXPECT_EQ(l.is_null("product_id"), expected[i].free_text);
    EXPECT_EQ(l.is_null("product_name"), expected[i].free_text);
    EXPECT_EQ(l.text("currency"), "NOK");
  }
  EXPECT_EQ(q.lines[0].text("product_group_name"), "Hytte");

  auto list = quotes::list_quotes(db());
  ASSERT_EQ(list.size(), 1u);
  // Compared exactly, not approximately: both ways of summing must give the same value.
  EXPECT_EQ(list[0].real("total"), q.total);
  EXPECT_EQ(list[0].text("customer_name"), "Kari Nordmann");
}

TEST_F(Quotes, ListIsNewestFirstAndShowsTheCustomerAsItWasWhenTheQuoteWasMade) {
  auto first = create(one_line);
  auto second = create(one_line);
  // The customer is renamed and then archived after both quotes exist, so the old name and e-mail
  // below can only come from data kept with the quote.
  customers::update_customer(db(), customer, "Kari Berg", "", "ny@example.no", "", "", "", "");
  customers::archive_customer(db(), customer);

  auto list = quotes::list_quotes(db());
  ASSERT_EQ(list.size(), 2u);
  // Both quotes have the same date, so the date alone cannot settle which is newer; the later one
  // must still come first.
  EXPECT_EQ(list[0].integer("id"), second.id);
  EXPECT_EQ(list[1].integer("id"), first.id);
  EXPECT_EQ(list[1].text("customer_name"), "Kari Nordmann");
  auto q = quotes::get_quote(db(), first.id);
  EXPECT_EQ(q.quote->text("customer_email"), "kari@example.no");

  // An unknown id gives an empty result with total 0 instead of an exception.
  auto missing = quotes::get_quote(db(), 9999);
  EXPECT_FALSE(missing.quote);
  EXPECT_TRUE(missing.lines.empty());
  EXPECT_EQ(missing.total, 0);
}

TEST_F(Quotes, HouseTypeRuleReadsTheProductsGroupAsItWasWhenTheQuoteWasMade) {
  auto hytte = product("Hytte", "Fjellro", 1000);
  auto lower_case = product("hytte", "Småbu", 1000);
  auto other_cabin = product("Hytte", "Småbu", 1000);
  LineEntry cabin{.description = "Fjellro", .product_id = hytte};
  LineEntry free{.description = "Frakt", .unit_price = "500"};
  // The rule holds when the quote has one product from the group spelled exactly "Hytte". Its own
  // shingle add-on may stand beside it, but a second cabin or a free-text line ends it.
  struct Case {
    const char *name;
    Lines lines;
    bool hustype;
  } cases[] = {
      {"one cabin line", {cabin}, true},
      {"a cabin with its shingle add-on",
       {cabin, {.description = "Shingeltillegg", .product_id = hytte, .shingel_addon = true}},
       true},
      {"two cabins", {cabin, {.description = "Småbu", .product_id = other_cabin}}, false},
      {"cabin and a free-text line", {cabin, free}, false},
      {"one free-text line", {free}, false},
      {"group differs in letter case", {{.description = "Småbu", .product_id = lower_case}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto q = quotes::get_quote(db(), create(c.lines).id);
    EXPECT_EQ(quotes::is_hustype_quote(q.lines), c.hustype);
  }

  auto id = create({cabin}).id;
  products::archive_product(db(), hytte);
  EXPECT_TRUE(quotes::is_hustype_quote(quotes::get_quote(db(), id).lines))
      << "an archived product still counts";
  // The product changes group after the quote was made, yet the line still says Hytte. If the
  // group were read from the product, editing it would change the kind of older quotes.
  products::update_product(db(), hytte, {.group_name = "Garasje", .model_name = "Fjellro"});
  auto moved = quotes::get_quote(db(), id);
  EXPECT_TRUE(quotes::is_hustype_quote(moved.lines));
  EXPECT_EQ(moved.lines[0].text("product_group_name"), "Hytte");
}

TEST_F(Quotes, ValidityIsThirtyDaysAfterTheDate) {
  // The cases cross a year end and both lengths of February: from 10 February, 30 days reach 11
  // March in 2024 and 12 March in 2025.
  struct Case {
    const char *date, *expected;
  } cases[] = {{"2025-03-01", "2025-03-31"},
               {"2025-12-15", "2026-01-14"},
               {"2024-02-10", "2024-03-11"},
               {"2025-02-10", "2025-03-12"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(quotes::default_valid_until(std::string(c.date)), c.expected);
  }
  // Without an argument the count starts from today. 'localtime' is needed because SQLite's 'now'
  // is in UTC, which can be on another day near midnight.
  auto expected = db::query_one(db(), "SELECT date('now', 'localtime', '+30 days') AS d");
  EXPECT_EQ(quotes::default_valid_until(), expected->text("d"));
  EXPECT_THROW(quotes::default_valid_until(std::string("31.12.2025")), ValidationError);
}

TEST_F(Quotes, ValidUntilIsStoredAsSentWithoutATest) {
  // "snart" is no date and is still stored, whereas an unreadable quote date is refused.
  auto id = quotes::create_quote(db(), customer, "2025-03-01", std::string("snart"), std::nullopt,
                                 one_line, user)
                .id;
  EXPECT_EQ(quotes::get_quote(db(), id).quote->text("valid_until"), "snart");
}

TEST_F(Quotes, QuotesCreatedAtOnceGetDistinctConsecutiveNumbers) {
  constexpr int kQuotes = 40;
  // Sized before the threads start, so each thread writes only to its own element and no lock is
  // needed.
  std::vector<std::string> numbers(kQuotes);
  std::vector<std::string> errors(kQuotes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kQuotes; ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole program, so its text is saved
      // for the main thread to check.
      try {
        // Each thread has its own connection, so the numbers must be kept apart by the database,
        // not by sharing one connection.
        auto conn = db::open_connection();
        numbers[i] = quotes::create_quote(*conn, customer, "2025-06-01", std::nullopt, std::nullopt,
                                          one_line, user)
                         .quote_no;
      } catch (const std::exception &e) {
        errors[i] = e.what();
      }
    });
  // Joining comes before the results are read; until then the threads may still be writing them.
  for (auto &t : threads) t.join();

  std::set<std::string> distinct;
  for (int i = 0; i < kQuotes; ++i) {
    EXPECT_EQ(errors[i], "");
    distinct.insert(numbers[i]);
  }
  std::set<std::string> expected;
  for (int i = 1; i <= kQuotes; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "T-2025-%04d", i);
    expected.insert(buf);
  }
  // Equal sets of 40 numbers mean no duplicate and no gap. Which thread got which number is left
  // open.
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(count("quotes"), kQuotes);
  EXPECT_EQ(count("quote_lines"), kQuotes);
}

} // namespace
