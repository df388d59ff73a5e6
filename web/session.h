#pragma once
// The signed cookie session: the signed-in user's id and the queue of flash messages.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnik::web::session {

struct Flash {
  std::string category; // "success" or "error"
  std::string message;
};

struct Session {
  std::int64_t user_id = 0; // 0: nobody signed in
  // The account's session generation at sign-in; a password change moves the account's on, so
  // the session stops counting. -1 in a cookie written before sessions carried it.
  std::int64_t generation = -1;
  std::vector<Flash> flashes;
  bool empty() const { return user_id == 0 && flashes.empty(); }
};

inline constexpr const char *kCookieName = "varnik_session";

// signing_key(): VARNIK_CRM_SECRET when set and not empty, else the installation's fallback key
// (created once in the data folder, mode 0600). Read once at start by init_signing_key().
void init_signing_key();
const std::string &signing_key();
// use_signing_key(key): replaces the key (tests only).
void use_signing_key(std::string key);

// encode(session): the cookie value: payload and HMAC-SHA256 signature, both base64url.
std::string encode(const Session &s);
// decode(cookie): the session, or no value when the signature or the payload does not verify.
std::optional<Session> decode(const std::string &cookie_value);

} // namespace varnik::web::session
