/*
 * Converts between decimal text and double, whatever the locale. parse_decimal trims the text,
 * takes off the sign, has is_plain_decimal check the rest, and only then lets std::from_chars
 * compute the value. The check comes first because from_chars alone would also take "inf" and
 * "nan".
 */
#include "common/numbers.h"

#include "common/text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace varnik::numbers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts digits with an optional point (".5", "5.", "5.25"), then an optional exponent.
bool is_plain_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Refuses "." and ".e5", where the point has no digit on either side.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

} // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::string s = varnik::text::trim(text);
  std::string_view body = s;
  bool negative = false;
  // from_chars takes no leading plus, so the sign is handled here; a second one, as in "+-5",
  // fails the check.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!is_plain_decimal(body)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value))
    return std::nullopt;
  return negative ? -value : value;
}

std::string plain_decimal(double value) {
  char buf[400]; // the longest fixed form of a double, 1.8e308, has 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string out(buf, end);
  // A value of -0.0, which parse_decimal returns for "-0", is written without its sign.
  return out == "-0" ? "0" : out;
}

} // namespace varnik::numbers
