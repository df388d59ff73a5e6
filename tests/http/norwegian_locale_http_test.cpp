// The money and number paths with the process set to Norwegian settings, as the desktop window's
// toolkit sets it at its start: printf would write "1,50" and strtod stop at the point. Amounts,
// quantities and every number read or written must come out as under the C locale.
#include "common/numbers.h"
#include "services/csv_writer.h"
#include "services/customers.h"
#include "services/errors.h"
#include "services/number_input.h"
#include "storage/db.h"
#include "tests/support/http_client.h"
#include "tests/support/pdf_text.h"
#include "tests/support/test_env.h"
#include "web/filters.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::test;
namespace fs = std::filesystem;

namespace {

// nb_NO.UTF-8 for the whole process. A system without it gets it made from glibc's sources
// (Debian's locales package) into a folder of the test's own, found through LOCPATH.
class NorwegianLocale : public ::testing::Environment {
public:
  void SetUp() override {
    if (!std::setlocale(LC_ALL, kName)) {
      made = make_temp_dir("varnik-locale-");
      std::string command =
          "localedef -i nb_NO -f UTF-8 '" + (made / kName).string() + "' >/dev/null 2>&1";
      (void)std::system(command.c_str()); // warnings give a non-zero status; the folder counts
      ::setenv("LOCPATH", made.c_str(), 1);
      ASSERT_TRUE(std::setlocale(LC_ALL, kName)) << "localedef made no usable " << kName;
    }
    // The locale is in force: the C library now writes a decimal comma.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", 1.5);
    ASSERT_STREQ(buf, "1,50");
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    std::error_code ec;
    if (!made.empty()) fs::remove_all(made, ec);
  }

private:
  static constexpr const char *kName = "nb_NO.UTF-8";
  fs::path made;
};

const auto *const norwegian = ::testing::AddGlobalTestEnvironment(new NorwegianLocale);

bool has(const std::string &body, const std::string &text) {
  return body.find(text) != std::string::npos;
}

} // namespace

TEST(NorwegianLocale, NumbersAreWrittenAndReadAsUnderTheCLocale) {
  struct Case {
    double value;
    std::string money, csv, plain;
  } cases[] = {
      {1480000, "1 480 000,00", "1480000", "1480000"},
      {2500000.5, "2 500 000,50", "2500000,5", "2500000.5"},
      {0.125, "0,12", "0,125", "0.125"},
      {-1500.75, "-1 500,75", "-1500,75", "-1500.75"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.money);
    EXPECT_EQ(web::nok(c.value), c.money);
    EXPECT_EQ(csv_writer::number_field(c.value), c.csv);
    EXPECT_EQ(numbers::plain_decimal(c.value), c.plain);
    EXPECT_EQ(numbers::parse_decimal(c.plain), c.value);
  }
  EXPECT_EQ(web::nok("1850000.5"), "1 850 000,50");
  EXPECT_EQ(number_input::read_number(" 1234.50 ", 0), 1234.5);
  EXPECT_THROW(number_input::read_number("1234,50", 0), ValidationError);
  EXPECT_EQ(number_input::read_local_number("2 500 000,50", 0), 2500000.5);
  EXPECT_EQ(number_input::read_whole_number("+42", "antall"), 42);
}

// A quote made, shown and printed in a process set to Norwegian settings.
TEST(NorwegianLocale, TheQuotePageAndItsPdfShowEachAmountOnce) {
  TestServer server;
  create_account("selger", "Ola Selgersen", "passord123");
  Browser seller{server.port};
  ASSERT_EQ(sign_in(seller, "selger", "passord123").status, 302);
  auto customer = customers::create_customer(*db::open_connection(), "Kari Nordmann",
                                             "+47 912 34 567", "", "", "", "");
  auto made = seller.post("/quotes/new", {{"customer_id", std::to_string(customer)},
                                          {"quote_date", "2026-03-01"},
                                          {"description[]", "Hus Lyngtun"},
                                          {"quantity[]", "1"},
                                          {"unit_price[]", "1480000"},
                                          {"product_id[]", ""},
                                          {"description[]", "Ekstra isolasjon"},
                                          {"quantity[]", "2.5"},
                                          {"unit_price[]", "1000"},
                                          {"product_id[]", ""}});
  ASSERT_EQ(made.status, 302) << made.body;
  std::string path = made.location();

  std::string page = seller.get(path).body;
  for (const char *amount : {"1 480 000,00 NOK", "2 500,00 NOK", "1 482 500,00 NOK"}) {
    SCOPED_TRACE(amount);
    EXPECT_TRUE(has(page, amount)) << page;
  }
  EXPECT_FALSE(has(page, " ,00")) << page;

  auto pdf = seller.get(path + "/pdf");
  ASSERT_EQ(pdf.status, 200);
  std::string text = pdf_text(pdf.body);
  for (const char *shown : {"1 480 000,00 NOK", "2,5", "2 500,00 NOK", "1 482 500,00 NOK"}) {
    SCOPED_TRACE(shown);
    EXPECT_TRUE(has(text, shown)) << text;
  }
  EXPECT_FALSE(has(text, " ,00")) << text;
}
