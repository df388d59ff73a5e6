#include "services/user_auth.h"

#include "common/encoding.h"
#include "common/platform.h"
#include "common/text.h"
#include "services/errors.h"
#include "services/sessions.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

namespace varnik::user_auth {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char *kAlgorithm = "pbkdf2_sha256";
constexpr const char *kShortPassword = "Passordet må ha minst 8 tegn.";

std::string pbkdf2_sha256(const std::string &password, const std::string &salt, int iterations) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char *>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key,
                        key) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return std::string(reinterpret_cast<char *>(key), sizeof key);
}

// A stored hash that no password matches, checked when no account is found so that every
// failed sign-in costs the same work.
const std::string &dummy_hash() {
  static const std::string hash =
      std::string(kAlgorithm) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" +
      encoding::hex(encoding::random_bytes(16)) + "$" + std::string(64, '0');
  return hash;
}

// "2024-03-05T13:45:12.345678+00:00", or without the fraction when the microseconds are 0.
std::string iso_utc(Clock::time_point t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(micros.count() / 1000000);
  long fraction = static_cast<long>(micros.count() % 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", fraction);
    out += frac;
  }
  return out + "+00:00";
}

bool read_int(const std::string &s, std::size_t pos, std::size_t len, int &out) {
  if (pos + len > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return ec == std::errc() && end == s.data() + pos + len;
}

// Reads an ISO 8601 time with offset ("…+HH:MM" or "Z"); no value when it does not parse.
std::optional<Clock::time_point> parse_iso(const std::string &s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  if (s.size() < 19 || !read_int(s, 0, 4, y) || s[4] != '-' || !read_int(s, 5, 2, mo) ||
      s[7] != '-' || !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') ||
      !read_int(s, 11, 2, h) || s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' ||
      !read_int(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    std::string digits = s.substr(start, std::min<std::size_t>(pos - start, 6));
    digits.resize(6, '0');
    micros = std::stol(digits);
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!read_int(s, pos + 1, 2, oh) || s.size() < pos + 6 || !read_int(s, pos + 4, 2, om))
      return std::nullopt;
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::time_t utc = platform::utc_time(&tm) - offset_minutes * 60;
  return Clock::from_time_t(utc) + std::chrono::microseconds(micros);
}

} // namespace

bool ensure_first_admin(db::Connection &db) {
  auto row = db::query_one(db, "SELECT COUNT(*) AS n FROM users");
  return row->integer("n") == 0;
}

bool is_admin(const std::string &role) { return role == "Administrator"; }

std::string generate_password() { return encoding::base64(encoding::random_bytes(9), true, false); }

void require_password_length(const std::string &password) {
  if (text::char_count(password) < 8) throw ValidationError(kShortPassword);
}

std::string _hash_password(const std::string &password) {
  require_password_length(password);
  std::string salt = encoding::random_bytes(16);
  return std::string(kAlgorithm) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" +
         encoding::hex(salt) + "$" +
         encoding::hex(pbkdf2_sha256(password, salt, PBKDF2_ITERATIONS));
}

bool _check_password(const std::string &stored, const std::string &password) {
  try {
    auto d1 = stored.find('$');
    auto d2 = d1 == std::string::npos ? d1 : stored.find('$', d1 + 1);
    auto d3 = d2 == std::string::npos ? d2 : stored.find('$', d2 + 1);
    if (d3 == std::string::npos) return false;
    if (stored.substr(0, d1) != kAlgorithm) return false;
    std::string count_text = stored.substr(d1 + 1, d2 - d1 - 1);
    int iterations = 0;
    auto [end, ec] =
        std::from_chars(count_text.data(), count_text.data() + count_text.size(), iterations);
    if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size() ||
        iterations < 1)
      return false;
    auto salt = encoding::from_hex(stored.substr(d2 + 1, d3 - d2 - 1));
    if (!salt) return false;
    std::string expected = stored.substr(d3 + 1);
    std::string actual = encoding::hex(pbkdf2_sha256(password, *salt, iterations));
    if (actual.size() != expected.size()) return false;
    return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
  } catch (const std::exception &) {
    return false;
  }
}

