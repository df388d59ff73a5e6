// The display filters on any text and any double: nok gives digits in groups of three with a
// decimal comma that read back as the amount (or the text unchanged), kortdato gives "DD.MM.YYYY",
// "-" or the text unchanged.
#include "check.h"
#include "common/numbers.h"
#include "web/filters.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace varnik;

namespace {

// The amount a nok text stands for, spaces dropped and the comma read as a point.
std::optional<double> read_back(const std::string &shown) {
  std::string plain;
  for (char c : shown) {
    if (c == ' ') continue;
    plain.push_back(c == ',' ? '.' : c);
  }
  return numbers::parse_decimal(plain);
}

void check_money(double value) {
  std::string shown = web::nok(value);
  if (!std::isfinite(value)) return;
  auto comma = shown.find(',');
  FUZZ_CHECK(comma != std::string::npos && comma + 3 == shown.size());
  // The whole part: a first group of one to three digits, then groups of three after a space.
  std::string whole = shown.substr(shown[0] == '-', comma - (shown[0] == '-'));
  std::size_t group = 0, groups = 0;
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    if (i == whole.size() || whole[i] == ' ') {
      FUZZ_CHECK(groups == 0 ? group >= 1 && group <= 3 : group == 3);
      ++groups;
      group = 0;
      continue;
    }
    FUZZ_CHECK(whole[i] >= '0' && whole[i] <= '9');
    ++group;
  }
  auto back = read_back(shown);
  FUZZ_CHECK(back);
  FUZZ_CHECK(std::fabs(*back - value) <= 0.0050001 + std::fabs(value) * 1e-15);
}

void check_date(const std::string &value) {
  std::string shown = web::kortdato(value);
  if (shown == value || (shown == "-" && (value.empty() || value == "0"))) return;
  FUZZ_CHECK(shown.size() == 10 && shown[2] == '.' && shown[5] == '.');
  FUZZ_CHECK(shown.substr(6, 4) == value.substr(0, 4) && shown.substr(3, 2) == value.substr(5, 2) &&
             shown.substr(0, 2) == value.substr(8, 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  check_date(text);

  std::string shown = web::nok(text);
  if (auto number = numbers::parse_decimal(text)) {
    FUZZ_CHECK(shown == web::nok(*number));
    check_money(*number);
  } else {
    FUZZ_CHECK(shown == text);
  }

  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    check_money(raw);
  }
  return 0;
}
