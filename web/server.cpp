#include "web/server.h"

#include "services/backup.h"
#include "storage/connection.h"
#include "web/frame.h"
#include "web/session.h"
#include "web/templates.h"

#include <condition_variable>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace varnik::web {
using Response = httplib::Response;

thread_local bool refusing = false;

namespace {

// Set by stop_serving: the process ends once the server has stopped.
std::atomic<bool> program_ending{false};

// Serves every connection on a thread of its own, so idle keep-alive connections and slow
// handlers (a mail send can wait 20 s) never hold up other users. Connections beyond the bound,
// and one whose thread cannot be started (the system is out of threads or memory), are served
// on the accepting thread with the short "too busy" answer, so the server itself goes on.
class ThreadPerConnection : public httplib::TaskQueue {
public:
  explicit ThreadPerConnection(std::size_t max_connections) : max_(max_connections) {}
  void enqueue(std::function<void()> fn) override {
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      room = live_ < max_;
      if (room) ++live_;
    }
    if (!room) return refuse(fn);
    try {
      std::thread([this, fn] {
        fn();
        done();
      }).detach();
    } catch (const std::system_error &) {
      done();
      refuse(fn);
    }
  }
  void shutdown() override {
    {
      // When the program ends, a request still running after the grace is left to end with the
      // process; a server stopped otherwise (tests, benchmarks) waits for every connection.
      std::unique_lock lock(mutex_);
      auto none_left = [this] { return live_ == 0; };
      if (program_ending)
        idle_.wait_for(lock, kShutdownGrace, none_left);
      else
        idle_.wait(lock, none_left);
    }
    // A stopped server holds no database: the last connection to close writes the log back.
    db::forget_kept_connections();
  }

private:
  void done() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) idle_.notify_all();
  }
  static void refuse(const std::function<void()> &fn) {
    refusing = true;
    fn();
    refusing = false;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
  const std::size_t max_;
};

} // namespace

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

int HttpServer::bind(const std::string &host, int port) {
  // The library's default on Linux is SO_REUSEPORT, with which a second program can bind the same
  // port and the system deals the connections out between the two. SO_REUSEADDR alone lets a
  // restart bind at once and still refuses a port in use, as on Windows, where the library asks
  // for the port exclusively.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  if (bound > 0) own_port_ = bound;
  return bound;
}

std::unique_ptr<HttpServer> make_server(const AppOptions &options) {
  templates::load(options.asset_dir / "templates");
  session::init_signing_key();

  auto server = std::make_unique<HttpServer>();
  // It looks once a second whether a backup is due: a few setting reads, and short intervals
  // (decimal hours) are kept to the second.
  server->backup_scheduler = std::jthread(
      [](std::stop_token stop) { backup::run_scheduler(stop, std::chrono::seconds(1)); });
  HttpServer *self = server.get();
  server->new_task_queue = [self] { return new ThreadPerConnection(self->max_connections()); };
  server->set_tcp_nodelay(true); // small answers go out at once, not after the peer's delayed ACK
  server->set_keep_alive_max_count(1000); // a window reuses its connections all day
  server->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {IDENTITY_HEADER, "1"}});
  server->set_mount_point("/static", (options.asset_dir / "static").string());
  // Pages and files go to a window on the same machine, where compressing them only costs time;
  // and the library compresses for any browser that offers brotli at brotli's slowest setting:
  // 10 s for the list of 20 000 customers, 1 s for a full board. The offer is taken away before
  // the library looks at it. (Its request is our own until the answer is written.)
  server->set_pre_routing_handler([](const httplib::Request &req, Response &res) {
    if (refusing) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_header("Connection", "close");
      res.set_content("Serveren har for mange forbindelser akkurat nå. Prøv igjen om litt.",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    const_cast<httplib::Headers &>(req.headers).erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [self](const httplib::Request &req, Response &res) {
    dispatch(req, res, nullptr, self->own_port());
  };
  auto with_body = [self](const httplib::Request &req, Response &res,
                          const httplib::ContentReader &reader) {
    dispatch(req, res, &reader, self->own_port());
  };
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
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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

bool serve_forever() {
  // Each connection has a thread of its own, and glibc hands busy threads arenas of their own
  // (up to eight per core), each keeping what the longest page it served once needed. Two
  // arenas brought the memory held after the benchmark's load from 74 MB to 38 MB, with the
  // same throughput.
  mallopt(M_ARENA_MAX, 2);
  auto server = make_server({program_dir()});
  if (server->bind(LOCAL_HOST, PORT) < 0) {
    std::cerr << "varnik-crm: cannot listen on " << LOCAL_HOST << ":" << PORT << std::endl;
    return false;
  }
  return serve_until_stopped(std::move(server));
}

} // namespace varnik::web
