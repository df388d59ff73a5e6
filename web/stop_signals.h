#pragma once
// The termination signals end the program the normal way: the server stops, the requests in
// flight finish, the database's log is written back (web::stop_serving), then the process ends.

namespace varnik::web {

// stop_on_signals(): SIGTERM, SIGINT and SIGHUP (the terminal closed, the user signing off) are
// taken by a thread of their own from now on. Call it before any other thread is started, so
// that none of them receives the signals instead.
void stop_on_signals();

} // namespace varnik::web
