/*
 * Ties the addresses of the program to the functions that answer them, and tests whether a path
 * fits an address pattern. A caller goes through the rows of routes() and hands a row's pattern
 * and the requested path to match_path, which gives back the numbers found in the path, in the
 * order the pattern names them. match_path sees neither the HTTP method nor the access level, so
 * comparing the one and enforcing the other is left to the caller. The table is built once and is
 * constant afterwards, and matching keeps no state between calls.
 */
#include "web/routes.h"

#include "web/customer_picker.h"
#include "web/pages.h"

#include <charconv>
#include <iterator>

namespace varnik::web {
namespace {

using namespace pages;
// Short names that keep a table row readable. They are declared in this unnamed namespace, so they
// hide an equal name that the using-directive brings in from pages: in the rows, setup or admin
// means the access level, even if a handler of that name is added there.
constexpr auto setup = Access::setup;
constexpr auto anyone = Access::anyone;
constexpr auto signed_in = Access::signed_in;
constexpr auto admin = Access::admin;

// Decides where a {token} part ends. The dot is left out on purpose of the matching: in
// "/kalender/{token}.ics" the run must stop before ".ics", because match_path never steps back,
// and a run that took the dot would leave nothing for the literal ending to match. The slash is
// out as well, so a token stays within one path segment.
bool is_token_char(char c) {
  // Plain ranges instead of std::isalnum: the result does not depend on the locale, and a negative
  // char, such as a byte of a UTF-8 letter, is simply refused.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// method, path, endpoint, access, handler
const Route kRoutes[] = {
    {"GET", "/forste-admin", "first_admin", setup, first_admin},
    {"POST", "/forste-admin", "first_admin", setup, first_admin},
    {"POST", "/forste-admin/gjenopprett", "first_restore", setup, first_restore, true},
    {"GET", "/login", "login", anyone, login},
    {"POST", "/login", "login", anyone, login},
    {"POST", "/logout", "logout", signed_in, logout},
    {"GET", "/bytt-passord", "change_password", signed_in, change_password},
    {"POST", "/bytt-passord", "change_password", signed_in, change_password},
    {"POST", "/kalender/ny-adresse", "calendar_new_address", signed_in, calendar_new_address},
    {"POST", "/morgenpost", "morning_mail_choice", signed_in, morning_mail_choice},
    // A calendar program has no session: the token in the address is the only key.
    {"GET", "/kalender/{token}.ics", "calendar_feed", anyone, calendar_feed},

    {"GET", "/", "board", signed_in, board},
    {"POST", "/tabs", "create_tab", signed_in, create_tab},
    {"POST", "/tabs/{tab_id}/rename", "rename_tab", signed_in, rename_tab},
    {"GET", "/tabs/{tab_id}/delete", "confirm_delete_tab", signed_in, confirm_delete_tab},
    {"POST", "/tabs/{tab_id}/delete", "delete_tab", signed_in, delete_tab},
    {"POST", "/customers/{customer_id}/assign-tab", "assign_customer_tab", signed_in,
     assign_customer_tab},
    {"POST", "/customers/{customer_id}/unfile", "unfile_customer", signed_in, unfile_customer},
    {"GET", "/customers/{customer_id}/flytt", "board_move", signed_in, board_move},

    {"GET", "/oppfolging", "follow_ups", signed_in, follow_ups},
    {"POST", "/oppfolging", "follow_ups", signed_in, follow_ups},
    {"POST", "/oppfolging/{event_id}/ferdig", "follow_up_done", signed_in, follow_up_done},
    {"GET", "/oppfolging/{event_id}/flytt", "follow_up_move_page", signed_in, follow_up_move_page},
    {"POST", "/oppfolging/{event_id}/flytt", "follow_up_move", signed_in, follow_up_move},
    {"GET", "/oppfolging/{event_id}/slett", "follow_up_delete_page", signed_in,
     follow_up_delete_page},
    {"POST", "/oppfolging/{event_id}/slett", "follow_up_delete", signed_in, follow_up_delete},
    {"GET", "/oppfolging/{event_id}/kalender.ics", "follow_up_calendar_file", signed_in,
     follow_up_calendar_file},
    {"POST", "/customers/{customer_id}/oppfolging", "customer_follow_up_new", signed_in,
     customer_follow_up_new},

    {"GET", "/customers", "customers_list", signed_in, customers_list},
    {"GET", "/customers/finn", "customer_picker_search", signed_in, customer_picker_search},
    {"GET", "/customers/new", "customer_new", signed_in, customer_new},
    {"POST", "/customers/new", "customer_new", signed_in, customer_new},
    {"GET", "/customers/registrer", "customer_register", admin, customer_register},
    {"POST", "/customers/registrer", "customer_register", admin, customer_register},
    {"GET", "/customers/export", "customers_export", admin, customers_export},
    {"GET", "/customers/export.xlsx", "customers_export_xlsx", admin, customers_export_xlsx},
    {"GET", "/customers/import", "customer_import_page", admin, customer_import_page},
    {"POST", "/customers/import", "customer_import", admin, customer_import},
    {"GET", "/customers/import/{import_id}", "customer_import_preview", admin,
     customer_import_preview},
    {"POST", "/customers/import/{import_id}/choices", "customer_import_choices", admin,
     customer_import_choices},
    {"POST", "/customers/import/{import_id}/confirm", "customer_import_confirm", admin,
     customer_import_confirm},
    {"POST", "/customers/import/{import_id}/cancel", "customer_import_cancel", admin,
     customer_import_cancel},
    {"GET", "/customers/{customer_id}", "customer_view", signed_in, customer_view},
    {"GET", "/customers/{customer_id}/edit", "customer_edit", signed_in, customer_edit},
    {"POST", "/customers/{customer_id}/edit", "customer_edit", signed_in, customer_edit},
    {"POST", "/customers/{customer_id}/arkiver", "customer_archive", signed_in, customer_archive},
    {"POST", "/customers/{customer_id}/gjenopprett", "customer_restore", signed_in,
     customer_restore},
    {"POST", "/customers/{customer_id}/selger", "customer_give", admin, customer_give},
    {"GET", "/customers/arkiv", "customers_archived", admin, customers_archived},

    {"GET", "/unassigned", "unassigned", admin, unassigned},
    {"POST", "/unassigned/{customer_id}/assign", "assign_to_seller", admin, assign_to_seller},
    {"POST", "/unassigned/assign", "assign_many", admin, assign_many},
    {"GET", "/oversikt", "oversikt", admin, oversikt},

    {"GET", "/customers/{customer_id}/intake", "customer_intake", signed_in, customer_intake},
    {"POST", "/customers/{customer_id}/intake", "customer_intake", signed_in, customer_intake},

    {"GET", "/customers/{customer_id}/files", "customer_files", signed_in, customer_files},
    {"POST", "/customers/{customer_id}/files", "customer_files", signed_in, customer_files},
    {"GET", "/customers/{customer_id}/files/{attachment_id}", "customer_file_download", signed_in,
     customer_file_download},
    {"POST", "/customers/{customer_id}/files/{attachment_id}/delete", "customer_file_delete",
     signed_in, customer_file_delete},

    {"GET", "/products", "products_list", signed_in, products_list},
    {"POST", "/products/new", "product_new", admin, product_new},
    {"GET", "/products/{product_id}/edit", "product_edit", admin, product_edit},
    {"POST", "/products/{product_id}/edit", "product_edit", admin, product_edit},
    {"POST", "/products/{product_id}/archive", "product_archive", admin, product_archive},
    {"GET", "/products/bulk-price", "product_bulk_price", admin, product_bulk_price},
    {"POST", "/products/bulk-price", "product_bulk_price", admin, product_bulk_price},
    {"POST", "/products/import", "product_import", admin, product_import},
    {"GET", "/products/import/{import_id}", "product_import_preview", admin,
     product_import_preview},
    {"POST", "/products/import/{import_id}/confirm", "product_import_confirm", admin,
     product_import_confirm},
    {"POST", "/products/import/{import_id}/cancel", "product_import_cancel", admin,
     product_import_cancel},
    {"GET", "/products/export", "product_export", admin, product_export},
    {"GET", "/products/export.xlsx", "product_export_xlsx", admin, product_export_xlsx},

    {"GET", "/quotes", "quotes_list", signed_in, quotes_list},
    {"GET", "/quotes/new", "quote_new", signed_in, quote_new},
    {"POST", "/quotes/new", "quote_new", signed_in, quote_new},
    {"GET", "/quotes/{quote_id}", "quote_view", signed_in, quote_view},
    {"POST", "/quotes/{quote_id}/email", "quote_send_email", signed_in, quote_send_email},
    {"GET", "/quotes/{quote_id}/edit", "quote_edit", signed_in, quote_edit},
    {"POST", "/quotes/{quote_id}/edit", "quote_edit", signed_in, quote_edit},
    {"POST", "/quotes/{quote_id}/delete", "quote_delete", signed_in, quote_delete},
    {"POST", "/quotes/{quote_id}/status", "quote_status", signed_in, quote_status},
    {"GET", "/quotes/{quote_id}/pdf", "quote_pdf", signed_in, quote_pdf},

    {"GET", "/users", "users_list", admin, users_list},
    {"POST", "/users/new", "user_new", admin, user_new},
    {"POST", "/users/{user_id}/deactivate", "user_deactivate", admin, user_deactivate},
    {"GET", "/users/{user_id}", "user_edit", admin, user_edit},
    {"POST", "/users/{user_id}", "user_update", admin, user_update},
    {"POST", "/users/{user_id}/reset-password", "user_reset_password", admin, user_reset_password},
    {"POST", "/users/{user_id}/unlock", "user_unlock", admin, user_unlock},
    {"POST", "/users/{user_id}/activate", "user_activate", admin, user_activate},
    {"POST", "/users/unblock-address", "address_unblock", admin, address_unblock},

    {"GET", "/settings", "settings_general", admin, settings_general},
    {"POST", "/settings", "settings_general", admin, settings_general},
    {"POST", "/settings/testmail", "settings_testmail", admin, settings_testmail},
    {"GET", "/settings/intake", "settings_intake", admin, settings_intake},
    {"POST", "/settings/intake", "settings_intake", admin, settings_intake},
    {"POST", "/settings/boilerplate", "settings_boilerplate", admin, settings_boilerplate},
    {"GET", "/settings/sikkerhetskopi", "backup_page", admin, backup_page},
    {"POST", "/settings/sikkerhetskopi/last-ned", "backup_download", admin, backup_download},
    {"POST", "/settings/sikkerhetskopi/automatisk", "backup_schedule", admin, backup_schedule},
    {"POST", "/settings/sikkerhetskopi/gjenopprett", "backup_restore", admin, backup_restore, true},
    {"POST", "/settings/sikkerhetskopi/tidligere", "backup_restore_copy", admin,
     backup_restore_copy},
    {"POST", "/settings/sikkerhetskopi/bekreft", "backup_confirm", admin, backup_confirm},
};

} // namespace

// The order of the rows does not decide between a fixed word and a number in the same place:
// {customer_id} takes digits only, so "/customers/arkiv" does not fit "/customers/{customer_id}",
// although that row stands earlier. A new row with a second {token} pattern would need more care,
// since a token also fits words and numbers.
const std::vector<Route> &routes() {
  // Copied from the array on the first call; the language makes that initialization happen once
  // even when several threads arrive together. The vector lasts until the program exits, so
  // callers may keep references to its rows.
  static const std::vector<Route> table(std::begin(kRoutes), std::end(kRoutes));
  return table;
}

// Walks pattern and path side by side, p in the one and q in the other, without ever going back.
// For "/customers/{customer_id}/files/{attachment_id}" and "/customers/12/files/7" the result is
// 12, 7. A pattern without placeholders gives an empty list on success, which is not the same as
// no value: callers must test the optional, not whether the list has entries.
std::optional<std::vector<std::int64_t>> match_path(std::string_view pattern,
                                                    std::string_view path) {
  std::vector<std::int64_t> ids;
  std::size_t p = 0, q = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '{') {
      // The length test comes first, so a path that ends early is refused before path[q] is read.
      // Literals are compared byte for byte, so upper and lower case differ.
      if (q >= path.size() || path[q] != pattern[p]) return std::nullopt;
      ++p, ++q;
      continue;
    }
    // Every '{' in a pattern needs its '}'. Without one, find gives npos, close + 1 wraps to 0,
    // and the walk would start again at the front of the pattern.
    std::size_t close = pattern.find('}', p);
    // Only the exact text "{token}" selects the token rule; a placeholder with another name is
    // read as a number, and the name itself is not passed on.
    bool is_token = pattern.substr(p, close + 1 - p) == "{token}";
    p = close + 1;
    std::size_t start = q;
    if (is_token) {
      while (q < path.size() && is_token_char(path[q])) ++q;
      // An empty token does not match, so "/kalender/.ics" never reaches the feed's handler by
      // this pattern.
      if (q == start) return std::nullopt;
      continue;
    }
    while (q < path.size() && path[q] >= '0' && path[q] <= '9') ++q;
    std::int64_t id = 0;
    // The range holds digits alone, so a successful conversion has used all of it and end needs no
    // check. The bounds are passed explicitly because a string_view need not end in a null
    // character.
    auto [end, ec] = std::from_chars(path.data() + start, path.data() + q, id);
    // Refuses a part with no digits, which includes a minus sign, and a number too large for the
    // id: 9223372036854775807 is accepted, one more is not. Leading zeros are allowed, so "007"
    // gives 7.
    if (q == start || ec != std::errc()) return std::nullopt;
    ids.push_back(id);
  }
  // The whole path must be used up: "/customers/12/edit" does not fit "/customers/{customer_id}",
  // and neither does "/customers/12/" with its final slash.
  if (q != path.size()) return std::nullopt;
  return ids;
}

} // namespace varnik::web
