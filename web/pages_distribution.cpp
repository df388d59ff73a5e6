#include "web/pages.h"

namespace varnik::web::pages {

void customer_register(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void unassigned(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void assign_to_seller(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void oversikt(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
