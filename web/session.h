#pragma once
// The signed cookie: the token of the server's session (services/sessions) and the queue of flash
// messages.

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
  std::string token; // empty: nobody signed in
  std::vector<Flash> flashes;
  bool empty() const { return token.empty() && flashes.empty(); }
};

inline constexpr const char *kCookieName = "varnik_session";

// A signing key holds at least this many bytes.
inline constexpr std::size_t kMinKeyBytes = 32;

// signing_key(): VARNIK_CRM_SECRET when it has at least kMinKeyBytes, else the installation's
// key in the data folder (kMinKeyBytes random bytes in hexadecimal, mode 0600): a key file that
// is missing, empty, short or not hexadecimal is replaced by a new key, which ends every
// session. Read once at start by init_signing_key().
void init_signing_key();
std::string signing_key();
// renew_signing_key(): a new random key in the data folder, used from now on (unless
// VARNIK_CRM_SECRET names one): every cookie signed before stops counting.
void renew_signing_key();
// after_restore(): a restored data folder starts with no sessions and a new key, whatever the
// backup held: no cookie from before the restore counts, on this installation or another.
void after_restore();
// use_signing_key(key): replaces the key (tests only).
void use_signing_key(std::string key);

// encode(session): the cookie value: payload and HMAC-SHA256 signature, both base64url.
std::string encode(const Session &s);
// decode(cookie): the session, or no value when the signature or the payload does not verify.
std::optional<Session> decode(const std::string &cookie_value);

} // namespace varnik::web::session