std::optional<std::string>
create_user(db::Connection &db, const std::string &username, const std::string &display_name,
            const std::optional<std::string> &password, const std::string &role,
            const std::optional<std::string> &email, bool require_change) {
  std::string name = text::lower(text::trim(username));
  std::string display = text::trim(display_name);
  std::string mail = email ? text::trim(*email) : "";
  if (name.empty() || display.empty()) throw ValidationError("Brukernavn og navn må fylles ut.");
  if (role != ROLES[0] && role != ROLES[1]) throw ValidationError("Ugyldig rolle.");
  std::optional<std::string> generated;
  if (!password) generated = generate_password();
  std::string hash = _hash_password(password ? *password : *generated);
  try {
    db::execute(db,
                "INSERT INTO users (username, display_name, email, password_hash, role, "
                "must_change_password) VALUES (?, ?, ?, ?, ?, ?)",
                {name, display, mail, hash, role, generated || require_change ? 1 : 0});
  } catch (const SQLite::Exception &e) {
    // The user name index ignores letter case, and names are stored lower-cased, so this is a
    // name that is taken in any case.
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE)
      throw ValidationError("Brukernavnet er allerede i bruk.");
    throw;
  }
  return generated;
}

namespace {

// True in SQL while the row's lock lasts; a lock end that does not read as a time is no lock.
constexpr const char *kLockedNow = "COALESCE(julianday(locked_until) > julianday('now'), 0)";

constexpr const char *kLastAdminDeactivate =
    "Den siste aktive administratoren kan ikke deaktiveres. Gi en annen konto rollen "
    "Administrator først.";
constexpr const char *kLastAdminDemote =
    "Den siste aktive administratoren må beholde rollen Administrator. Gi en annen konto rollen "
    "Administrator først.";

// Appended to an UPDATE of one account: leaves the row alone when it is the last active
// administrator. One statement, so two administrators switched off at once cannot both pass.
constexpr const char *kNotLastAdmin =
    " AND NOT (role = 'Administrator' AND active = 1 AND "
    "(SELECT COUNT(*) FROM users WHERE role = 'Administrator' AND active = 1) = 1)";

[[noreturn]] void throw_locked(const std::string &locked_until) {
  auto until = parse_iso(locked_until);
  throw AccountLockedError(until ? *until : Clock::now());
}

// Counts a wrong password. The count, the lock and the re-check of the lock are one statement:
// attempts checked at the same time each add one to what the others wrote, and none of them
// clears or restarts a lock another attempt set meanwhile.
void record_failure(db::Connection &db, std::int64_t user_id) {
  std::string lock_end = iso_utc(Clock::now() + std::chrono::minutes(LOCKOUT_MINUTES));
  auto after = db::query_one(
      db,
      std::string("UPDATE users SET failed_login_attempts = CASE WHEN ") + kLockedNow +
          " THEN failed_login_attempts WHEN failed_login_attempts + 1 >= ?1 THEN 0"
          " ELSE failed_login_attempts + 1 END, locked_until = CASE WHEN " +
          kLockedNow +
          " THEN locked_until WHEN failed_login_attempts + 1 >= ?1 THEN ?2 ELSE NULL END"
          " WHERE id = ?3 RETURNING locked_until",
      {LOCKOUT_THRESHOLD, lock_end, static_cast<long long>(user_id)});
  // A lock other than the one this attempt set was already running: answer with it.
  if (after && !after->is_null("locked_until") && after->text("locked_until") != lock_end)
    throw_locked(after->text("locked_until"));
}

} // namespace

std::optional<Clock::time_point> lock_end(const db::Row &user) {
  if (user.is_null("locked_until")) return std::nullopt;
  auto until = parse_iso(user.text("locked_until"));
  if (!until || *until <= Clock::now()) return std::nullopt;
  return until;
}

bool is_locked(const db::Row &user) { return lock_end(user).has_value(); }

std::optional<db::Row> authenticate(db::Connection &db, const std::string &username,
                                    const std::string &password) {
  std::string name = text::lower(text::trim(username));
  auto user = db::query_one(db, "SELECT * FROM users WHERE username = ? AND active = 1", {name});
  if (!user) {
    _check_password(dummy_hash(), password);
    return std::nullopt;
  }
  if (is_locked(*user)) throw_locked(user->text("locked_until"));
  if (!_check_password(user->text("password_hash"), password)) {
    record_failure(db, user->integer("id"));
    return std::nullopt;
  }
  // The lock is checked again: an attempt checked alongside this one may have set it.
  int signed_in =
      db::execute(db,
                  std::string("UPDATE users SET last_login_at = "
                              "datetime('now','localtime'), failed_login_attempts = 0, "
                              "locked_until = NULL WHERE id = ? AND active = 1 AND NOT ") +
                      kLockedNow,
                  {user->integer("id")});
  if (signed_in == 0) {
    auto now =
        db::query_one(db, "SELECT locked_until FROM users WHERE id = ?", {user->integer("id")});
    if (now && is_locked(*now)) throw_locked(now->text("locked_until"));
    return std::nullopt;
  }
  return user;
}

