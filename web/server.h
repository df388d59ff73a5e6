#pragma once
// Starting the web module: the fixed address, and serving in the foreground.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace varnik::web {

inline constexpr const char *LOCAL_HOST = "127.0.0.1";
inline constexpr int PORT = 5063;

// Where the program's templates/ and static/ folders are.
struct AppOptions {
  std::filesystem::path asset_dir;
};

// The HTTP server with a listen queue long enough for bursts of connections (the library's own
// is 5, so a sixth simultaneous connect waits for a retransmit).
class HttpServer : public httplib::Server {
public:
  // bind(host, port): binds and listens; port 0 takes a free port. Returns the port, or -1 (also
  // when another program listens on that port).
  int bind(const std::string &host, int port);
  // Takes the automatic backups while the server lives; stopped and joined with it.
  std::jthread backup_scheduler;
};

// make_server(options): loads the templates, reads the signing key and returns the configured
// HTTP server (routes, gate, static files, error handling, one thread per connection).
std::unique_ptr<HttpServer> make_server(const AppOptions &options);
// program_dir(): the folder that holds the running program.
std::filesystem::path program_dir();

// serve_forever(): serve on LOCAL_HOST:PORT until the process ends. Returns false
// when the server could not start (the port is taken). The data folder is made ready first.
bool serve_forever();

} // namespace varnik::web
