#pragma once
// The connections the server holds, each on a thread of its own, and which of them wait idle
// between requests. At the bound a new connection takes the place of the one that has waited
// longest; only when every connection is busy with a request is the new one refused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <httplib.h>
#include <list>
#include <mutex>

namespace varnik::web {

class ConnectionTable {
public:
  struct Entry {
    socket_t sock;
    bool busy = false;
    bool closed = false; // closed to make room: serves no further request
    std::chrono::steady_clock::time_point idle_since;
  };
  using Handle = std::list<Entry>::iterator;

  explicit ConnectionTable(std::size_t max) : max_(max) {}

  // admit(): true when a new connection may have a thread: below the bound, or after the
  // connection idle the longest was closed to make room. Every admitted connection calls done()
  // when its thread ends.
  bool admit();
  void done();
  // wait_until_empty(): returns once every admitted connection is done.
  void wait_until_empty();
  // wait_until_empty(limit): the same, for at most limit; false when connections are left.
  bool wait_until_empty(std::chrono::milliseconds limit);

  // enter(sock) / leave(h): the connection's socket, waiting for its first request, and its end;
  // leave comes before the socket is closed, so that nobody shuts down a reused number.
  Handle enter(socket_t sock);
  void leave(Handle h);
  // start_request(h): marks the connection busy; false when it was closed to make room.
  bool start_request(Handle h);
  // end_request(h): the connection waits for its next request.
  void end_request(Handle h);
  // closed(h): whether the connection was closed to make room.
  bool closed(Handle h);

private:
  bool close_longest_idle();

  std::mutex mutex_;
  std::condition_variable empty_;
  std::list<Entry> entries_;
  std::size_t live_ = 0;    // admitted and not yet done
  std::size_t closing_ = 0; // closed to make room and not yet done
  const std::size_t max_;
};

// A request's socket with the server's read and write time limits.
class SocketStream : public httplib::Stream {
public:
  SocketStream(socket_t sock, std::chrono::milliseconds read_limit,
               std::chrono::milliseconds write_limit)
      : sock_(sock), read_limit_(read_limit), write_limit_(write_limit) {}
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *ptr, size_t size) override;
  ssize_t write(const char *ptr, size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override { return sock_; }
  // has_buffered(): whether bytes already read wait here (the start of a next request).
  bool has_buffered() const { return offset_ < buffered_; }

private:
  socket_t sock_;
  std::chrono::milliseconds read_limit_, write_limit_;
  char buffer_[4096];
  std::size_t buffered_ = 0, offset_ = 0;
};

// wait_readable(sock, limit): true when the socket has something to read (or was closed) within
// limit.
bool wait_readable(socket_t sock, std::chrono::milliseconds limit);
// shutdown_socket(sock) / close_socket(sock): as the platform does them.
void shutdown_socket(socket_t sock);
void close_socket(socket_t sock);
// refuse_at_once(sock): writes the short "too busy" answer without waiting for the request, and
// closes the socket.
void refuse_at_once(socket_t sock);

} // namespace varnik::web
