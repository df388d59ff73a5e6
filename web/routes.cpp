#include "web/routes.h"

#include "web/pages.h"

namespace varnik::web {
namespace {

using namespace pages;
constexpr auto anyone = Access::anyone;
constexpr auto signed_in = Access::signed_in;
constexpr auto admin = Access::admin;

// method, path, endpoint, access, handler
const Route kRoutes[] = {
    {"GET", "/forste-admin", "first_admin", anyone, first_admin},
    {"POST", "/forste-admin", "first_admin", anyone, first_admin},
    {"GET", "/login", "login", anyone, login},
    {"POST", "/login", "login", anyone, login},
    {"POST", "/logout", "logout", signed_in, logout},
    {"GET", "/bytt-passord", "change_password", signed_in, change_password},
    {"POST", "/bytt-passord", "change_password", signed_in, change_password},

    {"GET", "/", "board", signed_in, board},
    {"POST", "/tabs", "create_tab", signed_in, create_tab},
    {"POST", "/tabs/{tab_id}/rename", "rename_tab", signed_in, rename_tab},
    {"POST", "/tabs/{tab_id}/delete", "delete_tab", signed_in, delete_tab},
    {"POST", "/customers/{customer_id}/assign-tab", "assign_customer_tab", signed_in,
     assign_customer_tab},
    {"POST", "/customers/{customer_id}/unfile", "unfile_customer", signed_in, unfile_customer},

    {"GET", "/customers", "customers_list", signed_in, customers_list},
    {"GET", "/customers/new", "customer_new", signed_in, customer_new},
    {"POST", "/customers/new", "customer_new", signed_in, customer_new},
    {"GET", "/customers/registrer", "customer_register", admin, customer_register},
    {"POST", "/customers/registrer", "customer_register", admin, customer_register},
    {"GET", "/customers/{customer_id}", "customer_view", signed_in, customer_view},
    {"GET", "/customers/{customer_id}/edit", "customer_edit", signed_in, customer_edit},
    {"POST", "/customers/{customer_id}/edit", "customer_edit", signed_in, customer_edit},

    {"GET", "/unassigned", "unassigned", admin, unassigned},
    {"POST", "/unassigned/{customer_id}/assign", "assign_to_seller", admin, assign_to_seller},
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

    {"GET", "/quotes", "quotes_list", signed_in, quotes_list},
    {"GET", "/quotes/new", "quote_new", signed_in, quote_new},
    {"POST", "/quotes/new", "quote_new", signed_in, quote_new},
    {"GET", "/quotes/{quote_id}", "quote_view", signed_in, quote_view},
    {"POST", "/quotes/{quote_id}/email", "quote_send_email", signed_in, quote_send_email},

    {"GET", "/users", "users_list", admin, users_list},
    {"POST", "/users/new", "user_new", admin, user_new},
    {"POST", "/users/{user_id}/deactivate", "user_deactivate", admin, user_deactivate},

    {"GET", "/settings", "settings_general", admin, settings_general},
    {"POST", "/settings", "settings_general", admin, settings_general},
    {"GET", "/settings/intake", "settings_intake", admin, settings_intake},
    {"POST", "/settings/intake", "settings_intake", admin, settings_intake},
    {"POST", "/settings/boilerplate", "settings_boilerplate", admin, settings_boilerplate},
};

std::regex compile(const std::string &pattern) {
  std::string re = "^";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      re += "([0-9]+)";
    } else if (std::string(".+*?^$()[]|\\").find(pattern[i]) != std::string::npos) {
      re += '\\';
      re += pattern[i];
    } else {
      re += pattern[i];
    }
  }
  return std::regex(re + "$");
}

} // namespace

const std::vector<CompiledRoute> &routes() {
  static const std::vector<CompiledRoute> table = [] {
    std::vector<CompiledRoute> out;
    for (const auto &r : kRoutes) out.push_back({r, compile(r.pattern)});
    return out;
  }();
  return table;
}

} // namespace varnik::web
