#pragma once
// The ways a page answers: a page template inside base.html, a mail body, a redirect, the
// error pages and bare text.

#include "web/request.h"
#include "web/view.h"

#include <string>
#include <vector>

namespace varnik::web {

// company_name(): the company_name setting, or "Varnik CRM" when missing or empty.
std::string company_name();

// render(req, res, name, vars, status): the page template inside base.html, with the common
// variables and the request's pending flashes (which are then gone). vars may set page_title.
void render(Request &req, Response &res, const std::string &template_name, View vars,
            int status = 200);
// render(req, res, name, vars, blocks, status): as render, with blocks[i] put where the page
// shows block_mark(i) as a {{{raw}}} value. A long list's rows (megabytes with every customer
// listed) go into the answer once this way instead of being copied through the template engine.
void render(Request &req, Response &res, const std::string &template_name, View vars,
            std::vector<std::string> blocks, int status = 200);
std::string block_mark(std::size_t i);
// render_mail(req, name, vars): a mail body with the common variables; touches no flash.
std::string render_mail(const Request &req, const std::string &template_name, View vars);
// redirect(res, path): 302 to a path of ours.
void redirect(Response &res, const std::string &path);
// error_page(req, res, status, title, message): error.html.
void error_page(Request &req, Response &res, int status, const std::string &title,
                const std::string &message);
// customer_not_found(req, res): the shared 404 page for a missing or deleted customer.
void customer_not_found(Request &req, Response &res);
// text_answer(res, status, text): a bare text body.
void text_answer(Response &res, int status, const std::string &text);
// plain_status(res, status, title, explanation): a minimal page with its title (and a fixed
// explanation of the frame's own), for answers the frame gives before any page runs.
void plain_status(Response &res, int status, const std::string &title,
                  const std::string &explanation = "");

} // namespace varnik::web
