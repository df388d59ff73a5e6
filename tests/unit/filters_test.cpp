/*
 * Runs the display filters nok and kortdato over tables of input and expected text. Input that
 * can't be read as a number or a real date comes back unchanged, while an empty date turns into
 * "-". SCOPED_TRACE puts the failing row's input in the report.
 */
#include "web/filters.h"

#include <gtest/gtest.h>

using varnik::web::kortdato;
using varnik::web::nok;

TEST(Filters, NokFormatsMoneyAsTheTableShows) {
  // 0.125 and 0.375 are exact in binary, so both are true ties and go to the even digit: 0,12 and
  // 0,38.
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"1234567.891", "1 234 567,89"},
      {"0", "0,00"},
      {"-1500", "-1 500,00"},
      {"999.999", "1 000,00"},
      {"0.125", "0,12"},
      {"0.375", "0,38"},
      {"2500", "2 500,00"},
      {"12,5", "12,5"},
      {"abc", "abc"},
      {" 2500 ", "2 500,00"},
      {"1e3", "1 000,00"},
      {"", ""},
      {"250.5", "250,50"},
      {"-0.5", "-0,50"},
      {"123", "123,00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(nok(c.value), c.shown);
  }
  EXPECT_EQ(nok(1234567.891), "1 234 567,89");
  EXPECT_EQ(nok(0.125), "0,12");
}

TEST(Filters, KortdatoShowsDayMonthYear) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"2024-03-05", "05.03.2024"},
      {"2024-03-05 14:22:10", "05.03.2024"},
      {"2024-03-05T09:00:00+00:00", "05.03.2024"},
      {"", "-"},
      {"2024-02-30", "2024-02-30"},
      {"05.03.2024", "05.03.2024"},
      {"2024-02-29", "29.02.2024"},
      {"2023-02-29", "2023-02-29"},
      {"2024-13-01 10:00", "2024-13-01 10:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kortdato(c.value), c.shown);
  }
}
