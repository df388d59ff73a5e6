#include "web/session.h"

#include "common/encoding.h"
#include "common/files.h"
#include "services/backup.h"
#include "storage/db.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace varnik::web::session {
namespace {

std::string g_key;

std::string hmac_sha256(const std::string &key, const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

} // namespace

void init_signing_key() {
  const char *env = std::getenv("VARNIK_CRM_SECRET");
  if (env && *env) {
    g_key = env;
    return;
  }
  auto path = db::data_dir() / backup::SESSION_KEY_FILE_NAME;
  g_key = files::create_once(path, encoding::hex(encoding::random_bytes(32)));
}

const std::string &signing_key() { return g_key; }
void use_signing_key(std::string key) { g_key = std::move(key); }

std::string encode(const Session &s) {
  nlohmann::json j = nlohmann::json::object();
  if (s.user_id) {
    j["user_id"] = s.user_id;
    j["gen"] = s.generation;
  }
  if (!s.flashes.empty()) {
    auto flashes = nlohmann::json::array();
    for (const auto &f : s.flashes) flashes.push_back({f.category, f.message});
    j["_flashes"] = flashes;
  }
  std::string payload = encoding::base64(j.dump(), true, false);
  return payload + "." + encoding::base64(hmac_sha256(g_key, payload), true, false);
}

namespace {

// Re-adds the padding the cookie leaves out.
std::optional<std::string> from_unpadded(const std::string &s) {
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
  std::string expected = hmac_sha256(g_key, payload);
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  auto json_text = from_unpadded(payload);
  if (!json_text) return std::nullopt;
  auto j = nlohmann::json::parse(*json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Session s;
  if (auto it = j.find("user_id"); it != j.end() && it->is_number_integer())
    s.user_id = it->get<std::int64_t>();
  if (auto it = j.find("gen"); it != j.end() && it->is_number_integer())
    s.generation = it->get<std::int64_t>();
  if (auto it = j.find("_flashes"); it != j.end() && it->is_array()) {
    for (const auto &f : *it) {
      if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string())
        s.flashes.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
    }
  }
  return s;
}

} // namespace varnik::web::session
