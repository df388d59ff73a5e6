#pragma once
// Sessions kept by the server. The cookie carries a random token; the database keeps its hash,
// the account, and when the session started, was last used and ended. A session ends when its
// user signs out, after kIdleLimit without use or kLifetime in all, and for good when the account
// is deactivated or its password changed or reset, or when a backup is restored.

#include "storage/db.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnik::sessions {

inline constexpr std::chrono::hours kIdleLimit{8};
inline constexpr std::chrono::hours kLifetime{24 * 14};

// Why a session that was asked for no longer counts.
enum class Ended {
  none,    // it counts
  idle,    // unused for kIdleLimit
  expired, // older than kLifetime
  other,   // signed out, ended by an account change, or unknown
};

struct Lookup {
  std::int64_t user_id = 0; // 0 unless the session counts
  Ended ended = Ended::other;
};

// start(db, user_id): a new session for the account; returns its token for the cookie.
std::string start(db::Connection &db, std::int64_t user_id);
// lookup(db, token): the account of a session that counts, noting its use; a session found past
// one of its limits is ended here and reported as idle or expired.
Lookup lookup(db::Connection &db, const std::string &token);
// end(db, token): signs the session out.
void end(db::Connection &db, const std::string &token);
// end_for_user(db, user_id, reason): ends every open session of the account.
void end_for_user(db::Connection &db, std::int64_t user_id, const std::string &reason);
// forget_all(db): removes every session (a restored database starts with none).
void forget_all(db::Connection &db);

} // namespace varnik::sessions
