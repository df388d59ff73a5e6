#include "services/errors.h"
#include "services/number_input.h"
#include "tests/support/expect.h"

#include <gtest/gtest.h>

using namespace varnik;
using number_input::read_number;

TEST(NumberInput, EmptyTextGivesTheDefaultAndNumbersReadWithAPoint) {
  EXPECT_EQ(read_number("", 0.0), 0.0);
  EXPECT_EQ(read_number("", 1.0), 1.0);
  EXPECT_EQ(read_number("", std::nullopt), std::nullopt);
  EXPECT_EQ(read_number(" 1234.50 ", 0.0), 1234.5);
  EXPECT_EQ(read_number("-2e3", std::nullopt), -2000.0);
  EXPECT_EQ(read_number("0", std::nullopt), 0.0);
}

TEST(NumberInput, RefusalNamesTheValue) {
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
  std::string long_value(500, '9');
  long_value += "x";
  std::string message = number_input::not_a_number_message(long_value);
  EXPECT_LT(message.size(), 250u);
  EXPECT_NE(message.find(std::string(40, '9') + "…»"), std::string::npos);
  // Cut on a character boundary.
  std::string letters;
  for (int i = 0; i < 60; ++i)
    letters += "ø";
  EXPECT_NE(number_input::not_a_number_message(letters).find(std::string() + "øø…»"),
            std::string::npos);
}

TEST(NumberInput, WholeNumbers) {
  EXPECT_EQ(number_input::read_whole_number(" 42 ", "produkt-ID"), 42);
  EXPECT_EQ(number_input::read_whole_number("+7", "produkt-ID"), 7);
  EXPECT_EQ(number_input::read_whole_number("-3", "produkt-ID"), -3);
  for (const char *bad : {"", "abc", "4.5", "+-3", "1 2", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_MSG(number_input::read_whole_number(bad, "produkt-ID"), ValidationError,
                     std::string("Ugyldig produkt-ID: «") + bad + "».");
  }
}
