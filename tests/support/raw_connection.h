#pragma once
// A plain TCP connection to the server on 127.0.0.1, for the tests that write requests byte by
// byte, cut them off or hold a connection open. Closed when it goes out of scope.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnik::test {

class RawConnection {
public:
  // Connects to 127.0.0.1:port. Throws std::runtime_error when nothing listens.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection &&other) noexcept;
  RawConnection &operator=(RawConnection &&other) noexcept;
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  // Writes all of bytes; false when the server has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads until the text holds marker (the head's end, say) or the server closes.
  std::string read_until(std::string_view marker);
  // Reads until the server closes, or the wait is over.
  std::string read_to_end(std::chrono::seconds wait = std::chrono::seconds(30));
  // Ends the sending half: the server reads the end of the request.
  void close_sending();
  // Closes with a reset instead of an orderly end, as a sender that has crashed.
  void reset();
  void close();

private:
  std::intptr_t socket_;
};

} // namespace varnik::test
