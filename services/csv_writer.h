#pragma once
// Writing CSV files for spreadsheets in Norwegian settings: UTF-8 with a byte-order mark (without
// it the spreadsheet takes the bytes for Windows-1252), fields separated by semicolons, numbers
// with a decimal comma, lines ending with CR LF. csv_reader reads such files back.

#include <string>
#include <string_view>

namespace varnik::csv_writer {

// The first bytes of every file: the byte-order mark.
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";
inline constexpr char SEPARATOR = ';';
inline constexpr std::string_view LINE_END = "\r\n";

// looks_like_formula(s): true when a spreadsheet would take text s for a formula (it starts with
// =, +, -, @, a tab or a carriage return).
bool looks_like_formula(std::string_view s);

// text_field(value): a text as a field: an apostrophe before a text a spreadsheet would take for
// a formula (the spreadsheet shows the text, it does not run it), then quoted when it holds a
// separator, a quote or a line break.
std::string text_field(std::string_view value);
// number_field(value): the shortest text that reads back as the same number, with a decimal comma
// and no exponent.
std::string number_field(double value);

} // namespace varnik::csv_writer
