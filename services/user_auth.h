#pragma once
// User accounts: creation, password hashes, sign-in with lockout, activation, listing.

#include "storage/db.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace varnik::user_auth {

inline const std::array<std::string, 2> ROLES = {"Administrator", "Bruker"};
inline constexpr int LOCKOUT_THRESHOLD = 5;
inline constexpr int LOCKOUT_MINUTES = 15;
inline constexpr int PBKDF2_ITERATIONS = 250000;

// ensure_first_admin(db): true while the users table has no rows at all.
bool ensure_first_admin(db::Connection &db);
// is_admin(role): true when role is exactly "Administrator".
bool is_admin(const std::string &role);

// create_user(db, username, display_name, password, role, email, require_change): the
// generated password when password is no value, else no value. A generated password, or
// require_change, makes the user choose a new one after signing in. Raises ValidationError, also
// for a user name that is taken in any letter case.
std::optional<std::string> create_user(db::Connection &db, const std::string &username,
                                       const std::string &display_name,
                                       const std::optional<std::string> &password,
                                       const std::string &role = "Bruker",
                                       const std::optional<std::string> &email = std::nullopt,
                                       bool require_change = false);
// authenticate(db, username, password): the account's full row (as before the sign-in) when
// the password is right, else no value. Raises AccountLockedError while locked.
std::optional<db::Row> authenticate(db::Connection &db, const std::string &username,
                                    const std::string &password);
// change_password(db, user_id, new_password, require_change). Raises ValidationError.
void change_password(db::Connection &db, std::int64_t user_id, const std::string &new_password,
                     bool require_change = false);
// set_user_active(db, user_id, active).
void set_user_active(db::Connection &db, std::int64_t user_id, bool active);
// list_users(db): every account without secrets, active first, then by display name.
db::Rows list_users(db::Connection &db);
// generate_password(): 12 characters of URL-safe base64 from 9 random bytes.
std::string generate_password();

// _hash_password(password): "pbkdf2_sha256$250000$<salt hex>$<key hex>". Raises ValidationError.
std::string _hash_password(const std::string &password);
// _check_password(stored, password): true when password matches stored; never throws.
bool _check_password(const std::string &stored, const std::string &password);

} // namespace varnik::user_auth
