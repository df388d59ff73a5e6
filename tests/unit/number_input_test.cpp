/*
 * Pins down how typed text becomes numbers and how stored amounts are shown in input fields.
 * read_number takes a decimal point, while read_local_number also takes a comma and grouped
 * thousands. read_amount and read_price put limits on top, and input_text writes a value so that
 * read_amount gives it back. Refused text throws ValidationError.
 */
#include "services/errors.h"
#include "services/number_input.h"
#include "tests/support/expect.h"

#include <gtest/gtest.h>

using namespace varnik;
using number_input::read_number;

TEST(NumberInput, EmptyTextGivesTheDefaultAndNumbersReadWithAPoint) {
  EXPECT_EQ(read_number("", 0.0), 0.0);
  EXPECT_EQ(read_number("", 1.0), 1.0);
  // With std::nullopt as the default, a field left empty can be told from a typed 0.
  EXPECT_EQ(read_number("", std::nullopt), std::nullopt);
  EXPECT_EQ(read_number(" 1234.50 ", 0.0), 1234.5);
  EXPECT_EQ(read_number("-2e3", std::nullopt), -2000.0);
  EXPECT_EQ(read_number("0", std::nullopt), 0.0);
}

TEST(NumberInput, RefusalNamesTheValue) {
  // Only empty text gets the default; blanks alone are refused. 1e999 is too large for a double,
  // and nan, inf and 0x10 are refused although C's strtod would read them.
  for (const char *bad : {"12,5", "1 000", "nan", "inf", "   ", "ca 3 mill", "1e999", "0x10"}) {
    SCOPED_TRACE(bad);
    try {
      read_number(bad, 0.0);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError &e) {
      EXPECT_EQ(e.what(), number_input::not_a_number_message(bad));
      EXPECT_NE(std::string(e.what()).find(std::string("«") + bad + "»"), std::string::npos);
    }
    EXPECT_THROW(read_number(bad, std::nullopt), ValidationError);
  }
}

TEST(NumberInput, LongValuesAreCutInTheMessage) {
  // The message keeps the first 40 characters and puts … after them, so a long paste can't fill
  // the page.
  std::string long_value(500, '9');
  long_value += "x";
  std::string message = number_input::not_a_number_message(long_value);
  EXPECT_LT(message.size(), 250u);
  EXPECT_NE(message.find(std::string(40, '9') + "…»"), std::string::npos);
  // Cut on a character boundary.
  std::string letters;
  // ø is two bytes in UTF-8. A cut in the middle of one would leave half a letter before the … and
  // the search would miss.
  for (int i = 0; i < 60; ++i) letters += "ø";
  EXPECT_NE(number_input::not_a_number_message(letters).find(std::string() + "øø…»"),
            std::string::npos);
}

