/*
 * Turns a Session into a signed cookie value and back, and holds the key that signs it. encode and
 * decode each fetch the key through signing_key(), so replacing it makes decode reject cookies
 * signed under the old one. init_signing_key has to run before cookies are handled, because g_key
 * starts out empty. Later changes go through set_key, whose mutex keeps a request from reading a
 * half-replaced string.
 */
#include "web/session.h"

#include "common/encoding.h"
#include "common/files.h"
#include "common/platform.h"
#include "services/backup.h"
#include "services/sessions.h"
#include "storage/db.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace varnik::web::session {
namespace {

// Replaced by a restore while requests read it.
std::mutex g_key_mutex;
std::string g_key;

constexpr const char *kKeyFileName = backup::SESSION_KEY_FILE_NAME;

void set_key(std::string key) {
  std::lock_guard lock(g_key_mutex);
  g_key = std::move(key);
}

// The key VARNIK_CRM_SECRET names, when it is long enough to be one.
std::optional<std::string> key_from_environment() {
  auto env = platform::environment("VARNIK_CRM_SECRET");
  // An empty variable counts as unset and gives no warning; a short one is reported. The length is
  // that of the raw text, which need not be hexadecimal.
  if (!env || env->empty()) return std::nullopt;
  if (env->size() >= kMinKeyBytes) return env;
  std::cerr << "varnik-crm: VARNIK_CRM_SECRET is shorter than " << kMinKeyBytes
            << " characters and is not used; the data folder's session key is used instead."
            << std::endl;
  return std::nullopt;
}

// A key file's text is a key when it is the hexadecimal of at least kMinKeyBytes bytes.
bool usable_key(const std::string &text) {
  // 64 hexadecimal digits decode to 32 bytes and pass; 62 give 31 and fail.
  auto bytes = encoding::from_hex(text);
  return bytes && bytes->size() >= kMinKeyBytes;
}

std::string new_key_text() { return encoding::hex(encoding::random_bytes(kMinKeyBytes)); }

std::string hmac_sha256(const std::string &key, const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

} // namespace

void init_signing_key() {
  if (auto env = key_from_environment()) return set_key(*env);
  auto path = db::data_dir() / kKeyFileName;
  std::string text = files::create_once(path, new_key_text());
  if (!usable_key(text)) {
    text = new_key_text();
    files::write_file(path, text);
  }
  // The hexadecimal text itself is the HMAC key, not the bytes it stands for, so a new key is 64
  // characters long.
  set_key(text);
}

void renew_signing_key() {
  std::string text = new_key_text();
  files::write_file(db::data_dir() / kKeyFileName, text);
  // A usable VARNIK_CRM_SECRET stays in force; only the file changes then.
  if (!key_from_environment()) set_key(text);
}

void after_restore() {
  sessions::forget_all(db::get_db());
  renew_signing_key();
}

std::string signing_key() {
  std::lock_guard lock(g_key_mutex);
  return g_key;
}

void use_signing_key(std::string key) { set_key(std::move(key)); }

std::string encode(const Session &s) {
  nlohmann::json j = nlohmann::json::object();
  if (!s.token.empty()) j["sid"] = s.token;
  if (!s.flashes.empty()) {
    auto flashes = nlohmann::json::array();
    for (const auto &f : s.flashes) flashes.push_back({f.category, f.message});
    j["_flashes"] = flashes;
  }
  // The signature covers the encoded payload, so decode can check it before parsing anything. An
  // empty session is {} and gives the payload e30.
  std::string payload = encoding::base64(j.dump(), true, false);
  return payload + "." + encoding::base64(hmac_sha256(signing_key(), payload), true, false);
}

namespace {

// Re-adds the padding the cookie leaves out.
std::optional<std::string> from_unpadded(const std::string &s) {
  // The 43 characters of an encoded 32-byte signature get one = and become 44.
  std::string padded = s;
  while (padded.size() % 4 != 0) padded.push_back('=');
  return encoding::from_base64(padded, true);
}

} // namespace

std::optional<Session> decode(const std::string &cookie_value) {
  auto dot = cookie_value.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string payload = cookie_value.substr(0, dot);
  auto signature = from_unpadded(cookie_value.substr(dot + 1));
  std::string expected = hmac_sha256(signing_key(), payload);
  // The sizes must match first, since CRYPTO_memcmp reads expected.size() bytes from both sides;
  // its running time does not show where they differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  auto json_text = from_unpadded(payload);
  if (!json_text) return std::nullopt;
  auto j = nlohmann::json::parse(*json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Session s;
  // A cookie from before the server kept sessions names a user, not a session: nobody is signed
  // in by it.
  if (auto it = j.find("sid"); it != j.end() && it->is_string()) s.token = it->get<std::string>();
  if (auto it = j.find("_flashes"); it != j.end() && it->is_array()) {
    // An entry that is not a pair of texts is left out; the rest of the session still counts.
    for (const auto &f : *it) {
      if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string())
        s.flashes.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
    }
  }
  return s;
}

} // namespace varnik::web::session
