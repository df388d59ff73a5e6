#pragma once
// The request frame: every request passes through dispatch, which loads the session, matches
// the route table, runs the sign-in gate, the origin check and the administrator guard, reads
// the body, calls the page and writes the session back.

#include <httplib.h>

#include <exception>

namespace varnik::web {

// dispatch(http, res, reader): serves one request; reader is the body's reader (none for GET).
void dispatch(const httplib::Request &http, httplib::Response &res,
              const httplib::ContentReader *reader);
// answer_server_error(res, e): the short 500 (503 when the database is busy); e's text goes to
// standard error only.
void answer_server_error(httplib::Response &res, const std::exception *e);

} // namespace varnik::web
