#include "web/pages.h"

namespace varnik::web::pages {

void first_admin(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void login(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void logout(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void change_password(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
