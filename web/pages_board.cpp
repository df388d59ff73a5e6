#include "web/pages.h"

namespace varnik::web::pages {

void board(Request &req, Response &res) {
  render(res, "board.html", View{{"page_title", "Tavle"}});
}

void create_tab(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void rename_tab(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void delete_tab(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void assign_customer_tab(Request &req, Response &res) {
  text_answer(res, 501, "Siden er ikke laget ennå.");
}

void unfile_customer(Request &req, Response &res) {
  text_answer(res, 501, "Siden er ikke laget ennå.");
}

} // namespace varnik::web::pages
