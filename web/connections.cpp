/*
 * Keeps the number of open connections within a bound and gives HTTP code a buffered, time-limited
 * stream over a socket. A connection is counted by admit, listed by enter, marked busy between
 * start_request and end_request, then taken out by leave and done. One mutex guards the counts and
 * the list, so admitting a newcomer can pick an idle connection to shut down without racing its
 * next request. refuse_at_once answers a socket that gets no place.
 */
#include "web/connections.h"

#include "web/server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace varnik::web {
namespace {

// poll(sock, events, limit): true when one of events came within limit.
bool poll_for(socket_t sock, short events, std::chrono::milliseconds limit) {
#ifdef _WIN32
  WSAPOLLFD pfd{sock, events, 0};
  int n = WSAPoll(&pfd, 1, static_cast<int>(limit.count()));
#else
  pollfd pfd{sock, events, 0};
  int n = ::poll(&pfd, 1, static_cast<int>(limit.count()));
#endif
  // Errors and hang-ups are reported here too, whatever events asks for, so true means the next
  // call will not block, not that it will succeed.
  return n > 0;
}

void address_of(socket_t sock, bool peer, std::string &ip, int &port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto *sa = reinterpret_cast<sockaddr *>(&addr);
  if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// The whole answer to a connection over the bound, written before its request is read.
const std::string &too_busy_answer() {
  static const std::string body =
      "Serveren har for mange forbindelser akkurat nå. Prøv igjen om litt.";
  static const std::string answer = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                    "Retry-After: 1\r\n"
                                    "X-Content-Type-Options: nosniff\r\n" +
                                    std::string(IDENTITY_HEADER) +
                                    ": 1\r\n"
                                    "Connection: close\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
  return answer;
}

} // namespace

// Connections already told to close do not count against max_, though their threads still run.
// With max_ 2, live_ 2 and closing_ 0, one idle connection is shut down: closing_ becomes 1 and
// live_ 3, which again leaves 2 that count.
bool ConnectionTable::admit() {
  std::lock_guard lock(mutex_);
  if (live_ - closing_ >= max_ && !close_longest_idle()) return false;
  ++live_;
  return true;
}

void ConnectionTable::done() {
  std::lock_guard lock(mutex_);
  if (--live_ == 0) empty_.notify_all();
}

void ConnectionTable::wait_until_empty() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [this] { return live_ == 0; });
}

bool ConnectionTable::wait_until_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, limit, [this] { return live_ == 0; });
}

ConnectionTable::Handle ConnectionTable::enter(socket_t sock) {
  std::lock_guard lock(mutex_);
  entries_.push_back({sock, false, false, std::chrono::steady_clock::now()});
  return std::prev(entries_.end());
}

// Has to come before done: with live_ dropped first, a closed connection would be subtracted twice
// for a moment and admit would let in too many. The handle is invalid afterwards.
void ConnectionTable::leave(Handle h) {
  std::lock_guard lock(mutex_);
  if (h->closed) --closing_;
  entries_.erase(h);
}

// The closed check and the busy mark share one lock with close_longest_idle: either the request
// starts and the connection is passed over, or it was picked first and the caller gets false.
bool ConnectionTable::start_request(Handle h) {
  std::lock_guard lock(mutex_);
  if (h->closed) return false;
  h->busy = true;
  return true;
}

void ConnectionTable::end_request(Handle h) {
  std::lock_guard lock(mutex_);
  h->busy = false;
  h->idle_since = std::chrono::steady_clock::now();
}

bool ConnectionTable::closed(Handle h) {
  std::lock_guard lock(mutex_);
  return h->closed;
}

// With the lock held. The connection's own thread sees its socket shut down at once, and ends.
bool ConnectionTable::close_longest_idle() {
  auto longest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // A busy connection would lose its answer, and a closed one would be counted in closing_
    // twice.
    if (it->busy || it->closed) continue;
    if (longest == entries_.end() || it->idle_since < longest->idle_since) longest = it;
  }
  if (longest == entries_.end()) return false;
  longest->closed = true;
  ++closing_;
  // Shut down but not closed: the descriptor stays taken, so its number cannot go to a new
  // connection while the old thread still uses it.
  shutdown_socket(longest->sock);
  return true;
}

bool SocketStream::is_readable() const {
  return offset_ < buffered_ || poll_for(sock_, POLLIN, read_limit_);
}

bool SocketStream::is_writable() const { return poll_for(sock_, POLLOUT, write_limit_); }

// Hands out buffered bytes before asking the socket again: after 10 bytes arrive, reads of 4 give
// 4, 4 and 2. Returns 0 when the peer has closed and -1 on a timeout or error.
ssize_t SocketStream::read(char *ptr, size_t size) {
  if (offset_ == buffered_) {
    if (!is_readable()) return -1;
    auto n = httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, 0);
    if (n <= 0) return n;
    buffered_ = static_cast<std::size_t>(n);
    offset_ = 0;
  }
  std::size_t n = std::min(size, buffered_ - offset_);
  std::memcpy(ptr, buffer_ + offset_, n);
  offset_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t SocketStream::write(const char *ptr, size_t size) {
  if (!is_writable()) return -1;
  return httplib::detail::send_socket(sock_, ptr, size, 0);
}

void SocketStream::get_remote_ip_and_port(std::string &ip, int &port) const {
  address_of(sock_, true, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string &ip, int &port) const {
  address_of(sock_, false, ip, port);
}

// Sees the socket only; bytes a SocketStream has already taken into its buffer do not show here.
bool wait_readable(socket_t sock, std::chrono::milliseconds limit) {
  return poll_for(sock, POLLIN, limit);
}

void shutdown_socket(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
}

void close_socket(socket_t sock) { httplib::detail::close_socket(sock); }

// Takes over the socket and closes it. Each poll has a zero limit, so a slow client cannot hold up
// the caller.
void refuse_at_once(socket_t sock) {
  // A new socket's send buffer is empty: the short answer goes out without waiting.
  if (poll_for(sock, POLLOUT, std::chrono::milliseconds(0)))
    httplib::detail::send_socket(sock, too_busy_answer().data(), too_busy_answer().size(), 0);
#ifdef _WIN32
  ::shutdown(sock, SD_SEND);
#else
  ::shutdown(sock, SHUT_WR);
#endif
  // What the client has sent already is read, so that closing does not reset the connection
  // under the answer.
  char discard[4096];
  while (poll_for(sock, POLLIN, std::chrono::milliseconds(0)) &&
         httplib::detail::read_socket(sock, discard, sizeof discard, 0) > 0) {
  }
  close_socket(sock);
}

} // namespace varnik::web
