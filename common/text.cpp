/*
 * Works on UTF-8 strings, mostly by walking them one code point at a time through decode and
 * writing changed characters with append_utf8. Malformed bytes never throw: depending on the
 * function they are kept, replaced by U+FFFD or answered with false, and the walk moves on by one
 * byte where it continues. Functions that look only for ASCII or fixed byte patterns skip
 * decoding, because bytes of multi-byte characters are all 0x80 or above. No state is kept between
 * calls.
 */
#include "common/text.h"

#include <utf8proc.h>

namespace varnik::text {
namespace {

// The characters Python's str.isspace() accepts; trimming follows the usual meaning of "blank".
bool is_blank(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  switch (cp) {
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000: return true;
  default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes one code point at s[pos]; returns its length, or -1 for a malformed sequence.
utf8proc_ssize_t decode(std::string_view s, std::size_t pos, utf8proc_int32_t &cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(s.data()) + pos,
                          static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
}

void append_utf8(std::string &out, utf8proc_int32_t cp) {
  // Four bytes is the longest UTF-8 form. A code point above U+10FFFF encodes to length 0, so
  // nothing is appended.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(n));
}

} // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t cp;
    auto n = decode(s, begin, cp);
    if (n <= 0 || !is_blank(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  // Scans forward, as UTF-8 is decoded from the front, and moves end past each character that
  // isn't blank. For " a b " begin is 1 and end goes to 2, then 4, giving "a b". A malformed byte
  // counts as content, and an all-blank string leaves end equal to begin.
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = decode(s, pos, cp);
    if (n <= 0) {
      ++pos;
      end = pos;
      continue;
    }
    pos += static_cast<std::size_t>(n);
    if (!is_blank(cp)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Most text is ASCII: folded here without decoding (a search folds every customer's fields).
    if (auto c = static_cast<unsigned char>(s[pos]); c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++pos;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = decode(s, pos, cp);
    if (n <= 0) {
      // A malformed byte is copied unchanged, so invalid input stays invalid.
      out.push_back(s[pos++]);
      continue;
    }
    // Maps one code point to one, but the byte length can change: the Kelvin sign U+212A takes
    // three bytes and becomes the single byte "k". Offsets into the result therefore may not match
    // the input.
    append_utf8(out, utf8proc_tolower(cp));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = decode(s, pos, cp);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each replacement is two bytes longer than the byte it stands for, so the extra 8 covers four
  // of them before the string must grow.
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = decode(s, pos, cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      // Stepping a single byte gives every bad byte its own mark: "a" followed by a cut-off E2 82
      // becomes "a" and two marks.
      ++pos;
      continue;
    }
    out.append(s.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

namespace {

// The row 0x80 to 0x9F of Windows-1252, where it differs from Latin-1 (the rest of the upper
// half is Latin-1: the byte is the code point). 0 marks a byte the code page leaves undefined.
constexpr char32_t kWindows1252Row8[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,      // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178, // 98-9F
};

} // namespace

std::string from_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // Byte 0x80 finds U+20AC in the table, 0xE5 is its own code point U+00E5, and 0x81 finds 0 and
    // becomes U+FFFD.
    char32_t cp = b < 0xA0 ? kWindows1252Row8[b - 0x80] : char32_t(b);
    append_utf8(out, static_cast<utf8proc_int32_t>(cp ? cp : 0xFFFD));
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  // Counts the bytes that start a character by skipping continuation bytes (binary 10xxxxxx):
  // "blå" has four bytes and counts as 3.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, static_cast<utf8proc_int32_t>(cp));
  return out;
}

bool all_below(std::string_view s, char32_t limit) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    auto n = decode(s, pos, cp);
    if (n <= 0 || static_cast<char32_t>(cp) >= limit) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

// C1 controls (U+0080 to U+009F) are not detected here, although without_control_chars removes
// them.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string without_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') continue;
    if (c == 0x7F) continue;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      // Skips the second byte too; left behind, it would be a stray continuation byte. The
      // no-break space, C2 A0, lies just above the range and is kept.
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string counted(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so replacing "a" with "aa" ends and replacements are not
    // themselves replaced.
    pos += to.size();
  }
  return s;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input means that the "&" of an inserted reference is not escaped again.
  for (char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out.push_back(c);
    }
  }
  return out;
}

} // namespace varnik::text
