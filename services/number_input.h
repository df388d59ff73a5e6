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

// The largest amount, price or quantity a form takes, either way. No real quote comes near it,
// and a slip such as 1e300 is refused instead of being printed as a 300-digit number.
inline constexpr double MAX_AMOUNT = 1'000'000'000;

// read_amount(text, if_empty): money or a quantity as Norwegian offices type it, read as
// read_local_number reads it (2 500 000,50, 7 500.00, 125000), at most MAX_AMOUNT either way
// and never with an exponent. May be negative (a discount line). Raises ValidationError with a
// Norwegian message otherwise.
double read_amount(std::string_view text, double if_empty);
std::optional<double> read_amount(std::string_view text, std::nullopt_t if_empty);
// read_price(text, if_empty): a catalogue price or cost: as read_amount, and not negative.
double read_price(std::string_view text, double if_empty);
std::optional<double> read_price(std::string_view text, std::nullopt_t if_empty);

// input_text(value, money): a stored number as a form field shows it for editing, the way
// read_amount reads it back: "125 000,50", "7 500", "-1 000"; money has two decimals or none,
// other numbers (a quantity, a percentage) their shortest form ("2,5").
std::string input_text(double value, bool money = true);

// read_whole_number(text, what): a whole decimal number (optional sign, blanks around it
// allowed). Raises ValidationError naming the text and what it was meant to be ("produkt-ID").
std::int64_t read_whole_number(std::string_view text, const std::string &what);

// not_a_number_message(text): the message by which read_number refuses text.
std::string not_a_number_message(std::string_view text);
// not_a_local_number_message(text): the message by which read_local_number and read_amount
// refuse text.
std::string not_a_local_number_message(std::string_view text);

} // namespace varnik::number_input
