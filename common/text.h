#pragma once
// Text helpers for UTF-8 strings: trimming, case, validity and counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnik::text {

// trim(s): s without leading and trailing white space (ASCII and Unicode blanks).
std::string trim(std::string_view s);

// lower(s): s with every letter in Unicode lower case (Æ → æ).
std::string lower(std::string_view s);

// is_valid_utf8(s): true when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// to_valid_utf8(s): s with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// from_windows_1252(bytes): bytes read as Windows-1252 (what Norwegian Excel saves as plain
// CSV), in UTF-8. The five bytes the code page leaves undefined become U+FFFD.
std::string from_windows_1252(std::string_view bytes);

// char_count(s): the number of Unicode code points in valid UTF-8 s.
std::size_t char_count(std::string_view s);

// utf8(cp): the UTF-8 bytes of the code point cp (a valid one: not a surrogate, at most
// U+10FFFF).
std::string utf8(char32_t cp);

// all_below(s, limit): true when s is well-formed UTF-8 and every code point in it is below
// limit.
bool all_below(std::string_view s, char32_t limit);

// has_control_char(s): true when s holds a C0 control character or DEL.
bool has_control_char(std::string_view s);

// without_control_chars(s): valid UTF-8 s without its control characters (C0, DEL and C1),
// except tab, carriage return and line feed, which are parts of ordinary text.
std::string without_control_chars(std::string_view s);

// starts_with_ci / replace_all: small conveniences.
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// counted(n, one, many): n with the noun that fits it ("1 rad", "2 rader", "0 rader").
std::string counted(long long n, std::string_view one, std::string_view many);

// html_escape(s): s with & < > " ' written as character references.
std::string html_escape(std::string_view s);

} // namespace varnik::text
