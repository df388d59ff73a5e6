/*
 * Keeps one Winsock socket as a signed integer, with kNone for no connection. The constructor
 * starts Winsock before it asks for a socket, because socket() fails until that is done. Sends
 * loop until the bytes are gone, reads gather text until the peer closes or an error or timeout
 * comes, and close() may be called repeatedly.
 */
#include "tests/support/raw_connection.h"

#include <stdexcept>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace varnik::test {
namespace {

SOCKET as_socket(std::intptr_t s) { return static_cast<SOCKET>(s); }
constexpr std::intptr_t kNone = static_cast<std::intptr_t>(INVALID_SOCKET);

// The server's process starts Winsock for itself; a test program that only talks raw TCP
// starts it here, once.
void start_winsock() {
  // A static local is initialised once, even with several threads. The outcome is kept, so after a
  // failed start later connections throw too.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("Winsock did not start");
}

} // namespace

RawConnection::RawConnection(int port) : socket_(kNone) {
  start_winsock();
  socket_ = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ == kNone ||
      ::connect(as_socket(socket_), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // No destructor runs after a throw from the constructor, so the socket has to be closed first.
    close();
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
}

RawConnection::~RawConnection() { close(); }

RawConnection::RawConnection(RawConnection &&other) noexcept : socket_(other.socket_) {
  other.socket_ = kNone;
}

RawConnection &RawConnection::operator=(RawConnection &&other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Winsock may accept only part of the bytes; the view then shrinks by n and the rest goes out
    // in the next round.
    int n = ::send(as_socket(socket_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::read_until(std::string_view marker) {
  std::string text;
  char buf[4096];
  while (text.find(marker) == std::string::npos) {
    int n = ::recv(as_socket(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string RawConnection::read_to_end(std::chrono::seconds wait) {
  // Winsock takes this timeout as a DWORD of milliseconds, so the default 30 seconds becomes
  // 30000. It bounds each recv: a server that keeps sending can hold the read longer.
  DWORD limit = static_cast<DWORD>(wait.count() * 1000);
  ::setsockopt(as_socket(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&limit),
               sizeof limit);
  std::string text;
  char buf[65536];
  for (int n; (n = ::recv(as_socket(socket_), buf, sizeof buf, 0)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

void RawConnection::close_sending() { ::shutdown(as_socket(socket_), SD_SEND); }

void RawConnection::reset() {
  // Lingering for zero seconds turns the close into a reset and drops unsent data.
  linger hard{1, 0};
  ::setsockopt(as_socket(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard),
               sizeof hard);
  close();
}

void RawConnection::close() {
  if (socket_ != kNone) ::closesocket(as_socket(socket_));
  socket_ = kNone;
}

} // namespace varnik::test
