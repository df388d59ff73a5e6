#include "web/pages.h"

namespace varnik::web::pages {

void customer_files(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void customer_file_download(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

void customer_file_delete(Request &req, Response &res) { text_answer(res, 501, "Siden er ikke laget ennå."); }

} // namespace varnik::web::pages
