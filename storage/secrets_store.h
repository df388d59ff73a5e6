#pragma once
// Local encryption of secrets and files with one key kept in the data folder (Fernet tokens).
//
// The key file holds 44 characters of URL-safe base64 (32 bytes: a 16-byte HMAC-SHA256 signing
// key, then a 16-byte AES-128 key). It is created on first use and read again on every call, so
// a replaced file takes effect at once. Tokens are version 0x80, a big-endian time stamp, a
// random IV, the AES-128-CBC ciphertext with PKCS#7 padding and an HMAC-SHA256 over all of that,
// written as URL-safe base64.

#include "storage/db.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnik::secrets_store {

inline constexpr const char *KEY_FILE_NAME = ".varnik_crm_secret.key";

// Raised by decrypt_bytes for a token that does not verify or decrypt, and by every operation
// that needs the key when the key file does not hold a valid key.
class InvalidToken : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// key_path(): the key file in the data folder.
std::filesystem::path key_path();

// get_or_create_key(): the key file's content; a new random key is written first when the file
// does not exist. Concurrent first callers all get the one key that was stored. Throws
// std::runtime_error when the file can be neither read nor created.
std::string get_or_create_key();

// encrypt_secret(value): the token of the UTF-8 text value, or no value for an empty or missing
// value. Throws on key file errors and on a key file without a valid key.
std::optional<std::string> encrypt_secret(const std::optional<std::string> &value);

// decrypt_secret(value): the text in the token value, or no value when value is empty or missing
// or cannot be decrypted to UTF-8 under the current key. Throws only when the key file can be
// neither read nor created.
std::optional<std::string> decrypt_secret(const std::optional<std::string> &value);

// get_encrypted_setting(db, key, default): the decrypted setting, or default when it is missing,
// empty or unreadable.
std::optional<std::string>
get_encrypted_setting(db::Connection &db, const std::string &key,
                      std::optional<std::string> default_value = std::nullopt);

// set_encrypted_setting(db, key, value): stores the token of value (not empty) under key;
// commits. Throws std::invalid_argument for an empty value, which has no token.
void set_encrypted_setting(db::Connection &db, const std::string &key, const std::string &value);

// encrypt_bytes(data): the token of data as ASCII bytes. Every failure throws.
std::string encrypt_bytes(std::string_view data);

// decrypt_bytes(token): the plaintext of token. Throws InvalidToken for a token that does not
// open under the current key, std::runtime_error for key file errors.
std::string decrypt_bytes(std::string_view token);

// ---- The token format itself: pure functions of their inputs --------------------------------

// parse_key(key_text): the 32 key bytes of a key file's content, or no value when it is not
// exactly URL-safe base64 of 32 bytes.
std::optional<std::string> parse_key(std::string_view key_text);

// seal_token(key, plaintext, timestamp, iv): the token (URL-safe base64 text) of plaintext under
// the 32-byte key, stamped with timestamp (seconds since 1970, UTC) and using the 16-byte iv.
std::string seal_token(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                       std::string_view iv);

// open_token(key, token): the plaintext of token under the 32-byte key, or no value when the
// token is not base64, has the wrong version, fails the HMAC check (in constant time) or does not
// decrypt to valid padding. The time stamp is not examined.
std::optional<std::string> open_token(std::string_view key, std::string_view token);

} // namespace varnik::secrets_store
