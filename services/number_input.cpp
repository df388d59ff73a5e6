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

std::string not_a_local_number_message(std::string_view text) {
  return "«" + shown(text) +
         "» er ikke et gyldig tall. Skriv tallet med komma som desimaltegn, gjerne med mellomrom "
         "mellom tusenene, for eksempel 2 500 000 eller 1234,50.";
}

namespace {

// The length of the digit-group separator at pos: a blank, U+00A0 or U+202F; 0 for none.
std::size_t group_separator_length(std::string_view s, std::size_t pos) {
  for (std::string_view sep : {" ", "\xC2\xA0", "\xE2\x80\xAF"})
    if (s.substr(pos, sep.size()) == sep) return sep.size();
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The local form written as read_number reads it: group separators dropped (only between whole
// groups of three digits in the whole part), a decimal comma made a point. No value when the
// groups are wrong; anything else odd is left for read_number to refuse.
std::optional<std::string> plain_form(std::string_view text) {
  std::string s = text::trim(text);
  std::string out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) out.push_back(s[i++]);
  std::size_t group = 0;
  bool grouped = false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++group;
      continue;
    }
    std::size_t sep = group_separator_length(s, i);
    if (sep == 0) break;
    if (group == 0 || group > 3 || (grouped && group != 3)) return std::nullopt;
    grouped = true;
    group = 0;
    i += sep;
  }
  if (grouped && group != 3) return std::nullopt;
  if (i < s.size() && s[i] == ',') {
    out.push_back('.');
    ++i;
  }
  out.append(s, i);
  return out;
}

std::optional<double> read_local_or_raise(std::string_view text) {
  auto plain = plain_form(text);
  auto value = plain ? numbers::parse_decimal(*plain) : std::nullopt;
  if (!value) throw ValidationError(not_a_local_number_message(text));
  return value;
}

// The amount checked against MAX_AMOUNT; an exponent is refused as no number at all.
double bounded(std::string_view text, double value) {
  if (text.find_first_of("eE") != std::string_view::npos)
    throw ValidationError(not_a_local_number_message(text));
  if (value > MAX_AMOUNT || value < -MAX_AMOUNT)
    throw ValidationError("«" + shown(text) +
                          "» er for stort. Beløp og antall kan være høyst 1 000 000 000.");
  return value == 0 ? 0.0 : value; // no -0
}

double not_negative(std::string_view text, double value) {
  if (value < 0) throw ValidationError("«" + shown(text) + "»: en pris kan ikke være negativ.");
  return value;
}

// Digits grouped by three with blanks: "1234567" as "1 234 567".
std::string grouped(const std::string &digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

} // namespace

double read_amount(std::string_view text, double if_empty) {
  if (text.empty()) return if_empty;
  return bounded(text, *read_local_or_raise(text));
}

std::optional<double> read_amount(std::string_view text, std::nullopt_t) {
  if (text.empty()) return std::nullopt;
  return bounded(text, *read_local_or_raise(text));
}

double read_price(std::string_view text, double if_empty) {
  return not_negative(text, read_amount(text, if_empty));
}

std::optional<double> read_price(std::string_view text, std::nullopt_t) {
  auto value = read_amount(text, std::nullopt);
  if (value) not_negative(text, *value);
  return value;
}

std::string input_text(double value, bool money) {
  std::string plain = numbers::plain_decimal(value);
  std::string sign;
  if (!plain.empty() && plain[0] == '-') {
    sign = "-";
    plain.erase(0, 1);
  }
  std::size_t point = plain.find('.');
  std::string whole = plain.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : plain.substr(point + 1);
  // Money has two decimals or none: 125 000,50, not 125 000,5.
  if (money && fraction.size() == 1) fraction += '0';
  return sign + grouped(whole) + (fraction.empty() ? "" : "," + fraction);
}

double read_local_number(std::string_view text, double if_empty) {
  if (text.empty()) return if_empty;
  return *read_local_or_raise(text);
}

std::optional<double> read_local_number(std::string_view text, std::nullopt_t) {
  if (text.empty()) return std::nullopt;
  return read_local_or_raise(text);
}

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
