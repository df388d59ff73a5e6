#pragma once
// Starting the web module: the fixed address, and serving in the foreground.

#include "web/connections.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <string>
#include <thread>

namespace varnik::web {

inline constexpr const char *LOCAL_HOST = "127.0.0.1";
inline constexpr int PORT = 5063;
// Connections served at once. Far above what one office uses, and below the system's usual
// bound of 1 024 open files. At the bound a new connection takes the place of the one idle the
// longest; when all are busy with a request, it is answered 503 at once.
inline constexpr std::size_t kMaxConnections = 512;
// Every answer of this program's server carries this header, so the desktop launcher can tell its
// own server from another program that holds the port.
inline constexpr const char *IDENTITY_HEADER = "X-Varnik-CRM";

// Where the program's templates/ and static/ folders are.
struct AppOptions {
  std::filesystem::path asset_dir;
  // The morning mails go out from the server's own thread; tests that send them with a clock of
  // their own turn it off.
  bool morning_mail = true;
};

// The HTTP server with a listen queue long enough for bursts of connections (the library's own
// is 5, so a sixth simultaneous connect waits for a retransmit).
class HttpServer : public httplib::Server {
public:
  // bind(host, port): binds and listens; port 0 takes a free port. Returns the port, or -1 (also
  // when another program listens on that port).
  int bind(const std::string &host, int port);
  // own_port(): the port bind took; requests must name it in their Host.
  int own_port() const { return own_port_; }
  // The bound on connections served at once (kMaxConnections); set before listening.
  std::size_t max_connections() const { return max_connections_; }
  void set_max_connections(std::size_t n) { max_connections_ = n; }

  // Takes the automatic backups while the server lives; stopped and joined with it.
  std::jthread backup_scheduler;
  // Sends the morning mails while the server lives; stopped and joined with it.
  std::jthread morning_mail_scheduler;
  // The connections of the running server; made when it starts listening.
  std::unique_ptr<ConnectionTable> connections;

private:
  // Serves the requests of one connection, as the library would, but known to the table: a
  // connection waiting for its next request can be closed to make room for a new one. On the
  // accepting thread (a connection the table did not admit) it only refuses.
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<int> own_port_{0};
  std::atomic<std::size_t> max_connections_{kMaxConnections};
};

// make_server(options): loads the templates, reads the signing key and returns the configured
// HTTP server (routes, gate, static files, error handling, one thread per connection).
std::unique_ptr<HttpServer> make_server(const AppOptions &options);
// program_dir(): the folder that holds the running program.
std::filesystem::path program_dir();

// How long the requests in flight are given to finish when the program ends; one still running
// after that ends with the process, as if the machine had stopped.
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};

// serve_until_stopped(server): serves on the bound server until stop_serving() is called, then
// does the shutdown work (the requests in flight finish within kShutdownGrace, the database's
// log is written into the database file). Returns false when serving failed. The server is
// kept alive afterwards for requests still running: the caller ends the process.
bool serve_until_stopped(std::unique_ptr<HttpServer> server);

// serve_forever(): serve on LOCAL_HOST:PORT until stop_serving(). Returns false when the server
// could not start (the port is taken).
bool serve_forever();

// stop_on_signals(): from now on the system's requests to end the program (termination signals;
// on Windows the console closed, the user signing off) call stop_serving and end the process.
// Call it before any other thread is started.
void stop_on_signals();

// stop_serving(): the one thing to call when the program ends normally (the window closed, a
// termination signal, the console closed or the user signing off): stops the server started by
// serve_until_stopped and returns once its shutdown work is done, or after a short bound. With no
// server running it writes the database's log into the database file itself. The caller then
// ends the process.
void stop_serving();

} // namespace varnik::web