void change_password(db::Connection &db, std::int64_t user_id, const std::string &new_password,
                     bool require_change) {
  std::string hash = _hash_password(new_password);
  // A password that was mailed in clear, or one that others may have seen, is not kept by
  // choosing it again.
  if (check_current_password(db, user_id, new_password))
    throw ValidationError("Det nye passordet må være et annet enn det du har nå.");
  db::execute(db, "UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?",
              {hash, require_change ? 1 : 0, static_cast<long long>(user_id)});
  sessions::end_for_user(db, user_id, "password");
}

bool check_current_password(db::Connection &db, std::int64_t user_id, const std::string &password) {
  auto row = db::query_one(db, "SELECT password_hash FROM users WHERE id = ?",
                           {static_cast<long long>(user_id)});
  return row && _check_password(row->text("password_hash"), password);
}

void set_user_active(db::Connection &db, std::int64_t user_id, bool active) {
  long long id = static_cast<long long>(user_id);
  if (active) {
    db::execute(db, "UPDATE users SET active = 1 WHERE id = ?", {id});
    return;
  }
  int changed = db::execute(
      db, std::string("UPDATE users SET active = 0 WHERE id = ?") + kNotLastAdmin, {id});
  if (changed == 0 && db::query_one(db, "SELECT 1 FROM users WHERE id = ?", {id}))
    throw ValidationError(kLastAdminDeactivate);
  sessions::end_for_user(db, user_id, "deactivated");
}

void update_user(db::Connection &db, std::int64_t user_id, const std::string &display_name,
                 const std::string &email, const std::string &phone, const std::string &role) {
  std::string display = text::trim(display_name);
  if (display.empty()) throw ValidationError("Navn må fylles ut.");
  if (role != ROLES[0] && role != ROLES[1]) throw ValidationError("Ugyldig rolle.");
  long long id = static_cast<long long>(user_id);
  std::string sql =
      "UPDATE users SET display_name = ?, email = ?, phone = ?, role = ? WHERE id = ?";
  if (!is_admin(role)) sql += kNotLastAdmin;
  int changed = db::execute(db, sql, {display, text::trim(email), text::trim(phone), role, id});
  if (changed == 0 && db::query_one(db, "SELECT 1 FROM users WHERE id = ?", {id}))
    throw ValidationError(kLastAdminDemote);
}

void unlock_user(db::Connection &db, std::int64_t user_id) {
  db::execute(db, "UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?",
              {static_cast<long long>(user_id)});
}

std::optional<db::Row> find_user(db::Connection &db, std::int64_t user_id) {
  return db::query_one(db,
                       "SELECT id, username, display_name, email, phone, role, active, "
                       "must_change_password, failed_login_attempts, locked_until, last_login_at, "
                       "created_at FROM users WHERE id = ?",
                       {static_cast<long long>(user_id)});
}

void record_change(db::Connection &db, std::int64_t actor_id, std::int64_t user_id,
                   const std::string &what) {
  db::Param account = user_id ? db::Param(static_cast<long long>(user_id)) : db::Param(nullptr);
  db::execute(db, "INSERT INTO user_changes (actor_id, user_id, what) VALUES (?, ?, ?)",
              {static_cast<long long>(actor_id), account, what});
}

db::Rows recent_changes(db::Connection &db, int limit) {
  return db::query(db,
                   "SELECT c.changed_at, c.what, COALESCE(a.display_name, '') AS actor_name, "
                   "COALESCE(u.display_name, '') AS user_name FROM user_changes c "
                   "LEFT JOIN users a ON a.id = c.actor_id LEFT JOIN users u ON u.id = c.user_id "
                   "ORDER BY c.id DESC LIMIT ?",
                   {limit});
}

db::Rows list_users(db::Connection &db) {
  return db::query(db, "SELECT id, username, display_name, email, role, active, last_login_at, "
                       "created_at FROM users ORDER BY active DESC, display_name ASC");
}

std::vector<std::string> choice_names(const db::Rows &users) {
  std::map<std::string, int> uses;
  for (const auto &u : users) ++uses[text::lower(text::trim(u.text("display_name")))];
  std::vector<std::string> names;
  names.reserve(users.size());
  for (const auto &u : users) {
    std::string name = u.text("display_name");
    if (uses[text::lower(text::trim(name))] > 1) name += " (" + u.text("username") + ")";
    names.push_back(std::move(name));
  }
  return names;
}

} // namespace varnik::user_auth
