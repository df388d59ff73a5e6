#pragma once
// Every page handler, named after its endpoint. Each area's handlers live in pages_<area>.cpp.

#include "services/crm_assignment.h"
#include "services/crm_intake.h"
#include "services/mime.h"
#include "services/morning_mail.h"
#include "services/quote_pdf.h"
#include "services/quotes.h"
#include "web/app.h"
#include "web/row_template.h"
#include "web/templates.h"

namespace varnik::web::pages {

// pages_signin.cpp
void first_admin(Request &req, Response &res);
void login(Request &req, Response &res);
void logout(Request &req, Response &res);
void change_password(Request &req, Response &res);

// pages_calendar.cpp
// add_own_calendar(req, vars, new_token): the user's own page's calendar address and morning
// mail choice; new_token, when not empty, is the address just made, shown this once.
void add_own_calendar(Request &req, View &vars, const std::string &new_token);
void calendar_feed(Request &req, Response &res);
void calendar_new_address(Request &req, Response &res);
void morning_mail_choice(Request &req, Response &res);
void follow_up_calendar_file(Request &req, Response &res);
// send_morning_mail(db, digest): the morning mail to its seller, as the scheduler sends it.
// Raises MailError.
void send_morning_mail(db::Connection &db, const morning_mail::Digest &digest);

// pages_board.cpp
void board(Request &req, Response &res);
void create_tab(Request &req, Response &res);
void rename_tab(Request &req, Response &res);
void delete_tab(Request &req, Response &res);
void confirm_delete_tab(Request &req, Response &res);
void board_move(Request &req, Response &res);
void assign_customer_tab(Request &req, Response &res);
void unfile_customer(Request &req, Response &res);

// pages_followups.cpp
// Follow-up rows (followup_row.html) for the board, the customer card and the follow-up page.
// A row offers done, move and delete when the follow-up is the user's own or the user is an
// administrator; those forms return to `next`. The follow-up's user is named when show_user is
// set or it belongs to another user.
class FollowUpRows {
public:
  FollowUpRows(std::int64_t user_id, bool is_admin, std::string next, bool show_user = false);
  // add(event): one row from an event with customer_name (and user_name, days_late if known).
  void add(const db::Row &event);
  std::size_t rows() const { return rows_.rows(); }
  std::string take_html() { return rows_.take_html(); }

private:
  templates::RowTemplate rows_;
  std::int64_t user_id_;
  bool is_admin_;
  std::string next_;
  std::string next_query_; // next_, written for a query value
  bool show_user_;
};
// follow_up_form_fields(req, posted): the fields of a new follow-up's form, empty or as posted.
View follow_up_form_fields(Request &req, bool posted);
void follow_ups(Request &req, Response &res);
void customer_follow_up_new(Request &req, Response &res);
void follow_up_done(Request &req, Response &res);
void follow_up_move(Request &req, Response &res);
void follow_up_move_page(Request &req, Response &res);
void follow_up_delete(Request &req, Response &res);
void follow_up_delete_page(Request &req, Response &res);

// pages_distribution.cpp
// tell_new_seller(req, db, customer_id, seller_id, given): after a customer was given to a new
// seller: says which open follow-ups went along and mails the seller (when mail is set up and
// the seller has an address), queueing what happened as flashes.
void tell_new_seller(Request &req, db::Connection &db, std::int64_t customer_id,
                     std::int64_t seller_id, const crm_assignment::Given &given);
// tell_seller_of_many(req, db, seller, given, follow_ups, total): one mail to the seller (when
// mail is set up and the seller has an address) that lists the customers just given to them
// (the first kCustomersInMail of them; total, when larger than given's size, is how many there
// are in all), and how many open follow-ups went along; what happened is queued as flashes.
// An import can give a seller thousands: the mail names the first hundred and counts the rest.
constexpr std::size_t kCustomersInMail = 100;
void tell_seller_of_many(Request &req, db::Connection &db, const db::Row &seller,
                         const db::Rows &given, std::int64_t follow_ups, std::size_t total = 0);

// pages_customers.cpp
// customer_path(id): the customer's card.
std::string customer_path(std::int64_t id);
// blank_customer_fields() / posted_customer_fields(req): the seven fields of a customer form,
// empty or as posted; the registration form shares them.
View blank_customer_fields();
View posted_customer_fields(Request &req);
// unconfirmed_duplicates(req): the customers the posted new customer may be a second card of,
// unless the user has already confirmed a second one (or the name is blank: that is refused
// anyway). duplicates_view(rows): them as the forms' warning shows them.
db::Rows unconfirmed_duplicates(Request &req);
View duplicates_view(const db::Rows &duplicates);
void customers_list(Request &req, Response &res);
// customers_export: every customer as a CSV file, streamed.
void customers_export(Request &req, Response &res);
// customers_export_xlsx: the same customers as an .xlsx workbook.
void customers_export_xlsx(Request &req, Response &res);
void customer_new(Request &req, Response &res);
void customer_view(Request &req, Response &res);
// show_customer_card(req, res, customer_id, follow_up_fields): the card, with the new follow-up
// form filled in as given (or the not-found page).
void show_customer_card(Request &req, Response &res, std::int64_t customer_id,
                        View follow_up_fields);
void customer_edit(Request &req, Response &res);
void customer_archive(Request &req, Response &res);
void customer_restore(Request &req, Response &res);
void customer_give(Request &req, Response &res);
void customers_archived(Request &req, Response &res);

// pages_customer_import.cpp
void customer_import_page(Request &req, Response &res);
void customer_import(Request &req, Response &res);
void customer_import_preview(Request &req, Response &res);
void customer_import_choices(Request &req, Response &res);
void customer_import_confirm(Request &req, Response &res);
void customer_import_cancel(Request &req, Response &res);

// pages_distribution.cpp
void customer_register(Request &req, Response &res);
void unassigned(Request &req, Response &res);
void assign_to_seller(Request &req, Response &res);
void assign_many(Request &req, Response &res);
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
void backup_restore_copy(Request &req, Response &res);
void backup_confirm(Request &req, Response &res);
void first_restore(Request &req, Response &res);

// pages_files.cpp
void customer_files(Request &req, Response &res);
void customer_file_download(Request &req, Response &res);
void customer_file_delete(Request &req, Response &res);
// file_size_text(path): "12,3 kB" for a stored file, told without reading it; no value when the
// file is missing.
std::optional<std::string> file_size_text(const std::filesystem::path &file_path);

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
void product_export_xlsx(Request &req, Response &res);

// pages_quotes.cpp
void quotes_list(Request &req, Response &res);
void quote_new(Request &req, Response &res);
void quote_view(Request &req, Response &res);
void quote_send_email(Request &req, Response &res);
void quote_edit(Request &req, Response &res);
void quote_delete(Request &req, Response &res);
void quote_status(Request &req, Response &res);
// quote_status_class(status): the badge style of a quote's status.
std::string quote_status_class(const std::string &status);

// pages_quote_pdf.cpp
// quote_pdf_attachment(db, detail): the PDF as the quote mail carries it, named after the quote
// number.
std::string quote_pdf_filename(const std::string &quote_no);
mime::Attachment quote_pdf_attachment(db::Connection &db, const quotes::QuoteDetail &detail);
void quote_pdf(Request &req, Response &res);

// pages_users.cpp
void users_list(Request &req, Response &res);
void user_new(Request &req, Response &res);
void user_deactivate(Request &req, Response &res);
void user_edit(Request &req, Response &res);
void user_update(Request &req, Response &res);
void user_reset_password(Request &req, Response &res);
void user_unlock(Request &req, Response &res);
void user_activate(Request &req, Response &res);
void address_unblock(Request &req, Response &res);

// pages_settings.cpp
void settings_general(Request &req, Response &res);
void settings_testmail(Request &req, Response &res);
void settings_intake(Request &req, Response &res);
void settings_boilerplate(Request &req, Response &res);

} // namespace varnik::web::pages
