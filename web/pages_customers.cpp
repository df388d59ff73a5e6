#include "web/pages.h"

namespace varnik::web::pages {

void customers_list(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void customer_new(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void customer_view(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void customer_edit(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
