#include "web/pages.h"

namespace varnik::web::pages {

void customer_intake(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
