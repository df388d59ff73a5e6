#pragma once
// User accounts: creation, password hashes, sign-in with lockout, activation, listing.

#include "storage/db.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
std::optional<std::string>
create_user(db::Connection &db, const std::string &username, const std::string &display_name,
            const std::optional<std::string> &password, const std::string &role = "Bruker",
            const std::optional<std::string> &email = std::nullopt, bool require_change = false);
// authenticate(db, username, password): the account's full row (as before the sign-in) when
// the password is right, else no value. Raises AccountLockedError while locked.
std::optional<db::Row> authenticate(db::Connection &db, const std::string &username,
                                    const std::string &password);
// change_password(db, user_id, new_password, require_change): every session of the account
// ends. Raises ValidationError for a short password and for the account's current one.
void change_password(db::Connection &db, std::int64_t user_id, const std::string &new_password,
                     bool require_change = false);
// check_current_password(db, user_id, password): true when password is the account's own.
bool check_current_password(db::Connection &db, std::int64_t user_id, const std::string &password);
// set_user_active(db, user_id, active): switching off ends every session of the account, and
// switching on again starts none. Raises ValidationError instead of switching off the last
// active administrator.
void set_user_active(db::Connection &db, std::int64_t user_id, bool active);
// update_user(db, user_id, display_name, email, phone, role): the name, e-mail, phone and role.
// Raises
// ValidationError for empty names, an unknown role, or taking the role from the last active
// administrator.
void update_user(db::Connection &db, std::int64_t user_id, const std::string &display_name,
                 const std::string &email, const std::string &phone, const std::string &role);
// unlock_user(db, user_id): clears the failure count and any lock.
void unlock_user(db::Connection &db, std::int64_t user_id);
// find_user(db, user_id): the account without its hash, or no value.
std::optional<db::Row> find_user(db::Connection &db, std::int64_t user_id);
// is_locked(user): true while the row's lock lasts. lock_end(user): when it ends, while it lasts.
bool is_locked(const db::Row &user);
std::optional<std::chrono::system_clock::time_point> lock_end(const db::Row &user);
// list_users(db): every account without secrets, active first, then by display name.
db::Rows list_users(db::Connection &db);
// choice_names(users): how each of the users (rows with display_name and username) is named in
// a choice of users, in the same order: the display name, followed by the user name in
// parentheses ("Kari Nordmann (kari2)") when another of the users has the same display name in
// any letter case.
std::vector<std::string> choice_names(const db::Rows &users);
// generate_password(): 12 characters of URL-safe base64 from 9 random bytes.
std::string generate_password();

// Audit list of account changes: who (actor), which account (0: none, as for an address whose
// sign-in block was lifted), what, when.
void record_change(db::Connection &db, std::int64_t actor_id, std::int64_t user_id,
                   const std::string &what);
// recent_changes(db, limit): the newest entries first, with actor_name and user_name.
db::Rows recent_changes(db::Connection &db, int limit = 50);

// require_password_length(password): raises ValidationError below 8 characters.
void require_password_length(const std::string &password);
// _hash_password(password): "pbkdf2_sha256$250000$<salt hex>$<key hex>". Raises ValidationError.
std::string _hash_password(const std::string &password);
// _check_password(stored, password): true when password matches stored; never throws.
bool _check_password(const std::string &stored, const std::string &password);

} // namespace varnik::user_auth
