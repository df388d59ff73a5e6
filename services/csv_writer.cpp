/*
 * Makes single fields only; the caller joins them and ends the lines.
 */
#include "services/csv_writer.h"

#include <algorithm>
#include <charconv>

namespace varnik::csv_writer {

bool looks_like_formula(std::string_view s) {
  return !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos;
}

std::string text_field(std::string_view value) {
  // The apostrophe comes before the quoting test: -a;b ends as "'-a;b".
  std::string s = looks_like_formula(value) ? "'" + std::string(value) : std::string(value);
  if (s.find_first_of(";\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

std::string number_field(double value) {
  // Room for any double in fixed notation: 309 digits for the largest, under 350 characters for
  // the smallest.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, end);
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

} // namespace varnik::csv_writer
