#include "web/pages.h"

namespace varnik::web::pages {

void quotes_list(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void quote_new(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void quote_view(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void quote_send_email(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
