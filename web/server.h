#pragma once
// Starting the web module: the fixed address, and serving in the foreground.

#include <string>

namespace varnik::web {

inline constexpr const char *LOCAL_HOST = "127.0.0.1";
inline constexpr int PORT = 5063;

// serve_forever(): init_db, then serve on LOCAL_HOST:PORT until the process ends. Returns false
// when the server could not start (the port is taken); errors of init_db are thrown.
bool serve_forever();

} // namespace varnik::web
