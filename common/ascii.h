#pragma once
// ASCII letters and digits, whatever the process's locale. For names of protocols and formats
// (tags, schemes, hosts, device names): std::tolower and std::isalnum follow the locale, and in a
// single-byte one change or accept bytes inside UTF-8 letters.

#include <string>
#include <string_view>

namespace varnik::ascii {

// is_alnum(c): c is an ASCII letter or digit.
inline bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// lower(s) / upper(s): s with only its ASCII letters changed.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

} // namespace varnik::ascii
