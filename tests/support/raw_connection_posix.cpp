/*
 * Wraps one TCP socket in a move-only object, where -1 means no connection. Moving leaves -1
 * behind and close() sets it, so a descriptor is closed once however often close() runs. Reads
 * return what has arrived when the server closes or an error or timeout ends them.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace varnik::test {

RawConnection::RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ < 0 ||
      ::connect(static_cast<int>(socket_), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    close();
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
}

RawConnection::~RawConnection() { close(); }

RawConnection::RawConnection(RawConnection &&other) noexcept : socket_(other.socket_) {
  other.socket_ = -1;
}

RawConnection &RawConnection::operator=(RawConnection &&other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    other.socket_ = -1;
  }
  return *this;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE could
    // end the test program. One call may take only part of bytes, hence the loop.
    ssize_t n = ::send(static_cast<int>(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::read_until(std::string_view marker) {
  std::string text;
  char buf[4096];
  while (text.find(marker) == std::string::npos) {
    ssize_t n = ::recv(static_cast<int>(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string RawConnection::read_to_end(std::chrono::seconds wait) {
  // The limit holds for each recv, not for the whole read, and stays set on the socket.
  timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::recv(static_cast<int>(socket_), buf, sizeof buf, 0)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

void RawConnection::close_sending() { ::shutdown(static_cast<int>(socket_), SHUT_WR); }

void RawConnection::reset() {
  // Lingering for zero seconds makes the close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void RawConnection::close() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
  socket_ = -1;
}

} // namespace varnik::test
