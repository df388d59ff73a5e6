#pragma once
// The one reader of number fields that people type into forms or write into import files.
// Every service reads its number fields through it, so they all accept and refuse the same texts
// and refuse them with the same message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::number_input {

// read_number(text, if_empty): if_empty when text is empty (not trimmed: a text of blanks is no
// number); otherwise the decimal number written with a point, optional sign and exponent, blanks
// around it allowed. Raises ValidationError naming the text for anything else (a decimal comma,
// blanks inside, "nan", "inf", a value out of range).
double read_number(std::string_view text, double if_empty);
std::optional<double> read_number(std::string_view text, std::nullopt_t if_empty);

// read_local_number(text, if_empty): a number as a spreadsheet in Norwegian settings writes it:
// a decimal comma (a point is taken too), and a blank, a no-break space (U+00A0) or a narrow
// no-break space (U+202F) between groups of three digits, as in 2 500 000,50. Otherwise as
// read_number, with a message that shows this form.
double read_local_number(std::string_view text, double if_empty);
std::optional<double> read_local_number(std::string_view text, std::nullopt_t if_empty);

// read_whole_number(text, what): a whole decimal number (optional sign, blanks around it
// allowed). Raises ValidationError naming the text and what it was meant to be ("produkt-ID").
std::int64_t read_whole_number(std::string_view text, const std::string &what);

// not_a_number_message(text): the message by which read_number refuses text.
std::string not_a_number_message(std::string_view text);

} // namespace varnik::number_input
