#include "services/number_input.h"

#include "common/numbers.h"
#include "common/text.h"
#include "services/errors.h"

#include <charconv>

namespace varnik::number_input {
namespace {

// Long values are cut in the message: it is shown on the page and kept in the session cookie
// until then.
constexpr std::size_t kShownChars = 40;

std::string shown(std::string_view text) {
  std::string s = text::to_valid_utf8(text);
  if (text::char_count(s) <= kShownChars) return s;
  std::size_t chars = 0;
  std::size_t pos = 0;
  for (; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) continue;
    if (chars++ == kShownChars) break;
  }
  return s.substr(0, pos) + "…";
}

double read_or_raise(std::string_view text) {
  auto value = numbers::parse_decimal(text);
  if (!value) throw ValidationError(not_a_number_message(text));
  return *value;
}

} // namespace

std::string not_a_number_message(std::string_view text) {
  return "«" + shown(text) +
         "» er ikke et gyldig tall. Bruk punktum som desimaltegn og ingen mellomrom, "
         "for eksempel 1234.50.";
}

double read_number(std::string_view text, double if_empty) {
  if (text.empty()) return if_empty;
  return read_or_raise(text);
}

std::optional<double> read_number(std::string_view text, std::nullopt_t) {
  if (text.empty()) return std::nullopt;
  return read_or_raise(text);
}

std::int64_t read_whole_number(std::string_view text, const std::string &what) {
  std::string s = text::trim(text);
  std::string_view digits = s;
  // from_chars takes a minus sign itself but no plus sign.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (!whole) throw ValidationError("Ugyldig " + what + ": «" + shown(text) + "».");
  return value;
}

} // namespace varnik::number_input
