/*
 * Issues, checks and ends sign-in sessions kept as rows in the sessions table. start stores a
 * digest of its random token, and lookup and end hash the token they are given to find that row.
 * Ending a session sets ended_at and end_reason, and only rows with ended_at still NULL can be
 * looked up or ended, so the first reason stays. Times are whole seconds of the system clock.
 */
#include "services/sessions.h"

#include "common/encoding.h"

#include <openssl/evp.h>

namespace varnik::sessions {
namespace {

// A session's last use is written at most this often, so that a page does not cost a write.
constexpr std::int64_t kTouchEverySeconds = 60;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t seconds(std::chrono::hours h) {
  return std::chrono::duration_cast<std::chrono::seconds>(h).count();
}

// The stored form of a token: a copied database opens no session.
std::string token_hash(const std::string &token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // No salt goes in: the same token must give the same digest, or the search by token_hash would
  // find nothing.
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return encoding::hex(std::string(reinterpret_cast<char *>(digest), len));
}

// The ended_at test matters if another request ends the row after lookup has read it.
void end_row(db::Connection &db, std::int64_t id, const char *reason, std::int64_t now) {
  db::execute(db,
              "UPDATE sessions SET ended_at = ?, end_reason = ? WHERE id = ? AND ended_at IS NULL",
              {static_cast<long long>(now), reason, static_cast<long long>(id)});
}

} // namespace

std::string start(db::Connection &db, std::int64_t user_id) {
  std::string token = encoding::base64(encoding::random_bytes(32), true, false);
  long long now = now_seconds();
  db::execute(db,
              "INSERT INTO sessions (token_hash, user_id, started_at, last_used_at) "
              "VALUES (?, ?, ?, ?)",
              {token_hash(token), static_cast<long long>(user_id), now, now});
  return token;
}

Lookup lookup(db::Connection &db, const std::string &token) {
  if (token.empty()) return {};
  auto row = db::query_one(db,
                           "SELECT id, user_id, started_at, last_used_at FROM sessions "
                           "WHERE token_hash = ? AND ended_at IS NULL",
                           {token_hash(token)});
  // Unknown and already ended tokens both come here and give Ended::other with user 0.
  if (!row) return {};
  std::int64_t now = now_seconds();
  std::int64_t id = row->integer("id");
  // Tested before idleness, so a session past both limits is reported as expired.
  if (now - row->integer("started_at") >= seconds(kLifetime)) {
    end_row(db, id, "expired", now);
    return {0, Ended::expired};
  }
  if (now - row->integer("last_used_at") >= seconds(kIdleLimit)) {
    end_row(db, id, "idle", now);
    return {0, Ended::idle};
  }
  // The stored time may lag behind real use: with uses at seconds 0 and 59 the row still says 0,
  // and the idle limit of 28800 seconds counts from there.
  if (now - row->integer("last_used_at") >= kTouchEverySeconds)
    db::execute(db, "UPDATE sessions SET last_used_at = ? WHERE id = ?",
                {static_cast<long long>(now), static_cast<long long>(id)});
  return {row->integer("user_id"), Ended::none};
}

void end(db::Connection &db, const std::string &token) {
  if (token.empty()) return;
  db::execute(db,
              "UPDATE sessions SET ended_at = ?, end_reason = 'signed_out' "
              "WHERE token_hash = ? AND ended_at IS NULL",
              {static_cast<long long>(now_seconds()), token_hash(token)});
}

void end_for_user(db::Connection &db, std::int64_t user_id, const std::string &reason) {
  db::execute(db,
              "UPDATE sessions SET ended_at = ?, end_reason = ? "
              "WHERE user_id = ? AND ended_at IS NULL",
              {static_cast<long long>(now_seconds()), reason, static_cast<long long>(user_id)});
}

// Rows are deleted, not marked, so an earlier token is afterwards simply unknown to lookup.
void forget_all(db::Connection &db) { db::execute(db, "DELETE FROM sessions"); }

} // namespace varnik::sessions
