#pragma once
// Each user's private board: named tabs in a fixed order, and which tab the user has filed each
// customer under (at most one per customer and user). No operation touches another user's tabs.

#include "storage/db.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnik::crm_tabs {

// The tabs every board starts with, in board order (sort_order 0 to 5).
inline const std::array<std::string, 6> DEFAULT_TAB_NAMES = {
    "Første kontakt", "Første kundesamtale", "Kvalifisering",
    "Løsningsdesign", "Verdi og risiko",     "Tilbud og beslutning",
};

// A tab on the board with the customers its owner has filed under it, by name.
struct BoardTab {
  db::Row tab;
  db::Rows customers;
};

// ensure_default_tabs(db, user_id): creates the default tabs while the user has no tab at all.
void ensure_default_tabs(db::Connection &db, std::int64_t user_id);

// list_tabs(db, user_id): the user's tabs by sort_order, then id. Creates nothing.
db::Rows list_tabs(db::Connection &db, std::int64_t user_id);

// create_tab(db, user_id, name): a new tab after the user's last one; its id. Raises
// ValidationError for a blank name and for a name the user's board has already (letter case
// aside).
std::int64_t create_tab(db::Connection &db, std::int64_t user_id, const std::string &name);

// rename_tab(db, user_id, tab_id, name): renames the tab when it is the user's. Raises
// ValidationError as create_tab does.
void rename_tab(db::Connection &db, std::int64_t user_id, std::int64_t tab_id,
                const std::string &name);

// delete_tab(db, user_id, tab_id): removes the user's tab and the filings in it.
void delete_tab(db::Connection &db, std::int64_t user_id, std::int64_t tab_id);

// assign_customer_to_tab(db, user_id, customer_id, tab_id): files the customer under the user's
// tab, replacing the user's earlier filing. Raises ValidationError when the tab is not the user's.
void assign_customer_to_tab(db::Connection &db, std::int64_t user_id, std::int64_t customer_id,
                            std::int64_t tab_id);

// remove_customer_from_tabs(db, user_id, customer_id): removes the user's filing of the customer
// and remembers that the user took the customer off the board, so that newly_assigned no longer
// offers it. Returns whether the customer was filed.
bool remove_customer_from_tabs(db::Connection &db, std::int64_t user_id, std::int64_t customer_id);

// offer_again(db, user_id, customer_id): forgets that the user took the customer off the board
// (filing it again, or being given it anew). Runs inside the caller's transaction, if any.
void offer_again(db::Connection &db, std::int64_t user_id, std::int64_t customer_id);

// tabs_with_customers(db, user_id): the user's board (default tabs created first when needed);
// deleted customers are left out, archived ones shown.
std::vector<BoardTab> tabs_with_customers(db::Connection &db, std::int64_t user_id);

// Customers given to a user that the user has not yet filed under a tab: the newest first.
struct NewlyAssigned {
  db::Rows customers;     // id, name, postal_code, city; at most the limit asked for
  std::int64_t total = 0; // how many there are in all
};

// newly_assigned(db, user_id, limit): the customers assigned to the user, neither archived nor
// deleted, that are on none of the user's tabs and that the user has not taken off the board,
// newest first.
NewlyAssigned newly_assigned(db::Connection &db, std::int64_t user_id, int limit);

// tab_with_count(db, user_id, tab_id): the user's tab with customer_count, the customers the
// board shows in it (deleted ones left out); no value when the tab is not the user's.
std::optional<db::Row> tab_with_count(db::Connection &db, std::int64_t user_id,
                                      std::int64_t tab_id);

// filed_tab(db, user_id, customer_id): the user's tab the customer is filed under, or no value.
std::optional<db::Row> filed_tab(db::Connection &db, std::int64_t user_id,
                                 std::int64_t customer_id);

} // namespace varnik::crm_tabs
