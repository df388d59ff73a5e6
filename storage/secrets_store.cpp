#include "storage/secrets_store.h"

#include "common/encoding.h"
#include "common/files.h"
#include "common/text.h"

#include <chrono>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace varnik::secrets_store {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kHalfKey = 16;
constexpr std::size_t kStampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kHeaderSize = 1 + kStampSize + kIvSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), mac,
            &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char *>(mac), len);
}

// AES-128-CBC with PKCS#7 padding (OpenSSL's default padding is exactly that). Returns no value
// when decryption ends in invalid padding.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv),
                                encrypt ? 1 : 0) != 1)
    throw std::runtime_error("AES-128-CBC setup failed");
  std::string out(input.size() + kBlock, '\0');
  auto *dst = reinterpret_cast<unsigned char *>(out.data());
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &n, bytes(input), static_cast<int>(input.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The key in the key file's text. An editor or a copy may add a line end or blanks around it;
// they are no part of the key.
std::optional<std::string> key_in(const std::string &key_text) {
  return parse_key(text::trim(key_text));
}

// The key bytes from the key file, or InvalidToken when the file does not hold a key.
std::string current_key() {
  auto key = key_in(get_or_create_key());
  if (!key) throw InvalidToken("the key file does not hold a valid key");
  return *key;
}

std::uint64_t now_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string seal(std::string_view key, std::string_view plaintext) {
  return seal_token(key, plaintext, now_seconds(), encoding::random_bytes(kIvSize));
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7F) return false;
  return true;
}

} // namespace

std::filesystem::path key_path() { return db::data_dir() / KEY_FILE_NAME; }

std::string get_or_create_key() {
  auto path = key_path();
  if (auto existing = files::read_file(path)) return *existing;
  // Every caller that finds no file proposes its own key; create_once stores the first and
  // hands that one to all of them, so no token is ever made under a key that lost.
  std::string proposal = encoding::base64(encoding::random_bytes(kKeySize), true, true);
  return files::create_once(path, proposal);
}

std::optional<std::string> parse_key(std::string_view key_text) {
  auto key = encoding::from_base64(key_text, true);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

std::string seal_token(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                       std::string_view iv) {
  if (key.size() != kKeySize || iv.size() != kIvSize)
    throw std::invalid_argument("seal_token needs a 32-byte key and a 16-byte IV");
  std::string token;
  token.reserve(kHeaderSize + plaintext.size() + kBlock + kMacSize);
  token.push_back(static_cast<char>(kVersion));
  for (int shift = 56; shift >= 0; shift -= 8)
    token.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  token.append(iv);
  token += *aes_cbc(true, key.substr(kHalfKey), iv, plaintext);
  token += hmac_sha256(key.substr(0, kHalfKey), token);
  return encoding::base64(token, true, true);
}

std::optional<std::string> open_token(std::string_view key, std::string_view token) {
  if (key.size() != kKeySize) return std::nullopt;
  auto data = encoding::from_base64(token, true);
  if (!data || data->size() < 1 + kStampSize || static_cast<unsigned char>((*data)[0]) != kVersion)
    return std::nullopt;
  if (data->size() < kHeaderSize + kMacSize) return std::nullopt;
  std::string_view all(*data);
  std::string_view signed_part = all.substr(0, all.size() - kMacSize);
  std::string expected = hmac_sha256(key.substr(0, kHalfKey), signed_part);
  if (CRYPTO_memcmp(expected.data(), all.data() + signed_part.size(), kMacSize) != 0)
    return std::nullopt;
  std::string_view ciphertext = signed_part.substr(kHeaderSize);
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return std::nullopt;
  return aes_cbc(false, key.substr(kHalfKey), signed_part.substr(1 + kStampSize, kIvSize),
                 ciphertext);
}

std::optional<std::string> encrypt_secret(const std::optional<std::string> &value) {
  if (!value || value->empty()) return std::nullopt;
  return seal(current_key(), *value);
}

std::optional<std::string> decrypt_secret(const std::optional<std::string> &value) {
  if (!value || value->empty()) return std::nullopt;
  // Reading the key file first lets its I/O errors reach the caller; everything after that
  // (a key file without a key, a foreign or damaged token) reads as "no value".
  std::string key_text = get_or_create_key();
  if (!is_ascii(*value)) return std::nullopt;
  auto key = key_in(key_text);
  if (!key) return std::nullopt;
  auto plain = open_token(*key, *value);
  if (!plain || !text::is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> get_encrypted_setting(db::Connection &db, const std::string &key,
                                                 std::optional<std::string> default_value) {
  auto stored = db::get_setting(db, key);
  if (!stored || stored->empty()) return default_value;
  auto plain = decrypt_secret(stored);
  return plain ? plain : default_value;
}

void set_encrypted_setting(db::Connection &db, const std::string &key, const std::string &value) {
  auto token = encrypt_secret(value);
  if (!token) throw std::invalid_argument("an empty secret cannot be stored encrypted");
  db::set_setting(db, key, *token);
}

std::string encrypt_bytes(std::string_view data) { return seal(current_key(), data); }

std::string decrypt_bytes(std::string_view token) {
  auto plain = open_token(current_key(), token);
  if (!plain) throw InvalidToken("the encrypted data cannot be opened with the current key");
  return *plain;
}

} // namespace varnik::secrets_store
