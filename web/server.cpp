#include "web/server.h"

#include "common/platform.h"
#include "services/backup.h"
#include "services/morning_mail.h"
#include "storage/connection.h"
#include "web/compress.h"
#include "web/frame.h"
#include "web/pages.h"
#include "web/session.h"
#include "web/templates.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnik::web {
using Response = httplib::Response;

namespace {

// True on the accepting thread while it answers a connection it could not give a thread.
thread_local bool refusing = false;

// Set by stop_serving: the process ends once the server has stopped.
std::atomic<bool> program_ending{false};

// Serves every connection on a thread of its own, so idle keep-alive connections and slow
// handlers (a mail send can wait 20 s) never hold up other users. A connection the table does
// not admit, and one whose thread cannot be started (the system is out of threads or memory),
// is refused on the accepting thread without reading its request, so the server goes on at once.
class ThreadPerConnection : public httplib::TaskQueue {
public:
  explicit ThreadPerConnection(ConnectionTable &table) : table_(table) {}
  void enqueue(std::function<void()> fn) override {
    if (!table_.admit()) return refuse(fn);
    try {
      // The table, not this queue: a request that outlives the grace at the program's end
      // outlives the queue too, while the server and its table are kept to the end.
      std::thread([table = &table_, fn] {
        fn();
        table->done();
      }).detach();
    } catch (const std::system_error &) {
      table_.done();
      refuse(fn);
    }
  }
  void shutdown() override {
    // When the program ends, a request still running after the grace is left to end with the
    // process; a server stopped otherwise (tests, benchmarks) waits for every connection.
    if (program_ending)
      table_.wait_until_empty(kShutdownGrace);
    else
      table_.wait_until_empty();
    // A stopped server holds no database: the last connection to close writes the log back.
    db::forget_kept_connections();
  }

private:
  static void refuse(const std::function<void()> &fn) {
    refusing = true;
    fn();
    refusing = false;
  }
  ConnectionTable &table_;
};

// How often a connection waiting for its next request looks whether the server has stopped.
constexpr std::chrono::milliseconds kStopCheck{100};

std::chrono::milliseconds limit(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

} // namespace

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (refusing) {
    refuse_at_once(sock);
    return true;
  }
  ConnectionTable &table = *connections;
  auto entry = table.enter(sock);
  SocketStream stream(sock, limit(read_timeout_sec_, read_timeout_usec_),
                      limit(write_timeout_sec_, write_timeout_usec_));
  auto next_request = [&] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && !table.closed(entry)) {
      if (stream.has_buffered() || wait_readable(sock, kStopCheck))
        return table.start_request(entry);
      if (std::chrono::steady_clock::now() >= give_up) return false;
    }
    return false;
  };
  bool ok = true;
  for (std::size_t left = keep_alive_max_count_; left > 0 && next_request(); --left) {
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    table.end_request(entry);
    if (!ok || closed) break;
  }
  table.leave(entry);
  shutdown_socket(sock);
  close_socket(sock);
  return ok;
}

std::filesystem::path program_dir() {
  auto exe = platform::own_program_path();
  return exe ? exe->parent_path() : std::filesystem::current_path();
}

int HttpServer::bind(const std::string &host, int port) {
  set_socket_options(
      [](socket_t sock) { platform::prepare_listening_socket(static_cast<std::intptr_t>(sock)); });
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  if (bound > 0) own_port_ = bound;
  return bound;
}

