#include "web/pages.h"

namespace varnik::web::pages {

void settings_general(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void settings_intake(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void settings_boilerplate(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
