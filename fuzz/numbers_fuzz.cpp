// The number readers on any text: the decimal reader gives a finite number or nothing, the form
// reader agrees with it, a number read back from its own shortest exact text is the same number,
// and the refusal message is valid UTF-8 whatever bytes it quotes. The reader of the local form
// (decimal comma, blanks between thousands) gives a finite number or refuses, and reads every
// text the decimal reader takes as the same number.
#include "check.h"
#include "common/numbers.h"
#include "common/text.h"
#include "services/errors.h"
#include "services/number_input.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace varnik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);

  auto value = numbers::parse_decimal(text);
  if (value) {
    FUZZ_CHECK(std::isfinite(*value));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *value);
    auto again = numbers::parse_decimal(buf);
    FUZZ_CHECK(again && *again == *value);
  }

  try {
    double read = number_input::read_number(text, -1.5);
    FUZZ_CHECK(text.empty() ? read == -1.5 : value && read == *value);
  } catch (const ValidationError &e) {
    FUZZ_CHECK(!text.empty() && !value);
    FUZZ_CHECK(text::is_valid_utf8(e.what()));
  }
  try {
    auto read = number_input::read_number(text, std::nullopt);
    FUZZ_CHECK(text.empty() ? !read : read && value && *read == *value);
  } catch (const ValidationError &) {
    FUZZ_CHECK(!text.empty() && !value);
  }
  FUZZ_CHECK(text::is_valid_utf8(number_input::not_a_number_message(text)));

  try {
    double local = number_input::read_local_number(text, -1.5);
    FUZZ_CHECK(std::isfinite(local));
    if (value) FUZZ_CHECK(local == *value);
  } catch (const ValidationError &e) {
    FUZZ_CHECK(!text.empty() && !value);
    FUZZ_CHECK(text::is_valid_utf8(e.what()));
  }

  try {
    std::int64_t whole = number_input::read_whole_number(text, "produkt-ID");
    FUZZ_CHECK(number_input::read_whole_number(std::to_string(whole), "x") == whole);
  } catch (const ValidationError &e) {
    FUZZ_CHECK(text::is_valid_utf8(e.what()));
  }
  return 0;
}
