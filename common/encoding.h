#pragma once
// Byte encodings: hexadecimal and base64 (standard and URL-safe), and secure random bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::encoding {

// hex(bytes): lower-case hexadecimal digits of bytes.
std::string hex(std::string_view bytes);
// from_hex(digits): the bytes, or no value when digits is not an even run of hex digits.
std::optional<std::string> from_hex(std::string_view digits);

// base64(bytes, url_safe, pad): RFC 4648 base64; the URL-safe alphabet uses "-" and "_".
std::string base64(std::string_view bytes, bool url_safe = false, bool pad = true);
// from_base64(text, url_safe): the bytes, or no value when text is not valid base64 of that
// alphabet (padding required when the length is not a multiple of four).
std::optional<std::string> from_base64(std::string_view text, bool url_safe = false);

// random_bytes(n): n bytes from OpenSSL's secure random source; throws when it fails.
std::string random_bytes(std::size_t n);

} // namespace varnik::encoding