std::unique_ptr<HttpServer> make_server(const AppOptions &options) {
  templates::load(options.asset_dir / "templates");
  session::init_signing_key();

  auto server = std::make_unique<HttpServer>();
  HttpServer *self = server.get();
  // It looks once a second whether a backup is due: a few setting reads, and short intervals
  // (decimal hours) are kept to the second.
  server->backup_scheduler = std::jthread(
      [](std::stop_token stop) { backup::run_scheduler(stop, std::chrono::seconds(1)); });
  // The morning mail is looked at twice a minute: outside its hours that is one setting read.
  if (options.morning_mail)
    server->morning_mail_scheduler = std::jthread([](std::stop_token stop) {
      morning_mail::run_scheduler(stop, std::chrono::seconds(30), pages::send_morning_mail);
    });
  server->new_task_queue = [self] {
    self->connections = std::make_unique<ConnectionTable>(self->max_connections());
    return new ThreadPerConnection(*self->connections);
  };
  server->set_tcp_nodelay(true); // small answers go out at once, not after the peer's delayed ACK
  server->set_keep_alive_max_count(1000); // a window reuses its connections all day
  server->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {IDENTITY_HEADER, "1"}});
  // The library opens the folder with the narrow file functions, which on Windows read the
  // system's code page rather than UTF-8.
  server->set_mount_point("/static", platform::path_for_narrow_api(options.asset_dir / "static"));
  // The library would compress for any browser that offers brotli at brotli's slowest setting:
  // 10 s for the list of 20 000 customers, 1 s for a full board. The offer is taken away before
  // the library looks at it, and dispatch gzips long HTML answers itself for a client that
  // takes gzip. (Its request is our own until the answer is written.)
  server->set_pre_routing_handler([self](const httplib::Request &req, Response &res) {
    if (refuse_head(req, res, self->own_port())) return httplib::Server::HandlerResponse::Handled;
    auto &headers = const_cast<httplib::Headers &>(req.headers);
    bool gzip = takes_gzip(req.get_header_value("Accept-Encoding"));
    headers.erase("Accept-Encoding");
    headers.erase(kTakesGzip);
    if (gzip) headers.emplace(kTakesGzip, "1");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [](const httplib::Request &req, Response &res) { dispatch(req, res, nullptr); };
  auto with_body = [](const httplib::Request &req, Response &res,
                      const httplib::ContentReader &reader) { dispatch(req, res, &reader); };
  server->Get(".*", plain);
  server->Post(".*", with_body);
  server->Put(".*", with_body);
  server->Patch(".*", with_body);
  server->Delete(".*", with_body);
  server->Delete(".*", plain);
  server->Options(".*", plain);

  server->set_exception_handler([](const httplib::Request &, Response &res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      answer_server_error(res, nullptr);
    } catch (const std::exception &e) {
      answer_server_error(res, &e);
    } catch (...) {
      answer_server_error(res, nullptr);
    }
  });
  // Answers the HTTP layer produces itself (bad requests, oversized headers) get a short body.
  server->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &, Response &res) {
        if (!res.body.empty() || res.content_provider_)
          return httplib::Server::HandlerResponse::Unhandled;
        res.set_content("Forespørselen kunne ikke behandles (" + std::to_string(res.status) + ").",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  return server;
}

namespace {

// The server serve_until_stopped runs, and whether its shutdown work is done.
struct Serving {
  std::mutex mutex;
  std::condition_variable finished;
  HttpServer *server = nullptr;
  bool done = false;
};

Serving &serving() {
  static Serving s;
  return s;
}

// How long the log's writing waits for a request that still reads or writes.
constexpr std::chrono::milliseconds kCheckpointWait{1000};

} // namespace

bool serve_until_stopped(std::unique_ptr<HttpServer> server) {
  auto &s = serving();
  {
    std::lock_guard lock(s.mutex);
    s.server = server.get();
  }
  bool ok = server->listen_after_bind();
  // A backup being written is left to end with the process; its part file is never renamed.
  server->backup_scheduler.request_stop();
  db::checkpoint(kCheckpointWait);
  {
    std::lock_guard lock(s.mutex);
    s.server = nullptr;
    s.done = true;
  }
  s.finished.notify_all();
  // Requests that outlived the grace still use it; the process ends without destroying it.
  static_cast<void>(server.release());
  return ok;
}

void stop_serving() {
  program_ending = true;
  auto &s = serving();
  std::unique_lock lock(s.mutex);
  if (s.server && !s.done) {
    s.server->stop();
    if (s.finished.wait_for(lock, kShutdownGrace + 2 * kCheckpointWait, [&] { return s.done; }))
      return;
  }
  lock.unlock();
  // No server (it never started, or it could not stop in time): the log is written here.
  db::checkpoint(kCheckpointWait);
}

void stop_on_signals() { platform::on_stop_request(stop_serving); }

bool serve_forever() {
  platform::prepare_process();
  auto server = make_server({program_dir()});
  if (server->bind(LOCAL_HOST, PORT) < 0) {
    std::cerr << "varnik-crm: cannot listen on " << LOCAL_HOST << ":" << PORT << std::endl;
    return false;
  }
  return serve_until_stopped(std::move(server));
}

} // namespace varnik::web
