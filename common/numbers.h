#pragma once
// The one reader of decimal numbers typed by people or read from files.

#include <optional>
#include <string>
#include <string_view>

namespace varnik::numbers {

// parse_decimal(text): the number written in text with a point as decimal separator (optional
// sign and exponent, blanks around it allowed), or no value for anything else: an empty text,
// a decimal comma, blanks inside, "nan", "inf" or a value out of range.
std::optional<double> parse_decimal(std::string_view text);

// plain_decimal(value): the shortest text that reads back as the same number, always written
// out in digits (3000000, never 3e+06), with a point as decimal separator. People copy these
// texts into fields and mails, where an exponent would be read as a typo.
std::string plain_decimal(double value);

} // namespace varnik::numbers
