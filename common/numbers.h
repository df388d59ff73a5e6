#pragma once
// The one reader of decimal numbers typed by people or read from files.

#include <optional>
#include <string_view>

namespace varnik::numbers {

// parse_decimal(text): the number written in text with a point as decimal separator (optional
// sign and exponent, blanks around it allowed), or no value for anything else: an empty text,
// a decimal comma, blanks inside, "nan", "inf" or a value out of range.
std::optional<double> parse_decimal(std::string_view text);

} // namespace varnik::numbers
