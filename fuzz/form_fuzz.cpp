// Posted forms through the HTTP layer's own request processing, in memory (no socket): the bytes
// arrive as an url-encoded body, as a multipart body with a fixed boundary, or with a content
// type of their own choosing, and a handler reads them with read_form as the frame does. Every
// text that comes out is valid UTF-8 and every upload keeps to its bound.
#include "check.h"
#include "common/text.h"
#include "web/form.h"

#include <cstddef>
#include <cstdint>
#include <httplib.h>
#include <string>
#include <string_view>

using namespace varnik;

namespace {

constexpr const char *kBoundary = "----varnikfuzz7MA4YWxkTrZu0gW";

// A server that serves one request from a buffer.
class InMemoryServer : public httplib::Server {
public:
  InMemoryServer() {
    Post(".*", [](const httplib::Request &req, httplib::Response &res,
                  const httplib::ContentReader &reader) {
      check(web::read_form(req, reader));
      res.set_content("ok", "text/plain");
    });
  }

  void serve(const std::string &request) {
    httplib::detail::BufferStream stream;
    stream.write(request.data(), request.size());
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request &) {});
  }

private:
  static void check(const web::Form &form) {
    for (const auto &[name, value] : form.fields)
      FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
    for (const auto &file : form.files) {
      FUZZ_CHECK(text::is_valid_utf8(file.field) && text::is_valid_utf8(file.filename) &&
                 text::is_valid_utf8(file.content_type));
      FUZZ_CHECK(file.content.size() <= file.size);
      FUZZ_CHECK(file.content.size() <= web::kMaxKeptUploadBytes);
      FUZZ_CHECK(file.too_large() ? file.content.empty() : file.content.size() == file.size);
    }
  }
};

std::string without_line_breaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static InMemoryServer server;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string content_type;
  std::string_view body = rest;
  switch (data[0] % 3) {
  case 0: content_type = "application/x-www-form-urlencoded"; break;
  case 1: content_type = std::string("multipart/form-data; boundary=") + kBoundary; break;
  case 2: { // the first line is the content type
    auto end = rest.find('\n');
    content_type = without_line_breaks(rest.substr(0, end));
    body = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    break;
  }
  }
  std::string request = "POST /customers/1/files HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: " +
                        content_type +
                        "\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  server.serve(request);
  return 0;
}
