#include "web/pages.h"

namespace varnik::web::pages {

void users_list(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void user_new(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void user_deactivate(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
