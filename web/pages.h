#pragma once
// Every page handler, named after its endpoint. Each area's handlers live in pages_<area>.cpp.

#include "services/crm_intake.h"
#include "web/app.h"

namespace varnik::web::pages {

// pages_signin.cpp
void first_admin(Request &req, Response &res);
void login(Request &req, Response &res);
void logout(Request &req, Response &res);
void change_password(Request &req, Response &res);

// pages_board.cpp
void board(Request &req, Response &res);
void create_tab(Request &req, Response &res);
void rename_tab(Request &req, Response &res);
void delete_tab(Request &req, Response &res);
void assign_customer_tab(Request &req, Response &res);
void unfile_customer(Request &req, Response &res);

// pages_customers.cpp
// customer_path(id): the customer's card.
std::string customer_path(std::int64_t id);
// blank_customer_fields() / posted_customer_fields(req): the seven fields of a customer form,
// empty or as posted; the registration form shares them.
View blank_customer_fields();
View posted_customer_fields(Request &req);
void customers_list(Request &req, Response &res);
void customer_new(Request &req, Response &res);
void customer_view(Request &req, Response &res);
void customer_edit(Request &req, Response &res);

// pages_distribution.cpp
void customer_register(Request &req, Response &res);
void unassigned(Request &req, Response &res);
void assign_to_seller(Request &req, Response &res);
void oversikt(Request &req, Response &res);

// pages_intake.cpp
void customer_intake(Request &req, Response &res);
// option_group_record(g): an option group with every column and its options as a list; the
// intake form and the text settings page build on it.
View option_group_record(const crm_intake::OptionGroup &g);

// pages_backup.cpp
void backup_page(Request &req, Response &res);
void backup_download(Request &req, Response &res);
void backup_schedule(Request &req, Response &res);
void backup_restore(Request &req, Response &res);
void first_restore(Request &req, Response &res);

// pages_files.cpp
void customer_files(Request &req, Response &res);
void customer_file_download(Request &req, Response &res);
void customer_file_delete(Request &req, Response &res);

// pages_products.cpp
void products_list(Request &req, Response &res);
void product_new(Request &req, Response &res);
void product_edit(Request &req, Response &res);
void product_archive(Request &req, Response &res);
void product_bulk_price(Request &req, Response &res);
void product_import(Request &req, Response &res);
void product_import_preview(Request &req, Response &res);
void product_import_confirm(Request &req, Response &res);
void product_import_cancel(Request &req, Response &res);
void product_export(Request &req, Response &res);

// pages_quotes.cpp
void quotes_list(Request &req, Response &res);
void quote_new(Request &req, Response &res);
void quote_view(Request &req, Response &res);
void quote_send_email(Request &req, Response &res);

// pages_users.cpp
void users_list(Request &req, Response &res);
void user_new(Request &req, Response &res);
void user_deactivate(Request &req, Response &res);

// pages_settings.cpp
void settings_general(Request &req, Response &res);
void settings_intake(Request &req, Response &res);
void settings_boilerplate(Request &req, Response &res);

} // namespace varnik::web::pages