TEST(NumberInput, WholeNumbers) {
  EXPECT_EQ(number_input::read_whole_number(" 42 ", "produkt-ID"), 42);
  EXPECT_EQ(number_input::read_whole_number("+7", "produkt-ID"), 7);
  EXPECT_EQ(number_input::read_whole_number("-3", "produkt-ID"), -3);
  // There is no default here, so empty text is refused too. The 20 digits exceed 64 bits, and
  // "+-3" shows that a leading plus doesn't let a second sign through.
  for (const char *bad : {"", "abc", "4.5", "+-3", "1 2", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_MSG(number_input::read_whole_number(bad, "produkt-ID"), ValidationError,
                     std::string("Ugyldig produkt-ID: «") + bad + "».");
  }
}

TEST(NumberInput, LocalFormTakesDecimalCommasAndBlanksBetweenThousands) {
  using number_input::read_local_number;
  // The blank may be an ordinary, a no-break (C2 A0) or a narrow no-break space (E2 80 AF). Those
  // literals are split because a hex escape would otherwise swallow the digits after it.
  struct Case {
    const char *text;
    double value;
  } good[] = {
      {"2500000", 2500000},
      {"2 500 000", 2500000},
      {"2\xC2\xA0"
       "500\xC2\xA0"
       "000",
       2500000},
      {"2\xE2\x80\xAF"
       "500",
       2500},
      {"1234,50", 1234.5},
      {" 12 345,5 ", 12345.5},
      {"-1 000", -1000},
      {"1234.5", 1234.5},
      {"0,25", 0.25},
      {"999", 999},
  };
  for (const auto &c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_local_number(c.text, 0.0), c.value);
  }
  EXPECT_EQ(read_local_number("", 7.0), 7.0);
  EXPECT_EQ(read_local_number("", std::nullopt), std::nullopt);
  // Grouping is all or nothing: one to three digits first, then exactly three after each single
  // blank. So "2500 000", "25 00" and "1 2345" fail, and a point is not taken as a thousands mark.
  for (const char *bad : {"25 00", "2500 000", "1 2345", "1,234,5", "1.234,50", "12,5 kr", " ",
                          "2  500", "1 000,5 0", "nan", ","}) {
    SCOPED_TRACE(bad);
    try {
      read_local_number(bad, 0.0);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError &e) {
      EXPECT_NE(std::string(e.what()).find(std::string("«") + bad + "»"), std::string::npos);
      // None of the refused texts contains "2 500 000", so a match must be the example given in
      // the message itself.
      EXPECT_NE(std::string(e.what()).find("2 500 000"), std::string::npos);
    }
  }
}

// Amounts in forms read as the import reads them, within ±1 000 000 000 and without an
// exponent; a catalogue price is never negative. A stored amount is shown the way it reads back.
TEST(NumberInput, AmountsAreBoundedAndShownAsTheyAreTyped) {
  using number_input::input_text;
  using number_input::read_amount;
  using number_input::read_price;
  struct Case {
    // The limit itself is allowed: 1 000 000 000 passes and one øre more is refused.
    const char *text;
    std::optional<double> amount, price; // no value: refused
  } cases[] = {
      {"7 500,00", 7500, 7500},
      {"-5 000", -5000, std::nullopt},
      {"1 000 000 000", 1e9, 1e9},
      {"-1 000 000 000", -1e9, std::nullopt},
      {"1 000 000 000,01", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1E-2", std::nullopt, std::nullopt},
      {"-0", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Turns a refusal into std::nullopt so it can be compared with the table. The default passed
    // is 0.0, so std::nullopt can only mean a refusal.
    auto read = [](auto reader, const char *text) -> std::optional<double> {
      try {
        return reader(text, 0.0);
      } catch (const ValidationError &) {
        return std::nullopt;
      }
    };
    EXPECT_EQ(read([](auto t, double d) { return read_amount(t, d); }, c.text), c.amount);
    EXPECT_EQ(read([](auto t, double d) { return read_price(t, d); }, c.text), c.price);
  }
  EXPECT_EQ(read_amount("", std::nullopt), std::nullopt);
  EXPECT_EQ(read_price("", 3.0), 3.0);

  // The money form fills a fraction up to two decimals, 125000.5 as "125 000,50", but leaves whole
  // numbers bare and keeps a third decimal rather than rounding.
  struct Shown {
    double value;
    const char *money, *plain;
  } shown[] = {{125000.5, "125 000,50", "125 000,5"},
               {7500, "7 500", "7 500"},
               {0.125, "0,125", "0,125"},
               {-1000, "-1 000", "-1 000"},
               {1e9, "1 000 000 000", "1 000 000 000"},
               {0, "0", "0"}};
  for (const auto &s : shown) {
    SCOPED_TRACE(s.money);
    EXPECT_EQ(input_text(s.value), s.money);
    EXPECT_EQ(input_text(s.value, false), s.plain);
    // Exact equality is meant: saving a form without touching the field must not change the
    // amount.
    EXPECT_EQ(read_amount(input_text(s.value), 0.0), s.value) << "reads back the same";
  }
}
