#include "web/pages.h"

namespace varnik::web::pages {

void products_list(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void product_new(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void product_edit(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void product_archive(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void product_bulk_price(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void product_import(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
