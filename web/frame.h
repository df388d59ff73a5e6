#pragma once
// The request frame: every request passes through dispatch, which checks the Host, loads the
// session, matches the route table, reads the whole body, runs the sign-in gate, the origin
// check and the administrator guard, calls the page and writes the session back.

#include "web/form.h"

#include <exception>
#include <httplib.h>

namespace varnik::web {

// refuse_head(http, res, own_port): answers, and closes the connection of, a request whose head
// cannot be served: two Host headers or Content-Length headers that differ (400), or a Host that
// does not name this server (421; own_port is the port the server listens on, the only one its
// Host may name). Runs before anything else, static files included; false when the request may
// go on.
bool refuse_head(const httplib::Request &http, httplib::Response &res, int own_port);
// dispatch(http, res, reader): serves one request; reader is the body's reader (none for GET).
void dispatch(const httplib::Request &http, httplib::Response &res,
              const httplib::ContentReader *reader);
// answer_server_error(res, e, form): the short 500; 503 when the database is busy; for a full
// disk (507), a read-only folder or a damaged database (503) a page that says what to do and
// shows the posted text fields of form again. e's text goes to standard error only.
void answer_server_error(httplib::Response &res, const std::exception *e,
                         const Form *form = nullptr);

} // namespace varnik::web
